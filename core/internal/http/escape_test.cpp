#include "internal/http/escape.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qor::http {
namespace {

// One row per character class, through all three escapes, so a class kept by
// the wrong escape shows in its row.
TEST(Escape, EachPartKeepsOnlyItsOwnCharacters) {
  struct Case {
    std::string in, segment, path, query;
  };
  const Case cases[] = {
      {"aZ09-._~", "aZ09-._~", "aZ09-._~", "aZ09-._~"},
      {"a b", "a%20b", "a%20b", "a+b"},
      {"a/b", "a%2Fb", "a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c", "a%3Fb%23c", "a%3Fb%23c"},
      {"$&+:=@", "$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {";,", "%3B%2C", ";,", "%3B%2C"},
      {"100%", "100%25", "100%25", "100%25"},
      {"ü", "%C3%BC", "%C3%BC", "%C3%BC"},
      {std::string("\0\x7f", 2), "%00%7F", "%00%7F", "%00%7F"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathSegmentEscape(c.in), c.segment) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

// The strict decodings fail at a malformed escape; the lenient one of a
// request target keeps it as written. Only the query reading turns "+"
// into a blank.
TEST(Escape, UnescapeStrictAndLenient) {
  struct Case {
    std::string in;
    std::string path;   // PathUnescape, or its error
    std::string query;  // QueryUnescape, or its error
    std::string lenient;  // PercentDecode of query text
  };
  const Case cases[] = {
      {"a%20b+c", "a b+c", "a b c", "a b c"},
      {"%2F%2f%C3%BC", "//\xc3\xbc", "//\xc3\xbc", "//\xc3\xbc"},
      {"100%", "invalid URL escape \"%\"", "invalid URL escape \"%\"", "100%"},
      {"a%4", "invalid URL escape \"%4\"", "invalid URL escape \"%4\"", "a%4"},
      {"%zz%41", "invalid URL escape \"%zz\"", "invalid URL escape \"%zz\"", "%zzA"},
      {"%41", "A", "A", "A"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto path = PathUnescape(c.in);
    EXPECT_EQ(path ? *path : path.error().Message(), c.path);
    auto query = QueryUnescape(c.in);
    EXPECT_EQ(query ? *query : query.error().Message(), c.query);
    EXPECT_EQ(PercentDecode(c.in, true), c.lenient);
  }
  EXPECT_EQ(PercentDecode("a+b%", false), "a+b%");
}

}  // namespace
}  // namespace qor::http
