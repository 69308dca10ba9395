/*
 * Tests that one record description per type, given through QOR_MCP_RECORD, drives four things
 * that must agree: the JSON Schema from SchemaOf(ShapeOf<T>()), the argument check done by Check,
 * decoding with FromValue and encoding with ToValue. Every holds one member of each kind, Inner
 * appears both nested and as list items, and Foreign is a type from another namespace described in
 * this one. Encoded records are checked against their own shape, so encoding and checking cannot
 * drift apart unnoticed.
 */
#include "internal/mcpserver/schema.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/mcpserver/record.hpp"

// A record of another package, described here without touching it.
namespace qor::elsewhere {
struct Foreign {
  std::string Name;
  int32_t Small = 0;
};
}  // namespace qor::elsewhere

namespace qor::mcpserver {

// The description lives in qor::mcpserver rather than beside the struct, and the type still gets a
// schema, an encoding and a check in the last test; its int32_t member is described as an integer.
QOR_MCP_RECORD(elsewhere::Foreign) {
  v.Field({"name"}, s.Name);
  v.Field({"small"}, s.Small);
}

namespace {

struct Inner {
  std::string Name;
  int64_t Count = 0;
};
QOR_MCP_RECORD(Inner) {
  v.Field({"name"}, s.Name);
  // Because count is kOptional, the expected Inner schema lists only name under required.
  v.Field({"count", "", kOptional}, s.Count);
}

struct Every {
  std::string Text;
  int64_t Number = 0;
  double Real = 0;
  bool Flag = false;
  Time When;
  Json Anything;
  JsonObject Object;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Counts;
  std::optional<double> Rate;
  Inner Nested;
  std::vector<Inner> Items;
};
QOR_MCP_RECORD(Every) {
  v.Field({"text", "a text"}, s.Text);
  // Every member but text is kOptional, so the expected schema lists only text under required, and
  // an empty object fails the check only for text.
  v.Field({"number", "", kOptional}, s.Number);
  v.Field({"real", "", kOptional}, s.Real);
  v.Field({"flag", "", kOptional}, s.Flag);
  v.Field({"when", "", kOptional}, s.When);
  v.Field({"anything", "", kOptional}, s.Anything);
  v.Field({"object", "", kOptional}, s.Object);
  v.Field({"tags", "", kOptional}, s.Tags);
  v.Field({"counts", "", kOptional}, s.Counts);
  v.Field({"rate", "", kOptional}, s.Rate);
  v.Field({"nested", "", kOptional}, s.Nested);
  v.Field({"items", "", kOptional}, s.Items);
}

TEST(Schema, RecordsGiveTypedPropertiesRequiredMembersAndNoOthers) {
  // Schema expected for Inner, reused for nested and as the item schema of items, so a nested
  // record is written inline in full.
  OrderedJson inner = OrderedJson::parse(R"({"type":"object","properties":{"name":{"type":"string"},
      "count":{"type":"integer"}},"required":["name"],"additionalProperties":false})");
  OrderedJson want = OrderedJson::object();
  want["type"] = "object";
  // Property order follows the Field calls, and the dump comparison below makes that order part of
  // the test. Lists allow null, std::optional<double> gives a plain number, Time is a string and
  // free JSON gets the empty schema.
  want["properties"] = OrderedJson::parse(R"({
    "text": {"type": "string", "description": "a text"},
    "number": {"type": "integer"},
    "real": {"type": "number"},
    "flag": {"type": "boolean"},
    "when": {"type": "string"},
    "anything": {},
    "object": {"type": "object"},
    "tags": {"type": ["null", "array"], "items": {"type": "string"}},
    "counts": {"type": "object", "additionalProperties": {"type": "integer"}},
    "rate": {"type": "number"}
  })");
  want["properties"]["nested"] = inner;
  want["properties"]["items"] = OrderedJson{{"type", {"null", "array"}}, {"items", inner}};
  want["required"] = {"text"};
  want["additionalProperties"] = false;
  EXPECT_EQ(SchemaOf(ShapeOf<Every>()).dump(), want.dump());

  // A record without members still says it is an object without members.
  EXPECT_EQ(SchemaOf(ShapeOf<NoMembers>()).dump(),
            R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(Schema, CheckAcceptsExactlyWhatTheSchemaDescribes) {
  const Shape shape = ShapeOf<Every>();
  struct Case {
    const char* args;
    const char* error;  // "" = accepted
  };
  // Each error names the path to the bad value: a quoted key, [n] for a list index and a dot
  // before a nested key. A string at index 1 of tags reads "tags"[1], and a number one past the
  // largest int64_t is refused like 5.5.
  const Case cases[] = {
      {R"({"text":"x"})", ""},
      {R"({"text":"x","number":5,"real":2,"flag":true,"when":"2026-10-01T09:00:00Z","anything":[1,{"a":null}],
          "object":{"k":1},"tags":["a"],"counts":{"a":1},"rate":1.5,"nested":{"name":"n"},
          "items":[{"name":"a","count":2}]})",
       ""},
      {R"({"text":"x","number":5.0})", ""},  // a whole number written with a fraction is an integer
      {R"({"text":"x","tags":null})", ""},   // a list may be null
      {R"({})", R"(missing key "text")"},
      {R"({"text":"x","bogus":1})", R"(unknown key "bogus")"},
      {R"({"text":1})", R"("text": want string, got integer)"},
      {R"({"text":"x","number":"5"})", R"("number": want integer, got string)"},
      {R"({"text":"x","number":5.5})", R"("number": want an integer within 64 bits)"},
      {R"({"text":"x","number":9223372036854775808})",
       R"("number": want an integer within 64 bits)"},
      {R"({"text":"x","number":null})", R"("number": want integer, got null)"},
      {R"({"text":"x","flag":1})", R"("flag": want boolean, got integer)"},
      {R"({"text":"x","object":[]})", R"("object": want object, got array)"},
      {R"({"text":"x","tags":["a",2]})", R"("tags"[1]: want string, got integer)"},
      {R"({"text":"x","counts":{"a":"b"}})", R"("counts"."a": want integer, got string)"},
      {R"({"text":"x","nested":{"name":"n","extra":1}})", R"(unknown key "nested"."extra")"},
      {R"({"text":"x","items":[{"count":1}]})", R"(missing key "items"[0]."name")"},
      {R"([])", R"(want object, got array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // A Status is true on success, so the expected text is empty exactly when Check accepts the
    // arguments.
    Status st = Check(shape, Json::parse(c.args));
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error);
  }
}

TEST(Schema, DecodedArgumentsAndEncodedRecordsFollowTheDescription) {
  Every in;
  // number is written 7.0 and still decodes to the int64_t 7, the same rule by which Check takes a
  // whole-valued fraction as an integer.
  FromValue(Json::parse(R"({"text":"x","number":7.0,"tags":["a","b"],"counts":{"k":3},"rate":2.5,
      "nested":{"name":"n","count":4},"object":{"k":[1]},"anything":"any"})"),
            in);
  EXPECT_EQ(in.Text, "x");
  EXPECT_EQ(in.Number, 7);
  EXPECT_EQ(in.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(in.Counts.at("k"), 3);
  ASSERT_TRUE(in.Rate.has_value());
  EXPECT_EQ(*in.Rate, 2.5);
  EXPECT_EQ(in.Nested.Count, 4);
  EXPECT_EQ(in.Object.value, Json::parse(R"({"k":[1]})"));
  EXPECT_EQ(in.Anything, "any");

  // Optional members are left out when empty, others always written; every
  // encoded record fits its own schema.
  Every empty;
  // For a default Every, zero number and real, false flag, the empty object and the nested record
  // stay. The null Anything, default When, empty tags, counts and items, and the unset rate are
  // dropped, while text is written as an empty string.
  OrderedJson out = ToValue(empty);
  EXPECT_EQ(
      out.dump(),
      R"({"text":"","number":0,"real":0.0,"flag":false,"object":{},"nested":{"name":"","count":0}})");
  EXPECT_TRUE(Check(ShapeOf<Every>(), out));
  EXPECT_TRUE(Check(ShapeOf<Every>(), ToValue(in)));
}

TEST(Schema, RecordsOfOtherPackagesAreDescribedHere) {
  // A list of described records encodes to an array of objects, and its shape checks that array,
  // so a vector needs no description of its own.
  std::vector<elsewhere::Foreign> list{{"a", 3}};
  EXPECT_EQ(ToValue(list).dump(), R"([{"name":"a","small":3}])");
  EXPECT_EQ(SchemaOf(ShapeOf<elsewhere::Foreign>())["properties"]["small"]["type"], "integer");
  EXPECT_TRUE(Check(ShapeOf<std::vector<elsewhere::Foreign>>(), ToValue(list)));
}

}  // namespace
}  // namespace qor::mcpserver
