// The settings tools. They change nothing themselves: each one is a request
// to the running tracker over its control socket, so a change takes the road
// of the same change made in the web UI (validation, config.toml, the
// running parts).
#include "internal/mcpserver/control.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <memory>

#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/config/config.hpp"
#include "internal/config/mask.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/mcpserver/record.hpp"

namespace qor::mcpserver {
namespace {

// Connections never leave the socket, so the name is never looked up.
constexpr std::string_view kPlaceholderHost = "http://control";

// Turns MCP tool calls into HTTP requests to the tracker over its unix control socket, each made
// through a new client from ClientFor. Call sends one request and turns the reply into a JSON
// object or an error. Change runs Allowed first, which reloads config.toml on every call, and
// refuses with ErrNotAllowed in the language Lang resolves. update_settings passes its patch
// through WithCurrentConnectors, which may first send a GET for the current config over the same
// socket. AddSettingsTools registers twelve pass-through tools that share only a copy of the
// Control.
constexpr const char* kPatchDescription =
    "the sections and fields to change, shaped like get_settings returns them; fields that are not "
    "sent keep their values. Connectors are a map by id, e.g. "
    "{\"connectors\":{\"git\":{\"enabled\":true}}}. Secrets show as "
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022; send that back, or leave the field out, to "
    "keep a saved secret";

// Tool descriptions shown in tools/list. The two that name app buttons are built with fmt::format
// at registration, in the language resolved then.
constexpr const char* kGetSettingsDescription =
    "The app's settings, as the Settings, Sources and AI screens show them: AI provider and model, "
    "connectors and their options, screenshots, what is not recorded, battery, ClickHouse copy, "
    "updates. Secrets are masked. Also says whether the app is running and whether the user "
    "allowed changes over MCP (change tools work only then).";
constexpr const char* kUpdateSettingsDescription =
    "Change settings, exactly as the app's screens do: send only what changes (see get_settings "
    "for the shape). The app validates, saves and applies it at once and returns the new settings. "
    "Needs the running app and the user's permission. The [mcp] section is changed only in the "
    "app. Tell the user what you changed.";
constexpr const char* kListConnectorsDescription =
    "Every connector the app can run (built in or an external program), whether it is on, its "
    "interval and options (secrets masked).";
constexpr const char* kRecordingStatusDescription =
    "Whether recording runs or is paused (and until when), and why nothing is recorded right now "
    "if so.";
constexpr const char* kPauseDescription =
    "Stop all recording for some minutes or until resume_recording, like the app's pause button. "
    "Survives a restart.";
constexpr const char* kResumeDescription = "End a pause and record again.";
constexpr const char* kAutostartDescription =
    "Start the app (in the tray, without a window) when the user logs in, or stop doing so. "
    "Desktop app only.";
constexpr const char* kAIStatusDescription =
    "The state of the AI that describes screenshots: provider, model, whether it is installed, "
    "ready or downloading.";
constexpr const char* kCheckUpdatesDescription =
    "Ask GitHub now whether a newer release exists. Downloading and installing it is left to the "
    "user in the app.";
constexpr const char* kExportDescription =
    "Copy what is new to the ClickHouse server set in the settings now, and say whether it worked.";

// Arguments of update_settings. The field has no kOptional, so a call without patch fails while
// its arguments are decoded, before the tool body runs.
struct SettingsInput {
  JsonObject Patch;
};
QOR_MCP_RECORD(SettingsInput) { v.Field({"patch", kPatchDescription}, s.Patch); }

struct PauseInput {
  // This default stands when the argument is left out, so arguments of {} become a request body of
  // {"minutes":0}.
  int64_t Minutes = 0;
};
QOR_MCP_RECORD(PauseInput) {
  v.Field(
      {"minutes", "pause for this many minutes; 0 or absent: until resume_recording", kOptional},
      s.Minutes);
}

struct EnabledInput {
  // enabled has no kOptional, so set_autostart without it is an argument error and never turns
  // into a silent false.
  bool Enabled = false;
};
QOR_MCP_RECORD(EnabledInput) { v.Field({"enabled"}, s.Enabled); }

// Whether anyone accepts a connection on the socket at path now.
bool Dialable(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An empty path, or one that leaves no room for the terminating NUL in sun_path, cannot be
  // dialled. a{} zeroed the buffer, so copying size bytes leaves it terminated.
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // Only a connect that succeeds counts. A socket file left behind with no listener refuses the
  // connection, so the answer is false.
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// Allowed and Lang check for a config path before calling this. The offline branch of get_settings
// does not, so it passes whatever path c holds.
Result<config::Config> LoadConfig(const Control* c) {
  return config::Load(c != nullptr ? c->ConfigFile : std::string());
}

// The patch with every connector entry it names laid over that connector's
// current entry, so that members it leaves out (the options above all: the
// repositories, a token) keep their values. The tracker replaces a named
// entry whole; sending the entry alone would drop them. Options merge one
// level deep for the same reason. The current entries come masked; the
// tracker keeps a saved secret for the mask.
Result<OrderedJson> WithCurrentConnectors(const Context& ctx, const Control* c, OrderedJson patch) {
  // The tracker matches keys regardless of ASCII case; so does this.
  OrderedJson* named = nullptr;
  // Every key is scanned, and the last one that matches in any case and holds an object wins. If
  // both "connectors" and "Connectors" are present, only the later one is merged.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (EqualFoldAscii(it.key(), "connectors") && it->is_object()) named = &it.value();
  }
  if (named == nullptr) return patch;
  bool any = false;
  // A patch whose connector entries are all non-objects makes no GET. For example, {"git":null}
  // removes a connector and is sent exactly as given.
  for (const auto& entry : named->items()) any = any || entry.value().is_object();
  if (!any) return patch;

  // The tracker's own current view, read over the same socket. A failure here, whether
  // ErrNotRunning or an HTTP error, ends the update before any PUT is sent.
  QOR_ASSIGN_OR_RETURN(OrderedJson current, Call(ctx, c, "GET", "/api/config"));
  const OrderedJson* now = nullptr;
  // Here the key is matched exactly, unlike the keys in the patch.
  if (auto it = current.find("connectors"); it != current.end() && it->is_object()) now = &*it;
  // With no connectors object in the answer there is nothing to lay the entries over, and the
  // patch goes unchanged.
  if (now == nullptr) return patch;

  // Before each key of from is set, every key of into equal to it is erased, with ASCII case
  // folded when fold is set. A sent "Enabled" therefore replaces "enabled" instead of sitting
  // beside it, and the sent spelling is the one kept.
  auto overlay = [](OrderedJson& into, const OrderedJson& from, bool fold) {
    for (const auto& [key, value] : from.items()) {
      for (auto it = into.begin(); it != into.end();) {
        bool same = fold ? EqualFoldAscii(it.key(), key) : it.key() == key;
        it = same ? into.erase(it) : std::next(it);
      }
      into[key] = value;
    }
  };
  // Entries that are not objects, or that name an id the tracker does not have, stay as sent. That
  // is how a new connector goes out bare.
  for (auto& [id, entry] : named->items()) {
    auto cur = now->find(id);
    if (!entry.is_object() || cur == now->end() || !cur->is_object()) continue;
    OrderedJson merged = *cur;
    OrderedJson sent = entry;
    // Options merge one level below the entry: the current options are the base, and each sent
    // option replaces its own key, matched in exact case. So {"repos":["o/s"]} keeps the masked
    // token beside it.
    for (auto it = sent.begin(); it != sent.end(); ++it) {
      if (!EqualFoldAscii(it.key(), "options") || !it->is_object()) continue;
      auto old = merged.find("options");
      // When the current entry has no options object, the sent options stay as they are and simply
      // replace the member in the merge below.
      if (old == merged.end() || !old->is_object()) continue;
      OrderedJson options = *old;
      overlay(options, *it, /*fold=*/false);
      *it = std::move(options);
    }
    // The sent entry, with its options already merged, is laid over a copy of the current entry
    // with case folded. Example: current {"enabled":false,"interval_secs":300,"options":{...}} and
    // sent {"enabled":true} give {"interval_secs":300,"options":{...},"enabled":true}.
    overlay(merged, sent, /*fold=*/true);
    entry = std::move(merged);
  }
  return patch;
}

// A tool whose answer passes through unchanged (member order included): no
// output schema, In decoded from the checked arguments.
template <class In>
void AddPassThrough(Server& server, ToolInfo info,
                    std::function<Result<OrderedJson>(const Context&, const In&)> fn) {
  Tool t;
  t.Info = std::move(info);
  t.Input = ShapeOf<In>();
  t.Call = [fn = std::move(fn)](const Context& ctx, const Json& arguments) {
    // In{} gives every field its default first, so an optional argument that is left out keeps
    // that default (Minutes 0).
    In in{};
    FromValue(arguments, in);
    return fn(ctx, in);
  };
  server.AddTool(std::move(t));
}

}  // namespace

http::Client ClientFor(const Control& c) {
  http::ClientOptions o;
  o.unix_socket = c.Socket;
  o.timeout = std::chrono::seconds(30);
  // With truncation on, an answer longer than kMaxAnswerBytes is cut instead of failing. Call then
  // rejects the cut text because it is no longer a JSON object.
  o.max_response_bytes = kMaxAnswerBytes;
  o.truncate_response = true;
  return http::Client(std::move(o));
}

Result<OrderedJson> Call(const Context& ctx, const Control* c, std::string_view method,
                         std::string_view path, const OrderedJson* body) {
  // Without a Control or a socket path, no connection is tried and the tracker counts as not
  // running.
  if (c == nullptr || c->Socket.empty()) return Fail(ErrNotRunning);
  http::ClientRequest req;
  req.method = std::string(method);
  // The host only fills out the URL form. ClientFor makes the client dial c's socket for any host.
  req.url = std::string(kPlaceholderHost) + std::string(path);
  if (body != nullptr) {
    try {
      // dump can throw, for example on a string that is not valid UTF-8. The exception becomes an
      // error result instead of leaving the tool.
      req.body = body->dump();
    } catch (const std::exception& e) {
      return Fail(Errorf("encode the request body: {}", e.what()));
    }
    // The content type is set only together with a body, so requests without a body carry none.
    req.headers.Set("Content-Type", "application/json");
  }
  auto res = ClientFor(*c).Do(ctx, req);
  if (!res) {
    // The client does not tell a failed dial from other failures; a socket
    // that nobody answers on now does. An ended context or a time-out is
    // the caller's own error, whatever the socket does.
    if (!ctx.Done() && !Is(res.error(), http::ErrTimeout) && !Dialable(c->Socket)) {
      return Fail(ErrNotRunning);
    }
    return Fail(res.error());
  }
  // A body of only blank space counts as empty: a 204 with " \n" yields {}.
  std::string_view text = TrimSpace(res->body);
  OrderedJson answer = OrderedJson::object();
  if (!text.empty()) {
    auto parsed = ParseOrderedJSON(text);
    // An array, or plain text such as "Bad Gateway", is an unexpected answer at any status. Even a
    // 502 is then reported in this form and not as an HTTP error.
    if (!parsed || !parsed->is_object()) {
      return Fail(Errorf("{} {}: unexpected answer (HTTP {})", method, path, res->status));
    }
    answer = std::move(*parsed);
  }
  // Only statuses below 300 succeed. From 300 up, a non-empty "error" string in the answer becomes
  // the message.
  if (res->status < 300) return answer;
  // An error member that is empty or not a string falls back to method, path and status. For
  // example, {"error":7} on a 302 gives "GET /api/recording: HTTP 302".
  if (auto it = answer.find("error"); it != answer.end() && it->is_string()) {
    const auto& message = it->get_ref<const std::string&>();
    if (!message.empty()) return Fail(message);
  }
  return Fail(Errorf("{} {}: HTTP {}", method, path, res->status));
}

bool Allowed(const Control* c) {
  // A missing config path and a failed load both deny, so a config.toml that cannot be read never
  // allows changes.
  if (c == nullptr || c->ConfigFile.empty()) return false;
  auto cfg = LoadConfig(c);
  return cfg && cfg->MCP.AllowChanges;
}

std::string Lang(const Control* c) {
  std::string setting;
  // With no Control, no path, or a load error, the setting stays empty and i18n::Resolve decides
  // from the process environment.
  if (c != nullptr && !c->ConfigFile.empty()) {
    if (auto cfg = LoadConfig(c)) setting = cfg->UI.Language;
  }
  return i18n::Resolve(setting, i18n::ProcessEnv);
}

Error ErrNotAllowed(const Control* c) {
  // The language is resolved again for each refusal, so the labels follow the ui.language of the
  // moment.
  std::string lang = Lang(c);
  return Errorf(
      "changes over MCP are off: the user can allow them in the app, \u00ab{} \u2192 {} \u2192 "
      "{}\u00bb ([mcp] allow_changes = true in config.toml)",
      i18n::T(lang, "nav.ai"), i18n::T(lang, "mcp.card.title"),
      i18n::T(lang, "mcp.allowChanges.label"));
}

Result<OrderedJson> Change(const Context& ctx, const Control* c, std::string_view method,
                           std::string_view path, const OrderedJson* body) {
  // Allowed reloads config.toml here on every call, so a switch turned on in the app takes effect
  // at the next tool call without a restart.
  if (!Allowed(c)) return Fail(ErrNotAllowed(c));
  return Call(ctx, c, method, path, body);
}

void AddSettingsTools(Server& server, const Control& control, const Annotations& read_only) {
  // Every tool lambda holds this shared copy, so the tools do not depend on the caller's Control
  // after registration.
  auto c = std::make_shared<const Control>(control);
  // These hints go to the changes that can be repeated to the same end: update_settings, pause,
  // resume and autostart.
  Annotations idempotent;
  idempotent.DestructiveHint = false;
  idempotent.IdempotentHint = true;
  idempotent.OpenWorldHint = false;
  // change leaves IdempotentHint unset. It is used for the actions that set work going in the
  // tracker: install, test, update check and export.
  Annotations change;
  change.DestructiveHint = false;
  change.OpenWorldHint = false;
  // The buttons are named once, in the language of the start.
  const std::string lang = Lang(c.get());

  // A tool that sends one request without a body; through Change when it
  // needs the user's permission.
  auto plain = [&](const char* name, std::string description, const Annotations& hints,
                   bool changes, const char* method, const char* path) {
    // name, method and path are captured as raw pointers. Every call site passes string literals,
    // which live as long as the program.
    AddPassThrough<NoMembers>(server, {name, std::move(description), hints},
                              [c, changes, method, path](const Context& ctx, const NoMembers&) {
                                return changes ? Change(ctx, c.get(), method, path)
                                               : Call(ctx, c.get(), method, path);
                              });
  };

  // changes_allowed is read separately from the tracker, so it appears in both the live answer and
  // the offline one.
  AddPassThrough<NoMembers>(server, {"get_settings", kGetSettingsDescription, read_only},
                            [c](const Context& ctx, const NoMembers&) -> Result<OrderedJson> {
                              OrderedJson out = OrderedJson::object();
                              out["changes_allowed"] = Allowed(c.get());
                              // A running tracker's config wins. Only ErrNotRunning, compared by
                              // identity, falls back to the file; any other failure, such as a 500
                              // with an error text, is returned as the tool's error.
                              auto live = Call(ctx, c.get(), "GET", "/api/config");
                              if (live) {
                                out["running"] = true;
                                out["settings"] = std::move(*live);
                                return out;
                              }
                              if (!Is(live.error(), ErrNotRunning)) return Fail(live.error());
                              // The fallback loads config.toml itself and masks it before
                              // returning, so saved secrets show only as the mask. A load error,
                              // which names the file, is returned as is.
                              QOR_ASSIGN_OR_RETURN(config::Config cfg, LoadConfig(c.get()));
                              out["running"] = false;
                              out["settings"] = config::ToJSON(config::MaskConfig(std::move(cfg)));
                              return out;
                            });
  AddPassThrough<SettingsInput>(
      server, {"update_settings", kUpdateSettingsDescription, idempotent},
      [c](const Context& ctx, const SettingsInput& in) -> Result<OrderedJson> {
        const Json& patch = in.Patch.value;
        // An empty object would change nothing, so it is refused before the permission is read.
        if (!patch.is_object() || patch.empty()) {
          return Fail("patch is empty: send the fields to change");
        }
        // The tracker would take "MCP" or "Mcp" for the section too.
        for (const auto& [key, value] : patch.items()) {
          if (EqualFoldAscii(key, "mcp"))
            return Fail("the [mcp] section is changed only in the app");
        }
        // The arguments are checked before the permission, so a bad patch gets its own message
        // even while changes are off.
        if (!Allowed(c.get())) return Fail(ErrNotAllowed(c.get()));
        // The patch is converted to OrderedJson, the type that the merge edits and that Call
        // sends.
        QOR_ASSIGN_OR_RETURN(OrderedJson body,
                             WithCurrentConnectors(ctx, c.get(), OrderedJson(patch)));
        return Call(ctx, c.get(), "PUT", "/api/config", &body);
      });
  plain("list_connectors", kListConnectorsDescription, read_only, false, "GET", "/api/connectors");
  plain("get_recording_status", kRecordingStatusDescription, read_only, false, "GET",
        "/api/recording");
  AddPassThrough<PauseInput>(server, {"pause_recording", kPauseDescription, idempotent},
                             [c](const Context& ctx, const PauseInput& in) -> Result<OrderedJson> {
                               // Negative minutes are refused here, before the permission. No
                               // upper bound is checked on this side.
                               if (in.Minutes < 0) return Fail("minutes must not be negative");
                               OrderedJson body{{"minutes", in.Minutes}};
                               return Change(ctx, c.get(), "POST", "/api/recording/pause", &body);
                             });
  plain("resume_recording", kResumeDescription, idempotent, true, "POST", "/api/recording/resume");
  AddPassThrough<EnabledInput>(server, {"set_autostart", kAutostartDescription, idempotent},
                               [c](const Context& ctx, const EnabledInput& in) {
                                 OrderedJson body{{"enabled", in.Enabled}};
                                 return Change(ctx, c.get(), "PUT", "/api/autostart", &body);
                               });
  plain("get_ai_status", kAIStatusDescription, read_only, false, "GET", "/api/ai/status");
  plain("install_ai_model",
        fmt::format("Download and install the built-in AI engine and model (the \u00ab{}\u00bb "
                    "button); follow progress with get_ai_status.",
                    i18n::T(lang, "ai.install.button")),
        change, true, "POST", "/api/ai/install");
  AddPassThrough<NoMembers>(
      server,
      {"test_ai",
       fmt::format("Run the configured AI on the built-in sample screenshot (\u00ab{}\u00bb) and "
                   "return its answer and timing.",
                   i18n::T(lang, "diagnostics.ai.testButton")),
       change},
      [c](const Context& ctx, const NoMembers&) {
        // The empty object: the built-in sample screenshot.
        OrderedJson body = OrderedJson::object();
        return Change(ctx, c.get(), "POST", "/api/ai/test", &body);
      });
  // Both actions go through Change, so they need the user's permission just like the settings
  // tools.
  plain("check_for_updates", kCheckUpdatesDescription, change, true, "POST", "/api/update/check");
  plain("export_to_clickhouse", kExportDescription, change, true, "POST",
        "/api/sinks/clickhouse/export");
}

}  // namespace qor::mcpserver
