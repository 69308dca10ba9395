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

// The range of a request's from and to, and its parts; on failure the
// answer is written and none is given.
struct ReportRange {
  Time From;
  Time To;
  std::string First;
  std::string Last;
  timeline::Options Options;
};

std::optional<ReportRange> reportRange(Service& svc, http::Request& req, http::Response& res) {
  timeline::Options opt = TimelineOptions(svc);
  std::string from = req.QueryValue("from");
  std::string to = req.QueryValue("to");
  auto range = report::ParseRange(from, to, opt.Loc);
  if (!range) {
    WriteError(res, 400, range.error().Message());
    return std::nullopt;
  }
  // ParseRange took both texts as exact dates; an empty to is from.
  std::string last = to.empty() ? from : to;
  return ReportRange{range->first, range->second, std::move(from), std::move(last), std::move(opt)};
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

report::BillingFold billingOf(const ReportRange& r, const report::BillingOptions& o) {
  return report::BillingFold(r.First, r.Last, o.RoundMinutes, o.RoundUp, o.Rate, o.Tasks);
}

// Hands a streamed answer's bytes to the connection.
class BodyDest final : public report::Writer {
 public:
  explicit BodyDest(http::BodyWriter& out) : out_(out) {}
  Status Write(std::string_view data) override { return out_.Write(data); }

 private:
  http::BodyWriter& out_;
};

// Writes the CSV of an export: the byte-order mark, then the file as its
// days come in parts. The first part has been read already (so that a
// failing store still answers 500). Stops at the part after ctx ends, or
// as soon as the connection takes nothing more.
Status writeExport(const Context& ctx, http::BodyWriter& body, daycache::Parts& parts, report::SharedDays first,
                   bool billing, const ReportRange& r, const report::BillingOptions& o) {
  BodyDest dest(body);
  QOR_RETURN_IF_ERROR(dest.Write(kByteOrderMark));
  std::optional<report::SegmentsCSV> segments;
  std::optional<report::BillingCSV> lines;
  std::optional<report::BillingFold> fold;
  if (billing) {
    lines.emplace(dest, o.Rate > 0);
    fold.emplace(billingOf(r, o));
  } else {
    segments.emplace(dest);
  }
  size_t written = 0;  // billing lines already in the file
  for (report::SharedDays part = std::move(first); !part.empty();) {
    for (const report::Day& d : report::DayView(part)) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      if (billing) {
        fold->Add(d);
        const auto& all = fold->SoFar().Lines;
        for (; written < all.size(); ++written) lines->Add(all[written]);
      } else {
        segments->Add(d);
      }
      if (billing ? lines->Failed() : segments->Failed()) break;
    }
    if (billing ? lines->Failed() : segments->Failed()) break;
    QOR_ASSIGN_OR_RETURN(part, parts.Next(ctx));
  }
  return billing ? lines->Finish() : segments->Finish();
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
  auto r = reportRange(svc, req, res);
  if (!r) return;
  // Folded a part of the range at a time: a year's days are never all held.
  report::BillingFold fold = billingOf(*r, *o);
  daycache::Parts parts(svc.Store(), r->From, r->To, r->Options);
  for (;;) {
    auto part = parts.Next(req.context);
    if (!part) return WriteError(res, 500, part.error().Message());
    if (part->empty()) break;
    for (const report::Day& d : report::DayView(*part)) fold.Add(d);
  }
  WriteJSON(res, 200, report::ToJSON(std::move(fold).Finish()));
}

void Routes::GetExport(http::Request& req, http::Response& res) {
  std::string what = req.QueryValue("what");
  if (what.empty()) what = "segments";
  if (what != "segments" && what != "billing") return WriteError(res, 400, "what must be segments or billing");
  // Checked for both kinds, so a bad round refuses a segments export too.
  auto o = billingOptions(req, res);
  if (!o) return;
  auto r = reportRange(svc, req, res);
  if (!r) return;
  // The file is written as its days are built, a part of the range at a
  // time, so that neither a year's days nor its CSV stand whole in memory;
  // the first part is read here, so that a failing store answers 500.
  auto parts = std::make_shared<daycache::Parts>(svc.Store(), r->From, r->To, r->Options);
  auto first = parts->Next(req.context);
  if (!first) return WriteError(res, 500, first.error().Message());

  std::string name = "qor-" + what + "-" + r->First;
  if (r->Last != r->First) name += "_" + r->Last;
  name += ".csv";
  res.status = 200;
  res.SetContentType("text/csv; charset=utf-8");
  res.headers.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.headers.Set("Cache-Control", "no-store");
  // Once the answer has begun a failure is not reported; the file ends short.
  res.stream = [parts, first = std::move(*first), billing = what == "billing", range = std::move(*r),
                options = std::move(*o)](const Context& ctx, http::BodyWriter& body) mutable -> Status {
    return writeExport(ctx, body, *parts, std::move(first), billing, range, options);
  };
}

}  // namespace qor::api
