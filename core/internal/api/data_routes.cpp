// GET /api/observations, the screenshot of one, /api/sources, /api/day,
// /api/days, /api/doctor, /api/rules and POST /api/ingest; the helpers the
// report routes share with them.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/api/data.hpp"
#include "internal/api/frame.hpp"
#include "internal/base/file.hpp"
#include "internal/connector/connector.hpp"
#include "internal/doctor/doctor.hpp"
#include "internal/http/content.hpp"
#include "internal/rules/rules.hpp"
#include "internal/store/store.hpp"

namespace qor::api {

namespace {

// The most calendar days /api/days lets lie between from and to.
constexpr int64_t kMaxDaysSpan = 733;

// Zero-pads each field, so (2025, 3, 7) gives "2025-03-07"; ParseLocalDate compares its input
// against this text.
std::string dateText(int64_t y, unsigned m, unsigned d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// Turns a day count from DaysFromCivil back into a calendar date, then asks the zone for the
// moment that date starts, so Start follows the zone's own offset for that day.
LocalDate dateAt(int64_t days, const timeline::Zone& zone) {
  LocalDate out;
  CivilFromDays(days, out.Year, out.Month, out.Day);
  out.Start = zone->FromCivil(tz::Civil{.year = out.Year, .month = static_cast<int>(out.Month),
                                        .day = static_cast<int>(out.Day)});
  out.Text = dateText(out.Year, out.Month, out.Day);
  return out;
}

}  // namespace

// Built on every call, so a config or rules change shows in the next request. The interval comes
// from the "window" connector's config only when it is positive; otherwise the Options default
// stays. Rules are the watcher's current set at this moment.
timeline::Options TimelineOptions(Service& svc) {
  timeline::Options opt;
  opt.Source = "window";
  config::Config cfg = svc.Config();
  if (auto it = cfg.Connectors.find("window"); it != cfg.Connectors.end() && it->second.IntervalSecs > 0) {
    opt.Interval = std::chrono::seconds(it->second.IntervalSecs);
  }
  opt.Loc = timeline::LocalZone();
  opt.Now = Time::Now();
  opt.Rules = svc.Rules().Current().Set;
  return opt;
}

// Moving by day counts carries across months and years (2024-12-31 plus 1 is 2025-01-01), and
// Start is asked of the zone again rather than shifted by n times 24 hours, so days with a clock
// change still start at their own midnight.
LocalDate LocalDate::Plus(int64_t n, const timeline::Zone& zone) const {
  return dateAt(DaysFromCivil(Year, Month, Day) + n, zone);
}

// Characters are checked by hand first because from_chars alone would take a leading '-' even when
// signs are not allowed. With signed_ok, "+12" gives 12; without it, "+12" gives none. An empty
// text or a lone sign gives none.
std::optional<int64_t> ParseInteger(std::string_view text, bool signed_ok) {
  std::string_view digits = text;
  bool negative = false;
  if (signed_ok && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign, so that the most negative value fits.
  std::string whole = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  // from_chars reports values beyond 64 bits, for example "9223372036854775808", as an error,
  // which gives none here.
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  return v;
}

// The fields sit at fixed positions and are read unsigned, so signs and short fields fail. The
// year range is checked before the day count is made. A date that does not exist, such as
// 2023-02-29, comes back as 2023-03-01, and the text comparison rejects it.
std::optional<LocalDate> ParseLocalDate(std::string_view text, const timeline::Zone& zone) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> std::optional<int64_t> {
    return ParseInteger(text.substr(pos, len), false);
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  // Outside these years a date's moments would be clamped into other days.
  if (*y < timeline::kMinYear || *y > timeline::kMaxYear) return std::nullopt;
  int64_t days = DaysFromCivil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
  LocalDate out = dateAt(days, zone);
  // 2025-02-30 names no date: it comes back as another one.
  if (out.Text != text) return std::nullopt;
  return out;
}

// An empty text means today: opt.Now is turned into a calendar date in opt.Loc, so near midnight
// the day depends on the zone.
std::optional<LocalDate> ParseDay(std::string_view text, const timeline::Options& opt) {
  if (!text.empty()) return ParseLocalDate(text, opt.Loc);
  tz::Civil now = opt.Loc->ToCivil(opt.Now);
  return dateAt(DaysFromCivil(now.year, static_cast<unsigned>(now.month), static_cast<unsigned>(now.day)),
                opt.Loc);
}

// Every query value is optional, and empty means not given. A limit or before_id that is zero,
// negative or not digits gives 400. Classifications for all listed observations are fetched in one
// store call and joined by id, keeping the store's order.
void Routes::GetObservations(http::Request& req, http::Response& res) {
  store::ObservationQuery q;
  q.Source = req.QueryValue("source");
  if (std::string limit = req.QueryValue("limit"); !limit.empty()) {
    auto n = ParseInteger(limit, false);
    if (!n || *n < 1) return WriteError(res, 400, "limit must be a positive integer");
    // The store caps the number anyway; only the int must hold it.
    q.Limit = static_cast<int>(std::min<int64_t>(*n, INT_MAX));
  }
  if (std::string before = req.QueryValue("before_id"); !before.empty()) {
    auto n = ParseInteger(before, false);
    if (!n || *n < 1) return WriteError(res, 400, "before_id must be a positive integer");
    q.BeforeID = *n;
  }
  if (std::string since = req.QueryValue("since"); !since.empty()) {
    auto t = Time::Parse(since);
    if (!t) return WriteError(res, 400, "since must be an RFC 3339 timestamp");
    q.From = *t;
  }
  auto list = svc.Store().ListObservations(req.context, q);
  if (!list) return WriteError(res, 500, list.error().Message());
  std::vector<int64_t> ids;
  ids.reserve(list->size());
  for (const model::Observation& o : *list) ids.push_back(o.ID);
  auto classes = svc.Store().ClassificationsFor(req.context, ids);
  if (!classes) return WriteError(res, 500, classes.error().Message());

  OrderedJson out_list = OrderedJson::array();
  for (const model::Observation& o : *list) {
    OrderedJson view = model::ToJSON(o);
    OrderedJson cs = OrderedJson::array();
    // An observation without classifications still gets an empty array, so the key is always
    // present.
    if (auto it = classes->find(o.ID); it != classes->end()) {
      for (const model::Classification& c : it->second) cs.push_back(model::ToJSON(c));
    }
    view["classifications"] = std::move(cs);
    out_list.push_back(std::move(view));
  }
  OrderedJson out = OrderedJson::object();
  out["observations"] = std::move(out_list);
  WriteJSON(res, 200, out);
}

// The id is read with a sign allowed. A missing observation, an empty screenshot reference or a
// missing file each give 404, while other store or read errors give 500. The image is sent as JPEG
// that only private caches may keep, for an hour.
void Routes::GetScreenshot(http::Request& req, http::Response& res) {
  auto id = ParseInteger(req.PathValue("id"), true);
  if (!id) return WriteError(res, 400, "bad observation id");
  auto o = svc.Store().GetObservation(req.context, *id);
  if (!o) {
    if (Is(o.error(), store::ErrNotFound)) return WriteError(res, 404, "no such observation");
    return WriteError(res, 500, o.error().Message());
  }
  if (o->ScreenshotRef.empty()) return WriteError(res, 404, "this observation has no screenshot");
  auto shot = svc.ReadScreenshot(o->ScreenshotRef);
  if (!shot) {
    if (Is(shot.error(), ErrNotExist)) return WriteError(res, 404, "the screenshot file is gone (retention cleanup?)");
    return WriteError(res, 500, shot.error().Message());
  }
  res.SetContentType("image/jpeg");
  res.headers.Set("Cache-Control", "private, max-age=3600");
  http::ServeContent(req, res, std::move(shot->Data), shot->ModTime);
}

void Routes::GetSources(http::Request& req, http::Response& res) {
  auto sources = svc.Store().ListSources(req.context);
  if (!sources) return WriteError(res, 500, sources.error().Message());
  OrderedJson list = OrderedJson::array();
  for (const model::Source& s : *sources) list.push_back(model::ToJSON(s));
  OrderedJson out = OrderedJson::object();
  out["sources"] = std::move(list);
  WriteJSON(res, 200, out);
}

// The options come first because ParseDay needs their zone and clock. Rows are fetched for the
// day's bounds, and task summaries are looked up only when the built day has tasks, so an empty
// day costs no second store call.
void Routes::GetDay(http::Request& req, http::Response& res) {
  timeline::Options opt = TimelineOptions(svc);
  auto date = ParseDay(req.QueryValue("date"), opt);
  if (!date) return WriteError(res, 400, "date must be YYYY-MM-DD");
  auto [start, end] = timeline::DayBounds(date->Start, opt.Loc);
  auto rows = svc.Store().TimelineRows(req.context, start, end);
  if (!rows) return WriteError(res, 500, rows.error().Message());
  timeline::Day day = timeline::Build(date->Start, *rows, opt);
  std::map<std::string, std::string> summaries;
  if (std::vector<std::string> tasks = day.Tasks(); !tasks.empty()) {
    auto got = svc.Store().TaskSummaries(req.context, tasks);
    if (!got) return WriteError(res, 500, got.error().Message());
    summaries = std::move(*got);
  }
  day.NameTasks(summaries);
  WriteJSON(res, 200, timeline::ToJSON(day));
}

// Both dates are required. The span is counted in calendar days: from 2024-01-01, the last
// accepted to is 2026-01-03 (733 days, with 2024 a leap year), and equal dates give 0, which is
// accepted. Only "window" observation times between the first day's start and the last day's end
// are read.
void Routes::GetDays(http::Request& req, http::Response& res) {
  timeline::Options opt = TimelineOptions(svc);
  auto from = ParseLocalDate(req.QueryValue("from"), opt.Loc);
  auto to = ParseLocalDate(req.QueryValue("to"), opt.Loc);
  if (!from || !to) return WriteError(res, 400, "from and to must be YYYY-MM-DD");
  // Calendar days, not the moments between midnights.
  const int64_t span = DaysFromCivil(to->Year, to->Month, to->Day) - DaysFromCivil(from->Year, from->Month, from->Day);
  if (span < 0 || span > kMaxDaysSpan) {
    return WriteError(res, 400, "to must not be before from, and the range is at most two years");
  }
  Time start = timeline::DayBounds(from->Start, opt.Loc).first;
  Time end = timeline::DayBounds(to->Start, opt.Loc).second;
  auto times = svc.Store().ObservationTimes(req.context, "window", start, end);
  if (!times) return WriteError(res, 500, times.error().Message());
  OrderedJson list = OrderedJson::array();
  for (const timeline::DayMinutes& m : timeline::Days(from->Start, to->Start, *times, opt)) {
    list.push_back(timeline::ToJSON(m));
  }
  OrderedJson out = OrderedJson::object();
  out["days"] = std::move(list);
  WriteJSON(res, 200, out);
}

// On a false result from DecodeBody, the handler writes nothing more. A success with nothing
// skipped answers 201; when the result lists skipped items it answers 200.
void Routes::PostIngest(http::Request& req, http::Response& res) {
  model::Observation obs;
  bool ok = DecodeBody(res, req, [&](const Json& v) -> Status {
    QOR_ASSIGN_OR_RETURN(obs, model::ObservationFromJSON(v));
    return OK();
  });
  if (!ok) return;
  // A client neither picks the id nor points at a file in the screenshot
  // folder.
  obs.ID = 0;
  obs.ScreenshotRef.clear();
  auto result = svc.Ingest(req.context, std::move(obs));
  if (!result) {
    // Only a refusal of the observation itself is the client's fault. Cut
    // short by shutdown or a client that left (503), or a store that failed
    // (500: a full disk, an I/O error), the observation may be sound, and a
    // 400 would have a script drop it as invalid.
    const Error& err = result.error();
    int status = 500;
    // The context is checked before refusal, so a refusal that happens during shutdown still gives
    // 503.
    if (req.context.Done() || Is(err, ErrCanceled)) {
      status = 503;
    } else if (connector::IsRefusal(err)) {
      status = 400;
    }
    return WriteError(res, status, err.Message());
  }
  WriteJSON(res, result->Skipped.empty() ? 201 : 200, pipeline::ToJSON(*result));
}

// The answer is always 200; whatever the doctor reports is carried only in the body.
void Routes::GetDoctor(http::Request& req, http::Response& res) {
  WriteJSON(res, 200, doctor::ToJSON(svc.Doctor(req.context)));
}

// The set shown is the one in force, and when the last load failed, its error is added beside the
// rules rather than replacing them.
void Routes::GetRules(http::Request&, http::Response& res) {
  rules::Watcher& w = svc.Rules();
  rules::State state = w.Current();
  OrderedJson out = OrderedJson::object();
  out["path"] = w.Path();
  out["rules"] = rules::ToJSON(state.Set.File());
  if (state.Err) out["error"] = state.Err->Message();
  WriteJSON(res, 200, out);
}

}  // namespace qor::api
