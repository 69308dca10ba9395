// Serving a byte buffer as a file would be served: Last-Modified with
// If-Modified-Since (304), one byte range (206, 416), HEAD through the
// server, which sends the head alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/http/http.hpp"

namespace qor::http {

// t in the IMF-fixdate form, "Sun, 06 Nov 1994 08:49:37 GMT"; fractions of a
// second are dropped.
std::string FormatHTTPDate(Time t);
// The three date forms a recipient must accept: IMF-fixdate, RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
Result<Time> ParseHTTPDate(std::string_view text);

// The bytes one range of a Range header names.
struct ByteRange {
  uint64_t start = 0, length = 0;
};
enum class RangeKind {
  kWhole,          // no header, or several ranges: the whole content answers
  kSpan,           // span is set
  kUnsatisfiable,  // malformed, another unit, or outside the content: 416
};
// Reads a Range header against content of size bytes: "bytes=N-", "bytes=N-M"
// (M past the end is the end) and the suffix "bytes=-N".
RangeKind ParseRange(std::string_view header, uint64_t size, ByteRange& span);

// Answers req with data, last modified at modtime (the zero moment: no
// Last-Modified and no 304). The caller sets Content-Type and any caching
// header first. The answer carries Accept-Ranges and, unless modtime is
// zero, Last-Modified; a GET or HEAD whose If-Modified-Since is at or after
// modtime (truncated to seconds, as the header carries it) gets 304 with no
// body; a single "bytes=" range gets 206 with Content-Range, an unsatisfiable
// or malformed one 416. A request for several ranges gets the whole content,
// which a client must accept. There is no entity tag: If-None-Match "*"
// gets 304 and any other list the content (If-Modified-Since is then not
// looked at); an If-Range that is not the Last-Modified date gets the whole.
void ServeContent(const Request& req, Response& res, std::string data, Time modtime);

}  // namespace qor::http
