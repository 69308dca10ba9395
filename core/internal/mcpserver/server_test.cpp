/*
 * Tests the Server from outside: Handle for single lines and batches, Serve over string streams,
 * and the tool list. TestServer registers five tools in a fixed order so that each outcome of
 * tools/call has its own tool: a working echo, a failing handler, a raw Tool whose result breaks
 * its declared schema, a tool with no output schema, and one whose result JSON is built directly.
 * Answer folds the no-answer case into an empty string, which the case table uses to mean that
 * nothing may be sent.
 */
#include "internal/mcpserver/server.hpp"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.hpp"

namespace qor::mcpserver {
namespace {

struct EchoIn {
  std::string Text;
  // Optional, so a call without times leaves 0 and the handler still says the text once.
  int64_t Times = 0;
};
QOR_MCP_RECORD(EchoIn) {
  v.Field({"text", "what to say"}, s.Text);
  v.Field({"times", "how often", kOptional}, s.Times);
}

struct EchoOut {
  std::string Said;
  // Optional and empty in every echo result, so the encoded answer carries only said, as in
  // {"said":"abab"}, with no extra key.
  std::vector<std::string> Extra;
};
QOR_MCP_RECORD(EchoOut) {
  v.Field({"said"}, s.Said);
  v.Field({"extra", "", kOptional}, s.Extra);
}

// An output whose inner JSON another package wrote.
struct Wrapped {
  // The elsewhere tool fills this from an OrderedJson, yet its output schema is EchoOut's, as the
  // tool list test shows for tools[4].
  AsJSON<EchoOut> Echo;
};
QOR_MCP_RECORD(Wrapped) { v.Field({"echo"}, s.Echo); }

// A server whose tools show each path of tools/call: a working one, one
// whose handler fails, one whose result does not fit its declared output,
// and one without an output schema.
Server TestServer() {
  // Name, title and version go to serverInfo, and the second argument becomes instructions in
  // every initialize answer below.
  Server s({"qor", "qorvane", "1.2.3"}, "read the data");
  Annotations ro;
  ro.ReadOnlyHint = true;
  // The loop runs max(times, 1) times: times 2 with text ab gives abab, and an absent or zero
  // times gives the text once. Only readOnlyHint is set, so only it is listed.
  s.AddTool<EchoIn, EchoOut>({"echo", "Says the text.", ro},
                             [](const Context&, const EchoIn& in) -> Result<EchoOut> {
                               EchoOut out;
                               for (int64_t i = 0; i < std::max<int64_t>(in.Times, 1); ++i)
                                 out.Said += in.Text;
                               return out;
                             });
  // The handler's failure text, it broke, becomes the tool error's text unchanged, with no tool
  // name in front.
  s.AddTool<NoMembers, EchoOut>(
      {"broken", "Fails.", {}},
      [](const Context&, const NoMembers&) -> Result<EchoOut> { return Fail("it broke"); });
  // Registered as a raw Tool, so nothing converts its result through EchoOut. said comes back as
  // 1, and only the output check before sending catches it.
  Tool drift;
  drift.Info = {"drift", "Returns what its schema does not promise.", {}};
  drift.Input = ShapeOf<NoMembers>();
  drift.Output = ShapeOf<EchoOut>();
  drift.Call = [](const Context&, const Json&) -> Result<OrderedJson> {
    return OrderedJson{{"said", 1}};
  };
  s.AddTool(std::move(drift));
  Annotations change;
  change.DestructiveHint = false;
  change.IdempotentHint = true;
  change.OpenWorldHint = false;
  // With JsonObject as Out, no output schema is declared and the handler's object goes out as it
  // is. Three hints are set and ReadOnlyHint is not, so the list carries exactly those three.
  s.AddTool<NoMembers, JsonObject>({"pass", "Passes an object through.", change},
                                   [](const Context&, const NoMembers&) -> Result<JsonObject> {
                                     return JsonObject{Json::parse(R"({"any":["shape"]})")};
                                   });
  s.AddTool<NoMembers, Wrapped>({"elsewhere", "Returns JSON made elsewhere.", {}},
                                [](const Context&, const NoMembers&) -> Result<Wrapped> {
                                  // extra holds the integer 2 where EchoOut wants strings, so the
                                  // answer is a tool error naming the path "echo"."extra"[1].
                                  return Wrapped{{OrderedJson{{"said", "x"}, {"extra", {"a", 2}}}}};
                                });
  return s;
}

// No real answer is an empty string, so an empty result marks that Handle returned nothing.
std::string Answer(Server& s, std::string_view line) {
  auto a = s.Handle(Context::Background(), line);
  return a ? *a : std::string();
}

// The bad_alloc leaves the handler and is caught in CallTool, so the client gets a normal result
// with isError rather than a JSON-RPC error. A ping sent right after is still answered with its
// own id.
TEST(Protocol, AToolOutOfMemoryIsAToolErrorAndTheServerGoesOn) {
  Server s({"qor", "", "1"}, "");
  s.AddTool<NoMembers, EchoOut>({"hungry", "Runs out of memory.", {}},
                                [](const Context&, const NoMembers&) -> Result<EchoOut> {
                                  throw std::bad_alloc();
                                });
  auto a = ParseJSON(Answer(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hungry"}})"));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["isError"], true) << a->dump();
  EXPECT_EQ((*a)["result"]["content"][0]["text"],
            "hungry: out of memory; ask for less (fewer rows, shorter values)");
  EXPECT_EQ(Answer(s, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// Notifications and client responses expect nothing. Malformed messages, unknown methods and
// unknown tools expect JSON-RPC errors, while bad arguments, handler failures and schema
// mismatches come back as results carrying isError.
TEST(Protocol, AnswersEachMessageAsJSONRPC) {
  Server s = TestServer();
  struct Case {
    const char* name;
    const char* in;
    const char* want;  // "" = no answer at all
  };
  // Note the split: an unknown tool is a protocol error with kInvalidParams, but arguments that
  // fail the input schema are answered as a successful call with isError.
  const Case cases[] = {
      {"initialize with a version we speak answers that version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize",
        "params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},
        "serverInfo":{"name":"qor","title":"qorvane","version":"1.2.3"},"instructions":"read the data"}})"},
      {"initialize with an unknown version answers our newest",
       R"({"jsonrpc":"2.0","id":"a","method":"initialize",
        "params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},
        "serverInfo":{"name":"qor","title":"qorvane","version":"1.2.3"},"instructions":"read the data"}})"},
      {"initialize without a version",
       R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"initialize: protocolVersion must be a string"}})"},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"a notification of an unknown method",
       R"({"jsonrpc":"2.0","method":"bogus/thing","params":{}})", ""},
      {"a response from the client", R"({"jsonrpc":"2.0","id":9,"result":{}})", ""},
      {"ping", R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: \"resources/list\""}})"},
      {"parse error", R"({"jsonrpc":"2.0","id":5,)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700}})"},
      {"not an object", R"(42)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: a message must be a JSON object"}})"},
      {"wrong jsonrpc version", R"({"jsonrpc":"1.0","id":6,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"invalid request: want JSON-RPC 2.0 with a text method and id"}})"},
      {"unknown tool",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool \"nope\""}})"},
      {"a tool's result",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"text":"ab","times":2}}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"{\"said\":\"abab\"}"}],"structuredContent":{"said":"abab"}}})"},
      {"an unknown argument is a tool error",
       R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","bogus":1}}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"invalid arguments: unknown key \"bogus\""}],"isError":true}})"},
      {"a text where an integer belongs is a tool error",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","times":"5"}}})",
       R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"invalid arguments: \"times\": want integer, got string"}],"isError":true}})"},
      {"absent arguments miss the required member",
       R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"invalid arguments: missing key \"text\""}],"isError":true}})"},
      {"a handler's failure is a tool error",
       R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"broken"}})",
       R"({"jsonrpc":"2.0","id":13,"result":{"content":[{"type":"text","text":"it broke"}],"isError":true}})"},
      {"a result that breaks its schema never reaches the client",
       R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"drift"}})",
       R"({"jsonrpc":"2.0","id":14,"result":{"content":[{"type":"text","text":"drift: the result does not fit its output schema: \"said\": want string, got integer"}],"isError":true}})"},
      {"a tool without output schema passes its object",
       R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"pass","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":15,"result":{"content":[{"type":"text","text":"{\"any\":[\"shape\"]}"}],"structuredContent":{"any":["shape"]}}})"},
      {"JSON made elsewhere is held to the described record's schema",
       R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"elsewhere"}})",
       R"({"jsonrpc":"2.0","id":17,"result":{"content":[{"type":"text","text":"elsewhere: the result does not fit its output schema: \"echo\".\"extra\"[1]: want string, got integer"}],"isError":true}})"},
      {"a batch answers its requests only",
       R"([{"jsonrpc":"2.0","id":16,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"}])",
       R"([{"jsonrpc":"2.0","id":16,"result":{}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Answer(s, c.in);
    if (std::string(c.want).empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    ASSERT_FALSE(got.empty());
    // Every answer must fit on one line, since the line feed is the message boundary on the
    // output.
    EXPECT_EQ(got.find('\n'), std::string::npos);
    Json g = Json::parse(got), w = Json::parse(c.want);
    // For a parse error, only the code and the null id are compared; an unparsable message has no
    // id that could be echoed.
    if (g.is_object() && g.contains("error") && g["error"]["code"] == kParseError) {
      EXPECT_EQ(g["error"]["code"], w["error"]["code"]);  // the parser's words are its own
      EXPECT_TRUE(g["id"].is_null());
      continue;
    }
    // Both sides are parsed, so the whitespace and line breaks inside the expected strings do not
    // matter.
    EXPECT_EQ(g, w) << got;
  }
}

TEST(Protocol, ToolListCarriesSchemasAndHintsInRegistrationOrder) {
  Server s = TestServer();
  Json got =
      Json::parse(Answer(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"));
  const Json& tools = got["result"]["tools"];
  // Five tools, in the order TestServer adds them: echo, broken, drift, pass, elsewhere.
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["description"], "Says the text.");
  // Field descriptions show up in the schemas, and an empty description, like that of said, is
  // left out.
  EXPECT_EQ(tools[0]["inputSchema"], Json::parse(R"({"type":"object","properties":{
      "text":{"type":"string","description":"what to say"},"times":{"type":"integer","description":"how often"}},
      "required":["text"],"additionalProperties":false})"));
  EXPECT_EQ(tools[0]["outputSchema"], Json::parse(R"({"type":"object","properties":{
      "said":{"type":"string"},"extra":{"type":["null","array"],"items":{"type":"string"}}},
      "required":["said"],"additionalProperties":false})"));
  EXPECT_EQ(tools[0]["annotations"], Json::parse(R"({"readOnlyHint":true})"));
  EXPECT_EQ(tools[1]["name"], "broken");
  EXPECT_FALSE(tools[1].contains("annotations"));  // no hint set, nothing said
  EXPECT_EQ(tools[3]["name"], "pass");
  EXPECT_FALSE(tools[3].contains("outputSchema"));
  // The nested AsJSON<EchoOut> member is described by EchoOut's own schema, identical to echo's
  // output schema.
  EXPECT_EQ(tools[4]["outputSchema"]["properties"]["echo"], tools[0]["outputSchema"]);
  EXPECT_EQ(
      tools[3]["annotations"],
      Json::parse(R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"));
}

TEST(Protocol, ServeWritesOneLinePerAnswerAndEndsWithItsInput) {
  Server s = TestServer();
  // Covers each line rule: a CRLF line loses its carriage return, the empty line is skipped, the
  // notification gets nothing, the escaped line feed in the echo text stays escaped in the answer,
  // and a last line without a line feed is still read. That leaves three answers, with ids 1, 2
  // and 3.
  std::istringstream in(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/"
      "call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"a\\nb\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}");  // the last line has no line feed
  std::ostringstream out;
  ASSERT_TRUE(s.Serve(Context::Background(), in, out));
  std::vector<Json> lines;
  std::istringstream written(out.str());
  for (std::string line; std::getline(written, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 3u) << out.str();
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1]["result"]["structuredContent"]["said"], "a\nb");
  EXPECT_EQ(lines[2]["id"], 3);
  // Each answer, the last included, ends with a line feed.
  EXPECT_EQ(out.str().back(), '\n');
}

TEST(Protocol, AnOverlongLineIsAnsweredWithAParseErrorAndTheNextIsServed) {
  Server s = TestServer();
  // Far past the cap, so a reader that kept the whole line would show in
  // memory; the cap itself must not cut a message that fits.
  std::string big = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"" +
                    std::string(Server::kMaxLine, 'x') + "\"}}";
  // The padding alone is kMaxLine bytes, so the line passes the cap by its prefix and suffix. The
  // reader keeps kMaxLine bytes, drops the rest and answers with a parse error and a null id, then
  // serves the next line, id 2, normally.
  std::istringstream in(big + "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  std::ostringstream out;
  ASSERT_TRUE(s.Serve(Context::Background(), in, out));
  std::vector<Json> lines;
  std::istringstream written(out.str());
  for (std::string line; std::getline(written, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 2u) << out.str().substr(0, 400);
  EXPECT_EQ(lines[0]["error"]["code"], kParseError);
  EXPECT_TRUE(lines[0]["id"].is_null());
  EXPECT_EQ(lines[1]["id"], 2);
  EXPECT_TRUE(lines[1].contains("result"));
}

TEST(Protocol, ServeStopsAtTheContextsEnd) {
  Server s = TestServer();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Serve starts: the loop checks the context before reading, so the ping is
  // never read and Serve still returns OK with nothing written.
  cancel();
  std::istringstream in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  std::ostringstream out;
  ASSERT_TRUE(s.Serve(ctx, in, out));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qor::mcpserver
