// The importer over JSONL session logs written in a temporary folder, with
// the summary hook played by the test.
#include "internal/connectors/claudecode/claudecode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "testing/log_lines.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qor::claudecode {
namespace {

const Time kT0 = *Time::Parse("2026-05-04T10:00:00Z");

// Minutes are counted from kT0, so each expected start or end below can be written as a plain
// minute count.
Time At(int minutes) { return kT0.Add(std::chrono::minutes(minutes)); }

// Builds one user log line in session s1, under /work/proj, on branch feature/ABC-12. `more` is
// merged last with update, so its keys replace the defaults. Tests use this to swap in a bad
// timestamp, another cwd or branch, or to add flags such as isMeta and isSidechain.
Json User(const std::string& uuid, Time ts, Json content, Json more = Json::object()) {
  Json e = {{"type", "user"},
            {"uuid", uuid},
            {"timestamp", ts.Format()},
            {"sessionId", "s1"},
            {"cwd", "/work/proj"},
            {"gitBranch", "feature/ABC-12"},
            {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  e.update(more);
  return e;
}

// The uuid comes from the timestamp, so two assistant lines with one time share a uuid. The model
// defaults to claude-x; one test passes "<synthetic>" to check that it does not replace the
// stretch's model.
Json Assistant(Time ts, Json parts, std::string model = "claude-x") {
  return {{"type", "assistant"},
          {"uuid", "a-" + ts.Format()},
          {"timestamp", ts.Format()},
          {"sessionId", "s1"},
          {"message", {{"model", model}, {"content", std::move(parts)}}}};
}

// One tool_use part naming a changed file through input.file_path, the key the importer reads for
// Edit calls.
Json Edit(const std::string& path) {
  return {{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", path}}}};
}

// Writes each entry on its own line with a trailing newline, which is the JSONL shape ReadSession
// reads.
std::string Lines(const std::vector<Json>& entries) {
  std::string out;
  for (const auto& e : entries) out += DumpJSON(e) + "\n";
  return out;
}

// Stands in for the store. Emit records each observation's uid, taken from its Extra JSON, and
// Known later reports which of the asked uids are already stored. Together they show how
// duplicates across passes are filtered.
struct FakeStore {
  std::vector<model::Observation> emitted;
  std::set<std::string> uids;
  int known_calls = 0;
  connector::KnownFunc Known() {
    // Fails the test when asked about any field but uid. known_calls counts how often the importer
    // consults the store, which shows whether a file was read again.
    return [this](const Context&, const std::string& field,
                  const std::vector<std::string>& values) -> Result<std::set<std::string>> {
      ++known_calls;
      EXPECT_EQ(field, "uid");
      std::set<std::string> out;
      for (const auto& v : values) {
        if (uids.contains(v)) out.insert(v);
      }
      return out;
    };
  }
  connector::Emit Emit() {
    return [this](const Context&, model::Observation o) -> Status {
      // This assumes every emitted Extra carries a string uid; a stretch without one would throw
      // here.
      uids.insert((*ParseJSON(o.Extra))["uid"].get<std::string>());
      emitted.push_back(std::move(o));
      return OK();
    };
  }
};

// `seen_` outlives a single pass, as the connector's own record does, so consecutive Pass calls
// see what was already read.
class Logs : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"qor-claudecode"};
  std::string logs_ = tmp_.Join("projects");
  testutil::LogLines lines_;
  FakeStore store_;
  // The clock reads now_ through the lambda, so a test can move time between passes. Since lines_
  // and now_ are declared before c_, both exist when c_ is built.
  Time now_ = At(120);
  Connector c_{lines_.Logger(), [this] { return now_; }};
  std::map<std::string, Time> seen_;

  std::string Write(const std::string& rel, const std::string& text) {
    std::string path = JoinPath(logs_, rel);
    // Parent folders are created first because every file lives in a per-project folder under
    // logs_.
    EXPECT_TRUE(MakeDirs(DirName(path)));
    EXPECT_TRUE(WriteFile(path, text, 0600));
    return path;
  }
  Status Pass() {
    // The since bound lies 14 days before kT0, so every stretch these tests write falls within it.
    return internal::Collect(c_, Context::Background(), logs_, kT0.Add(-std::chrono::hours(24 * 14)), seen_,
                      store_.Known(), store_.Emit(), Opts());
  }
  static Options Opts(Json options = nullptr) {
    // Options go through Decode rather than being built by hand, so the decoded defaults apply;
    // for example, a gap of 0 becomes 30 minutes.
    auto o = internal::Decode(options);
    EXPECT_TRUE(o) << ErrText(o);
    return *o;
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& o : store_.emitted) out.push_back(o.Title);
    return out;
  }
};

// With a 30-minute gap, the 40-minute pause from 20 to 60 splits the stretch. A pause of exactly
// 30 does not, since only longer pauses split. A line dated 5 after one dated 20 stays in the
// current stretch and leaves its end at 20.
TEST_F(Logs, StretchesEndAtPausesLongerThanTheGap) {
  struct Case {
    std::string name;
    std::vector<int> minutes;
    std::vector<std::pair<int, int>> want;  // start and end of each stretch
  };
  std::vector<Case> cases = {
      {"a pause of 40 minutes", {0, 20, 60}, {{0, 20}, {60, 60}}},
      {"exactly the gap joins", {0, 30, 60}, {{0, 60}}},
      {"out of order joins the current one", {0, 20, 5}, {{0, 20}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Json> entries;
    for (int m : tc.minutes)
      entries.push_back(User("u" + std::to_string(m), At(m), "request at " + std::to_string(m)));
    // Naming the file after the last minute gives each case its own file.
    std::string path = Write("p/" + std::to_string(tc.minutes.back()) + ".jsonl", Lines(entries));
    auto blocks = internal::ReadSession(path, std::chrono::minutes(30));
    ASSERT_TRUE(blocks) << ErrText(blocks);
    ASSERT_EQ(blocks->size(), tc.want.size());
    for (size_t i = 0; i < tc.want.size(); ++i) {
      EXPECT_EQ((*blocks)[i].start, At(tc.want[i].first));
      EXPECT_EQ((*blocks)[i].end, At(tc.want[i].second));
    }
    // A stretch is identified by the uuid of its first request.
    EXPECT_EQ((*blocks)[0].uid, "u0");
  }
}

TEST_F(Logs, ASessionFileIsReadIntoOneStretchWithItsParts) {
  // A summary line, a meta command, a tool result, a side-chain message and a bad timestamp all
  // appear here. The expectations show that none of them adds a request.
  std::vector<Json> entries = {
      Json{{"type", "summary"}, {"summary", "ignored"}},
      User("meta", At(0), "<command-message>init</command-message>", {{"isMeta", true}}),
      User("u1", At(1),
           Json::array({{{"type", "text"}, {"text", "Fix the login"}},
                        {{"type", "text"}, {"text", "please"}}}),
           {{"cwd", "/work/proj"}, {"gitBranch", "HEAD"}}),
      Assistant(
          At(2),
          Json::array({{{"type", "text"}, {"text", "Looking"}},
                       Edit("/work/proj/src/a.go"),
                       Edit("/work/proj/src/a.go"),
                       Edit("/etc/hosts"),
                       {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                       {{"type", "tool_use"},
                        {"name", "NotebookEdit"},
                        {"input", {{"notebook_path", "/work/proj/n.ipynb"}}}},
                       {{"type", "text"}, {"text", "  "}}})),
      User("tool", At(3),
           Json::array({{{"type", "tool_result"}, {"content", "ok"}},
                        {{"type", "text"}, {"text", "not a request"}}})),
      Assistant(At(4), Json::array({{{"type", "text"}, {"text", "Done: fixed"}}}), "<synthetic>"),
      User("side", At(5), "side chain", {{"isSidechain", true}}),
      User("bad-time", Time(), "bad time", {{"timestamp", "yesterday"}}),
  };
  // A line that is not JSON, an empty line and a line of spaces are added; reading still succeeds.
  std::string text = Lines(entries) + "not json\n\n" + std::string(100, ' ') + "\n";
  std::string path = Write("p/abc.jsonl", text);
  auto blocks = internal::ReadSession(path, std::chrono::minutes(30));
  ASSERT_TRUE(blocks) << ErrText(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  const Block& b = (*blocks)[0];
  EXPECT_EQ(b.uid, "u1");
  EXPECT_EQ(b.session, "s1");
  // The meta line at minute 0 still sets the start, although its text is no request. The side
  // chain at minute 5 and the undated line leave the end at minute 4.
  EXPECT_EQ(b.start, At(0));
  EXPECT_EQ(b.end, At(4));
  EXPECT_EQ(b.cwd, "/work/proj");
  EXPECT_EQ(b.branch, "feature/ABC-12");
  EXPECT_EQ(b.model, "claude-x");
  // The two text parts of one message join with a newline into a single request.
  EXPECT_EQ(b.prompts, std::vector<std::string>{"Fix the login\nplease"});
  // The blank "  " answer is passed over. The later answer from the "<synthetic>" model is taken
  // as the answer, while the model stays claude-x.
  EXPECT_EQ(b.answer, "Done: fixed");
  // Every tool_use part counts once, repeats included: three Edits, one Bash and one NotebookEdit
  // make 5.
  EXPECT_EQ(b.tool_calls, 5);
  // Files are listed once each, in the order first changed. A path under the cwd is made relative;
  // one outside it, like /etc/hosts, stays absolute. A notebook's notebook_path counts as a
  // changed file.
  EXPECT_EQ(b.files, (std::vector<std::string>{"src/a.go", "/etc/hosts", "n.ipynb"}));

  // Without a request id, and without a session id, the file names it.
  std::string other = Write("p/f00d.jsonl", Lines({Json{{"type", "user"},
                                                        {"timestamp", At(0).Format()},
                                                        {"message", {{"content", "hi"}}}}}));
  auto only = internal::ReadSession(other, std::chrono::minutes(30));
  ASSERT_TRUE(only);
  // The uid falls back to the file's stem, an @ and the start in Unix seconds, here "f00d@"
  // followed by the time of At(0).
  EXPECT_EQ((*only)[0].uid, fmt::format("f00d@{}", At(0).Unix()));
}

TEST(RequestText, SlashCommandsMarkersAndParts) {
  struct Case {
    Json content;
    std::string want;
  };
  // A slash command becomes its name and its trimmed arguments joined by a space, or just the name
  // when the arguments are blank. Command output, the interruption marker and the caveat give no
  // request. In an array, text parts join with newlines and other parts are skipped, but any
  // tool_result part voids the whole message. A number gives nothing.
  std::vector<Case> cases = {
      {"  plain text \n", "plain text"},
      {"<command-name>/review</command-name><command-args> 42 </command-args>", "/review 42"},
      {"<command-name>/clear</command-name><command-args>  </command-args>", "/clear"},
      {"<command-name> </command-name>", ""},
      {"<local-command-stdout>x</local-command-stdout>", ""},
      {"[Request interrupted by user]", ""},
      {"Caveat: The messages below were generated", ""},
      {Json::array({{{"type", "text"}, {"text", "a"}},
                    {{"type", "image"}},
                    {{"type", "text"}, {"text", "b"}}}),
       "a\nb"},
      {Json::array({{{"type", "tool_result"}}, {{"type", "text"}, {"text", "a"}}}), ""},
      {42, ""},
      {"   ", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(internal::RequestText(tc.content), tc.want) << DumpJSON(tc.content);
  }
}

TEST_F(Logs, AStretchIsReportedOnceAfterItWentQuietEvenWhenItsFileDidNotChange) {
  // The lines are 25 minutes apart, under the 30-minute gap, so they form one stretch from minute
  // 0 to minute 100.
  Write("p/one.jsonl",
        Lines({User("u1", At(0), "first"), User("u2", At(25), "more"), User("u3", At(50), "more"),
               User("u4", At(75), "more"), Assistant(At(100), Json::array())}));
  // An open stretch is neither emitted nor recorded in seen_, so the same file is read again on
  // the next pass.
  now_ = At(110);  // 10 minutes after the last message: still open
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(store_.emitted.empty());
  EXPECT_TRUE(seen_.empty());
  // Thirty minutes after the last message, exactly the gap, the stretch counts as ended and is
  // reported under its first request.
  now_ = At(130);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Titles(), std::vector<std::string>{"first"});
  EXPECT_EQ(seen_.size(), 1u);
  ASSERT_TRUE(Pass());  // unchanged: not read again
  EXPECT_EQ(store_.emitted.size(), 1u);
  // Known was called only on the pass that reported; the unchanged file skipped it.
  EXPECT_EQ(store_.known_calls, 1);

  // A resumed session repeats the request in a second file: the first path
  // wins within a pass, Known filters it later.
  Write("p/two.jsonl", Lines({User("u1", At(0), "first"), User("u2", At(50), "second")}));
  Write("a/zero.jsonl", Lines({User("u2", At(50), "copy in a")}));
  seen_.clear();
  // With seen_ cleared, every file is read again. u1 from one.jsonl and two.jsonl is already
  // stored and is dropped by Known. a/zero.jsonl is read before p/two.jsonl, so its u2 titled
  // "copy in a" wins, and the u2 of two.jsonl is not emitted.
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Titles(), (std::vector<std::string>{"first", "copy in a"}));
}

TEST_F(Logs, TheSummaryHookDecidesTitleAndRetries) {
  struct Case {
    std::string name;
    Result<std::string> answer;
    int ended_minutes_ago;
    std::string want_title;  // empty: not reported in this pass
    std::string log;
  };
  // The stretch ends at minute 0 and "now" is ended_minutes_ago. Sixty minutes is inside the
  // kSummaryRetry window of six hours, so a failed hook holds the stretch back. At 360 minutes,
  // exactly six hours, it is reported without a summary. An error wrapping ErrNoLocalAI is
  // reported at once, whatever the time.
  std::vector<Case> cases = {
      {"summary", std::string("Fixed the login form"), 60, "Fixed the login form", ""},
      {"no local AI",
       Fail(WrapText(ErrNoLocalAI, "no local AI to write a summary: AI is switched off")), 60,
       "first request", "reported without a summary"},
      {"busy, recent", Fail("the AI is put off while on battery"), 60, "",
       "no summary yet, will try again"},
      {"busy, six hours on", Fail("the AI is put off while on battery"), 360, "first request",
       "reported without a summary"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::TempDir tmp("qor-claudecode-hook");
    testutil::LogLines lines;
    FakeStore store;
    Time now = At(tc.ended_minutes_ago);
    // A fresh connector and log per case keep the single expected log line per case countable.
    Connector c(lines.Logger(), [&] { return now; });
    std::string subject, text;
    bool remote = false;
    c.SetSummarizer([&](const Context&, const std::string& s, const std::string& t, bool r) {
      subject = s;
      text = t;
      remote = r;
      return tc.answer;
    });
    std::string path = JoinPath(tmp.path(), "p/s.jsonl");
    ASSERT_TRUE(MakeDirs(DirName(path)));
    ASSERT_TRUE(WriteFile(path, Lines({User("u1", At(0), "first request")}), 0600));
    std::map<std::string, Time> seen;
    // allow_remote_ai reaches the hook as its fourth argument, checked through `remote` below.
    Options opts = Opts(Json{{"allow_remote_ai", true}});
    ASSERT_TRUE(internal::Collect(c, Context::Background(), tmp.path(), kT0.Add(-std::chrono::hours(24)), seen,
                          store.Known(), store.Emit(), opts));
    EXPECT_EQ(subject, kSummarySubject);
    // The project is the last part of the cwd. No files or answer lines appear, because the
    // stretch has neither.
    EXPECT_EQ(
        text,
        "Project: proj\nGit branch: feature/ABC-12\nRequests of the user:\n- first request\n");
    EXPECT_TRUE(remote);
    if (tc.want_title.empty()) {
      EXPECT_TRUE(store.emitted.empty());
      EXPECT_TRUE(seen.empty());  // read again next pass
    } else {
      ASSERT_EQ(store.emitted.size(), 1u);
      EXPECT_EQ(store.emitted[0].Title, tc.want_title);
      Json extra = *ParseJSON(store.emitted[0].Extra);
      EXPECT_EQ(extra.contains("summary"), tc.name == "summary");
      EXPECT_EQ(seen.size(), 1u);
    }
    if (!tc.log.empty()) {
      // The lines are read under the log's mutex, which guards its buffer.
      std::lock_guard lock(lines.mu);
      ASSERT_EQ(lines.lines.size(), 1u);
      EXPECT_NE(lines.lines[0].find(tc.log), std::string::npos) << lines.lines[0];
      // Every log line names the session it concerns.
      EXPECT_NE(lines.lines[0].find("session=s1"), std::string::npos) << lines.lines[0];
    }
  }
}

// A stretch the pipeline refuses for its own content is passed over with a
// warning; the stretches after it are stored and the files recorded.
TEST_F(Logs, ARefusedStretchIsSkippedAndThePassGoesOn) {
  // A pause of 60 minutes makes two stretches. Only the first is refused by the emit function
  // through connector::Refusal.
  Write("p/one.jsonl", Lines({User("u1", At(0), "refused"), User("u2", At(60), "after")}));
  auto refusing = [this](const Context& ctx, model::Observation o) -> Status {
    if (o.Title == "refused") return Fail(connector::Refusal(Error("extra is too large")));
    return store_.Emit()(ctx, std::move(o));
  };
  Status st = internal::Collect(c_, Context::Background(), logs_, kT0, seen_, store_.Known(), refusing, Opts());
  ASSERT_TRUE(st) << ErrText(st);
  EXPECT_EQ(Titles(), std::vector<std::string>{"after"});
  EXPECT_EQ(seen_.size(), 1u);
  std::lock_guard lock(lines_.mu);
  ASSERT_EQ(lines_.lines.size(), 1u);
  EXPECT_NE(lines_.lines[0].find("stretch refused, skipped"), std::string::npos) << lines_.lines[0];
}

// A stretch dated years ahead is no stretch that is still going on.
TEST_F(Logs, AStretchEndingFarAheadIsReportedNow) {
  // The second line lies 3650 days ahead, after a pause far beyond the gap, so it forms its own
  // stretch. It is reported in this pass and the file is recorded, though its end is after now_.
  Write("p/one.jsonl", Lines({User("u1", At(0), "today"), User("u2", At(60 * 24 * 3650), "ahead")}));
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Titles(), (std::vector<std::string>{"today", "ahead"}));
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(Logs, FailuresOfKnownEmitOrTheContextRecordNothing) {
  Write("p/one.jsonl", Lines({User("u1", At(0), "first")}));
  auto failing_known = [](const Context&, const std::string&,
                          const std::vector<std::string>&) -> Result<std::set<std::string>> {
    return Fail("database is locked");
  };
  Status st =
      internal::Collect(c_, Context::Background(), logs_, kT0, seen_, failing_known, store_.Emit(), Opts());
  // A Known failure is wrapped with "check reported sessions: ", while an emit failure comes back
  // unchanged. In neither case is the file recorded, so it is read again.
  EXPECT_EQ(ErrText(st), "check reported sessions: database is locked");
  EXPECT_TRUE(seen_.empty());

  auto failing_emit = [](const Context&, model::Observation) -> Status {
    return Fail("disk full");
  };
  st = internal::Collect(c_, Context::Background(), logs_, kT0, seen_, store_.Known(), failing_emit, Opts());
  EXPECT_EQ(ErrText(st), "disk full");
  EXPECT_TRUE(seen_.empty());

  // The hook cancels the context itself. Collect then reports ErrCanceled rather than treating the
  // hook's failure as a retry, and emits nothing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  c_.SetSummarizer([&, cancel = cancel](const Context&, const std::string&, const std::string&,
                                        bool) -> Result<std::string> {
    cancel();
    return Fail("canceled");
  });
  st = internal::Collect(c_, ctx, logs_, kT0, seen_, store_.Known(), store_.Emit(), Opts());
  EXPECT_TRUE(Is(st, ErrCanceled));
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(store_.emitted.empty());

  // A file that cannot be read is named; the others are still recorded.
  // A folder in a file's place cannot be read.
  std::string locked = JoinPath(logs_, "p/locked.jsonl");
  ASSERT_TRUE(MakeDirs(locked));
  // Without a hook the stretch is reported under its request. The folder named locked.jsonl fails
  // with its path first, while one.jsonl is still recorded and emitted.
  c_.SetSummarizer(nullptr);
  st = Pass();
  EXPECT_TRUE(StartsWith(ErrText(st), locked + ": read " + locked)) << ErrText(st);
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(store_.emitted.size(), 1u);
}

TEST(Observation, ExtrasTitleAndSummaryText) {
  Block b;
  b.uid = "u1";
  b.session = "s1";
  b.start = kT0;
  // The end lies 3723.9 seconds after the start. duration_secs drops the fraction, giving 3723,
  // and ended_at is written to whole seconds.
  b.end = kT0.Add(std::chrono::seconds(3723)).Add(std::chrono::milliseconds(900));
  b.cwd = "/work/proj";
  b.model = "claude-x";
  b.tool_calls = 31;
  for (int i = 0; i < 30; ++i) b.files.push_back(fmt::format("f{}.go", i));
  std::string long_prompt(130, 'x');
  b.prompts = {long_prompt, "second\n  request"};
  b.answer = "All   done\nnow";

  auto o = internal::Observation(b, "", true);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->TS, kT0);
  EXPECT_EQ(o->Kind, "session");
  EXPECT_EQ(o->App, "Claude Code");
  // Titles are cut to 120 characters, ellipsis included: 119 x's and "…".
  EXPECT_EQ(o->Title, std::string(119, 'x') + "…");
  Json extra = *ParseJSON(o->Extra);
  EXPECT_EQ(extra["ended_at"], "2026-05-04T11:02:03Z");
  EXPECT_EQ(extra["duration_secs"], 3723);
  EXPECT_EQ(extra["files_changed"], 30);
  // files_changed counts all 30 files, while the files list keeps only the first 20. first_prompt
  // stays whole although the title is cut.
  EXPECT_EQ(extra["files"].size(), 20u);
  EXPECT_EQ(extra["first_prompt"], long_prompt);
  EXPECT_EQ(extra["prompts"], 2);
  EXPECT_EQ(extra["project"], "proj");
  // An empty branch or summary leaves its key out. The prefix check shows keys written in sorted
  // order.
  EXPECT_FALSE(extra.contains("branch"));
  EXPECT_FALSE(extra.contains("summary"));
  EXPECT_TRUE(StartsWith(o->Extra, R"({"cwd":"/work/proj","duration_secs":3723,"ended_at":)"))
      << o->Extra;

  // Without kept prompts the title falls back to "Claude Code session in " plus the project. A
  // non-empty summary replaces either title.
  auto plain = internal::Observation(b, "", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Title, "Claude Code session in proj");
  EXPECT_FALSE(ParseJSON(plain->Extra)->contains("first_prompt"));
  auto summarized = internal::Observation(b, "Did it", false);
  EXPECT_EQ(summarized->Title, "Did it");

  // At most 15 files are listed, and the prompts and the answer are collapsed to one line each.
  // With no branch set, the branch line is left out.
  std::string text = internal::SummaryText(b);
  std::string files;
  for (int i = 0; i < 15; ++i) files += (i ? ", " : "") + fmt::format("f{}.go", i);
  EXPECT_EQ(text, "Project: proj\nFiles changed: " + files + "\nRequests of the user:\n- " +
                      long_prompt + "\n- second request\nLast answer of the agent: All done now\n");
  struct Cut {
    std::string in;
    size_t n;
    std::string want;
  };
  // n counts characters with the ellipsis, in UTF-8 characters rather than bytes. A longer string
  // keeps its first n−1 characters, is trimmed at both ends and then gets "…". For "  abcdef" and
  // n=5, that is "  ab", trimmed to "ab", giving "ab…".
  const Cut cuts[] = {
      {std::string(600, 'y'), 500, std::string(499, 'y') + "…"},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd…"},
      // Characters, not bytes; white space at the cut's ends trimmed.
      {"äöüßé", 5, "äöüßé"},
      {"äöüßéx", 5, "äöüß…"},
      {"ab  cdef", 5, "ab…"},
      {"  abcdef", 5, "ab…"},
  };
  for (const Cut& c : cuts) EXPECT_EQ(internal::CutTo(c.in, c.n), c.want) << c.in;
  // Lines left blank once tags are stripped are skipped, and runs of white space collapse. Here
  // "<b> </b>" is passed over, and the third line yields "Hello world".
  EXPECT_EQ(internal::FirstLine("\n<b> </b>\n  <i>Hello</i>   world \nnext"), "Hello world");
}

TEST(Observation, TheRequestListStaysInItsBudget) {
  Block b;
  b.session = "s";
  for (int i = 0; i < 20; ++i) b.prompts.push_back(std::string(500, 'a' + i));
  std::string text = internal::SummaryText(b);
  // Each line is "- ", 399 characters and "…" and "\n": 405 bytes; 8 fit in 3500.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 8);
  EXPECT_LE(text.size(), 3500u + 23u);
}

TEST(Options, DecodedCheckedAndTheLogsFolderFound) {
  struct Case {
    Json options;
    std::string want;
  };
  // When both numbers are negative, backfill_days is reported first. Unknown keys such as
  // "summarise" and values of the wrong type are rejected, so decoding is strict.
  std::vector<Case> cases = {
      {Json{{"backfill_days", -1}, {"gap_minutes", -1}}, "backfill_days must not be negative"},
      {Json{{"gap_minutes", -1}}, "gap_minutes must not be negative"},
      {Json{{"exclude_projects", {"a", "  "}}}, "exclude_projects contains an empty entry"},
      {Json{{"summarise", true}}, R"(json: unknown field "summarise")"},
      {Json{{"keep_prompts", "yes"}},
       "json: cannot unmarshal string into field \"keep_prompts\" of type bool"},
  };
  Connector c(log::Logger::Discard(), nullptr);
  for (const auto& tc : cases) {
    EXPECT_EQ(ErrText(c.ValidateOptions(tc.options)), tc.want);
    connector::RunOptions ro;
    ro.Options = tc.options;
    // Run checks the options before it touches emit, so a null emit is never called; the error
    // carries an "options: " prefix.
    EXPECT_EQ(ErrText(c.Run(Context::Background(), ro, nullptr)), "options: " + tc.want);
  }
  auto d = internal::Decode(nullptr);
  ASSERT_TRUE(d);
  // Zero values from missing options decode to a 30-minute gap and 14 days of backfill.
  EXPECT_EQ(d->GapMinutes, 30);
  EXPECT_EQ(d->BackfillDays, 14);
  EXPECT_TRUE(d->Summarize);
  EXPECT_TRUE(d->KeepPrompts);

  testutil::ScopedEnv home("HOME", "/home/someone");
  {
    // With CLAUDE_CONFIG_DIR empty, the logs sit in .claude/projects under HOME. A set Dir is
    // trimmed, has "~" expanded and is used as given, with no projects folder added.
    testutil::ScopedEnv cfg("CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(*internal::LogsDir(*d), "/home/someone/.claude/projects");
    Options o = *d;
    o.Dir = " ~/logs ";
    EXPECT_EQ(*internal::LogsDir(o), "/home/someone/logs");
  }
  // A set CLAUDE_CONFIG_DIR replaces HOME/.claude, and the logs folder is projects under it.
  testutil::ScopedEnv cfg("CLAUDE_CONFIG_DIR", "/etc/cc");
  EXPECT_EQ(*internal::LogsDir(*d), "/etc/cc/projects");

  // A missing folder fails every pass.
  std::map<std::string, Time> seen;
  // A null Known and emit are never called, because the missing folder fails the pass first.
  Status st = internal::Collect(c, Context::Background(), "/nonexistent/qor", kT0, seen, nullptr, nullptr, *d);
  EXPECT_TRUE(StartsWith(ErrText(st), "no Claude Code logs at /nonexistent/qor: ")) << ErrText(st);
  EXPECT_TRUE(Is(st, ErrNotExist));
}

TEST(Options, ExcludedProjectsByNameOrPath) {
  testutil::ScopedEnv home("HOME", "/home/me");
  struct Case {
    std::string cwd, entry;
    bool want;
  };
  // An entry without a slash matches the cwd's last part regardless of case. A path entry, with
  // "~" expanded and any trailing slash allowed, matches that folder and anything below it, but
  // not a sibling sharing its prefix. An empty cwd is never excluded.
  std::vector<Case> cases = {
      {"/src/MyProj", "myproj", true},
      {"/src/MyProj", "other", false},
      {"/home/me/secret", "~/secret", true},
      {"/home/me/secret/deep", "~/secret/", true},
      {"/home/me/secrets", "~/secret", false},
      {"/home/me", "~", true},
      {"/elsewhere", "~", false},
      {"", "proj", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(internal::Excluded(tc.cwd, {tc.entry}), tc.want) << tc.cwd << " / " << tc.entry;
  }
}

}  // namespace
}  // namespace qor::claudecode
