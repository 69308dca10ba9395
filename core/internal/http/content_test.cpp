/*
 * Tests the HTTP date functions and ServeContent. One date is formatted, read back in each of its
 * three forms and rejected in malformed ones. A table of requests against ten bytes then checks
 * the status, body and Content-Range, plus the headers every answer carries.
 */
#include "internal/http/content.hpp"

#include <gtest/gtest.h>

namespace qor::http {
namespace {

TEST(HTTPDate, FormatsAndReadsTheThreeForms) {
  const Time t = *Time::FromUnix(784111777);  // 1994-11-06 08:49:37 UTC, a Sunday
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Nine tenths of a second more still formats as the same second, because the fraction is
  // dropped.
  EXPECT_EQ(FormatHTTPDate(t.Add(999ms)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // 951782400 is day 11016, the leap day of 2000, a Tuesday.
  EXPECT_EQ(FormatHTTPDate(*Time::FromUnix(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");

  for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994"}) {
    auto got = ParseHTTPDate(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, t) << text;
  }
  // The two-digit year 21 is below 69, so it reads as 2021.
  EXPECT_EQ(*ParseHTTPDate("Friday, 01-Jan-21 00:00:00 GMT"), *Time::FromUnix(1609459200));

  // Rejected in turn: empty text, no zone, a trailing space, February 31, hour 24, a one-digit day
  // in the fixed form, and the ISO 8601 form.
  for (std::string_view bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT ",
                               "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                               "Sun, 6 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
}

TEST(ServeContent, ConditionalAndRangeAnswers) {
  const Time mod = *Time::FromUnix(1700000000, 600'000'000);  // a fraction the header cannot carry
  // stamp names second 1700000000 while mod is 0.6 s later, so the 304 cases pass only because
  // modtime is truncated before the comparison.
  const std::string stamp = FormatHTTPDate(mod);
  // One second before Last-Modified, so the content is newer than this date: it gives 200, and as
  // If-Range it marks a stale copy.
  const std::string earlier = FormatHTTPDate(mod.Add(-1s));
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    int status;
    std::string body;
    std::string content_range;
  };
  // The last case pairs an If-None-Match that does not match with an If-Modified-Since that alone
  // would give 304, showing that the date is then not looked at.
  const Case cases[] = {
      {"whole", "GET", {}, 200, "0123456789", ""},
      {"same second is not modified", "GET", {{"If-Modified-Since", stamp}}, 304, "", ""},
      {"head too", "HEAD", {{"If-Modified-Since", stamp}}, 304, "", ""},
      {"an older date gets the content", "GET", {{"If-Modified-Since", earlier}}, 200, "0123456789", ""},
      {"an unreadable date is ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789", ""},
      {"not for other methods", "POST", {{"If-Modified-Since", stamp}}, 200, "0123456789", ""},
      {"first bytes", "GET", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {"open end", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"end past the size", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"suffix", "GET", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"start past the end", "GET", {{"Range", "bytes=10-"}}, 416, "invalid range\n", "bytes */10"},
      {"reversed", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", "bytes */10"},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, "invalid range\n", "bytes */10"},
      {"other unit", "GET", {{"Range", "items=0-1"}}, 416, "invalid range\n", "bytes */10"},
      {"several ranges get the whole", "GET", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"If-Range of the same date", "GET", {{"Range", "bytes=0-3"}, {"If-Range", stamp}}, 206, "0123",
       "bytes 0-3/10"},
      {"If-Range of another date gets the whole", "GET", {{"Range", "bytes=0-3"}, {"If-Range", earlier}}, 200,
       "0123456789", ""},
      {"If-Range of an entity tag gets the whole", "GET", {{"Range", "bytes=0-3"}, {"If-Range", "\"abc\""}},
       200, "0123456789", ""},
      {"If-None-Match of any content", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"If-None-Match of a tag it does not have", "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", stamp}}, 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.headers = c.headers;
    Response res;
    // A Content-Type is set first so that the 304 cases can show it removed.
    res.SetContentType("image/jpeg");
    ServeContent(req, res, "0123456789", mod);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Range"), c.content_range);
    // Last-Modified goes on every answer, 304 and 416 included.
    EXPECT_EQ(res.headers.Get("Last-Modified"), stamp);
    if (c.status == 304) {
      EXPECT_FALSE(res.headers.Has("Content-Type"));
    } else {
      EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes");
    }
  }
}

TEST(ServeContent, NoDateWithoutAModificationTime) {
  Request req;
  req.method = "GET";
  req.headers.Set("If-Modified-Since", FormatHTTPDate(Time::Now()));
  Response res;
  // Time{} is the zero moment: an If-Modified-Since of now is ignored and no Last-Modified is set.
  ServeContent(req, res, "abc", Time{});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "abc");
  EXPECT_FALSE(res.headers.Has("Last-Modified"));
}

}  // namespace
}  // namespace qor::http
