// Runs the built qor binary as a user would.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/qor/root.hpp"
#include "cmd/qor/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/store/store.hpp"

namespace qor::cmd {
namespace {

namespace fs = std::filesystem;

// Runs the built qor binary as a child process, each test in its own fresh directory under /tmp,
// and judges it by its exit status, standard output and standard error. The config and data
// directories and HOME all point inside that directory, so a run reads no user settings and later
// runs in one test share one database. Rows opens that database directly to check what a run
// really stored, beside what it printed. The MergeExtra tests call the function in process,
// without the binary.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/qor-cli-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // When the child cannot be run, the failure is recorded and an empty Output is returned, so
  // callers can still compare its fields.
  childproc::Output Run(std::vector<std::string> args, std::string input = "") {
    auto c = QorCommand(std::move(args), dir_ + "/config", dir_ + "/data", {"HOME=" + dir_});
    auto r = childproc::Run(Context::Background(), c, input);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? *r : childproc::Output{};
  }
  // Gives -1 when the database cannot be opened or counted, so a test that expects nothing stored
  // can accept either -1 (no database yet) or 0.
  int64_t Rows() {
    auto s = store::Open(Context::Background(), dir_ + "/data/qor.db", true);
    if (!s) return -1;
    auto n = (*s)->CountObservations(Context::Background());
    (void)(*s)->Close();
    return n ? *n : -1;
  }
  std::string dir_;
};

TEST_F(Cli, EmitStoresAndPrintsOneLine) {
  auto r = Run({"emit", "--source", "hello", "--kind", "ping", "--field", "name=world"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_NE(r.out.find("\"id\":1,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"extra\":{\"name\":\"world\"}"), std::string::npos) << r.out;

  // A --field replaces a key of the same name from --extra and is always stored as a string; the
  // printed keys come out sorted, a before b.
  r = Run({"emit", "--source", "hello", "--kind", "ping", "--extra", "{\"b\":1}", "--field", "b=x",
           "--field", "a=1"});
  EXPECT_NE(r.out.find("\"extra\":{\"a\":\"1\",\"b\":\"x\"}"), std::string::npos) << r.out;

  // --extra-file replaces the --extra text outright rather than merging with it, so "ignored" is
  // gone.
  r = Run({"emit", "--source", "hello", "--kind", "ping", "--extra", "{\"ignored\":1}", "--extra-file", "-"},
          "{\"from\": \"stdin\"}");
  EXPECT_NE(r.out.find("\"extra\":{\"from\":\"stdin\"}"), std::string::npos) << r.out;

  // 12:00 at +02:00 is 10:00Z, and .1239 prints as .123: the fraction is cut to milliseconds, not
  // rounded.
  r = Run({"emit", "--source", "hello", "--kind", "ping", "--ts", "2026-10-01T12:00:00.1239+02:00"});
  EXPECT_NE(r.out.find("\"ts\":\"2026-10-01T10:00:00.123Z\""), std::string::npos) << r.out;

  // Flags of the root work after the subcommand too.
  r = Run({"emit", "--source", "a", "--kind", "b", "--data-dir", dir_ + "/other"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ + "/other/qor.db"));
  // The run with --data-dir wrote to the other database, so the default one holds only the four
  // rows from the runs before it.
  EXPECT_EQ(Rows(), 4);
}

// emit upgrades a database left from before a migration when nobody else
// does, saying so first; beside another process at it, it asks to be run
// again (exit 75) rather than fail obscurely.
TEST_F(Cli, EmitUpgradesTheDatabaseOnceOrAsksToBeRunAgain) {
  const std::string path = dir_ + "/data/qor.db";
  // Leaves a database holding three rows, not yet upgraded by the last migration.
  MakeDatabaseBeforeLastMigration(path, 3);
  const std::vector<std::string> emit = {"emit", "--source", "x", "--kind", "y", "--title", "t"};
  {
    // Another process holds the write lock, as a tracker that upgrades does.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock, so the migration emit runs meets "database is
    // locked".
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto r = Run(emit);
    // Closing releases the lock before the runs below, which must be able to upgrade.
    sqlite3_close(other);
    EXPECT_EQ(r.status.code, 75) << r.err;
    EXPECT_EQ(r.err, "qor: migrate " + path + ": migration " + store::Migrations().back().path +
                         ": another process is upgrading the database; try again when it is done (database is "
                         "locked)\n");
    // The refused run stored nothing; the three rows are still the old ones.
    EXPECT_EQ(Rows(), 3);
  }
  auto r = Run(emit);
  EXPECT_EQ(r.status.code, 0) << r.err;
  // Only the run that upgrades prints the upgrade line; the next run finds the database current
  // and prints nothing.
  EXPECT_EQ(r.err, "upgrading the database (3 rows), once\n");
  r = Run(emit);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Rows(), 5);
}

TEST_F(Cli, EmitRefusals) {
  struct Case {
    std::vector<std::string> args;
    // When empty, only the checks shared by every case apply.
    std::string err;  // the exact stderr, when not empty
  } cases[] = {
      {{"emit", "--source", "Git", "--kind", "x"},
       "qor: invalid source \"Git\": want [a-z0-9][a-z0-9._-]{0,63}\n"},
      {{"emit", "--source", "git"}, ""},
      {{"emit", "--source", "a", "--kind", "b", "--field", "=x"}, "qor: --field \"=x\": want key=value\n"},
      {{"emit", "--source", "a", "--kind", "b", "--field", "x"}, "qor: --field \"x\": want key=value\n"},
      {{"emit", "--source", "a", "--kind", "b", "--extra", "[1]"}, "qor: --extra must be a JSON object, got array\n"},
      {{"emit", "--source", "a", "--kind", "b", "--extra", "{"},
       "qor: --extra is not valid JSON: unexpected end of JSON input\n"},
      {{"emit", "--source", "a", "--kind", "b", "--extra", "{\"a\":x}"},
       "qor: --extra is not valid JSON: invalid character 'x' looking for beginning of value\n"},
      {{"version", "extra"}, ""},
  };
  // Every refusal must exit 1, print nothing on standard output and give exactly one
  // standard-error line beginning "qor: ".
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status.code, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("qor: ", 0), 0u) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_LE(Rows(), 0);  // nothing stored
}

// A script tells a database that failed (75: send it again later) from an
// observation that is wrong (1) by the exit status as well as the text.
TEST_F(Cli, EmitExitStatusTellsAStoreFailureFromABadObservation) {
  ASSERT_TRUE(MakeDirs(dir_ + "/data", 0700).has_value());
  // 4096 bytes of 'x' are no SQLite file, so opening fails and emit exits with kExitStoreFailed
  // rather than 1.
  ASSERT_TRUE(WriteFile(dir_ + "/data/qor.db", std::string(4096, 'x'), 0600).has_value());
  auto r = Run({"emit", "--source", "git", "--kind", "commit"});
  EXPECT_EQ(r.status.code, kExitStoreFailed) << r.err;
  EXPECT_EQ(r.err, "qor: open " + dir_ + "/data/qor.db: file is not a database\n");
  EXPECT_EQ(r.out, "");

  // With that file gone, the refusal below comes from the invalid source alone.
  ASSERT_TRUE(::unlink((dir_ + "/data/qor.db").c_str()) == 0);
  r = Run({"emit", "--source", "Git", "--kind", "commit"});
  EXPECT_EQ(r.status.code, 1) << r.err;
  EXPECT_EQ(r.err, "qor: invalid source \"Git\": want [a-z0-9][a-z0-9._-]{0,63}\n");
}

TEST_F(Cli, EmitWhilePausedStoresNothing) {
  ASSERT_TRUE(MakeDirs(dir_ + "/config").has_value());
  // With recording paused the pipeline skips the observation: exit 0, no output, and the reason on
  // standard error.
  ASSERT_TRUE(WriteFile(dir_ + "/config/config.toml", "[recording]\npaused = true\n", 0600).has_value());
  auto r = Run({"emit", "--source", "git", "--kind", "commit"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "not recorded: paused\n");
  EXPECT_EQ(Rows(), 0);
}

TEST_F(Cli, Version) {
  auto r = Run({"version"});
  EXPECT_EQ(r.status.code, 0);
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(r.out.rfind("qor dev (linux/amd64, ", 0), 0u) << r.out;
  // One text, however it is asked for.
  auto flag = Run({"--version"});
  EXPECT_EQ(flag.status.code, 0);
  EXPECT_EQ(flag.out, r.out);
}

TEST_F(Cli, HelpNamesItsOwnCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-h"}, "help for qor"},
      {{"emit", "-h"}, "help for emit"},
      {{"capture", "--help"}, "help for capture"},
      {{"serve", "-h"}, "help for serve"},
      {{"version", "-h"}, "help for version"},
      {{"gnome-extension", "-h"}, "help for gnome-extension"},
      {{"gnome-extension", "install", "-h"}, "help for install"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status.code, 0) << c.want << ": " << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    // For a subcommand, the help shown must be its own, not the root's.
    if (c.args.size() > 1) {
      EXPECT_EQ(r.out.find("help for qor"), std::string::npos) << r.out;
    }
  }
}

// Invalid UTF-8 is stored as the U+FFFD that the printed observation shows.
TEST_F(Cli, EmitStoresWhatItPrints) {
  // In "caf\xC3 \xFF\xE2\x82" each bad byte becomes one U+FFFD: \xC3 has no continuation byte,
  // \xFF is never valid, and \xE2\x82 is a cut-off sequence that gives two, so four in all.
  auto r = Run({"emit", "--source", "a", "--kind", "b", "--title", "caf\xC3 \xFF\xE2\x82", "--app", "x\xC0y"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  const std::string kRepl = "\xEF\xBF\xBD";
  EXPECT_NE(r.out.find("\"title\":\"caf" + kRepl + " " + kRepl + kRepl + kRepl + "\""), std::string::npos) << r.out;
  auto s = store::Open(Context::Background(), dir_ + "/data/qor.db", true);
  ASSERT_TRUE(s.has_value()) << ErrText(s);
  // The directory is fresh, so the one observation gets id 1.
  auto o = (*s)->GetObservation(Context::Background(), 1);
  (void)(*s)->Close();
  ASSERT_TRUE(o.has_value()) << ErrText(o);
  EXPECT_EQ(o->Title, "caf" + kRepl + " " + kRepl + kRepl + kRepl);
  EXPECT_EQ(o->App, "x" + kRepl + "y");
}

// An oversized extra is refused by its size alone, before any parse: each
// text here is also not JSON, so a parse first would answer that instead.
TEST_F(Cli, EmitRefusesAnOversizedExtraUnparsed) {
  const std::string big(4 << 20, 'x');
  const std::string just_over(1048576 + 10, 'x');
  // 3 MiB of trailing blanks behind a 7-byte object: blanks outside the first and last non-blank
  // byte count for nothing.
  const std::string padded = "{\"a\":1}" + std::string(3 << 20, ' ') + "\n";
  struct Case {
    std::string name;
    std::string text;
    bool from_stdin;
    std::string err;  // empty: stored
  } cases[] = {
      {"file", "  {" + big, false, "qor: extra is too large (4194305 bytes, limit is 65536)\n"},
      {"stdin", "{" + big + " \n", true, "qor: extra is too large (4194305 bytes, limit is 65536)\n"},
      {"just over the limit", just_over, false, "qor: extra is too large (1048586 bytes, limit is 65536)\n"},
      {"blank padding counts for nothing", padded, true, ""},
  };
  // Counts only the accepted cases, so the final row count shows that no refused one was stored.
  int64_t stored = 0;
  for (const auto& c : cases) {
    std::string path = dir_ + "/extra.json";
    ASSERT_TRUE(WriteFile(path, c.text, 0600).has_value());
    auto r = c.from_stdin ? Run({"emit", "--source", "a", "--kind", "b", "--extra-file", "-"}, c.text)
                          : Run({"emit", "--source", "a", "--kind", "b", "--extra-file", path});
    if (c.err.empty()) {
      EXPECT_EQ(r.status.code, 0) << c.name << ": " << r.err;
      EXPECT_NE(r.out.find("\"extra\":{\"a\":1}"), std::string::npos) << c.name;
      ++stored;
    } else {
      EXPECT_EQ(r.status.code, 1) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
  EXPECT_EQ(Rows(), stored);
}

TEST(MergeExtra, Table) {
  struct Case {
    std::string extra;
    std::vector<std::string> fields;
    std::string want;
  } cases[] = {
      {"  ", {}, "{}"},
      {"{\"b\":1,\"a\":1.0}", {"a=b=c"}, "{\"a\":\"b=c\",\"b\":1}"},
      {"{\"x\":1.5}", {"e="}, "{\"e\":\"\",\"x\":1.5}"},
      {"{\"n\":9007199254740993}", {}, "{\"n\":9007199254740992}"},
  };
  for (const auto& c : cases) {
    auto r = MergeExtra(c.extra, c.fields);
    ASSERT_TRUE(r.has_value()) << ErrText(r);
    EXPECT_EQ(*r, c.want);
  }
  // null is valid JSON but no object, so it is refused by type, not by parse.
  EXPECT_EQ(ErrText(MergeExtra("null", {})), "--extra must be a JSON object, got null");
}

// Texts the compactor accepts and the parser does not still give one clear
// sentence, without the parser's prefix or exception id.
TEST(MergeExtra, ParserRefusalsReadAsOneMessage) {
  // A raw \xFF byte in a string, a lone surrogate and a number beyond double range pass the
  // compactor and fail only in the parser, whose prefix and exception id must be removed.
  for (std::string extra : {"{\"a\":\"\xFF\"}", "{\"a\":\"\\ud800\"}", "{\"a\":1e400}"}) {
    std::string err = ErrText(MergeExtra(extra, {}));
    EXPECT_EQ(err.rfind("--extra is not valid JSON: ", 0), 0u) << err;
    EXPECT_EQ(err.find("invalid JSON"), std::string::npos) << err;
    EXPECT_EQ(err.find("json.exception"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace qor::cmd
