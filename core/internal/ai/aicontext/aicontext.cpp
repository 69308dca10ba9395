#include "internal/ai/aicontext/aicontext.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/store/store.hpp"

namespace qor::aicontext {

namespace {

// Extra members worth a part of the line, with their labels, in the order in
// which they are tried.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kLabels{{
    {"repo", "repo"},
    {"branch", "branch"},
    {"project", "project"},
    {"language", "language"},
    {"host", "site"},
    {"channel", "channel"},
    {"team", "team"},
    {"issue", "issue"},
    {"task_id", "task"},
    {"status", "status"},
}};

// A value shorter than this keeps its part even when the title holds it: so
// short a text turns up inside unrelated words.
constexpr size_t kRepeatMinBytes = 4;

// The largest window honoured, far beyond what validation lets through, so
// that turning it into nanoseconds cannot overflow.
constexpr int64_t kMaxWindowSecs = int64_t{100} * 366 * 86400;

// The last element of a path written with slashes or backslashes; a path of
// slashes only is "/".
std::string LastElement(std::string v) {
  std::replace(v.begin(), v.end(), '\\', '/');
  while (!v.empty() && v.back() == '/') v.pop_back();
  if (v.empty()) return "/";
  size_t slash = v.rfind('/');
  return slash == std::string::npos ? v : v.substr(slash + 1);
}

// The extra as an object; anything else counts as an object without members.
Json ExtraObject(const std::string& text) {
  if (!text.empty()) {
    auto parsed = ParseJSON(text);
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return Json::object();
}

bool Hidden(const model::Observation& o, const Json& extra) {
  if (o.Source == "activitywatch" && (o.Kind == "afk" || o.Kind == "active")) return true;
  auto it = extra.find("private");
  return it != extra.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

namespace internal {

std::string When(Time at, Time shot) {
  const Duration d = shot.Sub(at);
  constexpr Duration kMinute = std::chrono::minutes(1);
  if (d < -std::chrono::seconds(30)) {
    // Adding half a minute before dropping the fraction rounds to the
    // nearest minute.
    return fmt::format("[{} min after]", (std::chrono::seconds(30) - d) / kMinute);
  }
  if (d < kMinute) return "[same minute]";
  return fmt::format("[{} min before]", d / kMinute);
}

std::string OneLine(std::string_view s) { return CollapseSpace(s); }

}  // namespace internal

std::string Describe(const model::Observation& o) {
  const Json extra = ExtraObject(o.Extra);
  if (Hidden(o, extra)) return "";

  const std::string title = internal::OneLine(o.Title);
  const std::string app = internal::OneLine(o.App);

  std::vector<std::string> parts;
  if (!app.empty() && !EqualFoldAscii(app, o.Source)) parts.push_back(app);
  for (const auto& [key, label] : kLabels) {
    auto it = extra.find(key);
    if (it == extra.end() || !it->is_string()) continue;
    std::string value = internal::OneLine(it->get_ref<const std::string&>());
    if (value.empty()) continue;
    if (key == "repo" || key == "project") value = LastElement(std::move(value));
    // The title says it already.
    if (value.size() >= kRepeatMinBytes && title.find(value) != std::string::npos) continue;
    parts.push_back(fmt::format("{} {}", label, value));
  }
  if (title.empty() && parts.empty()) return "";

  std::string out = o.Source;
  if (!o.Kind.empty() && o.Kind != o.Source) out += " " + o.Kind;
  if (!title.empty()) out += ": " + CutChars(title, kMaxTitleChars);
  if (!parts.empty()) out += " (" + JoinStrings(parts, "; ") + ")";
  return out;
}

std::vector<std::string> Lines(const std::vector<model::Observation>& listed,
                               const config::AIContext& settings, const model::Observation& shot) {
  std::vector<std::string> out;
  if (settings.MaxItems < 1) return out;
  const std::set<std::string> excluded(settings.ExcludeSources.begin(),
                                       settings.ExcludeSources.end());
  std::set<std::string> used;
  for (const auto& o : listed) {
    if (out.size() >= static_cast<size_t>(settings.MaxItems)) break;
    // The screenshots' own source never describes itself.
    if (o.ID == shot.ID || o.Source == shot.Source || excluded.contains(o.Source)) continue;
    std::string description = Describe(o);
    // A run of identical events gives one line, the newest, which comes first.
    if (description.empty() || !used.insert(description).second) continue;
    out.push_back(CutChars(internal::When(o.TS, shot.TS) + " " + description, kMaxLineChars));
  }
  return out;
}

Result<std::vector<std::string>> Build(const Context& ctx, store::Store* st,
                                       const config::AIContext& settings,
                                       const model::Observation& shot) {
  if (!settings.Enabled || settings.WindowSecs < 1 || settings.MaxItems < 1 || st == nullptr) {
    return std::vector<std::string>{};
  }
  store::ObservationQuery q;
  q.From = shot.TS.Add(-std::chrono::seconds(std::min(settings.WindowSecs, kMaxWindowSecs)));
  q.To = shot.TS.Add(kAfterWindow);
  q.Limit = kListLimit;
  QOR_ASSIGN_OR_RETURN(auto listed, st->ListObservations(ctx, q));
  return Lines(listed, settings, shot);
}

}  // namespace qor::aicontext
