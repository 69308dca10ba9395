/*
 * Tests the settings tools end to end through MCP JSON-RPC lines sent to a Server. A FakeTracker
 * serves HTTP on a real unix socket in a temporary directory, records each request, and answers
 * with a response the test chooses. Each test writes config.toml to set the permission or the
 * language before its calls. The tracker is started only when a running app is wanted, so the
 * not-running paths use the same socket path with no listener. Take empties the record, so each
 * case checks only its own requests.
 */
#include "internal/mcpserver/control.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/config/config.hpp"
#include "internal/http/listener.hpp"
#include "internal/http/server.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qor::mcpserver {
namespace {

// What the fake tracker saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string content_type;
  // The raw body as received; tests compare it as parsed JSON, so spacing does not matter.
  std::string body;
};

// A tracker on a real unix socket: it records every request and answers
// with what answer gives (by default 200 and {"route": "<method> <path>"}).
class FakeTracker {
 public:
  using Answer = std::function<void(const http::Request&, http::Response&)>;

  // The socket is bound only in Start, so a tracker that is never started leaves the path free and
  // calls find nobody there.
  explicit FakeTracker(std::string socket) : socket_(std::move(socket)) {}
  // Closing the server here comes before mu_ and seen_ are destroyed, since members are destroyed
  // only after the destructor body runs.
  ~FakeTracker() { Stop(); }

  void Start() {
    auto l = http::ListenUnix(socket_);
    ASSERT_TRUE(l) << ErrText(l);
    // The handler records under mu_ and copies the answer out before calling it, so SetAnswer can
    // swap it between calls without racing a request in flight.
    server_ = std::make_unique<http::Server>([this](http::Request& q, http::Response& r) {
      Answer answer;
      {
        std::lock_guard g(mu_);
        seen_.push_back({q.method, q.path, q.headers.Get("Content-Type"), q.body});
        answer = answer_;
      }
      // A set answer takes over the whole response. The default body names the route, so a test
      // can see which request arrived.
      if (answer) return answer(q, r);
      r.SetContentType("application/json");
      r.body = DumpJSON(OrderedJson{{"route", q.method + " " + q.path}});
    });
    // Serve must return while serving goes on, because the tests call tools right after Start.
    ASSERT_TRUE(server_->Serve(std::move(*l)));
  }
  void Stop() {
    if (server_) server_->Close();
    server_.reset();
  }
  void SetAnswer(Answer a) {
    std::lock_guard g(mu_);
    answer_ = std::move(a);
  }
  // Returns what was seen and clears the record, so each case counts only its own requests.
  std::vector<Seen> Take() {
    std::lock_guard g(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::string socket_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  Answer answer_;
};

class ControlTest : public ::testing::Test {
 protected:
  // The tools are registered once per test, before any config.toml is written, so the button names
  // come out in English from LANGUAGE.
  void SetUp() override {
    control_ = {tmp_.Join("control.sock"), tmp_.Join("config.toml")};
    Annotations read_only;
    read_only.ReadOnlyHint = true;
    AddSettingsTools(server_, control_, read_only);
  }

  void WriteConfig(const std::string& toml) {
    ASSERT_TRUE(WriteFileAtomic(control_.ConfigFile, toml, 0600));
  }
  // Replaces the whole file, so a language written earlier in the test is lost.
  void AllowChanges(bool on) {
    WriteConfig(std::string("[mcp]\nallow_changes = ") + (on ? "true" : "false") + "\n");
  }

  // The tools/call answer's result for one call.
  Json CallTool(const std::string& name, const std::string& arguments = "{}") {
    // One tools/call line with id 1. arguments is pasted in raw, so tests pass JSON text,
    // including invalid shapes.
    auto line =
        server_.Handle(Context::Background(),
                       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                           name + R"(","arguments":)" + arguments + "}}");
    EXPECT_TRUE(line);
    auto j = ParseJSON(line.value_or(""));
    EXPECT_TRUE(j && j->contains("result")) << line.value_or("");
    return j ? (*j)["result"] : Json();
  }
  // The tool's object, or its error text as {"error": ...}.
  static Json Outcome(const Json& result) {
    // For a success it also checks that the text content and structuredContent carry the same
    // object.
    if (result.value("isError", false)) return Json{{"error", result["content"][0]["text"]}};
    EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()),
              result["structuredContent"]);
    return result["structuredContent"];
  }
  static std::string ErrorOf(const Json& result) {
    EXPECT_TRUE(result.value("isError", false)) << result.dump();
    return result["content"][0].value("text", "");
  }

  // The system language of every test, unless one sets its own; no
  // keychain.
  testutil::ScopedEnv lang_{"LANGUAGE", "en"};
  testutil::ScopedEnv keychain_{"QOR_KEYCHAIN", "off"};
  testutil::TempDir tmp_{"qor-mcp-control"};
  Control control_;
  Server server_{{"qor", "qorvane", "test"}, ""};
  // Declared last, so it is destroyed first, stopping the server before the temporary directory
  // that holds its socket is removed.
  FakeTracker tracker_{tmp_.Join("control.sock")};
};

// The refusal with the English labels of the page, the card and the switch, as ErrNotAllowed
// builds it.
const char* kNotAllowedEN =
    "changes over MCP are off: the user can allow them in the app, \u00abAI \u2192 AI agents (MCP) "
    "\u2192 Agent can change settings\u00bb ([mcp] allow_changes = true in config.toml)";

// tools/list must return the twelve tools in registration order, each with the hint set
// AddSettingsTools gave it and none with an output schema.
TEST_F(ControlTest, ToolsComeInOrderWithTheirHintsAndNoOutputSchema) {
  auto line =
      server_.Handle(Context::Background(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(line);
  Json tools = Json::parse(*line)["result"]["tools"];
  const Json read_only = Json::parse(R"({"readOnlyHint":true})");
  const Json idempotent =
      Json::parse(R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  const Json change = Json::parse(R"({"destructiveHint":false,"openWorldHint":false})");
  const std::vector<std::pair<std::string, Json>> want = {
      {"get_settings", read_only},     {"update_settings", idempotent},
      {"list_connectors", read_only},  {"get_recording_status", read_only},
      {"pause_recording", idempotent}, {"resume_recording", idempotent},
      {"set_autostart", idempotent},   {"get_ai_status", read_only},
      {"install_ai_model", change},    {"test_ai", change},
      {"check_for_updates", change},   {"export_to_clickhouse", change}};
  ASSERT_EQ(tools.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(tools[i]["name"], want[i].first);
    EXPECT_EQ(tools[i]["annotations"], want[i].second);
    EXPECT_FALSE(tools[i].contains("outputSchema"));
  }
  // tools[1] is update_settings, where patch is required and typed object. tools[4],
  // pause_recording, has no required list because minutes is optional. tools[6] is set_autostart.
  EXPECT_EQ(tools[1]["inputSchema"]["required"], Json::parse(R"(["patch"])"));
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["patch"]["type"], "object");
  EXPECT_FALSE(tools[4]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["enabled"], Json::parse(R"({"type":"boolean"})"));
  // tools[8] and tools[9] are install_ai_model and test_ai, whose descriptions carry the English
  // button labels.
  EXPECT_EQ(
      tools[8]["description"],
      "Download and install the built-in AI engine and model (the \u00abInstall\u00bb button); "
      "follow progress with get_ai_status.");
  EXPECT_EQ(tools[9]["description"],
            "Run the configured AI on the built-in sample screenshot (\u00abTest AI\u00bb) and "
            "return its answer and timing.");
}

// A second server is built after ui.language is set to de. Rewriting the file to fr afterwards
// must leave its descriptions in German.
TEST_F(ControlTest, ButtonNamesFollowTheLanguageAtRegistration) {
  WriteConfig("[ui]\nlanguage = \"de\"\n");
  Server german({"qor", "qorvane", "test"}, "");
  AddSettingsTools(german, control_, {});
  // Later changes of the language do not rename them.
  WriteConfig("[ui]\nlanguage = \"fr\"\n");
  Json tools = Json::parse(
      *german.Handle(Context::Background(),
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"))["result"]["tools"];
  EXPECT_NE(tools[8]["description"].get<std::string>().find("\u00abInstallieren\u00bb"),
            std::string::npos);
  EXPECT_NE(tools[9]["description"].get<std::string>().find("\u00abKI testen\u00bb"),
            std::string::npos);
}

TEST_F(ControlTest, EachToolSendsItsRequest) {
  AllowChanges(true);
  tracker_.Start();
  struct Case {
    const char* tool;
    const char* arguments;
    const char* method;
    const char* path;
    const char* body;  // "" = none, and then no content type
  };
  // update_settings here touches no connector, so it makes a single PUT without a GET first.
  // pause_recording with {} still sends minutes 0, and test_ai sends an empty object, so it
  // carries a body and a content type.
  const Case cases[] = {
      {"update_settings", R"({"patch":{"ui":{"language":"de"}}})", "PUT", "/api/config",
       R"({"ui":{"language":"de"}})"},
      {"list_connectors", "{}", "GET", "/api/connectors", ""},
      {"get_recording_status", "{}", "GET", "/api/recording", ""},
      {"pause_recording", R"({"minutes":30})", "POST", "/api/recording/pause", R"({"minutes":30})"},
      {"pause_recording", "{}", "POST", "/api/recording/pause", R"({"minutes":0})"},
      {"resume_recording", "{}", "POST", "/api/recording/resume", ""},
      {"set_autostart", R"({"enabled":true})", "PUT", "/api/autostart", R"({"enabled":true})"},
      {"get_ai_status", "{}", "GET", "/api/ai/status", ""},
      {"install_ai_model", "{}", "POST", "/api/ai/install", ""},
      {"test_ai", "{}", "POST", "/api/ai/test", "{}"},
      {"check_for_updates", "{}", "POST", "/api/update/check", ""},
      {"export_to_clickhouse", "{}", "POST", "/api/sinks/clickhouse/export", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    Json out = Outcome(CallTool(c.tool, c.arguments));
    // The tracker's answer, unchanged.
    EXPECT_EQ(out, Json({{"route", std::string(c.method) + " " + c.path}}));
    // Exactly one request for each tool call.
    auto seen = tracker_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, c.path);
    // A request without a body must not carry the JSON content type.
    if (*c.body == '\0') {
      EXPECT_EQ(seen[0].body, "");
      EXPECT_NE(seen[0].content_type, "application/json");
    } else {
      EXPECT_EQ(Json::parse(seen[0].body), Json::parse(c.body));
      EXPECT_EQ(seen[0].content_type, "application/json");
    }
  }
}

TEST_F(ControlTest, TrackerStopped) {
  // Secrets of the file never show, whether a tracker answers or not.
  WriteConfig(
      "[sinks.clickhouse]\npassword = \"hunter2\"\n[connectors.github]\nenabled = true\n"
      "[connectors.github.options]\ntoken = \"ghp_secret\"\nrepos = [\"a/b\"]\n");
  // With no tracker, get_settings falls back to the masked file and reports running false.
  // changes_allowed is false because this file has no [mcp] section.
  Json settings = Outcome(CallTool("get_settings"));
  EXPECT_EQ(settings["changes_allowed"], false);
  EXPECT_EQ(settings["running"], false);
  EXPECT_EQ(settings["settings"]["sinks"]["clickhouse"]["password"], config::kSecretMask);
  EXPECT_EQ(
      settings["settings"]["connectors"]["github"]["options"],
      Json::parse(R"({"repos":["a/b"],"token":")" + std::string(config::kSecretMask) + "\"}"));
  // The secret values must appear nowhere in the whole answer, not only in the fields checked
  // above.
  EXPECT_EQ(settings.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(settings.dump().find("ghp_secret"), std::string::npos);

  // A read tool reports the tracker as not running. A change tool first meets the missing
  // permission, and only after AllowChanges does it reach the socket.
  EXPECT_EQ(ErrorOf(CallTool("list_connectors")), ErrNotRunning.Message());
  // The permission is asked before any connection.
  EXPECT_EQ(ErrorOf(CallTool("pause_recording")), kNotAllowedEN);
  AllowChanges(true);
  EXPECT_EQ(ErrorOf(CallTool("pause_recording")), ErrNotRunning.Message());

  // A socket file left behind, that nobody listens on, is the same.
  {
    // bind without listen leaves a socket file that nobody accepts on. The fd closes at the end of
    // the block, but the file stays.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", control_.Socket.c_str());
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(control_.Socket));
  // The connect to that file is refused, so Dialable says no and the call reports ErrNotRunning
  // instead of the client's error.
  EXPECT_EQ(ErrorOf(CallTool("get_ai_status")), ErrNotRunning.Message());
  // A null Control, or one with an empty socket path, is not running without any dial.
  EXPECT_TRUE(
      Is(Call(Context::Background(), nullptr, "GET", "/api/status").error(), ErrNotRunning));
  Control no_socket{"", control_.ConfigFile};
  EXPECT_TRUE(
      Is(Call(Context::Background(), &no_socket, "GET", "/api/status").error(), ErrNotRunning));

  // An unreadable config.toml: the load error, and no changes.
  WriteConfig("[mcp\n");
  std::string broken = ErrorOf(CallTool("get_settings"));
  // The load error names the config path.
  EXPECT_NE(broken.find(control_.ConfigFile), std::string::npos) << broken;
  // A file that cannot be read denies the permission, so resume is refused with the not-allowed
  // text, checked here by its prefix.
  EXPECT_EQ(ErrorOf(CallTool("resume_recording")).rfind("changes over MCP are off", 0), 0u);
}

TEST_F(ControlTest, GetSettingsFromTheRunningTracker) {
  tracker_.Start();
  // The answer sets no content type; Call parses the body anyway.
  tracker_.SetAnswer([](const http::Request&, http::Response& r) {
    r.body = R"({"ai":{"provider":"off"},"ui":{"language":""}})";
  });
  Json settings = Outcome(CallTool("get_settings"));
  // The live config comes back wrapped as settings, and changes_allowed stays false because no
  // config.toml permits changes.
  EXPECT_EQ(settings, Json::parse(R"({"changes_allowed":false,"running":true,
      "settings":{"ai":{"provider":"off"},"ui":{"language":""}}})"));
  EXPECT_EQ(tracker_.Take().at(0).path, "/api/config");

  // Any failure other than a missing tracker is the tool's.
  tracker_.SetAnswer([](const http::Request&, http::Response& r) {
    r.status = 500;
    r.body = R"({"error":"store is closed"})";
  });
  // The API's error text is the message, with nothing added.
  EXPECT_EQ(ErrorOf(CallTool("get_settings")), "store is closed");
}

TEST_F(ControlTest, PermissionIsReadAtEveryCall) {
  tracker_.Start();
  AllowChanges(false);
  EXPECT_EQ(ErrorOf(CallTool("resume_recording")), kNotAllowedEN);
  // Refused before any connection: the tracker saw nothing.
  EXPECT_TRUE(tracker_.Take().empty());
  // Switched on in the app: the next call goes through, without a restart.
  AllowChanges(true);
  EXPECT_EQ(Outcome(CallTool("resume_recording")),
            Json::parse(R"({"route":"POST /api/recording/resume"})"));
  EXPECT_EQ(Outcome(CallTool("get_settings"))["changes_allowed"], true);
  AllowChanges(false);
  {
    // The environment of this process overrides the file.
    testutil::ScopedEnv env("QOR_MCP_ALLOW_CHANGES", "true");
    EXPECT_TRUE(Allowed(&control_));
    EXPECT_EQ(Outcome(CallTool("check_for_updates")),
              Json::parse(R"({"route":"POST /api/update/check"})"));
  }
  // Once the variable is unset, the file's false holds again.
  EXPECT_FALSE(Allowed(&control_));
  EXPECT_FALSE(Allowed(nullptr));
  Control no_config{control_.Socket, ""};
  // With no config path there is no permission, whatever the file says.
  EXPECT_FALSE(Allowed(&no_config));
}

TEST_F(ControlTest, RefusalNamesTheSwitchInTheUsersLanguage) {
  // The system language is French, but ui.language de decides the labels.
  testutil::ScopedEnv lang("LANGUAGE", "fr");
  WriteConfig("[ui]\nlanguage = \"de\"\n");
  EXPECT_EQ(ErrorOf(CallTool("set_autostart", R"({"enabled":false})")),
            "changes over MCP are off: the user can allow them in the app, \u00abKI \u2192 "
            "KI-Agenten (MCP) \u2192 Agent darf Einstellungen \u00e4ndern\u00bb ([mcp] "
            "allow_changes = true in config.toml)");
  // A language without a catalogue, or none at all: the system's.
  for (const char* toml : {"[ui]\nlanguage = \"xx\"\n", "[mcp\n"}) {
    SCOPED_TRACE(toml);
    WriteConfig(toml);
    // Both an unknown language and a file that cannot be read fall back to LANGUAGE.
    EXPECT_EQ(Lang(&control_), "fr");
  }
  EXPECT_EQ(Lang(nullptr), "fr");
}

TEST_F(ControlTest, ArgumentChecksComeBeforeThePermission) {
  // Changes are off in every case, so each expected text shows that argument checks, including the
  // decoding of the arguments, run before the permission.
  AllowChanges(false);
  struct Case {
    const char* tool;
    const char* arguments;
    const char* want;
  };
  const Case cases[] = {
      {"pause_recording", R"({"minutes":-1})", "minutes must not be negative"},
      {"update_settings", R"({"patch":{}})", "patch is empty: send the fields to change"},
      {"update_settings", R"({"patch":{"mcp":{}}})",
       "the [mcp] section is changed only in the app"},
      {"update_settings", R"({})", R"(invalid arguments: missing key "patch")"},
      {"update_settings", R"({"patch":[]})",
       R"(invalid arguments: "patch": want object, got array)"},
      {"set_autostart", R"({})", R"(invalid arguments: missing key "enabled")"},
      {"pause_recording", R"({"minutes":"5"})",
       R"(invalid arguments: "minutes": want integer, got string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    EXPECT_EQ(ErrorOf(CallTool(c.tool, c.arguments)), c.want);
  }
}

TEST_F(ControlTest, TheMcpSectionStaysOutInAnyLetterCase) {
  // The tracker matches keys regardless of case, so "MCP" would reach the
  // section as well as "mcp".
  AllowChanges(true);
  tracker_.Start();
  for (const char* patch : {R"({"mcp":{"allow_changes":true}})",
                            R"({"MCP":{"allow_changes":true}})", R"({"ui":{},"Mcp":{}})"}) {
    SCOPED_TRACE(patch);
    EXPECT_EQ(ErrorOf(CallTool("update_settings", std::string(R"({"patch":)") + patch + "}")),
              "the [mcp] section is changed only in the app");
  }
  // No case reached the tracker, not even the GET of the connector merge.
  EXPECT_TRUE(tracker_.Take().empty());
}

TEST_F(ControlTest, UpdateSettingsKeepsTheUnsentFieldsOfAConnector) {
  AllowChanges(true);
  tracker_.Start();
  const std::string mask(config::kSecretMask);
  // GET returns the current connectors, with the github token already masked; any other method
  // gets a fixed answer.
  tracker_.SetAnswer([mask](const http::Request& q, http::Response& r) {
    if (q.method == "GET") {
      r.body =
          R"({"connectors":{"git":{"enabled":false,"interval_secs":300,"options":{"repos":["~/src/a"]}},
        "github":{"enabled":true,"interval_secs":600,"options":{"repos":["o/r"],"token":")" +
          mask + R"("}}},"ui":{"language":""}})";
    } else {
      r.body = R"({"saved":true})";
    }
  });
  struct Case {
    const char* patch;
    const char* sent;  // the PUT body
  };
  // In the first case, git's interval and options come from the current entry. In the last case,
  // jira is unknown to the tracker and git is null, so both go as sent, although the object entry
  // still costs a GET.
  const Case cases[] = {
      {R"({"connectors":{"git":{"enabled":true}}})",
       R"({"connectors":{"git":{"enabled":true,"interval_secs":300,"options":{"repos":["~/src/a"]}}}})"},
      // Options merge too: the token stays masked, which the tracker keeps.
      {R"({"connectors":{"github":{"options":{"repos":["o/s"]}}},"ui":{"language":"de"}})",
       R"({"connectors":{"github":{"enabled":true,"interval_secs":600,"options":{"repos":["o/s"],"token":"MASK"}}},"ui":{"language":"de"}})"},
      // Keys the tracker takes in any case replace their match.
      {R"({"Connectors":{"git":{"Enabled":true}}})",
       R"({"Connectors":{"git":{"Enabled":true,"interval_secs":300,"options":{"repos":["~/src/a"]}}}})"},
      // A new connector, and removing one, go as sent.
      {R"({"connectors":{"jira":{"enabled":true},"git":null}})",
       R"({"connectors":{"jira":{"enabled":true},"git":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    EXPECT_EQ(Outcome(CallTool("update_settings", std::string(R"({"patch":)") + c.patch + "}")),
              Json::parse(R"({"saved":true})"));
    auto seen = tracker_.Take();
    // Each case with a connector object makes a GET and then a PUT, in that order.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /api/config");
    EXPECT_EQ(seen[1].method + " " + seen[1].path, "PUT /api/config");
    std::string sent = c.sent;
    // The MASK marker is swapped for the real mask text, so the expected body holds what the
    // tracker sent.
    if (auto p = sent.find("MASK"); p != std::string::npos) sent.replace(p, 4, mask);
    EXPECT_EQ(Json::parse(seen[1].body), Json::parse(sent));
  }
  // Without connector entries the patch goes alone.
  EXPECT_EQ(Outcome(CallTool("update_settings", R"({"patch":{"ui":{"language":"fr"}}})")),
            Json::parse(R"({"saved":true})"));
  auto seen = tracker_.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
}

TEST_F(ControlTest, AnswersOfTheTracker) {
  tracker_.Start();
  struct Case {
    int status;
    std::string body;
    std::string want;  // the object as JSON text, or the error text
  };
  // Blank and empty bodies give {}. A 502 with plain text, or a 200 with an array, is an
  // unexpected answer. An empty or non-string error falls back to method, path and status.
  const std::vector<Case> cases = {
      {200, "", "{}"},
      {204, " \n", "{}"},
      {200, R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {200, "[1]", "GET /api/recording: unexpected answer (HTTP 200)"},
      {502, "Bad Gateway", "GET /api/recording: unexpected answer (HTTP 502)"},
      {400, R"j({"error":"minutes must be between 0 (until resumed) and 10080 (a week)"})j",
       "minutes must be between 0 (until resumed) and 10080 (a week)"},
      {404, R"({"error":""})", "GET /api/recording: HTTP 404"},
      {503, "", "GET /api/recording: HTTP 503"},
      {302, R"({"error":7})", "GET /api/recording: HTTP 302"},
      // Cut at 8 MiB: what is left is no JSON object.
      {200, R"({"pad":")" + std::string(kMaxAnswerBytes, 'x') + R"("})",
       "GET /api/recording: unexpected answer (HTTP 200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    // The lambda holds c by reference. It is replaced before the next case, so it never refers
    // past its own element.
    tracker_.SetAnswer([&c](const http::Request&, http::Response& r) {
      r.status = c.status;
      r.body = c.body;
    });
    auto got = Call(Context::Background(), &control_, "GET", "/api/recording");
    // Whether a case expects an object or an error text is told by the first character of want.
    if (c.want.front() == '{') {
      ASSERT_TRUE(got) << ErrText(got);
      EXPECT_EQ(DumpJSON(*got), c.want);  // member order kept
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace qor::mcpserver
