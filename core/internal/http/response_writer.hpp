// The answer side of HTTP/1.1 as text: status line, fields, framing. The
// server writes what these return; nothing here touches a socket.
//
// Framing is ours alone: a handler's Content-Length, Transfer-Encoding,
// Connection and Keep-Alive fields are dropped and written from what is
// sent. Bodies are never compressed; a streamed one goes out in chunks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/http/http.hpp"

namespace qor::http {

// The standard reason phrase of a status ("Not Found"), or "" for a code
// without one.
std::string_view StatusText(int status);
// StatusText, or "Status" for a code without one (a status line needs one).
std::string_view ReasonPhrase(int status);

// 1xx, 204 and 304 answers carry no body and no Content-Length.
bool StatusAllowsBody(int status);

struct AnswerFraming {
  // Length of the body the handler made (also for HEAD, which sends none).
  size_t body_bytes = 0;
  // Say "Connection: close" (the connection ends after this answer).
  bool close = false;
  // Say "Connection: keep-alive" (an HTTP/1.0 peer asked to keep it).
  bool keep_alive = false;
  // When the connection stays open: say "Keep-Alive: timeout=N", how many
  // whole seconds it is kept idle (0 says nothing).
  int idle_seconds = 0;
  // A streamed body of unknown length: "Transfer-Encoding: chunked" instead
  // of a length, or, with until_close (an HTTP/1.0 peer, which knows no
  // chunks), neither: the body ends with the connection (close must be set).
  bool chunked = false;
  bool until_close = false;
};

// The status line and fields of an answer, up to and including the empty
// line.
std::string AnswerHead(int status, const Headers& headers, const AnswerFraming& framing);

// One chunk of a chunked body: its size in hex, the bytes, a line end. An
// empty data is the last chunk, which ends the body.
std::string ChunkHead(size_t size);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A whole plain-text answer that ends the connection: what the server sends
// when it refuses a request itself.
std::string Refusal(int status, std::string_view text);

// The text of a refusal for a head the parser failed with that status.
std::string_view HeadRefusalText(int status);

}  // namespace qor::http
