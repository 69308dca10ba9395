// qor mcp from the built binary, driven over its two pipes as an AI client
// drives it: the handshake, the tool list, read tools over a database made
// by `qor emit`, protocol errors, and the settings tools with `qor serve`
// stopped and running.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/qor/serve_fixture_test.hpp"
#include "cmd/qor/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/childproc/childproc.hpp"

namespace qor::cmd {
namespace {

namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::seconds(30);  // a loaded, sanitized machine

const char* kNotAllowed =
    "changes over MCP are off: the user can allow them in the app, \u00abAI \u2192 AI agents (MCP) "
    "\u2192 Agent can change settings\u00bb ([mcp] allow_changes = true in config.toml)";
const char* kNotRunning =
    "qor is not running: start the qorvane app (or `qor serve`) and try again; changes are made "
    "through the running app";

// One `qor mcp` process: requests go in as lines, answers are read back one
// line each, bounded.
class Session {
 public:
  explicit Session(const childproc::Command& cmd, size_t max_line = 1 << 20) {
    auto p = childproc::Start(cmd, childproc::Stdio::Pipe(), childproc::Stdio::Pipe(),
                              childproc::Stdio::Pipe());
    EXPECT_TRUE(p.has_value()) << ErrText(p);
    if (!p) return;
    proc_ = std::move(*p);
    out_.emplace(proc_->StdoutFd(), max_line);
  }
  ~Session() {
    if (proc_ && !proc_->Exited()) {
      (void)proc_->Kill();
      proc_->Wait(Context::Background());
    }
  }

  void Send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(proc_->StdinFd(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }
  // The next line of standard output, which must be a JSON-RPC answer.
  Json Read() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
    auto line = out_->Next(ctx);
    cancel();
    EXPECT_TRUE(line && *line) << (line ? "end of output" : ErrText(line));
    if (!line || !*line) return Json();
    auto j = ParseJSON(**line);
    EXPECT_TRUE(j && j->is_object() && (*j)["jsonrpc"] == "2.0") << **line;
    return j ? *j : Json();
  }
  Json Request(int id, const std::string& method, const std::string& params = "{}") {
    Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}");
    Json a = Read();
    EXPECT_EQ(a["id"], id) << a.dump();
    return a;
  }
  Json Initialize(const std::string& version = "2025-06-18") {
    Json a = Request(0, "initialize",
                     R"({"protocolVersion":")" + version +
                         R"(","capabilities":{},"clientInfo":{"name":"test","version":"1"}})");
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return a;
  }
  // tools/call: the result object.
  Json Call(const std::string& tool, const std::string& arguments = "{}") {
    return Request(++id_, "tools/call",
                   R"({"name":")" + tool + R"(","arguments":)" + arguments + "}")["result"];
  }
  Json Structured(const std::string& tool, const std::string& arguments = "{}") {
    Json r = Call(tool, arguments);
    EXPECT_FALSE(r.value("isError", false)) << tool << " " << r.dump();
    return r["structuredContent"];
  }
  std::string ToolError(const std::string& tool, const std::string& arguments = "{}") {
    Json r = Call(tool, arguments);
    EXPECT_TRUE(r.value("isError", false)) << tool << " " << r.dump();
    return r["content"][0].value("text", "");
  }
  // Closes standard input; the process ends on its own. Nothing more may be
  // written on standard output, nor anything on standard error.
  void End() {
    proc_->CloseStdin();
    auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
    auto rest = out_->Next(ctx);
    EXPECT_TRUE(rest && !*rest) << "more output: " << (rest && *rest ? **rest : ErrText(rest));
    childproc::ExitStatus st = proc_->Wait(ctx);
    cancel();
    EXPECT_EQ(st.code, 0) << st.String();
    char buf[4096];
    ssize_t n = ::read(proc_->StderrFd(), buf, sizeof buf);
    EXPECT_EQ(n, 0) << std::string(buf, n > 0 ? n : 0);
  }
  childproc::Process& Proc() { return *proc_; }

 private:
  std::unique_ptr<childproc::Process> proc_;
  std::optional<childproc::LineReader> out_;
  int id_ = 0;
};

// qor mcp against the fixture's installation, in English, and the fixture's
// serve beside it for the settings tools.
class Mcp : public ServeFixture {
 protected:
  childproc::Command Cmd(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.insert(env.end(), kEnglish.begin(), kEnglish.end());
    return ServeFixture::Cmd(std::move(args), std::move(env));
  }
  std::unique_ptr<Session> Start(std::vector<std::string> env = {}, size_t max_line = 1 << 20) {
    return std::make_unique<Session>(Cmd({"mcp"}, std::move(env)), max_line);
  }
  void Emit(std::vector<std::string> args) {
    args.insert(args.begin(), "emit");
    auto r = childproc::Run(Context::Background(), Cmd(std::move(args)));
    ASSERT_TRUE(r.has_value()) << ErrText(r);
    ASSERT_EQ(r->status.code, 0) << r->err;
  }
  void StartServe() {
    ServeFixture::StartServe(kEnglish);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(data_ + "/control.sock"));
  }

  const std::vector<std::string> kEnglish = {"LANGUAGE=en", "LC_ALL=", "LANG=C.UTF-8"};
};

TEST_F(Mcp, WithoutADatabaseItEndsAtOnceWithNothingOnStdout) {
  auto r = childproc::Run(Context::Background(), Cmd({"mcp"}),
                          R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                          "\n");
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err,
            "qor: no database yet: start `qor serve` or record something with `qor emit` first\n");
  EXPECT_FALSE(fs::exists(data_ + "/qor.db"));
}

TEST_F(Mcp, HandshakeToolsReadToolsAndProtocolErrors) {
  Emit({"--source", "window", "--kind", "focus", "--app", "Editor", "--title", "PROJ-12 main.cpp",
        "--ts", "2026-10-01T09:00:00Z"});
  Emit({"--source", "git", "--kind", "commit", "--title", "PROJ-12 fix the build", "--ts",
        "2026-10-01T09:20:00Z"});
  Emit({"--source", "window", "--kind", "focus", "--app", "Browser", "--title", "news", "--ts",
        "2026-10-01T09:30:00Z"});
  auto s = Start();

  // A version we speak is answered with itself; any other with our newest.
  Json init = s->Initialize("2025-03-26")["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["serverInfo"]["name"], "qor");
  EXPECT_EQ(init["serverInfo"]["title"], "qorvane");
  EXPECT_EQ(init["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
  Json other = s->Request(100, "initialize", R"({"protocolVersion":"1999-01-01"})")["result"];
  EXPECT_NE(other["protocolVersion"], "1999-01-01");
  EXPECT_EQ(s->Request(101, "ping")["result"], Json::object());

  // 23 tools in their order: 11 read tools with an output schema, then the
  // settings tools; every reading tool hints so.
  Json tools = s->Request(102, "tools/list")["result"]["tools"];
  ASSERT_EQ(tools.size(), 23u);
  const std::vector<std::string> reading = {"get_settings", "list_connectors",
                                            "get_recording_status", "get_ai_status"};
  for (size_t i = 0; i < tools.size(); ++i) {
    std::string name = tools[i]["name"];
    SCOPED_TRACE(name);
    bool read_only = i < 11 || std::find(reading.begin(), reading.end(), name) != reading.end();
    EXPECT_EQ(tools[i]["annotations"].value("readOnlyHint", false), read_only);
    EXPECT_EQ(tools[i].contains("outputSchema"), i < 11);
  }
  EXPECT_EQ(tools[0]["name"], "ping");
  EXPECT_EQ(tools[10]["name"], "query");
  EXPECT_EQ(tools[11]["name"], "get_settings");
  EXPECT_EQ(tools[22]["name"], "export_to_clickhouse");

  // Every read tool answers over the fixture; the server checks each result
  // against its output schema before it goes out.
  struct Case {
    const char* tool;
    const char* arguments;
  };
  const Case reads[] = {
      {"ping", "{}"},
      {"list_sources", "{}"},
      {"get_recent_observations", R"({"limit":2})"},
      {"timeline", R"({"date":"2026-10-01"})"},
      {"summarize_day", R"({"date":"2026-10-01"})"},
      {"time_by", R"({"from":"2026-10-01","group_by":"app"})"},
      {"standup", R"({"date":"2026-10-02"})"},
      {"billing", R"({"from":"2026-10-01"})"},
      {"search", R"({"text":"PROJ-12"})"},
      {"get_context_at", R"({"at":"2026-10-01T09:20:00Z"})"},
      {"query", R"({"sql":"SELECT source, count(*) AS n FROM observations GROUP BY source"})"},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.tool);
    Json r = s->Call(c.tool, c.arguments);
    ASSERT_FALSE(r.value("isError", false)) << r.dump();
    EXPECT_TRUE(r["structuredContent"].is_object());
    EXPECT_EQ(Json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]);
  }
  EXPECT_EQ(s->Structured("ping")["observations"], 3);
  EXPECT_EQ(s->Structured("search", R"({"text":"fix the build"})")["observations"].size(), 1u);

  // Arguments off the schema are refused before any database work.
  EXPECT_EQ(s->ToolError("get_recent_observations", R"({"limit":"5"})"),
            R"(invalid arguments: "limit": want integer, got string)");
  EXPECT_EQ(s->ToolError("get_recent_observations", R"({"bogus":1})"),
            R"(invalid arguments: unknown key "bogus")");

  // Protocol errors keep the session going.
  s->Send("{not json");
  EXPECT_EQ(s->Read()["error"]["code"], -32700);
  EXPECT_EQ(s->Request(103, "resources/list")["error"]["code"], -32601);
  EXPECT_EQ(s->Request(104, "tools/call", R"({"name":"no_such_tool"})")["error"]["code"], -32602);
  EXPECT_EQ(s->Structured("ping")["observations"], 3);
  s->End();
}

TEST_F(Mcp, SettingsToolsWithTheTrackerStoppedAndRunning) {
  Emit({"--source", "git", "--kind", "commit", "--title", "start"});
  ASSERT_TRUE(fs::create_directories(cfg_) || fs::exists(cfg_));
  ASSERT_TRUE(WriteFileAtomic(cfg_ + "/config.toml",
                              "[connectors.git]\nenabled = false\ninterval_secs = 300\n\n"
                              "[connectors.git.options]\nrepos = [\"" +
                                  dir_ + "/repo\"]\nall_authors = true\n",
                              0600));

  // Stopped: the file's settings, changes refused, then not running.
  {
    auto s = Start();
    s->Initialize();
    Json got = s->Structured("get_settings");
    EXPECT_EQ(got["running"], false);
    EXPECT_EQ(got["changes_allowed"], false);
    EXPECT_EQ(got["settings"]["connectors"]["git"]["options"]["repos"][0], dir_ + "/repo");
    EXPECT_EQ(s->ToolError("list_connectors"), kNotRunning);
    EXPECT_EQ(s->ToolError("pause_recording"), kNotAllowed);
    s->End();
  }
  {
    auto s = Start({"QOR_MCP_ALLOW_CHANGES=true"});
    s->Initialize();
    EXPECT_EQ(s->Structured("get_settings")["changes_allowed"], true);
    EXPECT_EQ(s->ToolError("pause_recording"), kNotRunning);
    s->End();
  }

  StartServe();
  {
    auto s = Start();
    s->Initialize();
    Json got = s->Structured("get_settings");
    EXPECT_EQ(got["running"], true);
    EXPECT_EQ(got["changes_allowed"], false);
    EXPECT_EQ(got["settings"]["connectors"]["git"]["interval_secs"], 300);
    EXPECT_TRUE(s->Structured("list_connectors")["connectors"].is_array());
    EXPECT_EQ(s->ToolError("pause_recording"), kNotAllowed);
    EXPECT_EQ(s->ToolError("update_settings", R"({"patch":{"mcp":{}}})"),
              "the [mcp] section is changed only in the app");
    s->End();
  }
  {
    auto s = Start({"QOR_MCP_ALLOW_CHANGES=true"});
    s->Initialize();
    EXPECT_EQ(s->ToolError("update_settings", R"({"patch":{"mcp":{"allow_changes":true}}})"),
              "the [mcp] section is changed only in the app");
    // Only what is sent changes: git's stored options stay.
    Json updated =
        s->Structured("update_settings", R"({"patch":{"connectors":{"git":{"enabled":true}}}})");
    EXPECT_EQ(updated["connectors"]["git"]["enabled"], true);
    EXPECT_EQ(updated["connectors"]["git"]["interval_secs"], 300);
    EXPECT_EQ(updated["connectors"]["git"]["options"]["repos"][0], dir_ + "/repo");
    EXPECT_EQ(updated["connectors"]["git"]["options"]["all_authors"], true);
    auto saved = ReadFile(cfg_ + "/config.toml");
    ASSERT_TRUE(saved.has_value());
    EXPECT_NE(saved->find(dir_ + "/repo"), std::string::npos) << *saved;

    // The tracker's own refusal is the tool's error.
    EXPECT_EQ(s->ToolError("pause_recording", R"({"minutes":20000})"),
              "minutes must be between 0 (until resumed) and 10080 (a week)");
    Json paused = s->Call("pause_recording", R"({"minutes":30})");
    EXPECT_FALSE(paused.value("isError", false)) << paused.dump();
    Json resumed = s->Call("resume_recording");
    EXPECT_FALSE(resumed.value("isError", false)) << resumed.dump();
    s->End();
  }
  StopServe();
  EXPECT_FALSE(fs::exists(data_ + "/control.sock"));
}

TEST_F(Mcp, AnInterruptEndsTheSession) {
  Emit({"--source", "git", "--kind", "commit", "--title", "start"});
  auto s = Start();
  s->Initialize();
  ASSERT_TRUE(s->Proc().Signal(SIGTERM).has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
  auto st = s->Proc().Wait(ctx);
  cancel();
  EXPECT_EQ(st.code, 0) << st.String();
}

// CPU time a process has used, in clock ticks.
int64_t CPUTicks(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  // After the command's name in parentheses: state, then 10 fields, then
  // user and system time.
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 0; i < 11; ++i) rest >> field;
  rest >> utime >> stime;
  return utime + stime;
}

// A client that closes its side of the session while a query runs (as an
// MCP client ends a session, and as a client that quits does) ends the
// process at once: the query is cancelled rather than run to its ten-second
// deadline, and what the client had sent after it, in the same write, gets
// no answer.
TEST_F(Mcp, ClosingStdinDuringALongQueryCancelsItAndEnds) {
  Emit({"--source", "git", "--kind", "commit", "--title", "start"});
  auto s = Start();
  s->Initialize();
  const int64_t idle = CPUTicks(s->Proc().Pid());
  auto query = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"query","arguments":)"
           R"({"sql":"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n"}}})";
  };
  s->Send(query(9) + "\n" + R"({"jsonrpc":"2.0","id":10,"method":"ping"})" + "\n" + query(11));
  // The query is at work once the process spends time of its own.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (CPUTicks(s->Proc().Pid()) < idle + 20) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the query did not start within " << kBound.count() << " s";
    ::poll(nullptr, 0, 10);
  }
  s->Proc().CloseStdin();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
  childproc::LineReader out(s->Proc().StdoutFd());
  std::vector<Json> said;
  std::string text;
  for (;;) {
    auto line = out.Next(ctx);
    ASSERT_TRUE(line.has_value()) << "qor mcp still wrote after " << kBound.count() << " s: " << ErrText(line);
    if (!line->has_value()) break;
    text += **line + "\n";
    auto j = ParseJSON(**line);
    ASSERT_TRUE(j.has_value()) << **line;
    said.push_back(*j);
  }
  childproc::ExitStatus st = s->Proc().Wait(ctx);
  EXPECT_EQ(st.code, 0) << st.String();
  // Cancelled, not waited for: the query never reached its deadline.
  EXPECT_EQ(text.find("deadline"), std::string::npos) << text;
  // The cancelled query's own answer, and nothing sent after it.
  ASSERT_EQ(said.size(), 1u) << text;
  EXPECT_EQ(said[0]["id"], 9) << text;
}

// A query's rows are cut by the bytes their values take, not only by their
// number, so a made-up value cannot blow the answer up to gigabytes; the
// tokenizer function that hands out pointers is refused.
TEST_F(Mcp, QueryAnswersStayBoundedAndTheTokenizerFunctionIsRefused) {
  Emit({"--source", "git", "--kind", "commit", "--title", "start"});
  // Room for a whole bounded answer (the values twice: text and structure).
  auto s = Start({}, 64 << 20);
  s->Initialize();
  Json blobs = s->Structured(
      "query",
      R"({"sql":"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n LIMIT 20) SELECT zeroblob(300000) FROM n"})");
  EXPECT_EQ(blobs["truncated"], true);
  EXPECT_LT(blobs["rows"].size(), 20u);
  EXPECT_GE(blobs["rows"].size(), 1u);

  Json texts = s->Structured(
      "query",
      R"({"sql":"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n LIMIT 100) SELECT printf('%.*c', 100000, 'x') FROM n","limit":500})");
  EXPECT_EQ(texts["truncated"], true);
  size_t bytes = 0;
  for (const Json& row : texts["rows"]) bytes += row[0].get<std::string>().size();
  EXPECT_LE(bytes, size_t{4} << 20);
  EXPECT_GT(bytes, size_t{3} << 20);

  for (const char* sql : {"SELECT hex(fts3_tokenizer('simple'))",
                          "SELECT fts3_tokenizer('mine', x'0000000000000000')"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(s->ToolError("query", Json{{"sql", sql}}.dump()),
              "not authorized to use function: fts3_tokenizer");
  }
  EXPECT_EQ(s->Structured("query", R"({"sql":"SELECT 1 AS one"})")["rows"], Json::parse("[[1]]"));
  s->End();
}

}  // namespace
}  // namespace qor::cmd
