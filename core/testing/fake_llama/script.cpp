/*
 * Turns the fake server's environment variables into a Script. FAKE_LLAMA_REPLIES is parsed as a
 * JSON array, and each element becomes a Reply through ReplyFromJSON. The other variables set the
 * model list, the statuses, the mode, the start-up line count and the two paths. The first
 * unreadable variable stops the parse with an error naming it, or naming the reply's index.
 * Without FAKE_LLAMA_REPLIES the script holds exactly one reply, which carries the default
 * classification answer.
 */
#include "testing/fake_llama/script.hpp"

#include <charconv>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace qor::fakellama {

namespace {

constexpr std::string_view kDefaultAnswer =
    R"({"category":"coding","activity":"Editing code","task_id":null,"confidence":0.9})";

// from_chars takes a leading minus but no plus sign or spaces. The end check rejects any trailing
// text, so "20 " and "20x" fail while "-1" parses.
Result<int> ParseInt(const std::string& name, std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Errorf("{}: {} is not a whole number", name, Quote(text)));
  }
  return v;
}

// A missing key gives the fallback. A present key must be a JSON integer, so 200.0 or "200" fail
// rather than being converted.
Result<int> IntMember(const Json& o, const char* key, int fallback) {
  if (!o.contains(key)) return fallback;
  const Json& v = o[key];
  if (!v.is_number_integer())
    return Fail(Errorf("reply member {} is not a whole number", Quote(key)));
  return v.get<int>();
}

// "parts" wins over "content", which wins over the default. For example, parts ["a","b"] becomes
// [{"type":"text","text":"a"},{"type":"text","text":"b"}].
Result<std::string> Content(const Json& o) {
  if (o.contains("parts")) {
    const Json& parts = o["parts"];
    if (!parts.is_array()) return Fail(Error("reply member \"parts\" is not a list"));
    Json out = Json::array();
    for (const Json& p : parts) {
      if (!p.is_string()) return Fail(Error("reply member \"parts\" holds a non-string"));
      out.push_back({{"type", "text"}, {"text", p}});
    }
    return DumpJSON(out);
  }
  // The value is dumped as it stands, so null stays null and a string keeps its JSON quotes.
  if (o.contains("content")) return DumpJSON(o["content"]);
  // The default is wrapped as a JSON string, so content carries the classification answer as
  // escaped text, not as an object.
  return DumpJSON(Json(std::string(kDefaultAnswer)));
}

// The match is exact and case-sensitive. kNormal has no name here, so it comes only from leaving
// the variable unset.
Result<ProcessMode> ParseMode(std::string_view text) {
  static const std::pair<std::string_view, ProcessMode> kModes[] = {
      {"exit-now", ProcessMode::kExitNow},
      {"never-ready", ProcessMode::kNeverReady},
      {"ignore-term", ProcessMode::kIgnoreTerm},
      {"die-after-ready", ProcessMode::kDieAfterReady},
      {"hang-models", ProcessMode::kHangModels}};
  for (const auto& [name, mode] : kModes) {
    if (text == name) return mode;
  }
  return Fail(Errorf("FAKE_LLAMA_MODE: unknown mode {}", Quote(text)));
}

}  // namespace

Result<Reply> ReplyFromJSON(const Json& v) {
  Reply r;
  // A bare string reply keeps every other default: status 200, finish reason "stop", no delay, no
  // pad.
  if (v.is_string()) {
    r.ContentJSON = DumpJSON(v);
    return r;
  }
  if (!v.is_object()) return Fail(Error("a reply is a string or an object"));
  QOR_ASSIGN_OR_RETURN(r.Status, IntMember(v, "status", 200));
  QOR_ASSIGN_OR_RETURN(r.DelayMs, IntMember(v, "delay_ms", 0));
  QOR_ASSIGN_OR_RETURN(r.Pad, IntMember(v, "pad", 0));
  QOR_ASSIGN_OR_RETURN(r.ContentJSON, Content(v));
  if (v.contains("body")) {
    if (!v["body"].is_string()) return Fail(Error("reply member \"body\" is not a string"));
    r.Body = v["body"].get<std::string>();
  }
  // Fill runs after content and body are set, so placeholders in either are replaced. For example,
  // fill 3 turns "a{fill}" into "axxx". Zero or a negative fill leaves "{fill}" as written.
  QOR_ASSIGN_OR_RETURN(int fill, IntMember(v, "fill", 0));
  if (fill > 0) {
    const std::string xs(static_cast<size_t>(fill), 'x');
    r.ContentJSON = ReplaceAll(r.ContentJSON, "{fill}", xs);
    if (r.Body) r.Body = ReplaceAll(*r.Body, "{fill}", xs);
  }
  if (v.contains("model")) {
    // Null sets OmitModel and leaves Model unset.
    if (v["model"].is_null()) {
      r.OmitModel = true;
    } else if (v["model"].is_string()) {
      r.Model = v["model"].get<std::string>();
    } else {
      return Fail(Error("reply member \"model\" is not a string or null"));
    }
  }
  if (v.contains("finish_reason")) {
    if (!v["finish_reason"].is_string()) {
      return Fail(Error("reply member \"finish_reason\" is not a string"));
    }
    r.FinishReason = v["finish_reason"].get<std::string>();
  }
  return r;
}

Result<Script> ScriptFromEnv(const Lookup& env) {
  Script s;
  if (auto text = env("FAKE_LLAMA_REPLIES")) {
    auto parsed = ParseJSON(*text);
    if (!parsed) return Fail(Wrap(parsed.error(), "FAKE_LLAMA_REPLIES"));
    // An empty array is rejected, so a successful script never has an empty Replies list.
    if (!parsed->is_array() || parsed->empty()) {
      return Fail(Error("FAKE_LLAMA_REPLIES: not a list of at least one reply"));
    }
    for (size_t i = 0; i < parsed->size(); ++i) {
      auto r = ReplyFromJSON((*parsed)[i]);
      // The index goes into the error, for example FAKE_LLAMA_REPLIES[2].
      if (!r) return Fail(Wrap(r.error(), "FAKE_LLAMA_REPLIES[{}]", i));
      s.Replies.push_back(std::move(*r));
    }
  } else {
    Reply r;
    r.ContentJSON = DumpJSON(Json(std::string(kDefaultAnswer)));
    s.Replies.push_back(std::move(r));
  }
  if (auto models = env("FAKE_LLAMA_MODELS")) {
    // Empty or blank items are dropped, so "a,,b " gives the ids a and b.
    for (const auto& id : Split(*models, ",")) {
      if (!TrimSpace(id).empty()) s.Models.emplace_back(TrimSpace(id));
    }
  }
  if (auto v = env("FAKE_LLAMA_MODELS_STATUS")) {
    QOR_ASSIGN_OR_RETURN(s.ModelsStatus, ParseInt("FAKE_LLAMA_MODELS_STATUS", *v));
  }
  if (auto v = env("FAKE_LLAMA_HEALTH_STATUS")) {
    QOR_ASSIGN_OR_RETURN(s.HealthStatus, ParseInt("FAKE_LLAMA_HEALTH_STATUS", *v));
  }
  if (auto v = env("FAKE_LLAMA_MODE")) {
    QOR_ASSIGN_OR_RETURN(s.Mode, ParseMode(*v));
  }
  if (auto v = env("FAKE_LLAMA_STARTUP_LINES")) {
    QOR_ASSIGN_OR_RETURN(s.StartupLines, ParseInt("FAKE_LLAMA_STARTUP_LINES", *v));
  }
  // An unset variable leaves the path empty.
  s.LogPath = env("FAKE_LLAMA_LOG").value_or("");
  s.ImagesDir = env("FAKE_LLAMA_IMAGES").value_or("");
  return s;
}

}  // namespace qor::fakellama
