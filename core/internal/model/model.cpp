#include "internal/model/model.hpp"

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace qor::model {

bool ValidIdent(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Result<std::string> NormalizeExtra(std::string_view extra) {
  std::string_view t = TrimSpace(extra);
  if (t.empty() || t == "null") return std::string("{}");
  if (t.size() > kMaxRawExtraBytes) {
    return Fail(fmt::format("extra is too large ({} bytes, limit is {})", t.size(), kMaxExtraBytes));
  }
  if (t[0] != '{') return Fail("extra must be a JSON object");
  auto compact = CompactJSON(t, kMaxExtraDepth);
  if (!compact) {
    if (Is(compact.error(), ErrJSONTooDeep)) {
      return Fail(WrapText(compact.error(), fmt::format("extra is nested too deeply (more than {} levels)",
                                                        kMaxExtraDepth)));
    }
    return Fail(Wrap(compact.error(), "extra is not valid JSON"));
  }
  // JSON text is UTF-8; bytes that are not would be stored as given and
  // later shown as something else, or break a reader of the API.
  if (!ValidUTF8(*compact)) return Fail(Wrap(Error("invalid UTF-8 in string"), "extra is not valid JSON"));
  if (compact->size() > kMaxExtraBytes) {
    return Fail(
        fmt::format("extra is too large ({} bytes, limit is {})", compact->size(), kMaxExtraBytes));
  }
  return std::move(*compact);
}

Status Observation::Normalize(Time now, std::string_view host) {
  if (!ValidIdent(Source)) {
    return Fail(fmt::format("invalid source {}: want [a-z0-9][a-z0-9._-]{{0,63}}", Quote(Source)));
  }
  if (!ValidIdent(Kind)) {
    return Fail(fmt::format("invalid kind {}: want [a-z0-9][a-z0-9._-]{{0,63}}", Quote(Kind)));
  }
  if (TS.IsZero()) TS = now;
  TS = TS.TruncateMilli();
  if (Host.empty()) Host = std::string(host);
  // Titles and application names come from services, files and programs of
  // every kind and travel on into CSV, JSON and the ClickHouse copy: stored
  // as valid UTF-8 without control characters (tab, line feed and carriage
  // return read as spaces).
  App = CleanText(App);
  Title = CleanText(Title);
  // Titles of megabytes (a page that makes its title from its content, a
  // script's mistake) made a database of gigabytes within a minute; no one
  // reads past the first screenful.
  App = CutBytes(App, kMaxTextBytes);
  Title = CutBytes(Title, kMaxTextBytes);
  QOR_ASSIGN_OR_RETURN(Extra, NormalizeExtra(Extra));
  return OK();
}

namespace {

// Raw JSON members are embedded as the stored text itself, so an extra keeps
// its member order, duplicate members and number text (1e400 and
// 12345678901234567890123 included, which no double holds). The text is
// checked first, as the output must stay JSON whatever a row holds: bytes
// that are not UTF-8 (rows stored before they were refused) become U+FFFD,
// and text that is not JSON at all (never the case for stored rows) is
// carried as a string rather than lost.
OrderedJson Embed(const std::string& raw) {
  auto compact = CompactJSON(raw);
  if (!compact) return OrderedJson(raw);
  if (!ValidUTF8(*compact)) {
    std::string fixed;
    for (size_t i = 0; i < compact->size();) {
      size_t start = i;
      char32_t cp = DecodeRune(*compact, i);
      if (cp == 0xFFFD && !ValidUTF8(std::string_view(*compact).substr(start, i - start))) {
        fixed += "\uFFFD";
      } else {
        fixed.append(*compact, start, i - start);
      }
    }
    *compact = std::move(fixed);
  }
  return RawJSON(*compact);
}

}  // namespace

OrderedJson ToJSON(const Observation& o) {
  OrderedJson j = OrderedJson::object();
  j["id"] = o.ID;
  j["ts"] = o.TS.Format();
  if (!o.Host.empty()) j["host"] = o.Host;
  j["source"] = o.Source;
  j["kind"] = o.Kind;
  if (!o.App.empty()) j["app"] = o.App;
  if (!o.Title.empty()) j["title"] = o.Title;
  if (!o.ScreenshotRef.empty()) j["screenshot_ref"] = o.ScreenshotRef;
  if (!o.Extra.empty()) j["extra"] = Embed(o.Extra);
  return j;
}

OrderedJson ToJSON(const Source& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.ID;
  if (!s.Title.empty()) j["title"] = s.Title;
  if (!s.Description.empty()) j["description"] = s.Description;
  if (!s.ExtraSchema.empty()) j["extra_schema"] = Embed(s.ExtraSchema);
  j["updated_at"] = s.UpdatedAt.Format();
  j["observation_count"] = s.ObservationCount;
  if (s.LastTS) j["last_ts"] = s.LastTS->Format();
  return j;
}

OrderedJson ToJSON(const Classification& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.ID;
  j["observation_id"] = c.ObservationID;
  j["ts"] = c.TS.Format();
  j["provider"] = c.Provider;
  if (!c.Model.empty()) j["model"] = c.Model;
  if (!c.Category.empty()) j["category"] = c.Category;
  if (!c.Activity.empty()) j["activity"] = c.Activity;
  if (c.TaskID) j["task_id"] = *c.TaskID;
  j["confidence"] = c.Confidence;
  if (!c.Error.empty()) j["error"] = c.Error;
  if (!c.Extra.empty()) j["extra"] = Embed(c.Extra);
  return j;
}

Result<Observation> ObservationFromJSON(const Json& j) {
  Observation o;
  std::string ts;
  JsonFields f;
  f.Field("id", &o.ID)
      .Field("ts", &ts)
      .Field("host", &o.Host)
      .Field("source", &o.Source)
      .Field("kind", &o.Kind)
      .Field("app", &o.App)
      .Field("title", &o.Title)
      .Field("screenshot_ref", &o.ScreenshotRef)
      .Custom("extra", [&o](const Json& v, const std::string&) -> Status {
        o.Extra = DumpJSON(v, -1, false);
        return OK();
      });
  QOR_RETURN_IF_ERROR(f.Decode(j));
  if (!ts.empty()) {
    auto t = Time::Parse(ts);
    if (!t) return Fail(t.error());
    o.TS = *t;
  }
  return o;
}

}  // namespace qor::model
