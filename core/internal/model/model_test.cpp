#include "internal/model/model.hpp"

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace qor::model {
namespace {

TEST(ValidIdent, Table) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"a", true},          {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
               {"Git", false},       {".a", false},                {"_a", false},
               {"-a", false},        {"0a.b_c-d", true},           {"", false},
               {"a b", false},       {"é", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidIdent(c.id), c.ok) << c.id;
}

TEST(NormalizeExtra, Table) {
  std::string big_value(65536 - 8, 'x');  // {"a":"…"} is 8 bytes of frame
  struct Case {
    std::string in;
    std::string out;  // expected result, or the error when err is set
    bool err;
  } cases[] = {
      {"", "{}", false},
      {" \n\t ", "{}", false},
      {"null", "{}", false},
      {"  null \n", "{}", false},
      {"\u00a0{}\u3000", "{}", false},
      {"NULL", "extra must be a JSON object", true},
      {"[1]", "extra must be a JSON object", true},
      {"\"x\"", "extra must be a JSON object", true},
      {"42", "extra must be a JSON object", true},
      {"{ \"b\" : 1 ,\n  \"a\" : \"x  y\" }", "{\"b\":1,\"a\":\"x  y\"}", false},
      {"{\"a\":1,\"a\":2.50}", "{\"a\":1,\"a\":2.50}", false},
      {"{\"a\":1} x", "extra is not valid JSON: invalid character 'x' after top-level value", true},
      {"{\"a\":", "extra is not valid JSON: unexpected end of JSON input", true},
      {"{\"a\":\"" + big_value + "\"}", "{\"a\":\"" + big_value + "\"}", false},
      {"{\"a\":\"" + big_value + "x\"}", "extra is too large (65537 bytes, limit is 65536)", true},
      // JSON text is UTF-8: a stray byte, a cut sequence, an overlong form
      // and an encoded surrogate are refused, real characters kept.
      {"{\"a\":\"\xff\"}", "extra is not valid JSON: invalid UTF-8 in string", true},
      {"{\"a\xc3\":1}", "extra is not valid JSON: invalid UTF-8 in string", true},
      {"{\"a\":\"\xc0\xaf\"}", "extra is not valid JSON: invalid UTF-8 in string", true},
      {"{\"a\":\"\xed\xa0\x80\"}", "extra is not valid JSON: invalid UTF-8 in string", true},
      {"{\"ключ\":\"鍵 \\ud83d\\ude00\"}", "{\"ключ\":\"鍵 \\ud83d\\ude00\"}", false},
      {"{\"big\":1e400,\"n\":12345678901234567890123}", "{\"big\":1e400,\"n\":12345678901234567890123}", false},
  };
  for (const auto& c : cases) {
    auto r = NormalizeExtra(c.in);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.in.substr(0, 40);
      EXPECT_EQ(r.error().Message(), c.out);
    } else {
      ASSERT_TRUE(r.has_value()) << c.in.substr(0, 40) << ": " << r.error().Message();
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(NormalizeExtra, RawLimitCheckedBeforeParsing) {
  // Mostly white space, compacts to a few bytes: the raw cap still applies.
  std::string padded = "{" + std::string(1048576 - 2, ' ') + "}";
  ASSERT_EQ(padded.size(), 1048576u);
  EXPECT_EQ(*NormalizeExtra(padded), "{}");
  std::string over = "{\"a\":1" + std::string(1048577 - 7, ' ') + "}";
  ASSERT_EQ(over.size(), 1048577u);
  EXPECT_EQ(NormalizeExtra(over).error().Message(),
            "extra is too large (1048577 bytes, limit is 65536)");
  // Not even looked at: invalid text past the cap reports size, not syntax.
  EXPECT_EQ(NormalizeExtra("{" + std::string(1048577, 'x')).error().Message(),
            "extra is too large (1048578 bytes, limit is 65536)");
}

TEST(NormalizeExtra, DeepNestingRefusedWithoutCrash) {
  std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto r = NormalizeExtra(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "extra is nested too deeply (more than 512 levels)");
  std::string ok = "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}";
  EXPECT_TRUE(NormalizeExtra(ok).has_value());
}

TEST(Normalize, Steps) {
  Time now = *Time::Parse("2026-10-01T08:00:00Z");
  Observation o{.Source = "hello", .Kind = "ping"};
  o.TS = *Time::Parse("2026-10-01T12:00:00.1239+02:00");
  ASSERT_TRUE(o.Normalize(now, "box").has_value());
  EXPECT_EQ(o.TS.Format(), "2026-10-01T10:00:00.123Z");
  EXPECT_EQ(o.Host, "box");
  EXPECT_EQ(o.Extra, "{}");

  Observation zero{.Host = "mine", .Source = "s", .Kind = "k", .Extra = "{ }"};
  ASSERT_TRUE(zero.Normalize(now, "box").has_value());
  EXPECT_EQ(zero.TS, now);
  EXPECT_EQ(zero.Host, "mine");

  // A real 1970 moment is a time, not "unset".
  Observation epoch{.Source = "s", .Kind = "k"};
  epoch.TS = *Time::FromUnixMilli(0);
  ASSERT_TRUE(epoch.Normalize(now, "").has_value());
  EXPECT_EQ(epoch.TS.UnixMilli(), 0);

  Observation both{.Source = "Git", .Kind = "Bad Kind"};
  EXPECT_EQ(both.Normalize(now, "").error().Message(),
            "invalid source \"Git\": want [a-z0-9][a-z0-9._-]{0,63}");
  Observation kind{.Source = "git", .Kind = "Bad"};
  EXPECT_EQ(kind.Normalize(now, "").error().Message(),
            "invalid kind \"Bad\": want [a-z0-9][a-z0-9._-]{0,63}");

  // Titles and apps are stored as valid UTF-8 without control characters:
  // the white space ones (tab, line feed, carriage return) read as spaces.
  struct TitleCase {
    std::string in, want;
  } titles[] = {
      {"owner/\xFFname", "owner/\uFFFDname"},
      {"a\nb\r\x1b[31mc\x7f\u0085d", "a b \uFFFD[31mc\uFFFD\uFFFDd"},
      {"Fix login\r\nin Safari\tnow", "Fix login  in Safari now"},
      {"tab\tspaced \u20AC \uFFFD", "tab spaced \u20AC \uFFFD"},
      {std::string("nul\0end", 7), "nul\uFFFDend"},
      {"cut \xE2\x82", "cut \uFFFD\uFFFD"},
  };
  for (const auto& c : titles) {
    Observation t{.Source = "s", .Kind = "k", .App = c.in, .Title = c.in};
    ASSERT_TRUE(t.Normalize(now, "").has_value());
    EXPECT_EQ(t.Title, c.want) << c.in;
    EXPECT_EQ(t.App, c.want) << c.in;
  }

  // A bad extra keeps the steps before it applied.
  Observation bad{.Source = "s", .Kind = "k", .Extra = "[1]"};
  EXPECT_FALSE(bad.Normalize(now, "box").has_value());
  EXPECT_EQ(bad.TS, now);
  EXPECT_EQ(bad.Host, "box");
}

// A stored extra is embedded as the object it is, written as stored: no trip
// through doubles or a map, so numbers no double holds, member order and
// duplicate members come out as they went in, in compact and indented output.
// A title or app name of megabytes is stored as its first 64 KiB, cut
// between characters and marked with "…"; one that fits is kept whole.
TEST(Normalize, LongAppsAndTitlesAreCutOnACharacterBoundary) {
  const Time now = *Time::FromUnixMilli(1700000000000);
  const std::string fits(kMaxTextBytes, 'a');
  const std::string euros = [] {
    std::string s;
    for (int i = 0; i < 400000; ++i) s += "\u20AC";
    return s;
  }();
  struct Case {
    std::string name, in;
    size_t want_bytes;
    bool cut;
  } cases[] = {
      {"exactly the cap", fits, kMaxTextBytes, false},
      {"a byte over", fits + "b", kMaxTextBytes, true},
      // 65533 bytes of three-byte characters leave no room for a split one.
      {"three-byte characters", euros, kMaxTextBytes - 3 - (kMaxTextBytes - 3) % 3 + 3, true},
  };
  for (const Case& c : cases) {
    Observation o{.Source = "s", .Kind = "k", .App = c.in, .Title = c.in};
    ASSERT_TRUE(o.Normalize(now, "").has_value()) << c.name;
    for (const std::string* got : {&o.App, &o.Title}) {
      EXPECT_EQ(got->size(), c.want_bytes) << c.name;
      EXPECT_TRUE(ValidUTF8(*got)) << c.name;
      EXPECT_EQ(got->ends_with("\u2026"), c.cut) << c.name;
      EXPECT_EQ(c.in.compare(0, got->size() - (c.cut ? 3 : 0), *got, 0, got->size() - (c.cut ? 3 : 0)), 0)
          << c.name;
    }
  }
}

TEST(JSONForms, ExtraEmbeddedAsStored) {
  struct Case {
    std::string extra;
    std::string indented;  // the member as an indented dump lays it out
  } cases[] = {
      {R"({"big":1e400,"small":-1E-400})", "{\n    \"big\": 1e400,\n    \"small\": -1E-400\n  }"},
      {R"({"n":12345678901234567890123,"f":2.50,"z":-0})",
       "{\n    \"n\": 12345678901234567890123,\n    \"f\": 2.50,\n    \"z\": -0\n  }"},
      {R"({"z":1,"a":2,"m":3})", "{\n    \"z\": 1,\n    \"a\": 2,\n    \"m\": 3\n  }"},
      {R"({"a":1,"a":2})", "{\n    \"a\": 1,\n    \"a\": 2\n  }"},
      {R"({"s":"a,b:{c}[d] \"q\" \\","e":{},"l":[],"x":[1,{"y":[2]}]})",
       "{\n    \"s\": \"a,b:{c}[d] \\\"q\\\" \\\\\",\n    \"e\": {},\n    \"l\": [],\n    \"x\": [\n      1,\n      {\n"
       "        \"y\": [\n          2\n        ]\n      }\n    ]\n  }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Observation o{.ID = 1, .Source = "s", .Kind = "k", .Extra = c.extra};
    ASSERT_TRUE(o.Normalize(*Time::FromUnixMilli(0), "").has_value());
    OrderedJson j = ToJSON(o);
    EXPECT_EQ(DumpJSON(j), R"({"id":1,"ts":"1970-01-01T00:00:00Z","source":"s","kind":"k","extra":)" + c.extra + "}");
    std::string pretty = DumpJSON(j, 2);
    EXPECT_NE(pretty.find("\"extra\": " + c.indented + "\n}"), std::string::npos) << pretty;
    Classification cl{.ID = 1, .Provider = "p", .Extra = c.extra};
    EXPECT_NE(DumpJSON(ToJSON(cl)).find(R"("extra":)" + c.extra), std::string::npos);
  }
  // Inside a larger answer too, and an indented dump parses to the same
  // value as the compact one.
  OrderedJson answer = OrderedJson::object();
  answer["observations"] = OrderedJson::array();
  answer["observations"].push_back(ToJSON(Observation{.Source = "s", .Kind = "k", .Extra = R"({"b":[1,2],"a":{}})"}));
  EXPECT_EQ(ParseJSON(DumpJSON(answer, 2)).value(), ParseJSON(DumpJSON(answer)).value());
  EXPECT_NE(DumpJSON(answer).find(R"("extra":{"b":[1,2],"a":{}})"), std::string::npos);
  // A row stored before invalid UTF-8 was refused still embeds as an object
  // and keeps the output valid UTF-8.
  Observation old{.Source = "s", .Kind = "k", .Extra = "{\"t\":\"a\xff" "b\"}"};
  EXPECT_NE(DumpJSON(ToJSON(old)).find("\"extra\":{\"t\":\"a\uFFFDb\"}"), std::string::npos) << DumpJSON(ToJSON(old));
}

TEST(JSONForms, LeaveOutEmptiesAndEmbedExtra) {
  Observation o{.ID = 7, .Source = "hello", .Kind = "ping", .Extra = R"({"name":"world"})"};
  o.TS = *Time::Parse("2026-10-01T10:00:00.120Z");
  EXPECT_EQ(DumpJSON(ToJSON(o)),
            R"({"id":7,"ts":"2026-10-01T10:00:00.12Z","source":"hello","kind":"ping","extra":{"name":"world"}})");

  Source s{.ID = "window", .ExtraSchema = R"({"type":"object"})"};
  EXPECT_EQ(DumpJSON(ToJSON(s)),
            R"({"id":"window","extra_schema":{"type":"object"},"updated_at":"0001-01-01T00:00:00Z","observation_count":0})");
  s.LastTS = *Time::FromUnixMilli(1000);
  EXPECT_NE(DumpJSON(ToJSON(s)).find(R"("last_ts":"1970-01-01T00:00:01Z")"), std::string::npos);

  Classification c{.ID = 1, .ObservationID = 7, .Provider = "bundled", .Confidence = 0.5};
  c.TS = *Time::FromUnixMilli(0);
  EXPECT_EQ(DumpJSON(ToJSON(c)),
            R"({"id":1,"observation_id":7,"ts":"1970-01-01T00:00:00Z","provider":"bundled","confidence":0.5})");
  c.TaskID = "ABC-1";
  c.Category = "coding";
  EXPECT_TRUE(c.Usable());
  EXPECT_NE(DumpJSON(ToJSON(c)).find(R"("category":"coding")"), std::string::npos);
  c.Category = "unknown";
  EXPECT_FALSE(c.Usable());
}

}  // namespace
}  // namespace qor::model
