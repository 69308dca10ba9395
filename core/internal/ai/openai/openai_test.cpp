// The client against the fake llama-server over a real socket: what each
// request carries, how answers of every shape and status come back, the
// answer cap, and loopback traffic that never goes to a proxy.
#include "internal/ai/openai/openai.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ai/schema/schema.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/http/test_util.hpp"
#include "testing/fake_llama/fake_llama.hpp"
#include "testing/scoped_env.hpp"

namespace qor::openai {
namespace {

using namespace std::chrono_literals;
using fakellama::FakeLlama;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts a fake server. On failure it records a non-fatal failure with the error text and returns
// null, so every caller asserts on the result before using it.
std::unique_ptr<FakeLlama> StartFake(fakellama::Options o = {}) {
  auto f = FakeLlama::Start(std::move(o));
  EXPECT_TRUE(f.has_value()) << ErrText(f);
  return f ? std::move(*f) : nullptr;
}

// One user turn and nothing else, so Schema, SchemaName, MaxTokens and Temperature keep their
// defaults; MaxTokens 0 reaches the body as 300.
ChatRequest Ask(std::string text = "Classify this screenshot.") {
  ChatRequest r;
  r.Messages = {{.Role = "user", .Text = std::move(text)}};
  return r;
}

// A body that is not JSON fails the test and yields an empty Json, so the comparisons that follow
// fail too.
Json BodyOf(const fakellama::LoggedRequest& r) {
  auto j = ParseJSON(r.Body);
  EXPECT_TRUE(j.has_value()) << r.Body;
  return j ? *j : Json();
}

// Each case sets the Structured mode and whether a schema and a name are given, then compares the
// response_format that the fake logged. "prompt" never sends one, even with a schema. json_object
// ignores the schema. json_schema without a schema sends nothing.
TEST(Chat, ResponseFormatFollowsTheModeAndTheSchema) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  const std::string schema = schema::JSONSchema();
  const Json schema_doc = *ParseJSON(schema);
  struct Case {
    std::string structured;
    bool with_schema;
    std::string schema_name;
    // Absent: no response_format member at all.
    std::optional<Json> want;
  };
  // The expected member in json_schema mode under the name "activity": strict is on and the schema
  // is embedded as a parsed document, not as a string.
  const Json with_schema = {{"type", "json_schema"},
                            {"json_schema", {{"name", "activity"}, {"strict", true}, {"schema", schema_doc}}}};
  // The same member when SchemaName is empty, which falls back to "answer".
  Json default_name = with_schema;
  default_name["json_schema"]["name"] = "answer";
  const Case cases[] = {
      {"prompt", true, "activity", std::nullopt},
      {"json_object", false, "", Json{{"type", "json_object"}}},
      {"json_object", true, "activity", Json{{"type", "json_object"}}},
      {"json_schema", false, "", std::nullopt},
      {"json_schema", true, "activity", with_schema},
      {"json_schema", true, "", default_name},
      {"", true, "activity", with_schema},  // any other value is json_schema
  };
  for (const Case& k : cases) {
    // A new client for each case, because Structured belongs to the client. The fake lives across
    // cases, so Requests().back() is always this case's request.
    Client c{.BaseURL = fake->BaseURL(), .Structured = k.structured};
    ChatRequest req = Ask();
    if (k.with_schema) req.Schema = schema;
    req.SchemaName = k.schema_name;
    auto r = c.Chat(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << k.structured << ": " << ErrText(r);
    Json body = BodyOf(fake->Requests().back());
    std::string name = k.structured + (k.with_schema ? " with a schema" : "");
    if (!k.want) {
      EXPECT_FALSE(body.contains("response_format")) << name;
    } else {
      EXPECT_EQ(body["response_format"], *k.want) << name;
    }
  }
  // The schema travels as the document itself, in its own member order.
  std::string compact = *CompactJSON(schema);
  // This is checked on the raw body because Json equality ignores member order. The last request
  // is the empty-mode case that carries a schema, so a "schema" member is present.
  EXPECT_THAT(fake->Requests().back().Body, HasSubstr("\"schema\":" + compact));
}

TEST(Chat, BodyAndHeaders) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  struct Case {
    std::string name;
    int max_tokens;
    std::map<std::string, std::string> extra;
    std::string api_key;
    std::string base_suffix;
    Json want_max_tokens;
  };
  // MaxTokens of 0 and -5 both become 300. Base suffixes "///" and "/" must still give the path
  // /v1/chat/completions. In the last case the ExtraBody "77" beats the request's 64, because
  // extra members are written last.
  const Case cases[] = {
      {"zero tokens", 0, {}, "", "", 300},
      {"negative tokens", -5, {}, "", "///", 300},
      {"given tokens", 64, {}, "k-1", "/", 64},
      {"extra body wins", 64, {{"max_tokens", "77"}, {"chat_template_kwargs", R"({"enable_thinking": false})"}},
       "", "", 77},
  };
  for (const Case& k : cases) {
    Client c{.BaseURL = fake->BaseURL() + k.base_suffix, .APIKey = k.api_key, .Model = "m-1",
             .ExtraBody = k.extra};
    ChatRequest req;
    req.Messages = {{.Role = "system", .Text = "be brief"}, {.Role = "user", .Text = "hi <there>"}};
    req.MaxTokens = k.max_tokens;
    req.Temperature = 0.25;
    auto r = c.Chat(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << k.name << ": " << ErrText(r);
    auto logged = fake->Requests().back();
    EXPECT_EQ(logged.Method, "POST") << k.name;
    EXPECT_EQ(logged.Path, "/v1/chat/completions") << k.name;
    EXPECT_EQ(logged.Headers.Get("Content-Type"), "application/json") << k.name;
    EXPECT_EQ(logged.Headers.Get("Accept"), "application/json") << k.name;
    // Authorization appears only when APIKey is non-empty, as "Bearer k-1" in the third case.
    EXPECT_EQ(logged.Headers.Has("Authorization"), !k.api_key.empty()) << k.name;
    if (!k.api_key.empty()) {
      EXPECT_EQ(logged.Headers.Get("Authorization"), "Bearer " + k.api_key);
    }
    Json body = BodyOf(logged);
    EXPECT_EQ(body["max_tokens"], k.want_max_tokens) << k.name;
    EXPECT_EQ(body["model"], "m-1") << k.name;
    EXPECT_EQ(body["temperature"], 0.25) << k.name;
    EXPECT_EQ(body["stream"], false) << k.name;
    // Turns without an image send content as a plain string, not as a list of parts.
    EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"system","content":"be brief"},
                                                {"role":"user","content":"hi <there>"}])"))
        << k.name;
    if (k.extra.contains("chat_template_kwargs")) {
      EXPECT_EQ(body["chat_template_kwargs"], Json::parse(R"({"enable_thinking":false})"));
    }
  }
}

TEST(Chat, ImagesTravelAsDataURLs) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // All byte values, and lengths that need each kind of padding.
  std::string jpeg;
  // 256 = 3·85 + 1 leaves one byte over, so this encoding ends in "=". The nine-byte png below
  // divides by 3, giving exactly twelve characters with no padding.
  for (int i = 0; i < 256; ++i) jpeg += static_cast<char>(i);
  const std::string png = "\x89PNG\r\n\x1a\n!";
  ChatRequest req;
  // The first turn has empty Text and no ImageMIME, so the expected URL uses image/jpeg.
  req.Messages = {{.Role = "user", .Text = "", .Image = jpeg},
                  {.Role = "user", .Text = "and this", .Image = png, .ImageMIME = "image/png"}};
  auto r = Client{.BaseURL = fake->BaseURL()}.Chat(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << ErrText(r);

  Json messages = BodyOf(fake->Requests().back())["messages"];
  ASSERT_EQ(messages.size(), 2u);
  // With an image, content becomes a list: a text part first, even when the text is empty, then an
  // image_url part.
  EXPECT_EQ(messages[0]["content"][0], Json::parse(R"({"type":"text","text":""})"));
  EXPECT_EQ(messages[0]["content"][1]["type"], "image_url");
  EXPECT_THAT(messages[0]["content"][1]["image_url"]["url"].get<std::string>(),
              StartsWith("data:image/jpeg;base64,AAECAwQF"));
  EXPECT_EQ(messages[1]["content"][1]["image_url"]["url"], "data:image/png;base64,iVBORw0KGgoh");
  // The server decodes them back to the same bytes.
  EXPECT_EQ(*ReadFile(fake->ImagesDir() + "/1.jpg"), jpeg);
  EXPECT_EQ(*ReadFile(fake->ImagesDir() + "/2.png"), png);
}

TEST(Chat, AnswerShapes) {
  const std::string half1 = R"({"category":"coding",)";
  const std::string half2 = R"("activity":"x","task_id":null,"confidence":1})";
  // Each Replies entry answers one request, in order. The cases below are taken in the same order
  // by one client, so the two lists must stay aligned.
  auto fake = StartFake({.Replies = DumpJSON(Json::array({
                             Json{{"content", nullptr}},
                             Json{{"content", ""}},
                             Json{{"content", "plain text"}, {"model", "served-model"}, {"finish_reason", "length"}},
                             Json{{"parts", {half1, half2}}},
                             Json{{"content", Json::array({Json{{"type", "image_url"}}, Json{{"text", "t"}}})}},
                             Json{{"content", 42}},
                             Json{{"content", Json::array({"a"})}},
                             Json{{"body", R"({"model":"m","choices":[{"message":{}}]})"}},
                             Json{{"body", R"({"model":"m","choices":[]})"}},
                             Json{{"body", R"({"choices":"none"})"}},
                             Json{{"body", "<html>busy</html>"}},
                             Json{{"content", "no model"}, {"model", nullptr}},
                         }))});
  ASSERT_TRUE(fake);
  struct Case {
    std::string name;
    std::string want_text;  // when want_error is empty
    std::string want_error;
    std::string want_model = "fake-model";
    std::string want_finish = "stop";
  };
  // Fields left out of a case take the fake's defaults. "no content at all" has an empty message
  // and no finish_reason, so it gives empty text, model "m" and an empty finish reason, not an
  // error. A null model gives "". The two halves are joined with no separator.
  const Case cases[] = {
      {"null content", "", ""},
      {"empty content", "", ""},
      {"string content", "plain text", "", "served-model", "length"},
      {"two halves of an object", half1 + half2, ""},
      {"parts without text add nothing", "t", ""},
      {"a number", "", "unexpected message content: json: cannot unmarshal number into field \"content\" of type list of parts"},
      {"a list of strings", "", "unexpected message content: json: cannot unmarshal string into field \"content\" of type object"},
      {"no content at all", "", "", "m", ""},
      {"no choices", "", "chat answer has no choices"},
      {"choices of the wrong type", "", "unexpected chat answer: json: cannot unmarshal string into field \"choices\" of type list"},
      {"not JSON", "", "unexpected chat answer: invalid JSON"},
      {"no model named", "no model", "", ""},
  };
  Client c{.BaseURL = fake->BaseURL()};
  for (const Case& k : cases) {
    auto r = c.Chat(Context::Background(), Ask());
    if (!k.want_error.empty()) {
      ASSERT_FALSE(r.has_value()) << k.name;
      // StartsWith, because the decoder's message can carry more detail after this prefix.
      EXPECT_THAT(r.error().Message(), StartsWith(k.want_error)) << k.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << k.name << ": " << ErrText(r);
    EXPECT_EQ(r->Text, k.want_text) << k.name;
    EXPECT_EQ(r->Model, k.want_model) << k.name;
    EXPECT_EQ(r->FinishReason, k.want_finish) << k.name;
  }
}

TEST(Chat, ErrorStatusesCarryAShortenedBody) {
  // 600 bytes with runs of white space that collapse.
  std::string long_body = "\t\n";
  // 2 + 118·5 + 8 = 600 bytes. Collapsed and trimmed, this is 119 "oops" words, 594 bytes, so a
  // 500-byte limit must cut it.
  for (int i = 0; i < 118; ++i) long_body += "oops ";
  long_body += "oops    ";
  ASSERT_EQ(long_body.size(), 600u);
  auto fake = StartFake({.Replies = DumpJSON(Json::array({
                             Json{{"status", 500}, {"body", long_body}},
                             Json{{"status", 404}, {"body", ""}},
                             Json{{"status", 404}, {"body", " \n "}},
                         }))});
  ASSERT_TRUE(fake);
  Client c{.BaseURL = fake->BaseURL()};

  std::string collapsed;
  // "oops" plus 99 " oops" is 499 bytes. The 500th byte is the space that starts the next word, so
  // the expected snippet ends in "oops …".
  for (int i = 0; collapsed.size() < 500; ++i) collapsed += i == 0 ? "oops" : " oops";
  collapsed.resize(500);
  auto r = c.Chat(Context::Background(), Ask());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "server answered 500 Internal Server Error: " + collapsed + "…");
  const StatusError* se = As<StatusError>(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, 500);
  EXPECT_EQ(se->Body, collapsed + "…");

  // A 404 with an empty body and one with only white space both collapse to "", so the message has
  // no ": " part.
  for (int i = 0; i < 2; ++i) {
    auto empty = c.Chat(Context::Background(), Ask());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().Message(), "server answered 404 Not Found");
    ASSERT_NE(As<StatusError>(empty.error()), nullptr);
    EXPECT_EQ(As<StatusError>(empty.error())->Body, "");
  }
}

TEST(StatusError, Texts) {
  EXPECT_EQ((StatusError{503, "busy"}).Error(), "server answered 503 Service Unavailable: busy");
  // A code without a standard phrase keeps the format's spaces.
  EXPECT_EQ((StatusError{599, "odd"}).Error(), "server answered 599 : odd");
  // With an empty Body nothing is appended, yet the space after the code stays.
  EXPECT_EQ((StatusError{599, ""}).Error(), "server answered 599 ");
}

TEST(Snippet, CollapsesWhiteSpaceAndCutsOnACharacter) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  // In UTF-8, "é" is two bytes and "€" three. "abcdeé" is seven bytes, so a limit of 6 would split
  // "é" and drops it. "ab€" is five bytes, so it survives a limit of 5 but not 4. "ab   cd  ef"
  // collapses to "ab cd ef" before its first three bytes are kept. Text exactly at the limit gets
  // no "…".
  const Case cases[] = {
      {"  a \t b\r\n\nc  ", 500, "a b c"},
      {"a\u00a0\u3000b", 500, "a b"},  // Unicode spaces too
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef…"},
      // The cut ends on a whole character: "é" does not fit in 6 bytes.
      {"abcdeé", 6, "abcde…"},
      {"abcdeé", 7, "abcdeé"},
      {"ab€cd", 4, "ab…"},
      {"ab€cd", 5, "ab€…"},
      // White space is collapsed before the cut, which counts bytes.
      {"ab   cd  ef", 3, "ab …"},
      {std::string(600, 'x'), 500, std::string(500, 'x') + "…"},
      {"", 500, ""},
  };
  for (const Case& k : cases) EXPECT_EQ(internal::Snippet(k.in, k.limit), k.want) << k.in;
}

// The first pad keeps the whole body below 8 MiB. The second, 9 MiB, is cut at kMaxAnswerBytes,
// which truncates the JSON itself.
TEST(Chat, TheAnswerIsCutAtEightMebibytes) {
  // Answers that decode when read whole: white space, then a small answer.
  auto fake = StartFake({.Replies = DumpJSON(Json::array({
                             Json{{"content", "fits"}, {"pad", kMaxAnswerBytes - 400}},
                             Json{{"content", "cut"}, {"pad", 9 << 20}},
                         }))});
  ASSERT_TRUE(fake);
  Client c{.BaseURL = fake->BaseURL()};
  auto fits = c.Chat(Context::Background(), Ask());
  ASSERT_TRUE(fits.has_value()) << ErrText(fits);
  EXPECT_EQ(fits->Text, "fits");

  auto big = c.Chat(Context::Background(), Ask());
  ASSERT_FALSE(big.has_value());
  // The cut is silent: the caller sees a parse error at the end of input, not
  // http::ErrBodyTooLarge.
  EXPECT_THAT(big.error().Message(), StartsWith("unexpected chat answer: invalid JSON"));
  EXPECT_THAT(big.error().Message(), HasSubstr("unexpected end of input"));
  EXPECT_FALSE(Is(big.error(), http::ErrBodyTooLarge));
}

TEST(Chat, RefusedBeforeSending) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Client c{.BaseURL = fake->BaseURL()};
  struct Case {
    std::string name;
    Client client;
    ChatRequest req;
    std::string want;
  };
  ChatRequest nan = Ask();
  nan.Temperature = std::nan("");
  ChatRequest bad_schema = Ask();
  bad_schema.Schema = "{not json";
  // A copy of c with only ExtraBody changed.
  Client bad_extra = c;
  bad_extra.ExtraBody = {{"max_tokens", "7 7"}};
  // NaN has no JSON form, the schema text is not JSON, and "7 7" holds two values where one is
  // needed. Each is found while the body is encoded.
  const Case cases[] = {
      {"no messages", c, ChatRequest{}, "no messages"},
      {"temperature not a number", c, nan, "json: unsupported value: nan"},
      {"schema not JSON", c, bad_schema, "invalid character 'n' looking for beginning of object key"},
      {"extra body not JSON", bad_extra, Ask(), "invalid character '7' after top-level value"},
  };
  for (const Case& k : cases) {
    auto r = k.client.Chat(Context::Background(), k.req);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_THAT(r.error().Message(), StartsWith(k.want)) << k.name;
  }
  // No case may reach the server. The fake's empty log proves the refusals happen before sending.
  EXPECT_TRUE(fake->Requests().empty());
}

TEST(Client, TransportErrorsAndTheCallersContext) {
  auto fake = StartFake({.Replies = R"([{"delay_ms": 5000}])"});
  ASSERT_TRUE(fake);
  // The fake delays for 5 s but the context allows 200 ms, so the caller's deadline ends the call
  // with ErrDeadlineExceeded.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto late = Client{.BaseURL = fake->BaseURL()}.Chat(ctx, Ask());
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().Message();

  // The HTTP client's own error, as it is.
  auto refused = Client{.BaseURL = "http://127.0.0.1:1/v1"}.Models(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), StartsWith("Get \"http://127.0.0.1:1/v1/models\": "));
  EXPECT_EQ(As<StatusError>(refused.error()), nullptr);

  // The given HTTP client is used: its time-out, not the default's.
  Client short_timeout{.BaseURL = fake->BaseURL(), .HTTP = http::Client({.timeout = 200ms})};
  auto timed_out = short_timeout.Chat(Context::Background(), Ask());
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(Is(timed_out.error(), http::ErrTimeout)) << timed_out.error().Message();
}

TEST(Models, IdsInTheServersOrder) {
  // The model list comes through the fake's environment in the order b, a; the client must not
  // sort it.
  auto fake = StartFake({.APIKey = "secret", .Env = {"FAKE_LLAMA_MODELS=b-model, a-model"}});
  ASSERT_TRUE(fake);
  // The trailing "/" must not double the slash in /v1/models.
  auto ids = Client{.BaseURL = fake->BaseURL() + "/", .APIKey = "secret"}.Models(Context::Background());
  ASSERT_TRUE(ids.has_value()) << ErrText(ids);
  EXPECT_THAT(*ids, ElementsAre("b-model", "a-model"));
  auto logged = fake->Requests().back();
  EXPECT_EQ(logged.Method, "GET");
  EXPECT_EQ(logged.Path, "/v1/models");
  // A GET carries no body, so it has no Content-Type.
  EXPECT_FALSE(logged.Headers.Has("Content-Type"));
  EXPECT_EQ(logged.Headers.Get("Accept"), "application/json");

  // Without the key the server refuses; its answer is quoted.
  auto refused = Client{.BaseURL = fake->BaseURL()}.Models(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            R"(server answered 401 Unauthorized: {"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})");
}

TEST(Models, AnswerShapes) {
  std::string answer;
  // The handler reads answer by reference, so setting answer before each call changes what the
  // server sends.
  http::testing::LiveServer s([&](http::Request&, http::Response& res) { res.body = answer; });
  struct Case {
    std::string body;
    std::vector<std::string> want;
    std::string want_error;
  };
  // Missing or null data gives an empty list, not an error. Unknown members such as owned_by are
  // ignored. Wrong types fail under the "unexpected /models answer:" prefix.
  const Case cases[] = {
      {R"({"object":"list","data":[{"id":"x","owned_by":"me"},{"id":"y"}]})", {"x", "y"}, ""},
      {R"({"object":"list"})", {}, ""},
      {R"({"data":null})", {}, ""},
      {R"({"data":[{"id":7}]})", {}, "unexpected /models answer: json: cannot unmarshal number into field \"id\" of type string"},
      {R"({"data":{}})", {}, "unexpected /models answer: json: cannot unmarshal object into field \"data\" of type list"},
      {"[]", {}, "unexpected /models answer: json: cannot unmarshal array"},
      {"", {}, "unexpected /models answer: invalid JSON"},
  };
  for (const Case& k : cases) {
    answer = k.body;
    auto ids = Client{.BaseURL = s.Url("/v1")}.Models(Context::Background());
    if (!k.want_error.empty()) {
      ASSERT_FALSE(ids.has_value()) << k.body;
      EXPECT_THAT(ids.error().Message(), StartsWith(k.want_error)) << k.body;
    } else {
      ASSERT_TRUE(ids.has_value()) << k.body << ": " << ErrText(ids);
      EXPECT_EQ(*ids, k.want) << k.body;
    }
  }
}

using testutil::ScopedEnv;

TEST(Client, LoopbackServersAreReachedPastADeadProxy) {
  auto fake = StartFake({.APIKey = "engine-key"});
  ASSERT_TRUE(fake);
  // A port that nothing listens on: a request sent there would fail.
  int dead_port = [] {
    auto l = http::ListenTCP("127.0.0.1", 0);
    return l ? l->Port() : 1;
  }();
  std::string proxy = fmt::format("http://127.0.0.1:{}", dead_port);
  // Both spellings and ALL_PROXY point at the dead port. An empty no_proxy means the environment
  // itself exempts no host.
  ScopedEnv lower("http_proxy", proxy);
  ScopedEnv upper("HTTP_PROXY", proxy);
  ScopedEnv all("ALL_PROXY", proxy);
  ScopedEnv none("no_proxy", "");
  // Both a numeric and a named loopback host must bypass the proxy.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    // The default HTTP client, which takes proxies from the environment.
    Client c{.BaseURL = fmt::format("http://{}:{}/v1", host, fake->Port()), .APIKey = "engine-key"};
    auto r = c.Chat(Context::Background(), Ask());
    ASSERT_TRUE(r.has_value()) << host << ": " << ErrText(r);
    EXPECT_THAT(r->Text, HasSubstr("\"category\""));
  }
  // Both requests reached the fake directly, none through the proxy.
  EXPECT_EQ(fake->Requests().size(), 2u);
}

}  // namespace
}  // namespace qor::openai
