/*
 * Parses HTTP/1.x requests from bytes pushed in any split. HeadParser gathers input into CR LF
 * lines, counts every byte against kMaxHeadBytes, and treats the first non-empty line as the
 * request line and the rest as fields until an empty line. FramingOf picks the body framing from
 * the finished head's fields, and BodyReader then takes a Content-Length or chunked body under a
 * cap. WantsClose and SplitTarget interpret a finished head. A fault records an HTTP status and
 * stops each parser from taking further bytes.
 */
#include "internal/http/request_reader.hpp"

#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/http/escape.hpp"

namespace qor::http {

namespace {

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

// Letters, digits and these marks, nothing else: method names and field
// names (so white space before a field's colon is refused).
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A field name followed by a space, such as "Host ", fails here.
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits only, at most 16 of them, so the value always fits.
bool ParseSize(std::string_view s, int base, uint64_t* out) {
  // Each digit's value must be non-negative and below base, so "1a" fails in base 10 and gives 26
  // in base 16; 16 digits fit in 64 bits in either base.
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexValue(c);
    if (d < 0 || d >= base) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// The elements of a comma-separated list over all fields of a name, empty
// ones left out.
std::vector<std::string_view> ListElements(const std::vector<std::string>& values) {
  // "a, ,b" and "c" give "a", "b", "c": elements are trimmed of spaces and tabs, and empty ones
  // are skipped.
  std::vector<std::string_view> out;
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view e = TrimOws(v.substr(0, comma));
      if (!e.empty()) out.push_back(e);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

// ---- HeadParser -------------------------------------------------------------

size_t HeadParser::Feed(std::string_view data) {
  // Takes input up to and including each newline; a line without one waits in line_ for the next
  // Feed.
  size_t used = 0;
  while (state_ == State::kMore && used < data.size()) {
    std::string_view rest = data.substr(used);
    size_t nl = rest.find('\n');
    size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
    // The budget is checked before anything is appended, written as a subtraction so it cannot
    // overflow; the piece that would pass kMaxHeadBytes is not counted as used.
    if (take > kMaxHeadBytes - bytes_) {
      Fail(431);
      break;
    }
    bytes_ += take;
    used += take;
    line_.append(rest.substr(0, take));
    // EndLine may end the head or fail it, which stops the loop and leaves later bytes, such as a
    // pipelined request, unused.
    if (nl != std::string_view::npos) EndLine();
  }
  return used;
}

bool HeadParser::Fail(int status) {
  state_ = State::kFailed;
  status_ = status;
  // Returns false so callers can simply return Fail(status).
  line_.clear();
  return false;
}

// A line must end in CR LF and hold no other CR.
bool HeadParser::EndLine() {
  std::string line;
  line.swap(line_);
  line.pop_back();
  // Drops the newline, then demands a CR before it: a bare LF ends in 400.
  if (line.empty() || line.back() != '\r') return Fail(400);
  line.pop_back();
  if (line.find('\r') != std::string::npos) return Fail(400);
  if (!have_request_line_) {
    // Empty lines before a request are left over from the one before.
    if (line.empty()) return true;
    return RequestLine(line);
  }
  if (line.empty()) {
    state_ = State::kDone;
    return true;
  }
  return Field(line);
}

bool HeadParser::RequestLine(std::string_view line) {
  have_request_line_ = true;
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed: "GET / HTTP/1.1" passes, while "GET  / HTTP/1.1" finds a third
  // space and fails.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(400);
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Fail(400);
  if (version == "HTTP/1.1") {
    head_.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    head_.minor_version = 0;
  } else if (version.size() == 8 && StartsWith(version, "HTTP/") && IsDigit(version[5]) &&
             version[6] == '.' && IsDigit(version[7])) {
    // A well-formed version other than 1.0 or 1.1, such as "HTTP/2.0", gets 505; anything else
    // gets 400.
    return Fail(505);
  } else {
    return Fail(400);
  }
  // The version is checked first, so a bad version outranks an overlong target.
  if (target.size() > kMaxTargetBytes) return Fail(414);
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail(400);
  }
  // Allowed targets are a path starting with "/", "*" for OPTIONS only, or an absolute http or
  // https URL with the scheme in any case; a bare host:port is refused.
  bool form_ok = target.front() == '/' || (target == "*" && method == "OPTIONS") ||
                 StartsWithFold(target, "http://") || StartsWithFold(target, "https://");
  if (!form_ok) return Fail(400);
  head_.method = std::string(method);
  head_.target = std::string(target);
  return true;
}

// A line folded onto the one before, no colon, white space or other bytes
// before the colon, a NUL in the value, a second Host: not a field.
bool HeadParser::Field(std::string_view line) {
  // The field count is checked before parsing, so field number 1001 fails with 431.
  if (head_.fields.size() == kMaxHeaderFields) return Fail(431);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Fail(400);
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimOws(line.substr(colon + 1));
  if (value.find('\0') != std::string_view::npos) return Fail(400);
  // Two Host fields name no host.
  if (EqualFoldAscii(name, "Host") && ++hosts_ > 1) return Fail(400);
  head_.fields.emplace_back(std::string(name), std::string(value));
  return true;
}

// ---- Body -------------------------------------------------------------------

int FramingOf(const Headers& headers, BodyFraming* out) {
  BodyFraming f;
  std::vector<std::string> te = headers.Values("Transfer-Encoding");
  // Transfer-Encoding decides first, and Content-Length is then only noted as ambiguous.
  if (!te.empty()) {
    // The codings of all the fields together must be chunked alone; no
    // other is spoken here.
    auto codings = ListElements(te);
    // "gzip, chunked" fails, and so do two fields that each say "chunked".
    if (codings.size() != 1 || !EqualFoldAscii(codings.front(), "chunked")) return 400;
    f.kind = BodyFraming::Kind::kChunked;
    f.ambiguous = headers.Has("Content-Length");
    *out = f;
    return 0;
  }
  std::vector<std::string> lengths = headers.Values("Content-Length");
  if (!lengths.empty()) {
    // Values must match as strings: "5" and "05" give 400, and a single "5, 5" fails in ParseSize
    // on the comma.
    if (std::any_of(lengths.begin(), lengths.end(), [&](const auto& v) { return v != lengths[0]; })) {
      return 400;
    }
    if (!ParseSize(lengths[0], 10, &f.length)) return 400;
    f.kind = BodyFraming::Kind::kLength;
  }
  *out = f;
  return 0;
}

BodyReader::BodyReader(BodyFraming framing, size_t cap) : framing_(framing), cap_(cap) {
  // With no body, or a length of 0, the reader is done at once and Feed takes nothing.
  if (framing.kind == BodyFraming::Kind::kNone ||
      (framing.kind == BodyFraming::Kind::kLength && framing.length == 0)) {
    state_ = State::kDone;
  } else if (framing.kind == BodyFraming::Kind::kLength) {
    // A declared length over the cap fails before any byte is read.
    if (framing.length > cap) {
      Fail(413);
    } else {
      left_ = framing.length;
    }
  }
}

size_t BodyReader::Feed(std::string_view data, std::string* out) {
  size_t used = 0;
  while (state_ == State::kMore && used < data.size()) {
    std::string_view rest = data.substr(used);
    if (framing_.kind == BodyFraming::Kind::kLength || step_ == Step::kData) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
      out->append(rest.substr(0, take));
      used += take;
      left_ -= take;
      // left_ above zero means this input ran out mid-body, so the loop ends.
      if (left_ > 0) continue;
      if (framing_.kind == BodyFraming::Kind::kLength) {
        state_ = State::kDone;
      } else {
        step_ = Step::kDataEnd;
      }
      continue;
    }
    // A line of the chunked framing: size, the end of a chunk's data, or a
    // trailer field.
    size_t max = step_ == Step::kSize ? 4096 : step_ == Step::kDataEnd ? 2 : 8192;
    size_t nl = rest.find('\n');
    size_t take = nl == std::string_view::npos ? rest.size() : nl;
    if (line_.size() + take > max) {
      Fail(400);
      break;
    }
    line_.append(rest.substr(0, take));
    used += take;
    if (nl == std::string_view::npos) continue;
    ++used;
    std::string line;
    line.swap(line_);
    // Unlike the head, a bare LF is accepted here, since the CR is optional.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ChunkLine(line, out);
  }
  return used;
}

bool BodyReader::ChunkLine(std::string_view line, std::string* out) {
  switch (step_) {
    case Step::kSize: {
      uint64_t size = 0;
      // Extensions after ';' are dropped, so "1A;x=y" gives 26.
      if (!ParseSize(TrimOws(line.substr(0, line.find(';'))), 16, &size)) {
        Fail(400);
        return false;
      }
      if (size == 0) {
        step_ = Step::kTrailer;
      } else if (size > cap_ - std::min(cap_, out->size())) {
        Fail(413);
        return false;
      } else {
        left_ = size;
        step_ = Step::kData;
      }
      return true;
    }
    case Step::kDataEnd:
      if (!line.empty()) {
        Fail(400);
        return false;
      }
      step_ = Step::kSize;
      return true;
    case Step::kTrailer:
      if (line.empty()) {
        state_ = State::kDone;
        return true;
      }
      // Trailers are only counted and checked for a colon; the 101st one fails.
      if (++trailers_ > 100 || line.find(':') == std::string_view::npos) {
        Fail(400);
        return false;
      }
      return true;
    case Step::kData:
      // Chunk data is handled in Feed and never reaches this point.
      break;
  }
  return true;
}

// ---- Head semantics -----------------------------------------------------------

bool WantsClose(const RequestHead& head) {
  std::vector<std::string> values;
  for (const auto& [name, value] : head.fields) {
    if (EqualFoldAscii(name, "Connection")) values.push_back(value);
  }
  bool keep_alive = false;
  for (std::string_view token : ListElements(values)) {
    // "close" wins even if "keep-alive" also appears; names and tokens are matched in any case.
    if (EqualFoldAscii(token, "close")) return true;
    keep_alive = keep_alive || EqualFoldAscii(token, "keep-alive");
  }
  // HTTP/1.1 keeps the connection open by default, while HTTP/1.0 needs "keep-alive".
  return head.minor_version == 0 && !keep_alive;
}

TargetParts SplitTarget(std::string_view target) {
  TargetParts parts;
  // An absolute target ("http://host:port/path", as sent to proxies) names
  // the host itself, and its path is what follows the authority.
  size_t skip = StartsWithFold(target, "http://") ? 7 : StartsWithFold(target, "https://") ? 8 : 0;
  if (skip > 0) {
    std::string_view rest = target.substr(skip);
    size_t end = rest.find_first_of("/?#");
    parts.host = std::string(rest.substr(0, end));
    target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment is cut before the query is split.
  target = target.substr(0, target.find('#'));
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  parts.path = path.empty() ? "/" : PercentDecode(path, false);
  if (q == std::string_view::npos) return parts;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Empty pairs from "&&" are skipped; "a&b=" gives both keys an empty value, and the value runs
    // from the first '='.
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      parts.query.emplace(PercentDecode(key, true), PercentDecode(value, true));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return parts;
}

}  // namespace qor::http
