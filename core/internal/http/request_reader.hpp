// The request side of HTTP/1.1 as pure parsers: bytes in, a request head or
// a body out, or the status that refuses them. Nothing here touches a socket
// or a clock, so every rule is tested on plain strings; the server feeds the
// parsers what it reads and keeps the deadlines.
//
// Both parsers are push parsers: Feed takes any split of the input (one byte
// at a time or all at once gives the same result) and says how much it used,
// so bytes after a request (a pipelined next one) stay with the caller.
// Neither is thread-safe; each belongs to one connection at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/http.hpp"

namespace qor::http {

// A request's line and header fields together, in bytes (the empty line that
// ends them included), and the number of fields: past either, 431.
inline constexpr size_t kMaxHeadBytes = size_t{1} << 20;
inline constexpr size_t kMaxHeaderFields = 1000;
// A complete request line whose target is longer than this: 414.
inline constexpr size_t kMaxTargetBytes = 8192;

// A request's line and fields as sent.
struct RequestHead {
  std::string method;
  std::string target;
  // 0 for HTTP/1.0, 1 for HTTP/1.1.
  int minor_version = 1;
  // In the order sent; values less the spaces and tabs around them.
  std::vector<Headers::Field> fields;
};

// Reads one request head. After kDone or kFailed it takes no more bytes;
// Reset makes it ready for the next request.
class HeadParser {
 public:
  enum class State { kMore, kDone, kFailed };

  // Consumes bytes of data up to the end of the head (or up to the fault).
  size_t Feed(std::string_view data);
  State state() const { return state_; }
  // Any byte of this request (empty lines before it included) has come.
  bool started() const { return bytes_ > 0; }
  // With kFailed: 400 malformed, 414 target too long, 431 head too large,
  // 505 an HTTP version other than 1.x.
  int status() const { return status_; }
  // With kDone.
  RequestHead& head() { return head_; }

  void Reset() { *this = HeadParser(); }

 private:
  bool EndLine();
  bool RequestLine(std::string_view line);
  bool Field(std::string_view line);
  bool Fail(int status);

  State state_ = State::kMore;
  int status_ = 0;
  size_t bytes_ = 0;
  bool have_request_line_ = false;
  size_t hosts_ = 0;
  std::string line_;
  RequestHead head_;
};

// How a request's body is delimited.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;
  // Both Content-Length and Transfer-Encoding came: the chunks are the body,
  // and whoever sent it may have meant otherwise, so the connection ends
  // after the answer.
  bool ambiguous = false;
};

// The framing the fields give, or 0 with *out unset and a status: 400 for a
// Transfer-Encoding other than chunked alone, unequal or non-numeric
// Content-Length fields.
int FramingOf(const Headers& headers, BodyFraming* out);

// Reads one body through a cap. Chunk extensions and trailer fields are read
// and dropped.
class BodyReader {
 public:
  enum class State { kMore, kDone, kFailed };

  BodyReader(BodyFraming framing, size_t cap);

  // Appends body bytes to *out; returns the bytes of data used.
  size_t Feed(std::string_view data, std::string* out);
  State state() const { return state_; }
  // With kFailed: 400 malformed, 413 over the cap.
  int status() const { return status_; }

 private:
  enum class Step { kSize, kData, kDataEnd, kTrailer };
  bool ChunkLine(std::string_view line, std::string* out);
  void Fail(int status) {
    state_ = State::kFailed;
    status_ = status;
  }

  BodyFraming framing_;
  size_t cap_;
  State state_ = State::kMore;
  int status_ = 0;
  Step step_ = Step::kSize;
  uint64_t left_ = 0;
  int trailers_ = 0;
  std::string line_;
};

// The connection ends after this request's answer: "close" among the
// Connection tokens, or HTTP/1.0 without "keep-alive".
bool WantsClose(const RequestHead& head);

// What the target names, for Request: the decoded path without the query,
// the decoded query, and for an absolute target ("http://host:port/p") its
// host (else empty).
struct TargetParts {
  std::string path;
  Query query;
  std::string host;
};
TargetParts SplitTarget(std::string_view target);

}  // namespace qor::http
