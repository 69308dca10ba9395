// Reading the log git prints with the connector's format, and turning one
// commit into an observation.
#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/git/git.hpp"

namespace qor::git {
namespace {

// Members in a fixed order and layout: the text is stored with the source
// record and shown to the user as it is.
constexpr std::string_view kExtraSchema = R"schema({
  "type": "object",
  "properties": {
    "sha": {"type": "string", "description": "full commit hash"},
    "repo": {"type": "string", "description": "repository directory name"},
    "repo_path": {"type": "string", "description": "absolute path of the repository"},
    "branch": {"type": "string", "description": "the ref the commit was found through: a local branch, origin/<branch> or a tag"},
    "author_name": {"type": "string"},
    "author_email": {"type": "string"},
    "committed_at": {"type": "string", "format": "date-time", "description": "committer date; the observation ts is the author date"},
    "merge": {"type": "boolean", "description": "the commit has more than one parent"},
    "message": {"type": "string", "description": "commit message body after the subject (the subject is the title), truncated"},
    "files_changed": {"type": "integer"},
    "insertions": {"type": "integer"},
    "deletions": {"type": "integer"}
  }
})schema";

// Records are found by this byte and fields are split on NUL. Ten fields come out of each record
// because the stat text after the ninth NUL counts as the tenth.
constexpr char kRecordSep = '\x1e';
constexpr char kFieldSep = '\0';
constexpr size_t kFields = 10;

// Decimal seconds as strconv.ParseInt reads them (an optional sign).
Result<int64_t> parseSeconds(std::string_view s) {
  // One leading '+' is dropped; an empty rest, or a second '+', is invalid syntax, while
  // from_chars reads a '-' on its own. On overflow from_chars still consumes every digit, so the
  // end check passes and the range error is the one reported: "99999999999999999999" gives value
  // out of range, and "x1" and "" give invalid syntax.
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits.front() == '+' || ec == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    return Fail(Errorf("strconv.ParseInt: parsing {}: invalid syntax", Quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.ParseInt: parsing {}: value out of range", Quote(s)));
  }
  return v;
}

std::string shortRef(std::string_view ref) {
  // Only the first of the three prefixes that fits is removed, so refs/heads/refs/tags/x becomes
  // refs/tags/x. A bare HEAD gives no ref, and anything else, already-short names included, is
  // kept as printed.
  for (std::string_view prefix : {"refs/heads/", "refs/remotes/", "refs/tags/"}) {
    if (StartsWith(ref, prefix)) return std::string(ref.substr(prefix.size()));
  }
  if (ref == "HEAD") return "";
  return std::string(ref);
}

int countParents(std::string_view field) {
  int n = 0;
  // Counts the non-empty space-separated hashes, so an empty field gives 0 parents and two hashes
  // mark a merge.
  for (const auto& p : Split(field, " ")) n += p.empty() ? 0 : 1;
  return n;
}

// The three numbers of a --shortstat line; 0 where git printed none.
void parseStats(std::string_view text, Commit& c) {
  static const RE2 kStat(R"((\d+) (files? changed|insertions?\(\+\)|deletions?\(-\)))", RE2::Quiet);
  re2::StringPiece input(text.data(), text.size());
  std::string number, word;
  // Each match consumes the text up to its end, and the first letter of the word picks the member.
  // A kind git did not print leaves its member untouched.
  while (RE2::FindAndConsume(&input, kStat, &number, &word)) {
    int64_t v = 0;
    // A count too long for 64 bits keeps the largest value.
    if (std::from_chars(number.data(), number.data() + number.size(), v).ec != std::errc()) {
      v = INT64_MAX;
    }
    switch (word.front()) {
      case 'd':
        c.Deletions = v;
        break;
      case 'f':
        c.Files = v;
        break;
      case 'i':
        c.Insertions = v;
        break;
    }
  }
}

// A date of the log: decimal seconds, within what a Time holds.
Result<Time> parseDate(std::string_view s) {
  QOR_ASSIGN_OR_RETURN(int64_t secs, parseSeconds(s));
  return Time::FromUnix(secs);
}

Result<Commit> parseRecord(std::string_view piece) {
  // Splitting on NUL yields nine fields plus the stat tail; any other count means the record is
  // not in the connector's layout.
  std::vector<std::string> f = Split(piece, std::string_view(&kFieldSep, 1));
  if (f.size() != kFields) {
    return Fail(Errorf("unexpected git log record with {} fields", f.size()));
  }
  auto author = parseDate(f[5]);
  auto committed = parseDate(f[6]);
  // Both dates are parsed before either is checked, so a record with two bad dates reports both
  // errors, joined, under a single wrap.
  std::vector<Error> bad;
  if (!author) bad.push_back(author.error());
  if (!committed) bad.push_back(committed.error());
  if (!bad.empty()) return Fail(Wrap(Join(bad), "git log dates"));

  Commit c;
  c.SHA = f[0];
  c.Ref = shortRef(f[1]);
  c.Parents = countParents(f[2]);
  c.AuthorName = f[3];
  c.AuthorEmail = f[4];
  c.AuthorTime = *author;
  c.CommitTime = *committed;
  c.Subject = f[7];
  // Only the body is trimmed; the subject keeps every byte, tabs and quotes included.
  c.Body = std::string(TrimSpace(f[8]));
  parseStats(f[9], c);
  return c;
}

// Simple Unicode case folding of both sides, code point by code point.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Each index moves past one code point. Code points match when they are equal or fold to the
    // same value, so KELVIN SIGN matches k, but ß never matches "ss". Both strings must be used up
    // for the result to be true.
    char32_t x = DecodeRune(a, i), y = DecodeRune(b, j);
    if (x != y && u_foldCase(static_cast<UChar32>(x), U_FOLD_CASE_DEFAULT) !=
                      u_foldCase(static_cast<UChar32>(y), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

}  // namespace

const std::string& ExtraSchema() {
  static const std::string schema(kExtraSchema);
  return schema;
}

namespace internal {

Log ParseLog(std::string_view text) {
  Log out;
  // A record starts at a separator followed by a full hash and a field
  // separator, so a separator byte inside a subject or body does not split
  // its commit.
  auto starts_record = [&](size_t i) {
    // Tries hashes of 40 and of 64 lowercase hex digits. The NUL after the hash must lie inside
    // the text, so a separator too near the end starts nothing.
    for (size_t n : {size_t{40}, size_t{64}}) {
      if (i + 1 + n >= text.size() || text[i + 1 + n] != kFieldSep) continue;
      std::string_view hash = text.substr(i + 1, n);
      if (hash.find_first_not_of("0123456789abcdef") == std::string_view::npos) return true;
    }
    return false;
  };
  std::vector<size_t> starts;
  for (size_t i = text.find(kRecordSep); i != std::string_view::npos; i = text.find(kRecordSep, i + 1)) {
    // The first separator always opens a record, and text before it is never read. A later
    // separator that fails the check stays inside the record before it.
    if (starts.empty() || starts_record(i)) starts.push_back(i);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    std::string_view piece = text.substr(starts[k] + 1, end - starts[k] - 1);
    // Pieces made only of whitespace and separators, such as a trailing newline, are dropped
    // without a skipped entry.
    if (piece.find_first_not_of(" \t\r\n\x1e") == std::string_view::npos) continue;
    auto c = parseRecord(piece);
    if (!c) {
      // A skipped record is named by the text before its first NUL, capped at 64 bytes, so even a
      // record with no NUL at all gets a name.
      std::string_view sha = piece.substr(0, std::min(piece.find(kFieldSep), size_t{64}));
      out.skipped.push_back({std::string(sha), c.error()});
      continue;
    }
    out.commits.push_back(std::move(*c));
  }
  return out;
}

bool MatchAuthor(const std::vector<std::string>& authors, const Commit& c) {
  for (const auto& entry : authors) {
    std::string_view a = TrimSpace(entry);
    // Blank entries are ignored; any other entry must match the whole address or the whole name.
    if (a.empty()) continue;
    if (equalFold(a, c.AuthorEmail) || equalFold(a, c.AuthorName)) return true;
  }
  return false;
}

std::string CutMessage(std::string_view body) {
  if (body.size() <= kMaxMessageBytes) return std::string(body);
  // body[cut] exists because the body is longer than the limit. Stepping back over continuation
  // bytes (10xxxxxx) puts the cut at the start of a character; with a 4000-byte limit, a two-byte
  // é at 3999 is cut at 3999. The ellipsis is added after the cut, beyond the limit.
  size_t cut = kMaxMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "…";
}

Result<model::Observation> Observation(const Commit& c, const std::string& repo,
                                       const std::string& repo_path) {
  // Members are kept in the order they are written: the always-present ones first, then the
  // optional branch, merge and message, which appear only when there is something to say.
  OrderedJson extra = OrderedJson::object();
  extra["sha"] = c.SHA;
  extra["repo"] = repo;
  extra["repo_path"] = repo_path;
  extra["author_name"] = c.AuthorName;
  extra["author_email"] = c.AuthorEmail;
  extra["committed_at"] = c.CommitTime.Format();
  extra["files_changed"] = c.Files;
  extra["insertions"] = c.Insertions;
  extra["deletions"] = c.Deletions;
  if (!c.Ref.empty()) extra["branch"] = c.Ref;
  if (c.Parents > 1) extra["merge"] = true;
  if (!c.Body.empty()) extra["message"] = CutMessage(c.Body);

  model::Observation o;
  o.Source = kSourceID;
  o.Kind = "commit";
  o.App = "git";
  // The timestamp is the author date; the committer date goes only into committed_at.
  o.TS = c.AuthorTime;
  o.Title = c.Subject;
  o.Extra = DumpJSON(extra);
  return o;
}

}  // namespace internal
}  // namespace qor::git
