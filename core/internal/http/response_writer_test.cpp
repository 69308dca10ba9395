/*
 * Tests how the answer side writes its text. AnswerHead must drop a handler's own Content-Length,
 * Transfer-Encoding, Connection and Keep-Alive fields and write them from AnswerFraming instead.
 * It must also drop any field whose name or value holds a line break, and keep the order and
 * repeats of the others. Refusal must produce a whole closing answer, and StatusText must give the
 * registered phrases.
 */
#include "internal/http/response_writer.hpp"

#include <gtest/gtest.h>

namespace qor::http {
namespace {

TEST(AnswerHead, FramingIsOursAndFieldsAreWrittenAsGiven) {
  struct Case {
    std::string name;
    int status;
    Headers headers;
    AnswerFraming framing;
    std::string want;
  };
  // The framing initialisers follow the member order: body_bytes, close, keep_alive, idle_seconds,
  // chunked, until_close. So {0, false, false, 10, true} is a chunked answer with a 10-second idle
  // time. "Keep-Alive: timeout" appears only when the answer does not close. 204, 304 and 100
  // carry no Content-Length even when body_bytes is 10.
  const Case cases[] = {
      {"plain", 200, {{"Content-Type", "text/plain"}}, {5, false, false},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
      {"handler framing dropped", 201,
       {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}, {"X-A", "1"}},
       {2, false, false}, "HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Length: 2\r\n\r\n"},
      {"line breaks cannot start fields", 200, {{"X-A", "1\r\nSet-Cookie: x"}, {"X\nB", "1"}, {"X-C", "ok"}},
       {0, false, false}, "HTTP/1.1 200 OK\r\nX-C: ok\r\nContent-Length: 0\r\n\r\n"},
      {"order and repeats kept", 200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, {0, false, false},
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n"},
      {"close", 404, {}, {3, true, false}, "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
      {"kept alive for HTTP/1.0", 200, {}, {0, false, true},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"idle time said on a kept connection, the handler's own dropped", 200, {{"Keep-Alive", "timeout=99"}},
       {0, false, false, 10}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nKeep-Alive: timeout=10\r\n\r\n"},
      {"idle time said to HTTP/1.0", 200, {}, {0, false, true, 10},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\nKeep-Alive: timeout=10\r\n\r\n"},
      {"no idle time on a closing answer", 200, {}, {0, true, false, 10},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"no content has no length", 204, {}, {0, false, false}, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"not modified has no length", 304, {}, {10, false, false}, "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"continue", 100, {}, {0, false, false}, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"code without a phrase", 299, {}, {0, false, false}, "HTTP/1.1 299 Status\r\nContent-Length: 0\r\n\r\n"},
      {"streamed in chunks, the handler's length dropped", 200, {{"Content-Length", "5"}}, {0, false, false, 10, true},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nKeep-Alive: timeout=10\r\n\r\n"},
      {"streamed to HTTP/1.0 until the close", 200, {}, {0, true, false, 0, false, true},
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerHead(c.status, c.headers, c.framing), c.want) << c.name;
}

TEST(Refusal, IsAWholePlainTextAnswerThatCloses) {
  // 32 is the byte count of "request header fields too large\n", the newline included.
  EXPECT_EQ(Refusal(431, "request header fields too large\n"),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 32\r\nConnection: close\r\n\r\nrequest header fields too large\n");
  EXPECT_EQ(ReasonPhrase(413), "Content Too Large");
  EXPECT_EQ(ReasonPhrase(414), "URI Too Long");
  EXPECT_EQ(ReasonPhrase(505), "HTTP Version Not Supported");
}

// Every registered code has its phrase: a missing one shows as "418 " in
// error texts and as "Status" on the wire.
TEST(StatusText, StandardPhrases) {
  // 299 and 306 have no phrase, so StatusText gives "".
  const std::pair<int, std::string_view> cases[] = {
      {208, "Already Reported"}, {226, "IM Used"},          {305, "Use Proxy"},
      {418, "I'm a teapot"},     {423, "Locked"},           {424, "Failed Dependency"},
      {506, "Variant Also Negotiates"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}, {299, ""},  {306, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(StatusText(code), text) << code;
}

}  // namespace
}  // namespace qor::http
