// Rebase: one change of the settings laid over another reading of them.
#include <nlohmann/json.hpp>

#include "internal/base/json.hpp"
#include "internal/config/config.hpp"

namespace qor::config {

namespace {

// Objects are compared and merged member by member, whatever their order,
// so the plain (sorted) JSON is used.
Json Merge(const Json& before, const Json& after, const Json& onto) {
  if (before == after) return onto;
  if (!before.is_object() || !after.is_object() || !onto.is_object()) return after;
  Json out = onto;
  for (const auto& [key, value] : after.items()) {
    auto was = before.find(key);
    if (was != before.end() && *was == value) continue;
    auto there = out.find(key);
    if (was == before.end() || there == out.end()) {
      out[key] = value;
    } else {
      out[key] = Merge(*was, value, *there);
    }
  }
  for (const auto& [key, value] : before.items()) {
    if (!after.contains(key)) out.erase(key);
  }
  return out;
}

}  // namespace

Result<Config> Rebase(const Config& before, const Config& after, const Config& onto) {
  if (before == onto) return after;
  if (before == after) return onto;
  Json merged = Merge(Json(ToJSON(before)), Json(ToJSON(after)), Json(ToJSON(onto)));
  // Decoded onto the empty record: a member the merge removed (a cleared
  // secret, a connector's entry) must not come back from any base.
  Config out;
  if (auto st = FromJSON(merged, out); !st) return Fail(Wrap(st.error(), "merge the settings"));
  return out;
}

}  // namespace qor::config
