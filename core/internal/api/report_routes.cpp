// GET /api/report, /api/report/standup, /api/report/billing and
// /api/report/export: views over the report days of a range.
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/api/data.hpp"
#include "internal/api/frame.hpp"
#include "internal/daycache/daycache.hpp"
#include "internal/report/billing.hpp"
#include "internal/report/csv.hpp"
#include "internal/report/report.hpp"

namespace qor::api {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct ReportDays {
  report::SharedDays Days;
  std::string First;
  std::string Last;
};

// The report days of the request's from and to; on failure the answer is
// written and none is given.
std::optional<ReportDays> reportDays(Service& svc, http::Request& req, http::Response& res) {
  timeline::Options opt = TimelineOptions(svc);
  std::string from = req.QueryValue("from");
  std::string to = req.QueryValue("to");
  auto range = report::ParseRange(from, to, opt.Loc);
  if (!range) {
    WriteError(res, 400, range.error().Message());
    return std::nullopt;
  }
  auto days = daycache::Load(req.context, svc.Store(), range->first, range->second, opt);
  if (!days) {
    WriteError(res, 500, days.error().Message());
    return std::nullopt;
  }
  // ParseRange took both texts as exact dates; an empty to is from.
  std::string last = to.empty() ? from : to;
  return ReportDays{std::move(*days), std::move(from), std::move(last)};
}

// A decimal number (sign, fraction and exponent allowed) that is finite and
// not negative; from_chars itself refuses a leading "+".
std::optional<double> parseRate(std::string_view text) {
  double v = 0;
  if (text.starts_with('+')) text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// The billing parameters of the query, read in the order up, task, round,
// rate; on a bad value the answer is written and none is given. RoundMinutes
// stays 0 when round is absent: billing then applies its default.
std::optional<report::BillingOptions> billingOptions(http::Request& req, http::Response& res) {
  report::BillingOptions o;
  o.RoundMinutes = 0;
  std::string up = req.QueryValue("up");
  o.RoundUp = up == "1" || up == "true";
  auto [first, last] = req.query.equal_range("task");
  for (auto it = first; it != last; ++it) o.Tasks.push_back(it->second);
  if (std::string round = req.QueryValue("round"); !round.empty()) {
    auto n = ParseInteger(round, false);
    if (!n || *n < 1 || *n > report::kMaxRoundMinutes) {
      WriteError(res, 400, std::string(report::kBadRound));
      return std::nullopt;
    }
    o.RoundMinutes = *n;
  }
  if (std::string rate = req.QueryValue("rate"); !rate.empty()) {
    auto r = parseRate(rate);
    if (!r) {
      WriteError(res, 400, std::string(report::kBadRate));
      return std::nullopt;
    }
    if (*r > report::kMaxRate) {
      WriteError(res, 400, std::string(report::kRateTooHigh));
      return std::nullopt;
    }
    o.Rate = *r;
  }
  return o;
}

report::Billing billingOf(ReportDays& r, const report::BillingOptions& o) {
  return report::BuildBilling(r.Days, r.First, r.Last, o.RoundMinutes, o.RoundUp, o.Rate, o.Tasks);
}

}  // namespace

void Routes::GetReport(http::Request& req, http::Response& res) {
  timeline::Options opt = TimelineOptions(svc);
  std::string from = req.QueryValue("from");
  std::string to = req.QueryValue("to");
  auto range = report::ParseRange(from, to, opt.Loc);
  if (!range) return WriteError(res, 400, range.error().Message());
  // Through the day cache's summary, so that a repeated report is not folded again.
  std::string last = to.empty() ? from : to;
  auto s = daycache::Summarize(req.context, svc.Store(), range->first, range->second, opt, std::move(from),
                               std::move(last));
  if (!s) return WriteError(res, 500, s.error().Message());
  WriteJSON(res, 200, report::ToJSON(*s));
}

void Routes::GetStandup(http::Request& req, http::Response& res) {
  timeline::Options opt = TimelineOptions(svc);
  auto date = ParseDay(req.QueryValue("date"), opt);
  if (!date) return WriteError(res, 400, "date must be YYYY-MM-DD");
  auto days = daycache::Load(req.context, svc.Store(), date->Plus(-7, opt.Loc).Start, date->Start, opt);
  if (!days) return WriteError(res, 500, days.error().Message());
  WriteJSON(res, 200, report::ToJSON(report::BuildStandup(*days, date->Text)));
}

void Routes::GetBilling(http::Request& req, http::Response& res) {
  auto o = billingOptions(req, res);
  if (!o) return;
  auto r = reportDays(svc, req, res);
  if (!r) return;
  WriteJSON(res, 200, report::ToJSON(billingOf(*r, *o)));
}

void Routes::GetExport(http::Request& req, http::Response& res) {
  std::string what = req.QueryValue("what");
  if (what.empty()) what = "segments";
  if (what != "segments" && what != "billing") return WriteError(res, 400, "what must be segments or billing");
  // Checked for both kinds, so a bad round refuses a segments export too.
  auto o = billingOptions(req, res);
  if (!o) return;
  auto r = reportDays(svc, req, res);
  if (!r) return;

  std::string name = "qor-" + what + "-" + r->First;
  if (r->Last != r->First) name += "_" + r->Last;
  name += ".csv";

  report::StringWriter out;
  (void)out.Write(kByteOrderMark);
  // A string never fails to take bytes.
  if (what == "billing") {
    (void)report::WriteBillingCSV(out, billingOf(*r, *o));
  } else {
    (void)report::WriteSegmentsCSV(out, r->Days);
  }
  res.status = 200;
  res.SetContentType("text/csv; charset=utf-8");
  res.headers.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.headers.Set("Cache-Control", "no-store");
  res.body = out.Take();
}

}  // namespace qor::api
