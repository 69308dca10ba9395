/*
 * Formats and parses the date forms that HTTP uses, and answers a request with an in-memory body
 * the way a file server would. ParseHTTPDate runs a Cursor over the text once for each of three
 * layouts, gathering fields in Parts, and toTime checks them and turns them into a Time.
 * ServeContent first sets Last-Modified, then handles the conditional headers, which may end it
 * with 304. Last, it picks 200, 206 or 416 from ParseRange, which sees the Range header only when
 * RangeApplies allows.
 */
#include "internal/http/content.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace qor::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date text left to right; any mismatch sets ok to false for good.
struct Cursor {
  std::string_view s;
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && StartsWith(s, lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  // Exactly n digits; with space_pad a leading space stands for a 0.
  int Num(size_t n, bool space_pad = false) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[i];
      // With space_pad set, asctime's " 6" reads as 6; the n > 1 test keeps a lone space from
      // counting as a number.
      if (space_pad && i == 0 && c == ' ' && n > 1) continue;
      if (c < '0' || c > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  template <size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    // The first name that prefixes the text wins and its index is returned, 0 for Mon or Jan; when
    // nothing matches, ok turns false and 0 comes back.
    for (size_t i = 0; i < N && ok; ++i) {
      if (StartsWith(s, names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

struct Parts {
  int64_t year = 0;
  int month = 0;  // 0..11
  int day = 0, hour = 0, minute = 0, second = 0;
};

// Rejects a failed cursor and any leftover text, then range-checks the clock, allowing second 60.
// It then turns the date into a day count and back again: Feb 31 1994 comes back as another date,
// so the mismatch rejects it.
Result<Time> toTime(const Cursor& c, const Parts& p) {
  if (!c.ok || !c.s.empty()) return Fail("not an HTTP date");
  if (p.day < 1 || p.hour > 23 || p.minute > 59 || p.second > 60) return Fail("not an HTTP date");
  int64_t days = DaysFromCivil(p.year, static_cast<unsigned>(p.month + 1), static_cast<unsigned>(p.day));
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  if (y != p.year || m != static_cast<unsigned>(p.month + 1) || d != static_cast<unsigned>(p.day)) {
    return Fail("not an HTTP date");
  }
  // Days times 86400 plus the clock: 9075 days at 08:49:37 give 784111777.
  return Time::FromUnix(days * 86400 + p.hour * 3600 + p.minute * 60 + p.second);
}

void clock(Cursor& c, Parts& p) {
  p.hour = c.Num(2);
  c.Lit(":");
  p.minute = c.Num(2);
  c.Lit(":");
  p.second = c.Num(2);
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string FormatHTTPDate(Time t) {
  int64_t sec = t.Unix();
  // Floor division keeps the time of day positive before 1970: -1 s gives day -1 and rest 86399,
  // which is 23:59:59.
  int64_t days = sec >= 0 ? sec / 86400 : (sec - 86399) / 86400;
  int64_t rest = sec - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // 1970-01-01 was a Thursday (index 3 from Monday).
  int64_t wd = ((days % 7) + 7 + 3) % 7;
  // For 784111777: days is 9075, the weekday is (3 + 7 + 3) % 7 = 6, which is Sun, and rest is
  // 31777, which is 08:49:37. CivilFromDays counts months from 1, hence m - 1.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd], d, kMonths[m - 1], y, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

Result<Time> ParseHTTPDate(std::string_view text) {
  Parts p;
  {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    Cursor c{text};
    c.OneOf(kDays);
    c.Lit(", ");
    p.day = c.Num(2);
    c.Lit(" ");
    p.month = c.OneOf(kMonths);
    c.Lit(" ");
    p.year = c.Num(4);
    c.Lit(" ");
    clock(c, p);
    c.Lit(" GMT");
    // A form that fails falls through to the next with a fresh cursor; each form sets every field
    // of p that toTime reads.
    if (c.ok) return toTime(c, p);
  }
  {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; years 69 to 99 are 19xx.
    Cursor c{text};
    c.OneOf(kLongDays);
    c.Lit(", ");
    p.day = c.Num(2);
    c.Lit("-");
    p.month = c.OneOf(kMonths);
    c.Lit("-");
    int yy = c.Num(2);
    // Two digits: 94 gives 1994 and 21 gives 2021.
    p.year = yy >= 69 ? 1900 + yy : 2000 + yy;
    c.Lit(" ");
    clock(c, p);
    c.Lit(" GMT");
    if (c.ok) return toTime(c, p);
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  Cursor c{text};
  c.OneOf(kDays);
  c.Lit(" ");
  p.month = c.OneOf(kMonths);
  c.Lit(" ");
  p.day = c.Num(2, /*space_pad=*/true);
  c.Lit(" ");
  clock(c, p);
  c.Lit(" ");
  p.year = c.Num(4);
  return toTime(c, p);
}

namespace {

// If-None-Match against content that has no entity tag: only "*" (any
// current content) matches.
bool NoneMatchMatches(std::string_view header) { return TrimSpace(header) == "*"; }

// Whether the Range may apply: without If-Range, yes; with it, only when it
// is a date equal to Last-Modified (an entity tag never matches, there is
// none). Otherwise the client's partial copy is stale and gets the whole.
bool RangeApplies(const Request& req, bool dated, Time modtime) {
  // Without If-Range the Range header applies; with If-Range but no Last-Modified there is no date
  // it could equal.
  if (!req.headers.Has("If-Range")) return true;
  if (!dated) return false;
  auto t = ParseHTTPDate(TrimSpace(req.headers.Get("If-Range")));
  // An entity tag does not parse as a date, so it never applies. The date is compared against
  // modtime in whole seconds, as the header carries it.
  return t && *t == modtime.TruncateSecond();
}

}  // namespace

RangeKind ParseRange(std::string_view header, uint64_t size, ByteRange& span) {
  if (header.empty()) return RangeKind::kWhole;
  constexpr std::string_view kPrefix = "bytes=";
  if (!StartsWith(header, kPrefix)) return RangeKind::kUnsatisfiable;
  std::string_view spec = TrimSpace(header.substr(kPrefix.size()));
  // A comma means several ranges, and the whole content answers; this is checked before any number
  // is read.
  if (spec.find(',') != std::string_view::npos) return RangeKind::kWhole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kUnsatisfiable;
  std::string_view first = TrimSpace(spec.substr(0, dash));
  std::string_view last = TrimSpace(spec.substr(dash + 1));
  if (first.empty()) {
    // The last n bytes.
    auto n = parseNumber(last);
    // bytes=-0, and any suffix on empty content, are unsatisfiable. A suffix longer than the
    // content takes all of it: -20 of 10 bytes gives start 0 and length 10.
    if (!n || *n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    uint64_t len = std::min(*n, size);
    span = {size - len, len};
    return RangeKind::kSpan;
  }
  auto start = parseNumber(first);
  // parseNumber accepts digits only, so a sign, a space inside a number or a value past uint64 is
  // unsatisfiable, as is a start at or past the end.
  if (!start || *start >= size) return RangeKind::kUnsatisfiable;
  uint64_t end = size - 1;
  if (!last.empty()) {
    auto e = parseNumber(last);
    if (!e || *e < *start) return RangeKind::kUnsatisfiable;
    end = std::min(*e, size - 1);
  }
  // bytes=8-100 on 10 bytes gives end min(100, 9) = 9 and span {8, 2}.
  span = {*start, end - *start + 1};
  return RangeKind::kSpan;
}

void ServeContent(const Request& req, Response& res, std::string data, Time modtime) {
  // Both a zero Time and the Unix epoch count as undated: no Last-Modified is set and no date
  // comparison is made.
  bool dated = !modtime.IsZero() && modtime.Unix() != 0;
  if (dated) res.headers.Set("Last-Modified", FormatHTTPDate(modtime));
  const bool reading = req.method == "GET" || req.method == "HEAD";
  auto not_modified = [&] {
    res.status = 304;
    res.headers.Del("Content-Type");
    res.headers.Del("Content-Length");
    res.body.clear();
  };
  // Conditional answers apply only to GET and HEAD. An If-None-Match other than * skips the date
  // check entirely and falls through to the content.
  if (reading && req.headers.Has("If-None-Match")) {
    // It replaces If-Modified-Since, which is then not looked at.
    if (NoneMatchMatches(req.headers.Get("If-None-Match"))) return not_modified();
  } else if (dated && reading) {
    std::string since = req.headers.Get("If-Modified-Since");
    if (!since.empty()) {
      auto t = ParseHTTPDate(since);
      // The header carries whole seconds; the file's fraction must not make
      // an unchanged file look newer.
      if (t && !modtime.TruncateSecond().After(*t)) return not_modified();
    }
  }
  res.headers.Set("Accept-Ranges", "bytes");
  ByteRange span;
  // When If-Range rules the range out, the header is treated as absent, which gives 200 with the
  // whole content.
  const std::string range = RangeApplies(req, dated, modtime) ? req.headers.Get("Range") : std::string();
  switch (ParseRange(range, data.size(), span)) {
    case RangeKind::kWhole:
      res.status = 200;
      res.body = std::move(data);
      return;
    case RangeKind::kSpan:
      res.status = 206;
      res.headers.Set("Content-Range",
                      fmt::format("bytes {}-{}/{}", span.start, span.start + span.length - 1, data.size()));
      // Copies only the span out of data. The end in Content-Range is inclusive: start 8 with
      // length 2 gives 8-9.
      res.body = data.substr(span.start, span.length);
      return;
    case RangeKind::kUnsatisfiable:
      res.status = 416;
      res.headers.Set("Content-Range", fmt::format("bytes */{}", data.size()));
      res.SetContentType("text/plain; charset=utf-8");
      res.headers.Set("X-Content-Type-Options", "nosniff");
      res.body = "invalid range\n";
      return;
  }
}

}  // namespace qor::http
