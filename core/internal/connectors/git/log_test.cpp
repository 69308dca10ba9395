/*
 * Checks the git log reader and the observation built from a commit by feeding ParseLog text
 * shaped the way the connector's format prints it. The record helper assembles that text, and
 * parseAll turns any skipped record into a failure so a single assertion covers a whole log. The
 * tests cover fields and refs, the shortstat forms, bad records among good ones, stray separator
 * bytes and blank output. They then test author matching, message cutting, the member order of the
 * observation's extra JSON, and the schema that describes those members.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/connectors/git/git.hpp"

namespace qor::git {
namespace {

// The commits of a log that must read whole: a skipped record fails it.
Result<std::vector<Commit>> parseAll(std::string_view text) {
  // Only the first skipped record's error is returned; any further ones are not looked at.
  internal::Log log = internal::ParseLog(text);
  // A log with several bad records fails with the first bad record's error only.
  if (!log.skipped.empty()) return Fail(log.skipped.front().Err);
  return log.commits;
}

// One record as git prints it with the connector's format: nine fields each
// ended by a NUL, then whatever follows (the --shortstat part).
std::string record(std::vector<std::string> nine, std::string tail = "\n") {
  // Each record opens with the 0x1e separator, which ParseLog needs so that a record can start
  // there.
  std::string r = "\x1e";
  // Splitting nine NUL-terminated fields on NUL gives ten pieces, the last being the tail, which
  // is the count parseRecord requires.
  for (auto& f : nine) r += f + std::string(1, '\0');
  return r + tail;
}

// Forty lowercase hex digits: the shorter hash length ParseLog accepts after a separator, so each
// record built with these starts a new commit.
const std::string kA(40, 'a');
const std::string kB(40, 'b');
const std::string kC(40, 'c');

TEST(ParseLog, ReadsEveryFieldOfRealOutput) {
  // The first record's tail is a lone newline, so it has no stat numbers; its two parents make it
  // a merge, and its subject holds quotes, a percent sign and a tab that must come through
  // unchanged.
  std::string text =
      record({kA, "refs/heads/main", kB + " " + kC, "Ann", "ann@x.org", "1700000000", "1700000100",
              "Merge \"it\" % <tab>\there", "  line one\n\nline two\n\n"},
             "\n") +
      record({kB, "feat", kC, "Ann", "ann@x.org", "1699990000", "1699990001", "two", ""},
             "\n\n 3 files changed, 10 insertions(+), 2 deletions(-)\n") +
      record({kC, "HEAD", "", "Bob", "bob@x.org", "1699980000", "1699980000", "root", ""},
             "\n\n 1 file changed, 1 insertion(+)\n");
  auto got = parseAll(text);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);

  // Leading spaces and trailing blank lines of the body are trimmed away, but the blank line
  // inside it stays.
  const Commit& merge = (*got)[0];
  EXPECT_EQ(merge.SHA, kA);
  EXPECT_EQ(merge.Ref, "main");
  EXPECT_EQ(merge.Parents, 2);
  EXPECT_EQ(merge.AuthorName, "Ann");
  EXPECT_EQ(merge.AuthorEmail, "ann@x.org");
  EXPECT_EQ(merge.AuthorTime, *Time::FromUnix(1700000000));
  EXPECT_EQ(merge.CommitTime, *Time::FromUnix(1700000100));
  EXPECT_EQ(merge.Subject, "Merge \"it\" % <tab>\there");
  EXPECT_EQ(merge.Body, "line one\n\nline two");
  EXPECT_EQ(merge.Files + merge.Insertions + merge.Deletions, 0);

  // "feat" has no refs/ prefix and is kept as printed; all three numbers come from the plural stat
  // line.
  const Commit& two = (*got)[1];
  EXPECT_EQ(two.Ref, "feat");
  EXPECT_EQ(two.Parents, 1);
  EXPECT_EQ(two.Body, "");
  EXPECT_EQ(two.Files, 3);
  EXPECT_EQ(two.Insertions, 10);
  EXPECT_EQ(two.Deletions, 2);

  // HEAD gives an empty ref and an empty parent field gives 0 parents; with the singular stat line
  // and no deletions part, Deletions stays 0.
  const Commit& root = (*got)[2];
  EXPECT_EQ(root.Ref, "");
  EXPECT_EQ(root.Parents, 0);
  EXPECT_EQ(root.Files, 1);
  EXPECT_EQ(root.Insertions, 1);
  EXPECT_EQ(root.Deletions, 0);
}

TEST(ParseLog, RefsAreShortenedByTheirPrefixOnly) {
  // Only the first prefix that fits is removed, and HEAD is cleared only when it is the whole ref,
  // so "HEADS" and refs/stash are kept as printed.
  struct Case {
    std::string printed, want;
  } cases[] = {
      {"refs/heads/main", "main"},
      {"refs/heads/refs/tags/x", "refs/tags/x"},  // one prefix, the first that fits
      {"refs/remotes/origin/feat", "origin/feat"},
      {"refs/tags/v1.0", "v1.0"},
      {"origin/feat", "origin/feat"},  // git 2.39 prints short names itself
      {"HEAD", ""},
      {"refs/stash", "refs/stash"},
      {"HEADS", "HEADS"},
  };
  for (const auto& c : cases) {
    auto got = parseAll(record({kA, c.printed, kB, "n", "e", "1", "2", "s", ""}));
    ASSERT_TRUE(got) << c.printed;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Ref, c.want) << c.printed;
  }
}

TEST(ParseLog, StatisticsInEveryFormGitPrints) {
  // With no stat line at all, or an empty tail, every number is 0. A count too long for 64 bits
  // becomes INT64_MAX instead of failing the record.
  struct Case {
    std::string tail;
    int64_t files, ins, del;
  } cases[] = {
      {"\n\n 1 file changed, 1 insertion(+), 1 deletion(-)\n", 1, 1, 1},
      {"\n\n 2 files changed, 5 deletions(-)\n", 2, 0, 5},
      {"\n\n 12 files changed, 340 insertions(+)\n", 12, 340, 0},
      {"\n", 0, 0, 0},
      {"", 0, 0, 0},
      {"\n\n 99999999999999999999 files changed\n", INT64_MAX, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = parseAll(record({kA, "main", kB, "n", "e", "1", "2", "s", ""}, c.tail));
    ASSERT_TRUE(got) << c.tail;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Files, c.files) << c.tail;
    EXPECT_EQ((*got)[0].Insertions, c.ins) << c.tail;
    EXPECT_EQ((*got)[0].Deletions, c.del) << c.tail;
  }
}

TEST(ParseLog, BadRecordsAreSkippedAndTheOthersKept) {
  // The first case is a record with only three fields; its string is built with an explicit length
  // so that the NULs stay in it. The last case has bad author and committer dates, and both errors
  // appear joined by a newline with the author's first.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"\x1e" + kA + std::string("\0main\0", 6), "unexpected git log record with 3 fields"},
      // Past what a Time holds: skipped, never stored at a wrapped-around time.
      {record({kA, "main", kB, "n", "e", "32503680000", "2", "s", ""}),
       "git log dates: Unix time 32503680000 s is out of range (1677-09-21 to 2262-04-11)"},
      {record({kA, "main", kB, "n", "e", "x1", "2", "s", ""}),
       "git log dates: strconv.ParseInt: parsing \"x1\": invalid syntax"},
      {record({kA, "main", kB, "n", "e", "", "99999999999999999999", "s", ""}),
       "git log dates: strconv.ParseInt: parsing \"\": invalid syntax\n"
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The good records around the bad one are read.
    internal::Log log = internal::ParseLog(record({kC, "main", "", "n", "e", "1", "2", "ok", ""}) + c.text +
                                           record({kB, "main", "", "n", "e", "1", "2", "after", ""}));
    ASSERT_EQ(log.commits.size(), 2u);
    EXPECT_EQ(log.commits[0].Subject, "ok");
    EXPECT_EQ(log.commits[1].Subject, "after");
    ASSERT_EQ(log.skipped.size(), 1u);
    EXPECT_EQ(log.skipped[0].Err.Message(), c.want);
    // Every bad record here is named by kA, the text before its first NUL.
    EXPECT_EQ(log.skipped[0].SHA, kA);
  }
}

// No byte a message can hold splits its commit: the record separator
// starts no record unless a full hash follows, and the unit separator is
// text like any other.
TEST(ParseLog, SeparatorBytesInsideAMessageKeepTheirCommit) {
  // A 64-digit hash exercises the longer length that starts_record accepts.
  const std::string kLong(64, 'd');
  // In the first record, the 0x1e inside the subject and the body is followed by text, not by a
  // hash and a NUL, so it starts nothing; 0x1f is never a separator.
  auto got = parseAll(record({kA, "main", "", "n", "e", "1", "2", "a\x1e" "b\x1f" "c", "x\x1e" "y\x1f"}) +
                      record({kLong, "main", "", "n\x1f", "e", "1", "2", "sha-256", ""}));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Subject, "a\x1e" "b\x1f" "c");
  EXPECT_EQ((*got)[0].Body, "x\x1e" "y\x1f");
  EXPECT_EQ((*got)[1].SHA, kLong);
  EXPECT_EQ((*got)[1].AuthorName, "n\x1f");
}

TEST(ParseLog, BlankOutputHasNoCommits) {
  // Text before the first separator is ignored, and pieces made only of whitespace and 0x1e bytes
  // are dropped rather than skipped. In "\n\x1e \x1e" the second separator has no hash after it,
  // so the whole tail is one blank piece.
  for (std::string text : {"", "\n", " \n\t", "\x1e\n", "\n\x1e \x1e"}) {
    auto got = parseAll(text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->empty());
  }
}

TEST(MatchAuthor, ByAddressOrNameIgnoringCase) {
  // Matching is checked against both the non-ASCII name and the mixed-case address.
  Commit c;
  c.AuthorName = "Jürgen Straße";
  c.AuthorEmail = "Jurgen@Example.ORG";
  struct Case {
    std::vector<std::string> authors;
    bool want;
  } cases[] = {
      {{"jurgen@example.org"}, true},
      {{"  JURGEN@example.org\t"}, true},
      {{"jÜrgen straße"}, true},
      {{"JÜRGEN STRASSE"}, false},  // simple folding: ß is not "ss"
      {{"other@example.org", "Jürgen Straße"}, true},
      {{"", "  "}, false},
      {{}, false},
      {{"jurgen"}, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(internal::MatchAuthor(k.authors, c), k.want)
        << (k.authors.empty() ? "" : k.authors.front());
  }
  Commit kelvin;
  // The KELVIN SIGN differs from k as a code point but folds to it, so the comparison has to go
  // through case folding.
  kelvin.AuthorName = "kate";
  EXPECT_TRUE(internal::MatchAuthor({"\u212Aate"}, kelvin));  // KELVIN SIGN folds to k
}

TEST(CutMessage, NeverEndsInsideACharacter) {
  // 4000 bytes is the largest body kept whole; a body one byte longer is cut to 4000 bytes and
  // gets the ellipsis.
  EXPECT_EQ(internal::CutMessage(std::string(4000, 'x')), std::string(4000, 'x'));
  EXPECT_EQ(internal::CutMessage(std::string(4001, 'x')), std::string(4000, 'x') + "…");
  // "é" is two bytes: at 3999 + 2 the cut at 4000 falls inside it.
  std::string body = std::string(3999, 'x') + "é" + "tail";
  // Byte 4000 is the second byte of é, so the cut steps back to 3999 and the whole é is dropped.
  EXPECT_EQ(internal::CutMessage(body), std::string(3999, 'x') + "…");
  // A four-byte character ending exactly at 4000 stays whole.
  body = std::string(3996, 'x') + "😀" + "y";
  // Byte 4000 is the ASCII y, not a continuation byte, so the cut stays at 4000.
  EXPECT_EQ(internal::CutMessage(body), std::string(3996, 'x') + "😀" + "…");
}

TEST(Observation, CarriesTheCommitAsTheSourceSaysIt) {
  // Ref, a second parent and a body are all set so that every optional member appears; Files and
  // the other counts are left unset.
  Commit c;
  c.SHA = kA;
  c.Ref = "origin/feat";
  c.AuthorName = "Ann";
  c.AuthorEmail = "ann@x.org";
  c.Subject = "fix <b> & co";
  c.Body = std::string(4100, 'y');
  c.Parents = 2;
  c.AuthorTime = *Time::FromUnix(1700000000);
  c.CommitTime = *Time::FromUnix(1700000100);
  auto o = internal::Observation(c, "proj", "/src/proj");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Source, "git");
  EXPECT_EQ(o->Kind, "commit");
  EXPECT_EQ(o->App, "git");
  EXPECT_EQ(o->Host, "");
  EXPECT_EQ(o->Title, "fix <b> & co");
  EXPECT_EQ(o->TS, *Time::FromUnix(1700000000));
  auto extra = ParseOrderedJSON(o->Extra);
  ASSERT_TRUE(extra);
  std::vector<std::string> keys;
  for (auto& [k, v] : extra->items()) keys.push_back(k);
  // Keys come in the order Observation writes them: the always-present members first, then branch,
  // merge and message. This is not the schema's order.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "sha", "repo", "repo_path", "author_name", "author_email", "committed_at",
                      "files_changed", "insertions", "deletions", "branch", "merge", "message"}));
  EXPECT_EQ((*extra)["committed_at"], "2023-11-14T22:15:00Z");
  EXPECT_EQ((*extra)["merge"], true);
  EXPECT_EQ((*extra)["files_changed"], 0);
  // A body of 4100 bytes is cut to the 4000-byte limit plus the ellipsis.
  EXPECT_EQ((*extra)["message"], std::string(4000, 'y') + "…");

  // Without a ref, a second parent or a body those members are left out; the
  // three numbers never are.
  Commit plain = c;
  plain.Ref = "";
  plain.Parents = 1;
  plain.Body = "";
  o = internal::Observation(plain, "proj", "/src/proj");
  ASSERT_TRUE(o);
  extra = ParseOrderedJSON(o->Extra);
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->contains("branch"));
  EXPECT_FALSE(extra->contains("merge"));
  EXPECT_FALSE(extra->contains("message"));
  EXPECT_TRUE(extra->contains("deletions"));
}

TEST(ExtraSchema, IsValidJSONNamingEveryMemberTheObservationWrites) {
  // The schema must parse as JSON, and its properties must name the same twelve members that
  // Observation writes, in the schema's own order.
  auto schema = ParseOrderedJSON(ExtraSchema());
  ASSERT_TRUE(schema) << schema.error().Message();
  std::vector<std::string> props;
  for (auto& [k, v] : (*schema)["properties"].items()) props.push_back(k);
  EXPECT_EQ(props, (std::vector<std::string>{"sha", "repo", "repo_path", "branch", "author_name",
                                             "author_email", "committed_at", "merge", "message",
                                             "files_changed", "insertions", "deletions"}));
  EXPECT_EQ((*schema)["properties"]["committed_at"]["format"], "date-time");
}

}  // namespace
}  // namespace qor::git
