// Manifests read from real folders, and real connector programs (small shell
// scripts) run as child processes.
#include "internal/connectors/external/external.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "testing/log_lines.hpp"
#include "testing/scoped_env.hpp"
#include "testing/procs.hpp"
#include "testing/temp_dir.hpp"

namespace qor::external {
namespace {

// The chmod repeats the mode after writing, so a script written with 0755 ends up executable.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(MakeDirs(DirName(path), 0755));
  ASSERT_TRUE(WriteFile(path, text, mode));
  ::chmod(path.c_str(), mode);
}

// What the pipeline and the store would see: every emitted observation, and
// the event ids already stored.
struct FakeStore {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<model::Observation> emitted;
  std::set<std::string> event_ids;
  // Set to a failure to make every emit fail without recording anything.
  Status fail_emit = OK();

  connector::Emit Emit() {
    return [this](const Context&, model::Observation o) -> Status {
      std::lock_guard lock(mu);
      if (!fail_emit) return fail_emit;
      // The event_id in Extra is recorded, so Known can report it as stored on later lines and
      // runs.
      auto extra = ParseJSON(o.Extra.empty() ? "{}" : o.Extra);
      if (extra && extra->contains("event_id"))
        event_ids.insert((*extra)["event_id"].get<std::string>());
      emitted.push_back(std::move(o));
      cv.notify_all();
      return OK();
    };
  }
  // Answers which of the given values are already stored, as the subset of event_ids.
  connector::KnownFunc Known() {
    return [this](const Context&, const std::string& field,
                  const std::vector<std::string>& values) -> Result<std::set<std::string>> {
      EXPECT_EQ(field, "event_id");
      std::lock_guard lock(mu);
      std::set<std::string> out;
      for (const auto& v : values) {
        if (event_ids.contains(v)) out.insert(v);
      }
      return out;
    };
  }
  // Waits up to 20 s for at least n observations; false on timeout.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return emitted.size() >= n; });
  }
  std::vector<model::Observation> Emitted() {
    std::lock_guard lock(mu);
    return emitted;
  }
};

std::vector<std::string> Matching(testutil::LogLines& logs, std::string_view needle) {
  std::lock_guard lock(logs.mu);
  std::vector<std::string> out;
  for (const auto& l : logs.lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Manifests go in folders under dir_; LoadAll maps each id to data/connectors/<id> as its state
// directory.
class Manifests : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"qor-external"};
  std::string dir_ = tmp_.Join("connectors");

  void Manifest(const std::string& folder, const std::string& text) {
    Write(JoinPath(JoinPath(dir_, folder), kManifestName), text);
  }
  Loaded LoadAll() {
    return Load(
        dir_,
        [this](std::string_view id) { return tmp_.Join("data/connectors/" + std::string(id)); },
        log::Logger::Discard());
  }
};

// No mode is given, so it must come back as daemon.
TEST_F(Manifests, AGoodManifestLoadsWithItsValuesAndDefaults) {
  Manifest("weather", R"(
id = "weather"
title = "Weather"
description = "Rain or shine"
command = ["python3", "collect.py", "--fast"]
extra_schema = '{"type": "object"}'
)");
  Loaded l = LoadAll();
  ASSERT_FALSE(l.Err) << l.Err->Message();
  ASSERT_EQ(l.Connectors.size(), 1u);
  Connector& c = *l.Connectors[0];
  EXPECT_EQ(c.ID(), "weather");
  EXPECT_EQ(c.manifest().Mode, "daemon");
  EXPECT_EQ(c.manifest().Command, (std::vector<std::string>{"python3", "collect.py", "--fast"}));
  EXPECT_EQ(c.Dir(), JoinPath(dir_, "weather"));
  EXPECT_EQ(c.StateDir(), tmp_.Join("data/connectors/weather"));
  EXPECT_TRUE(c.External());
  model::Source s = c.Describe();
  EXPECT_EQ(s.ID, "weather");
  EXPECT_EQ(s.Title, "Weather");
  EXPECT_EQ(s.Description, "Rain or shine");
  EXPECT_EQ(s.ExtraSchema, R"({"type": "object"})");
}

// a-first and b-second share an id: in name order the first loads and the second is refused.
// c-unknown's bad id is never checked because decoding fails first. d-three gives three problems
// joined under one path. h-state-only has no manifest and i-link is a symlink, so neither appears.
TEST_F(Manifests, ProblemsAreJoinedInOrderAndTheOthersStillLoad) {
  Manifest("a-first", "id = \"dup\"\ncommand = [\"x\"]\n");
  Manifest("b-second", "id = \"dup\"\ncommand = [\"y\"]\n");
  // An unknown key is the only thing said about its file, even with a bad id.
  Manifest("c-unknown", "id = \"Bad Id\"\ncommand = [\"x\"]\ncolour = \"red\"\n");
  Manifest("d-three", "id = \"Bad\"\ncommand = [\"  \"]\nmode = \"cron\"\n");
  Manifest("e-schema", "id = \"schema\"\ncommand = [\"x\"]\nextra_schema = \"{nope\"\n");
  Manifest("f-type", "id = \"typed\"\ncommand = \"x\"\n");
  Manifest("g-interval", "id = \"ok\"\ncommand = [\"x\"]\nmode = \"interval\"\n");
  ASSERT_TRUE(MakeDirs(JoinPath(dir_, "h-state-only"), 0700));  // no manifest: passed over
  // A link to a folder with a manifest is not followed.
  ASSERT_EQ(::symlink(JoinPath(dir_, "g-interval").c_str(), JoinPath(dir_, "i-link").c_str()), 0);

  Loaded l = LoadAll();
  std::vector<std::string> ids;
  for (auto& c : l.Connectors) ids.push_back(c->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"dup", "ok"}));
  EXPECT_EQ(l.Connectors[1]->manifest().Mode, "interval");
  ASSERT_TRUE(l.Err);
  // The expected text puts the path only before the first line of each file's problems.
  std::string m = dir_ + "/";
  std::string want =
      m + "b-second/connector.toml: id \"dup\" is already used by " + m +
      "a-first/connector.toml\n" + m +
      "c-unknown/connector.toml: unknown keys:\nline 3, column 1: unknown key \"colour\"\n" + m +
      "d-three/connector.toml: id \"Bad\": want [a-z0-9][a-z0-9._-]{0,63}\n" +
      "command is required, e.g. command = [\"python3\", \"collect.py\"]\n" +
      "mode \"cron\": want daemon or interval\n" + m +
      "e-schema/connector.toml: extra_schema is not valid JSON\n" + m +
      "f-type/connector.toml: line 2, column 11: command: want an array of strings, got string";
  EXPECT_EQ(l.Err->Message(), want);
}

// With nothing at dir_ the result is empty and quiet; once a file stands there, opening it fails
// with something other than ENOENT and the error names dir_.
TEST_F(Manifests, AMissingFolderGivesNothingAndAFileInItsPlaceAnError) {
  Loaded none = LoadAll();
  EXPECT_TRUE(none.Connectors.empty());
  EXPECT_FALSE(none.Err);

  Write(dir_, "not a folder");
  Loaded bad = LoadAll();
  EXPECT_TRUE(bad.Connectors.empty());
  ASSERT_TRUE(bad.Err);
  EXPECT_NE(bad.Err->Message().find(dir_), std::string::npos) << bad.Err->Message();
}

TEST_F(Manifests, AnUnreadableOrBrokenManifestNamesItsPath) {
  Manifest("broken", "id = \n");
  // A TOML syntax error must still begin with the file's path.
  auto m = ReadManifest(JoinPath(dir_, "broken/connector.toml"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(StartsWith(m.error().Message(), JoinPath(dir_, "broken/connector.toml") + ": "))
      << m.error().Message();
  auto missing = ReadManifest(JoinPath(dir_, "none/connector.toml"));
  ASSERT_FALSE(missing);
  // A missing manifest keeps its not-exist identity through ReadManifest.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

// ---- processes -------------------------------------------------------------

class Programs : public ::testing::Test {
 protected:
  // Each test runs in its own temporary tree, with logs and the fake store collecting what the
  // runs produce.
  testutil::TempDir tmp_{"qor-external-run"};
  testutil::LogLines logs_;
  FakeStore store_;

  // A connector in folder "<id>" whose command is the given script, written
  // as run.sh, or the command as given.
  std::shared_ptr<Connector> Make(const std::string& script, const std::string& mode = "daemon",
                                  std::vector<std::string> command = {"./run.sh"}) {
    std::string folder = tmp_.Join("connectors/demo");
    if (!script.empty()) Write(JoinPath(folder, "run.sh"), "#!/bin/sh\n" + script, 0755);
    Manifest m;
    m.ID = "demo";
    m.Command = std::move(command);
    m.Mode = mode;
    auto c = std::make_shared<Connector>(m, folder, tmp_.Join("data/connectors/demo"),
                                         logs_.Logger().With({{"connector", "demo"}}));
    // A 500 ms grace keeps the stop tests short; some of them check that a stop takes at least
    // this long.
    c->SetStopGrace(std::chrono::milliseconds(500));
    return c;
  }
  // Known comes from the fake store, so event ids stored earlier count as known to every run.
  connector::RunOptions Opts(Json options = nullptr, Duration interval = {}) {
    connector::RunOptions o;
    o.Interval = interval;
    o.Options = std::move(options);
    o.Known = store_.Known();
    return o;
  }
};

TEST_F(Programs, TheChildSeesItsOwnEnvironmentFolderAndNullInput) {
  // A stale value in the tracker's environment must not reach the child
  // beside the connector's own.
  testutil::ScopedEnv stale("QOR_CONNECTOR_ID", "stale");
  testutil::ScopedEnv kept("QOR_TEST_KEPT", "kept");
  // seen.txt records, one per line: the number of QOR_CONNECTOR_ID entries, the id, the options,
  // the interval in seconds, the state directory's mode, the working folder, the bytes read from
  // stdin and the inherited variable.
  auto c = Make(R"sh(
ids=$(env | grep -c '^QOR_CONNECTOR_ID=')
stdin=$(cat | wc -c)
mode=$(stat -c %a "$QOR_STATE_DIR")
printf '%s\n' "$ids" "$QOR_CONNECTOR_ID" "$QOR_OPTIONS" "$QOR_INTERVAL_SECS" "$mode" "$(pwd)" \
  "$stdin" "$QOR_TEST_KEPT" > seen.txt
echo '{"kind":"env","title":"done"}'
)sh");
  std::string folder = tmp_.Join("connectors/demo");
  ASSERT_TRUE(c->runOnce(Context::Background(), Opts(), store_.Emit()));
  // With no options and no interval the child sees {} and 0; the single QOR_CONNECTOR_ID entry
  // shows the stale value was replaced rather than added beside it.
  EXPECT_EQ(*ReadFile(JoinPath(folder, "seen.txt")),
            "1\ndemo\n{}\n0\n700\n" + folder + "\n0\nkept\n");
  // Options reach the child as compact JSON with keys in sorted order, alpha before zeta, and 90 s
  // becomes "90".
  Json options = {{"zeta", 1}, {"alpha", {{"b", true}}}};
  ASSERT_TRUE(
      c->runOnce(Context::Background(), Opts(options, std::chrono::seconds(90)), store_.Emit()));
  EXPECT_EQ(*ReadFile(JoinPath(folder, "seen.txt")),
            "1\ndemo\n{\"alpha\":{\"b\":true},\"zeta\":1}\n90\n700\n" + folder + "\n0\nkept\n");
  auto got = store_.Emitted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Source, "demo");
  EXPECT_EQ(got[0].Kind, "env");
}

TEST_F(Programs, CommandPathsResolveAgainstTheFolderOrPath) {
  Write(tmp_.Join("connectors/demo/bin/tool.sh"), "#!/bin/sh\necho '{\"title\":\"sub\"}'\n", 0755);
  Write(tmp_.Join("connectors/demo/script.sh"), "echo '{\"title\":\"arg\"}'\n");
  struct Case {
    std::vector<std::string> command;
    std::string want;  // title, or the start of the error
  };
  // A command with a slash resolves against the folder, a bare name is looked up in PATH, and the
  // working folder lets a relative argument be found.
  std::vector<Case> cases = {
      {{"bin/tool.sh"}, "sub"},
      {{tmp_.Join("connectors/demo/bin/tool.sh")}, "sub"},
      // A bare name from PATH, with a relative argument found in the folder.
      {{"sh", "script.sh"}, "arg"},
      {{"no-such-program-qor"}, "start no-such-program-qor: "},
      {{"bin/missing.sh"}, "start " + tmp_.Join("connectors/demo/bin/missing.sh") + ": "},
      {{"./bin/../bin//missing.sh"}, "start " + tmp_.Join("connectors/demo/bin/missing.sh") + ": "},
  };
  for (const auto& tc : cases) {
    auto c = Make("", "daemon", tc.command);
    size_t before = store_.Emitted().size();
    Status st = c->runOnce(Context::Background(), Opts(), store_.Emit());
    if (StartsWith(tc.want, "start ")) {
      ASSERT_FALSE(st) << tc.command[0];
      EXPECT_TRUE(StartsWith(st.error().Message(), tc.want)) << st.error().Message();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    auto got = store_.Emitted();
    ASSERT_EQ(got.size(), before + 1) << tc.command[0];
    EXPECT_EQ(got.back().Title, tc.want);
  }
}

TEST_F(Programs, LinesBecomeObservationsOrAreRejectedAndReadingGoesOn) {
  // {"title":" is 10 bytes and "} is 2, so this line is exactly kMaxLine bytes and is kept; the
  // same line with one more y is one byte over and is skipped.
  std::string exact(kMaxLine - 12, 'x');  // {"title":"…"} of exactly 1 MiB
  std::string lines =
      std::string(
          R"({"ts":"2026-03-01T10:00:00.5+02:00","kind":"note","app":"A","title":"one","extra":{"b":2,"a":[1.5]}})") +
      "\n" + R"({"kind":"tick","title":"with id","id":"e1"})" + "\n" +
      R"({"kind":"tick","title":"again","id":"e1"})" + "\n" + "   \n" + "\n" +
      R"({"source":"other","title":"x"})" + "\n" + R"(["not","an","object"])" + "\n" +
      R"({"title":"x","colour":"red"})" + "\n" +
      R"({"title":"own source","source":"demo","extra":{"event_id":"mine","n":1},"id":"e2"} trailing words)" +
      "\r\n" + "{\"title\":\"" + exact + "\"}\n" + "{\"title\":\"" + exact + "y\"}\n" +
      R"({"title":"after the long one","ts":"yesterday"})" + "\n" +
      R"({"title":"last line without a newline","extra":null})";
  Write(tmp_.Join("connectors/demo/lines.txt"), lines);
  auto c = Make("cat lines.txt\n");
  ASSERT_TRUE(c->runOnce(Context::Background(), Opts(), store_.Emit()));
  // A second run prints the line with id e1 again: nothing more is stored.
  ASSERT_TRUE(c->runOnce(Context::Background(), Opts(), store_.Emit()));

  auto got = store_.Emitted();
  std::vector<std::string> titles;
  for (auto& o : got) titles.push_back(o.Title.size() > 40 ? "<long>" : o.Title);
  // The second run stores only the lines without a known id: "one", the long line and the last
  // line, because e1 and e2 are already stored.
  std::vector<std::string> once = {"one", "with id", "own source", "<long>",
                                   "last line without a newline"};
  std::vector<std::string> want = once;
  want.insert(want.end(), {"one", "<long>", "last line without a newline"});
  EXPECT_EQ(titles, want);
  ASSERT_GE(got.size(), 5u);
  // The +02:00 offset is converted, so 10:00 local is stored as 08:00 UTC.
  EXPECT_EQ(got[0].TS, *Time::Parse("2026-03-01T08:00:00.5Z"));
  EXPECT_EQ(got[0].App, "A");
  EXPECT_EQ(got[0].Extra, R"({"b":2,"a":[1.5]})");
  EXPECT_TRUE(got[1].TS.IsZero());
  // A line's id moves into Extra as event_id.
  EXPECT_EQ(got[1].Extra, R"({"event_id":"e1"})");
  // When extra already has event_id, the line's id e2 replaces it and stays first, before the
  // other key n.
  EXPECT_EQ(got[2].Extra, R"({"event_id":"e2","n":1})");
  EXPECT_EQ(got[3].Title.size(), exact.size());
  // extra null is stored as an empty Extra.
  EXPECT_EQ(got[4].Extra, "");

  auto rejected = Matching(logs_, "connector line rejected");
  // Four rejections each run, over two runs, give eight.
  ASSERT_EQ(rejected.size(), 8u);  // four a run
  EXPECT_NE(rejected[0].find("line=6"), std::string::npos) << rejected[0];
  EXPECT_NE(
      rejected[0].find(R"(source \"other\": a connector reports only as its own id \"demo\")"),
      std::string::npos)
      << rejected[0];
  EXPECT_NE(rejected[1].find("line=7"), std::string::npos);
  EXPECT_NE(rejected[1].find("not a JSON observation"), std::string::npos);
  EXPECT_NE(rejected[2].find("line=8"), std::string::npos);
  EXPECT_NE(rejected[2].find(R"(not a JSON observation: json: unknown field \"colour\")"),
            std::string::npos)
      << rejected[2];
  EXPECT_NE(rejected[3].find("line=12"), std::string::npos);
  EXPECT_NE(rejected[3].find("not a JSON observation"), std::string::npos);
  auto too_long = Matching(logs_, "connector line is too long, skipped");
  ASSERT_EQ(too_long.size(), 2u);
  EXPECT_NE(too_long[0].find("line=11 limit=1048576"), std::string::npos) << too_long[0];
}

// A hostile program must not crash the tracker (deep nesting far under the
// line cap), and extra must reach the store as the program wrote it.
TEST_F(Programs, DeepNestingIsRejectedAndExtraIsKeptAsWritten) {
  const std::string kept =
      R"({"big":12345678901234567890123,"f":1.10,"dup":1,"dup":2,"e":1e400,"s":"\u00e9"})";
  // 100000 open brackets are far under the line cap but must be refused for depth; "Title" in the
  // wrong case counts as an unknown field.
  std::string lines = R"({"kind":"note","extra":)" + std::string(100000, '[') +
                      std::string(100000, ']') + "}\n" +
                      R"({"kind":"note","title":"exact","extra": )" + kept + "}\n" +
                      R"({"kind":"note","Title":"wrong case"})" + "\n" +
                      R"({"kind":"note","title":"after"})" + "\n";
  Write(tmp_.Join("connectors/demo/lines.txt"), lines);
  auto c = Make("cat lines.txt\n");
  ASSERT_TRUE(c->runOnce(Context::Background(), Opts(), store_.Emit()));
  auto got = store_.Emitted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Title, "exact");
  EXPECT_EQ(got[0].Extra, kept);
  EXPECT_EQ(got[1].Title, "after");
  auto rejected = Matching(logs_, "connector line rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_NE(rejected[0].find("line=1"), std::string::npos) << rejected[0];
  EXPECT_NE(rejected[0].find("exceeded max depth"), std::string::npos) << rejected[0];
  EXPECT_NE(rejected[1].find(R"(json: unknown field \"Title\")"), std::string::npos) << rejected[1];
}

// The edges of what a line may carry are one rule each: a ts outside what a
// Time holds is refused at either end (year 1 was stored at the time of
// storage, year 9999 refused), and an extra may nest as many levels as the
// store's guard allows, the refusal naming that same count.
TEST_F(Programs, TimesAndNestingAtTheirLimitsFollowOneRule) {
  // levels - 1 arrays around {} give an extra exactly levels deep, e.g. nested(512) nests 512
  // levels and nested(513) one more.
  auto nested = [](int levels) {
    return R"({"kind":"note","title":")" + std::to_string(levels) + R"(","extra":)" +
           std::string(levels - 1, '[') + "{}" + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::string line, rejection;  // empty: stored
  } cases[] = {
      {R"({"kind":"note","title":"ts year 1","ts":"0001-01-01T00:00:00Z"})",
       R"(parsing time \"0001-01-01T00:00:00Z\": year out of range)"},
      {R"({"kind":"note","title":"ts year 9999","ts":"9999-12-31T23:59:59Z"})",
       R"(parsing time \"9999-12-31T23:59:59Z\": year out of range)"},
      {R"({"kind":"note","title":"ts 2262","ts":"2262-04-11T00:00:00Z"})", ""},
      {nested(512), ""},
      {nested(513), "not a JSON observation: exceeded max depth: nesting is deeper than 512 levels"},
  };
  std::string lines;
  for (const auto& c : cases) lines += c.line + "\n";
  Write(tmp_.Join("connectors/demo/lines.txt"), lines);
  auto c = Make("cat lines.txt\n");
  ASSERT_TRUE(c->runOnce(Context::Background(), Opts(), store_.Emit()));
  std::vector<std::string> stored;
  for (const auto& o : store_.Emitted()) stored.push_back(o.Title);
  EXPECT_EQ(stored, (std::vector<std::string>{"ts 2262", "512"}));
  auto rejected = Matching(logs_, "connector line rejected");
  size_t next = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].rejection.empty()) continue;
    SCOPED_TRACE(cases[i].line.substr(0, 60));
    ASSERT_LT(next, rejected.size());
    // The trailing space keeps "line=1" from matching "line=12" and the like.
    EXPECT_NE(rejected[next].find("line=" + std::to_string(i + 1) + " "), std::string::npos) << rejected[next];
    EXPECT_NE(rejected[next].find(cases[i].rejection), std::string::npos) << rejected[next];
    ++next;
  }
  EXPECT_EQ(rejected.size(), next);
}

// A program that exits but leaves a child holding one of its pipes must not
// keep the run (and with it every later interval run) waiting.
TEST_F(Programs, AChildLeftHoldingAPipeIsStoppedSoonAfterTheProgramExits) {
  struct Case {
    std::string name, redirect;
  };
  // The background sleep holds standard output in one case and standard error in the other, with
  // the remaining stream sent to /dev/null.
  for (const Case& tc : {Case{"stdout held", "2>/dev/null"}, Case{"stderr held", ">/dev/null"}}) {
    SCOPED_TRACE(tc.name);
    std::string pid_file = tmp_.Join("connectors/demo/bg.pid");
    // Running as an interval connector, the script prints one line, leaves a sleep in the
    // background, records its pid and exits.
    auto c = Make("echo '{\"title\":\"before\"}'\nsleep 300 " + tc.redirect + " &\necho $! > bg.pid\nexit 0\n",
                  "interval");
    size_t before = store_.Emitted().size();
    // The cap only keeps a failing test from hanging: the run ends on its own.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    ASSERT_TRUE(c->runOnce(ctx, Opts(), store_.Emit()));
    EXPECT_TRUE(ctx.Err()) << "the run waited for the tracker to stop it";
    EXPECT_EQ(store_.Emitted().size(), before + 1);
    auto pid_text = ReadFile(pid_file);
    ASSERT_TRUE(pid_text) << ErrText(pid_text);
    pid_t pid = std::stoi(*pid_text);
    // Killing is not instant, so the left child gets up to 20 s to disappear; a survivor is killed
    // so it cannot outlast the test.
    bool gone = testutil::Within(std::chrono::seconds(20), [&] { return !testutil::Running(pid); });
    EXPECT_TRUE(gone) << "the left child " << pid << " still runs";
    if (!gone) ::kill(pid, SIGKILL);
  }
}

// A program that sends a job to the background with its output elsewhere
// and exits: each run's end stops that job, as a stop would, so that an
// interval program does not leave one process behind per run.
TEST_F(Programs, EachRunEndsTheJobsItsProgramLeftRunning) {
  struct Case {
    std::string name, before;  // before: run first, so that the job inherits an ignored signal
  };
  // With trap '' TERM set first, the background sleep inherits an ignored TERM, so only the kill
  // after the grace can end it; trap - TERM then restores the shell's own handling.
  for (const Case& tc : {Case{"obeys TERM", ""}, Case{"ignores TERM", "trap '' TERM\n"}}) {
    SCOPED_TRACE(tc.name);
    std::string jobs = tmp_.Join("connectors/demo/jobs");
    ::unlink(jobs.c_str());
    auto c = Make(tc.before +
                      "sleep 300 >/dev/null 2>&1 &\necho $! >> jobs\ntrap - TERM\n"
                      "echo '{\"title\":\"ran\"}'\n",
                  "interval");
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      ASSERT_TRUE(c->runOnce(Context::Background(), Opts(), store_.Emit()));
      auto text = ReadFile(jobs);
      ASSERT_TRUE(text) << ErrText(text);
      std::istringstream in(*text);
      std::vector<pid_t> left;
      for (pid_t pid; in >> pid;) left.push_back(pid);
      // Each run appends one pid, so after run n the file holds n, and every one of them must be
      // gone.
      ASSERT_EQ(left.size(), static_cast<size_t>(run));
      for (pid_t pid : left) {
        // Killed is not yet gone: allow the system a moment.
        bool gone = testutil::Within(std::chrono::seconds(20), [&] { return !testutil::Running(pid); });
        EXPECT_TRUE(gone) << "the job " << pid << " outlived its run";
        if (!gone) ::kill(pid, SIGKILL);
      }
    }
  }
  // Ending a left job must not count as a failed run.
  EXPECT_TRUE(Matching(logs_, "collection failed").empty());
}

TEST_F(Programs, RejectedLinesShowAPreviewAndStandardErrorIsLogged) {
  std::string long_text = "{\"title\":" + std::string(300, '9');  // not JSON
  // The long line is not JSON and must be rejected with a preview. On stderr come a short line, an
  // empty line and a 600-character line.
  auto c = Make("echo '" + long_text + "'\necho short >&2\necho >&2\nprintf '%0600d\\n' 7 >&2\n");
  ASSERT_TRUE(c->runOnce(Context::Background(), Opts(), store_.Emit()));
  auto rejected = Matching(logs_, "connector line rejected");
  ASSERT_EQ(rejected.size(), 1u);
  // The preview keeps 200 characters, the 9 of {"title": plus 191 nines, and adds an ellipsis.
  EXPECT_NE(rejected[0].find("text=\"{\\\"title\\\":" + std::string(191, '9') + "…\""),
            std::string::npos)
      << rejected[0];
  auto err = Matching(logs_, "connector stderr");
  ASSERT_EQ(err.size(), 3u);
  EXPECT_NE(err[0].find("line=short"), std::string::npos) << err[0];
  // An empty stderr line is still logged, as "".
  EXPECT_NE(err[1].find("line=\"\""), std::string::npos) << err[1];
  // printf's 600 characters are zero padding ending in 7; logging stops at 500 characters
  // (kMaxErrLine), so only zeros appear.
  EXPECT_NE(err[2].find("line=" + std::string(500, '0') + "\n"), std::string::npos) << err[2];
  EXPECT_EQ(Matching(logs_, "connector process started").size(), 1u);
}

// A failing emit is logged for each line but does not fail the run: both lines are tried and
// runOnce returns success.
TEST_F(Programs, AFailedEmitRejectsTheLineOnly) {
  store_.fail_emit = Fail("database is locked");
  auto c = Make("echo '{\"title\":\"a\"}'\necho '{\"title\":\"b\"}'\n");
  ASSERT_TRUE(c->runOnce(Context::Background(), Opts(), store_.Emit()));
  EXPECT_EQ(Matching(logs_, "database is locked").size(), 2u);
}

TEST_F(Programs, AnIntervalRunThatFailsKeepsItsObservationsAndIsLogged) {
  auto c = Make("echo '{\"title\":\"before the failure\"}'\nexit 3\n", "interval");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Run is driven on a thread until the test cancels it; it must still return success after an
  // interval run has failed.
  std::jthread run([&, ctx = ctx] { EXPECT_TRUE(c->Run(ctx, Opts(), store_.Emit())); });
  ASSERT_TRUE(store_.WaitFor(1));
  {
    std::unique_lock lock(logs_.mu);
    // Waits up to 20 s for the failure to be logged; the observation printed before exit 3 must
    // already be stored.
    ASSERT_TRUE(logs_.cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& l : logs_.lines) {
        if (l.find("collection failed") != std::string::npos) return true;
      }
      return false;
    }));
  }
  cancel();
  run.join();
  auto failed = Matching(logs_, "collection failed");
  ASSERT_EQ(failed.size(), 1u);  // the next run is a minute away
  // The log carries the exit status of the failed run.
  EXPECT_NE(failed[0].find(R"(err="connector process: exit status 3")"), std::string::npos)
      << failed[0];
}

TEST_F(Programs, StoppingKillsTheWholeGroupAfterTheGraceEvenWhenItIgnoresTERM) {
  struct Case {
    std::string name, script;
  };
  // Each script prints its own $$, which the test reads as the process group id and uses to check
  // that the whole group is gone after the stop.
  std::vector<Case> cases = {
      {"ignores TERM",
       "trap '' TERM\nsleep 1000 &\necho \"{\\\"title\\\":\\\"$$\\\"}\"\nwait\nwait\n"},
      // The program has exited; a grandchild that ignores TERM still holds
      // standard output, so the output never ends by itself.
      {"grandchild holds stdout",
       "trap '' TERM\nsleep 1000 &\necho \"{\\\"title\\\":\\\"$$\\\"}\"\nexit 0\n"},
      {"stops on TERM", "sleep 1000 &\necho \"{\\\"title\\\":\\\"$$\\\"}\"\nwait\n"},
      // The program ends on TERM; the job it left ignores TERM and holds no
      // pipe, so nothing but the group's own stop ends it.
      {"its job ignores TERM",
       "trap '' TERM\nsleep 1000 >/dev/null 2>&1 &\ntrap - TERM\n"
       "echo \"{\\\"title\\\":\\\"$$\\\"}\"\nwait\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeStore store;
    auto c = Make(tc.script);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Status st = Fail("not run");
    std::jthread run([&, ctx = ctx] { st = c->runOnce(ctx, Opts(), store.Emit()); });
    ASSERT_TRUE(store.WaitFor(1));
    pid_t pgid = std::stoi(store.Emitted()[0].Title);
    auto stopped = std::chrono::steady_clock::now();
    cancel();
    run.join();
    auto took = std::chrono::steady_clock::now() - stopped;
    // A run ended by cancelling is reported as success.
    EXPECT_TRUE(st);  // a stopped run is no failure
    // Killed ones may take a moment to go.
    EXPECT_TRUE(testutil::Within(std::chrono::seconds(5), [&] { return testutil::LiveInGroup(pgid) == 0; }));
    // Every case except the one that obeys TERM must wait out the 500 ms grace before the kill;
    // the final kill of -pgid only cleans up if the check failed.
    if (tc.name != "stops on TERM") EXPECT_GE(took, std::chrono::milliseconds(500));
    ::kill(-pgid, SIGKILL);
  }
}

// The daemon's clock: time moves only when the loop sleeps or a run lasts.
class FakeClock final : public connector::LoopClock {
 public:
  SteadyTime now{};
  std::vector<Duration> sleeps;
  size_t stop_after = 0;
  CancelFunc cancel;

  SteadyTime Now() override { return now; }
  bool SleepUntil(const Context& ctx, SteadyTime t) override {
    sleeps.push_back(t - now);
    now = t;
    // Cancelling here ends DaemonLoop after exactly the wanted number of delays.
    if (sleeps.size() >= stop_after) cancel();
    return !ctx.Done();
  }
};

TEST(Daemon, RestartsAfterABackOffThatDoublesToFiveMinutesAndResetsAfterALongRun) {
  struct Case {
    std::string name;
    std::vector<Duration> runs;  // how long each run lasts; 0 after the list
    std::vector<int> want;       // the delays in seconds
  };
  using std::chrono::seconds;
  // Quick failures double 1 s up to 256 s, and the next doubling, 512, is capped at 300. In the
  // second case runs 1 to 3 give 1, 2 and 4 s. The 120 s run resets the delay to 1 s. The 59 s run
  // does not reset it, so 4 and then 8 follow.
  std::vector<Case> cases = {
      {"quick failures", {}, {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}},
      {"a long run in between", {0s, 0s, 0s, seconds(120), 0s, seconds(59)}, {1, 2, 4, 1, 2, 4, 8}},
      {"exactly a minute", {0s, 0s, seconds(60)}, {1, 2, 1, 2}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    auto [ctx, cancel] = WithCancel(Context::Background());
    clock.cancel = cancel;
    clock.stop_after = tc.want.size();
    size_t n = 0;
    internal::DaemonLoop(ctx, log::Logger::Discard(), clock, [&](const Context&) -> Status {
      // A run's length is simulated by moving the fake clock forward, which the loop measures
      // through Now.
      if (n < tc.runs.size()) clock.now += tc.runs[n];
      ++n;
      return Fail("connector process: exit status 1");
    });
    std::vector<int> got;
    for (auto d : clock.sleeps)
      got.push_back(static_cast<int>(std::chrono::duration_cast<seconds>(d).count()));
    EXPECT_EQ(got, tc.want);
  }
}

TEST_F(Programs, ADaemonThatExitsIsRestartedAndTheExitIsLogged) {
  Write(tmp_.Join("connectors/demo/count"), "");
  // The first run exits cleanly and every later one exits with 3; both kinds of exit are
  // restarted.
  auto c = Make("echo x >> count\n[ $(wc -l < count) -eq 1 ] && exit 0\nexit 3\n");
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  clock.cancel = cancel;
  clock.stop_after = 3;
  c->SetClock(&clock);
  ASSERT_TRUE(c->Run(ctx, Opts(), store_.Emit()));
  EXPECT_EQ(clock.sleeps, (std::vector<Duration>{1s, 2s, 4s}));
  auto exited = Matching(logs_, "connector process exited, restarting");
  ASSERT_EQ(exited.size(), 3u);
  // The clean first exit is logged without an err field, and the first delay is 1 s.
  EXPECT_EQ(exited[0].find("err="), std::string::npos) << exited[0];  // a clean exit
  EXPECT_NE(exited[0].find("in=1s"), std::string::npos) << exited[0];
  EXPECT_NE(exited[1].find(R"(err="connector process: exit status 3" in=2s)"), std::string::npos)
      << exited[1];
  EXPECT_EQ(Matching(logs_, "connector process started").size(), 3u);
}

// A daemon's pass is one process run: each run's end is told, and so is its
// first stored line, which shows that the run works while it goes on.
TEST_F(Programs, ADaemonTellsHowEachRunEndedAndThatItsFirstLineWorked) {
  Write(tmp_.Join("connectors/demo/count"), "");
  // Run 1 prints two lines and then exits 3, run 2 exits 3 with no output, and run 3 exits
  // cleanly.
  auto c = Make(
      "echo x >> count\n"
      "n=$(wc -l < count)\n"
      "[ $n -eq 1 ] && echo '{\"title\":\"a\"}' && echo '{\"title\":\"b\"}' && exit 3\n"
      "[ $n -eq 2 ] && exit 3\n"
      "exit 0\n");
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  clock.cancel = cancel;
  clock.stop_after = 3;
  c->SetClock(&clock);
  std::vector<std::string> told;
  auto opts = Opts();
  // Run 1 is reported twice: "ok" at its first stored line (b brings no second report), then its
  // exit status when it ends. Runs 2 and 3 give one report each.
  opts.Outcome = [&](const Status& pass) { told.push_back(pass ? "ok" : pass.error().Message()); };
  ASSERT_TRUE(c->Run(ctx, opts, store_.Emit()));
  EXPECT_EQ(told, (std::vector<std::string>{"ok", "connector process: exit status 3",
                                            "connector process: exit status 3", "ok"}));
}

TEST(ReadLines, SplitsAtNewlinesDropsCarriageReturnsAndMarksLongLines) {
  struct Case {
    std::string name, input;
    std::vector<std::string> want;  // "!" in front marks too long
  };
  // The limit is 5 bytes. A \r counts only before \n, so "12345\r\n" fits and a lone "a\r" at the
  // end stays whole. A longer line gives its first 5 bytes, marked too long, and reading goes on.
  std::vector<Case> cases = {
      {"plain", "a\nbb\n", {"a", "bb"}},
      {"last line without newline", "a\nb", {"a", "b"}},
      {"crlf", "a\r\nb\r\n\r\n", {"a", "b", ""}},
      {"lone cr kept at the end", "a\r", {"a\r"}},
      {"empty lines", "\n\n", {"", ""}},
      {"exactly the limit", "12345\n", {"12345"}},
      {"limit with crlf", "12345\r\n", {"12345"}},
      {"one over", "123456\nok\n", {"!12345", "ok"}},
      {"over without newline", "1234567", {"!12345"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], tc.input.data(), tc.input.size()),
              static_cast<ssize_t>(tc.input.size()));
    ::close(fds[1]);
    std::vector<std::string> got;
    // stop_fd -1 means no stop signal, so reading ends only when the closed write end gives end of
    // input.
    ASSERT_TRUE(internal::ReadLines(fds[0], -1, 5, [&](std::string_view l, bool too_long) {
      got.push_back((too_long ? "!" : "") + std::string(l));
    }));
    ::close(fds[0]);
    EXPECT_EQ(got, tc.want);
  }
}

}  // namespace
}  // namespace qor::external
