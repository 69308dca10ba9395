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

}  // namespace
}  // namespace qor::http
