/*
 * Tests the request-reading half of the HTTP layer: HeadParser on request heads, FramingOf picking
 * a body framing from the fields, BodyReader for length and chunked bodies under a cap, and the
 * WantsClose and SplitTarget helpers. Most tests are tables of cases run in a loop. Head and body
 * inputs are also fed whole, byte by byte and in pieces of seven, and each split must give the
 * same state, status, parsed text and leftover bytes. ParseHead drives one parser across such a
 * split and works out which bytes the parser did not take, so pipelined data can be checked.
 */
#include "internal/http/request_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qor::http {
namespace {

// The input fed whole, one byte at a time and in pieces of seven: a parser
// must give the same result for every split of its input.
const size_t kPieces[] = {0, 1, 7};

// A piece of 0 yields the input as one view. Otherwise it yields consecutive views of at most
// `piece` bytes, with only the last one shorter: 10 bytes in pieces of 7 give 7 and 3. An empty
// input with a nonzero piece yields no parts at all. The views point into `s`, so they are valid
// only while it lives.
std::vector<std::string_view> SplitInto(std::string_view s, size_t piece) {
  if (piece == 0) return {s};
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size(); i += piece) out.push_back(s.substr(i, piece));
  return out;
}

// A parse flattened into strings so a table row can state it. `line` and `fields` are filled only
// when the head is done, and stay empty for kMore and kFailed.
struct HeadResult {
  HeadParser::State state;
  int status = 0;
  std::string line;    // "METHOD target minor"
  std::string fields;  // "name=value;" each
  std::string rest;    // bytes not taken
};

// Feeds the parts in order. While the parser still wants more, each Feed must take its whole part.
// At the first part where the state leaves kMore, the rest of the input from that point on becomes
// `rest`, and the remaining parts are never fed.
HeadResult ParseHead(std::string_view input, size_t piece) {
  HeadParser p;
  HeadResult r;
  for (std::string_view part : SplitInto(input, piece)) {
    size_t used = p.Feed(part);
    if (p.state() == HeadParser::State::kMore) {
      EXPECT_EQ(used, part.size());
      continue;
    }
    // This offset holds because every part is a view into `input`. For example, with pieces of 7
    // and a head that ends 3 bytes into the third part, at = 14 + 3 = 17.
    size_t at = static_cast<size_t>(part.data() - input.data()) + used;
    r.rest = std::string(input.substr(at));
    break;
  }
  r.state = p.state();
  r.status = p.status();
  if (r.state == HeadParser::State::kDone) {
    // Only the minor version is printed, so "HTTP/1.1" shows as "1" and "HTTP/1.0" as "0".
    r.line = fmt::format("{} {} {}", p.head().method, p.head().target, p.head().minor_version);
    for (const auto& [name, value] : p.head().fields) r.fields += name + "=" + value + ";";
  }
  return r;
}

TEST(HeadParser, ReadsHeadsAndRefusesMalformedOnesWhateverTheSplit) {
  using S = HeadParser::State;
  struct Case {
    std::string name, input;
    S state;
    int status;
    std::string line, fields, rest;
  };
  // The NUL case gives its length (24) explicitly so the string keeps the NUL byte instead of
  // stopping at it. In the limit cases, "/" plus kMaxTargetBytes - 1 letters is a target of
  // exactly kMaxTargetBytes bytes and is read. One letter more fails with 414.
  const Case cases[] = {
      {"plain", "GET /a?b=c HTTP/1.1\r\nHost: h\r\n\r\n", S::kDone, 0, "GET /a?b=c 1", "Host=h;", ""},
      {"pipelined bytes stay", "GET / HTTP/1.0\r\n\r\nGET /next", S::kDone, 0, "GET / 0", "", "GET /next"},
      {"empty lines before the request", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", S::kDone, 0, "GET / 1", "", ""},
      {"values trimmed, inner white space kept", "GET / HTTP/1.1\r\nX-A: \t a \t b \t\r\nX-E:\r\n\r\n",
       S::kDone, 0, "GET / 1", "X-A=a \t b;X-E=;", ""},
      {"absolute target and asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", S::kDone, 0, "OPTIONS * 1", "", ""},
      {"absolute target", "GET HTTP://h:1/p HTTP/1.1\r\n\r\n", S::kDone, 0, "GET HTTP://h:1/p 1", "", ""},
      {"any token method", "PURGE /x HTTP/1.1\r\n\r\n", S::kDone, 0, "PURGE /x 1", "", ""},
      {"not yet whole", "GET / HTTP/1.1\r\nHost: h\r\n", S::kMore, 0, "", "", ""},
      {"LF alone", "GET / HTTP/1.1\nHost: h\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"CR inside a line", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"folded field", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"space before colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"no colon", "GET / HTTP/1.1\r\nA\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), S::kFailed, 400, "", "", ""},
      {"second Host", "GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"two parts", "GET /\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"four parts", "GET / x HTTP/1.1\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"lower-case version", "GET / http/1.1\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", S::kFailed, 505, "", "", ""},
      {"method with a slash", "GE/T / HTTP/1.1\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"relative target", "GET a/b HTTP/1.1\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"asterisk for GET", "GET * HTTP/1.1\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\n\r\n", S::kFailed, 400, "", "", ""},
      {"target at the limit", "GET /" + std::string(kMaxTargetBytes - 1, 'a') + " HTTP/1.1\r\n\r\n", S::kDone, 0,
       "GET /" + std::string(kMaxTargetBytes - 1, 'a') + " 1", "", ""},
      {"target over the limit", "GET /" + std::string(kMaxTargetBytes, 'a') + " HTTP/1.1\r\n\r\n", S::kFailed, 414,
       "", "", ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieces) {
      // A fresh parser for every case and split, so no state carries from one run to the next.
      HeadResult r = ParseHead(c.input, piece);
      std::string where = fmt::format("{} (pieces of {})", c.name, piece);
      EXPECT_EQ(r.state, c.state) << where;
      EXPECT_EQ(r.status, c.status) << where;
      EXPECT_EQ(r.line, c.line) << where;
      EXPECT_EQ(r.fields, c.fields) << where;
      // What follows a refused head is never read as anything.
      if (c.state != S::kFailed) {
        EXPECT_EQ(r.rest, c.rest) << where;
      }
    }
  }
}

// The head's size caps are checked at the cap and one byte or one field past it. Both give 431.
TEST(HeadParser, CapsTheHeadAtOneMebibyteAndAThousandFields) {
  std::string fields;
  // Exactly kMaxHeaderFields distinct fields, X-0, X-1 and so on, each "X-i: 1".
  for (size_t i = 0; i < kMaxHeaderFields; ++i) fields += fmt::format("X-{}: 1\r\n", i);
  const std::string start = "GET / HTTP/1.1\r\n";
  // Fills the head up to exactly `total` bytes with one long field.
  auto head_of = [&](size_t total) {
    // `fixed` is the request line plus an empty "C: " field and the two line ends, which is 16 + 7
    // = 23 bytes. The filler makes up the difference, so head_of(kMaxHeadBytes) has kMaxHeadBytes
    // - 23 letters. `total` must be at least 23.
    std::string fixed = start + "C: \r\n\r\n";
    return start + "C: " + std::string(total - fixed.size(), 'c') + "\r\n\r\n";
  };
  struct Case {
    std::string name, input;
    HeadParser::State state;
    int status;
  };
  const Case cases[] = {
      {"a thousand fields", start + fields + "\r\n", HeadParser::State::kDone, 0},
      {"one more", start + fields + "Y: 1\r\n\r\n", HeadParser::State::kFailed, 431},
      {"exactly the cap", head_of(kMaxHeadBytes), HeadParser::State::kDone, 0},
      {"one byte over", head_of(kMaxHeadBytes + 1), HeadParser::State::kFailed, 431},
      {"endless request line", "GET /" + std::string(kMaxHeadBytes, 'a'), HeadParser::State::kFailed, 431},
  };
  for (const Case& c : cases) {
    // These inputs are about kMaxHeadBytes long, so only the whole input and 4096-byte pieces are
    // tried, not kPieces.
    for (size_t piece : {size_t{0}, size_t{4096}}) {
      HeadResult r = ParseHead(c.input, piece);
      EXPECT_EQ(r.state, c.state) << c.name;
      EXPECT_EQ(r.status, c.status) << c.name;
    }
  }
}

// Feed returns how many bytes the first head took. The caller must feed the bytes after that
// offset again once Reset has cleared the parser, which then starts on the second request.
TEST(HeadParser, ResetReadsTheNextRequest) {
  HeadParser p;
  std::string_view two = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n";
  size_t used = p.Feed(two);
  ASSERT_EQ(p.state(), HeadParser::State::kDone);
  EXPECT_EQ(p.head().target, "/1");
  p.Reset();
  EXPECT_FALSE(p.started());
  p.Feed(two.substr(used));
  ASSERT_EQ(p.state(), HeadParser::State::kDone);
  EXPECT_EQ(p.head().target, "/2");
}

// FramingOf returns 0 or the status to refuse with. On a refusal, `f` stays at kNone with length
// 0, as the rows expect. Field names match in any case, and two equal Content-Length values count
// as one. With both framings, chunked wins and `ambiguous` is set.
TEST(FramingOf, LengthsAndCodings) {
  using K = BodyFraming::Kind;
  struct Case {
    std::string name;
    Headers headers;
    int status;
    K kind;
    uint64_t length;
    bool ambiguous;
  };
  const Case cases[] = {
      {"none", {}, 0, K::kNone, 0, false},
      {"length", {{"Content-Length", "12"}}, 0, K::kLength, 12, false},
      {"equal lengths", {{"Content-Length", "3"}, {"content-length", "3"}}, 0, K::kLength, 3, false},
      {"chunked in any case", {{"Transfer-Encoding", " , Chunked ,"}}, 0, K::kChunked, 0, false},
      {"both framings", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, 0, K::kChunked, 0, true},
      {"unequal lengths", {{"Content-Length", "3"}, {"Content-Length", "4"}}, 400, K::kNone, 0, false},
      {"length list", {{"Content-Length", "3, 3"}}, 400, K::kNone, 0, false},
      {"negative length", {{"Content-Length", "-1"}}, 400, K::kNone, 0, false},
      {"length past 16 digits", {{"Content-Length", "12345678901234567"}}, 400, K::kNone, 0, false},
      {"gzip then chunked", {{"Transfer-Encoding", "gzip, chunked"}}, 400, K::kNone, 0, false},
      {"chunked twice", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400, K::kNone, 0,
       false},
      {"identity", {{"Transfer-Encoding", "identity"}}, 400, K::kNone, 0, false},
      {"empty list", {{"Transfer-Encoding", ","}}, 400, K::kNone, 0, false},
  };
  for (const Case& c : cases) {
    BodyFraming f;
    // A fresh BodyFraming per case, so a refusal is checked against default values.
    EXPECT_EQ(FramingOf(c.headers, &f), c.status) << c.name;
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.length, c.length) << c.name;
    EXPECT_EQ(f.ambiguous, c.ambiguous) << c.name;
  }
}

// The collected body keeps whatever was read before a failure: "chunks over the cap" keeps "hi"
// and "data longer than its size" keeps "hi". A length over the cap fails with 413 before any byte
// is taken.
TEST(BodyReader, ReadsLengthAndChunkedBodiesThroughTheCap) {
  using S = BodyReader::State;
  // A chunked framing carries no length, so its 0 is unused.
  const BodyFraming chunked{BodyFraming::Kind::kChunked, 0, false};
  auto length = [](uint64_t n) { return BodyFraming{BodyFraming::Kind::kLength, n, false}; };
  struct Case {
    std::string name;
    BodyFraming framing;
    size_t cap;
    std::string input;
    S state;
    int status;
    std::string body, rest;
  };
  const Case cases[] = {
      {"length", length(5), 10, "helloGET", S::kDone, 0, "hello", "GET"},
      {"length at the cap", length(10), 10, std::string(10, 'a'), S::kDone, 0, std::string(10, 'a'), ""},
      {"length over the cap", length(11), 10, std::string(11, 'a'), S::kFailed, 413, "", std::string(11, 'a')},
      {"length still coming", length(5), 10, "hel", S::kMore, 0, "hel", ""},
      {"chunks", chunked, 10, "2\r\nhi\r\n3\r\n th\r\n0\r\n\r\nnext", S::kDone, 0, "hi th", "next"},
      {"upper-case hex and extensions", chunked, 100, "A;x=1\r\n0123456789\r\n0;y\r\n\r\n", S::kDone, 0,
       "0123456789", ""},
      {"LF alone ends framing lines", chunked, 10, "2\nhi\n0\n\n", S::kDone, 0, "hi", ""},
      {"trailers dropped", chunked, 10, "2\r\nhi\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", S::kDone, 0, "hi", ""},
      {"chunks at the cap", chunked, 4, "2\r\nhi\r\n2\r\nho\r\n0\r\n\r\n", S::kDone, 0, "hiho", ""},
      {"chunks over the cap", chunked, 4, "2\r\nhi\r\n3\r\nhoo\r\n0\r\n\r\n", S::kFailed, 413, "hi", ""},
      {"bad size", chunked, 10, "zz\r\nabc\r\n0\r\n\r\n", S::kFailed, 400, "", ""},
      {"size past 16 digits", chunked, 10, "00000000000000001\r\na\r\n0\r\n\r\n", S::kFailed, 400, "", ""},
      {"data longer than its size", chunked, 10, "2\r\nhij\r\n0\r\n\r\n", S::kFailed, 400, "hi", ""},
      {"size line too long", chunked, 10, "1;" + std::string(5000, 'x') + "\r\na\r\n0\r\n\r\n", S::kFailed, 400,
       "", ""},
      {"trailer without a colon", chunked, 10, "0\r\nnonsense\r\n\r\n", S::kFailed, 400, "", ""},
      {"unfinished", chunked, 10, "2\r\nhi\r\n", S::kMore, 0, "hi", ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieces) {
      // A new reader per split. The cap is the second argument.
      BodyReader r(c.framing, c.cap);
      std::string body;
      std::string rest;
      for (std::string_view part : SplitInto(c.input, piece)) {
        // Once the reader has left kMore, every later part is leftover and goes whole into `rest`.
        if (r.state() != S::kMore) {
          rest += part;
          continue;
        }
        size_t used = r.Feed(part, &body);
        // The part that finished the body also contributes its unread tail, for example "GET"
        // after a 5-byte body.
        if (r.state() == S::kDone) rest += part.substr(used);
        if (r.state() == S::kMore) {
          EXPECT_EQ(used, part.size()) << c.name;
        }
      }
      std::string where = fmt::format("{} (pieces of {})", c.name, piece);
      EXPECT_EQ(r.state(), c.state) << where;
      EXPECT_EQ(r.status(), c.status) << where;
      EXPECT_EQ(body, c.body) << where;
      // After a failure the leftover is not compared, as with heads.
      if (c.state != S::kFailed) {
        EXPECT_EQ(rest, c.rest) << where;
      }
    }
  }
}

// 101 trailer lines after the last chunk fail with 400. The body is empty, so the cap of 10 plays
// no part.
TEST(BodyReader, TrailerFieldsAreBounded) {
  std::string many = "0\r\n";
  for (int i = 0; i < 101; ++i) many += "X: 1\r\n";
  many += "\r\n";
  BodyReader r(BodyFraming{BodyFraming::Kind::kChunked, 0, false}, 10);
  std::string body;
  r.Feed(many, &body);
  EXPECT_EQ(r.state(), BodyReader::State::kFailed);
  EXPECT_EQ(r.status(), 400);
}

// Under HTTP/1.1 only a "close" token ends the connection. Under HTTP/1.0 it ends unless
// "keep-alive" is given, and "close" wins when both are given. Tokens are matched in any case,
// trimmed, and taken from every Connection value, but only whole tokens count, so "closed" does
// not.
TEST(WantsClose, ConnectionTokensAndVersions) {
  struct Case {
    int minor;
    std::vector<std::string> connection;
    bool close;
  };
  const Case cases[] = {
      {1, {}, false},
      {1, {"close"}, true},
      {1, {"Keep-Alive, CLOSE"}, true},
      {1, {"upgrade", " close "}, true},
      {1, {"closed"}, false},
      {0, {}, true},
      {0, {"keep-alive"}, false},
      {0, {"Keep-Alive"}, false},
      {0, {"keep-alive, close"}, true},
  };
  for (const Case& c : cases) {
    RequestHead head;
    head.minor_version = c.minor;
    // Each value becomes its own "connection" field, so the multi-value rows test tokens spread
    // across fields.
    for (const auto& v : c.connection) head.fields.emplace_back("connection", v);
    EXPECT_EQ(WantsClose(head), c.close) << "HTTP/1." << c.minor << " " << ::testing::PrintToString(c.connection);
  }
}

// The path is percent-decoded, but "+" stays as it is and malformed escapes are left unchanged. In
// the query, "+" becomes a space. Pairs come out sorted by key, with repeats in order of arrival,
// and empty segments between "&&" are skipped. A fragment is dropped. An absolute target yields
// its host with the port and "/" when it has no path, and the scheme is matched in any case.
TEST(SplitTarget, PathQueryAndHost) {
  struct Case {
    std::string target, path, query, host;
  };
  const Case cases[] = {
      {"/", "/", "", ""},
      {"/a%20b/c", "/a b/c", "", ""},
      {"/a+b", "/a+b", "", ""},
      {"/x?q=a%20b&q=c+d&e&=f&&g=", "/x", "=f;e=;g=;q=a b;q=c d;", ""},
      {"/bad%zzescape%4", "/bad%zzescape%4", "", ""},
      {"/p#frag", "/p", "", ""},
      {"http://Host:80/api/x?y=1", "/api/x", "y=1;", "Host:80"},
      {"HTTPS://h", "/", "", "h"},
      {"http://h?z", "/", "z=;", "h"},
      {"*", "*", "", ""},
  };
  for (const Case& c : cases) {
    TargetParts p = SplitTarget(c.target);
    std::string query;
    // Pairs are joined as "key=value;" so the expected strings show their order.
    for (const auto& [k, v] : p.query) query += k + "=" + v + ";";
    EXPECT_EQ(p.path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
    EXPECT_EQ(p.host, c.host) << c.target;
  }
}

}  // namespace
}  // namespace qor::http
