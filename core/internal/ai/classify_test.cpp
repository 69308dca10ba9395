// The classification exchange and the external backend against the fake
// llama-server playing the user's own server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/ai/backend.hpp"
#include "internal/ai/openai/openai.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "testing/fake_llama/fake_llama.hpp"
#include "testing/scoped_env.hpp"

namespace qor::ai {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A reply the schema accepts: a lowercase category, a task id and a confidence. Tests compare both
// the parsed fields and Raw against it.
constexpr std::string_view kValid =
    R"({"category":"coding","activity":"Fixing the parser","task_id":"ABC-12","confidence":0.9})";

// A start failure is a non-fatal expectation that prints the error and returns nullptr, so each
// caller follows it with ASSERT_TRUE to end the test.
std::unique_ptr<fakellama::FakeLlama> StartFake(fakellama::Options opts) {
  auto fake = fakellama::FakeLlama::Start(std::move(opts));
  EXPECT_TRUE(fake.has_value()) << ErrText(fake);
  return fake ? std::move(*fake) : nullptr;
}

// An unparsable body fails the test and gives an empty Json, so the lookups that follow read nulls
// instead of throwing.
Json BodyOf(const fakellama::LoggedRequest& r) {
  auto j = ParseJSON(r.Body);
  EXPECT_TRUE(j.has_value()) << r.Body;
  return j ? *j : Json();
}

// Only chat completion requests, in the order the fake logged them. Model probes on /v1/models are
// left out, so the count equals the number of classification attempts.
std::vector<fakellama::LoggedRequest> Chats(const fakellama::FakeLlama& fake) {
  std::vector<fakellama::LoggedRequest> out;
  for (auto& r : fake.Requests()) {
    if (r.Path == "/v1/chat/completions") out.push_back(r);
  }
  return out;
}

// Points the external backend at the fake under the name "my-model", which the cases expect back
// when the answer names no model or the exchange fails.
config::External ExternalFor(const fakellama::FakeLlama& fake) {
  return {.BaseURL = fake.BaseURL(), .Model = "my-model", .Structured = "json_schema"};
}

// The image bytes are not a real picture; only their leading bytes matter, and they match none of
// the signatures ImageMIME checks, so the request names image/jpeg.
ClassifyInput Input() {
  return {
      .Image = "\xff\xd8 not really a jpeg", .App = "Code", .Title = "main.go", .Language = "en"};
}

// The first reply's "Coding" fails the parser because categories are matched exactly; the second
// reply, kValid, is accepted on the retry.
TEST(ClassifyWith, RejectedCategoryIsCorrectedInASecondTurnWithoutTheImage) {
  auto fake = StartFake(
      {.Replies = DumpJSON(Json::array(
           {R"({"category":"Coding","activity":"x","task_id":null,"confidence":0.5})", kValid}))});
  ASSERT_TRUE(fake);
  auto backend = internal::NewExternal({}, ExternalFor(*fake));
  auto out = backend->Classify(Context::Background(), Input());
  ASSERT_TRUE(out.ok()) << out.Err.error().Message();
  EXPECT_EQ(out.Value.Category, "coding");
  EXPECT_EQ(out.Value.TaskID, "ABC-12");
  EXPECT_EQ(out.Value.Raw, kValid);
  EXPECT_EQ(out.Value.Provider, "external");

  auto chats = Chats(*fake);
  ASSERT_EQ(chats.size(), 2u);
  // chats[1] is the retry: the first request's system and user turns, then the rejected answer and
  // the correction, four in all.
  Json messages = BodyOf(chats[1])["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["role"], "user");
  // A turn that carries an image sends its content as an array of parts; the image is the second
  // part.
  ASSERT_TRUE(messages[1]["content"].is_array()) << "the first user turn carries the image";
  EXPECT_EQ(messages[1]["content"][1]["type"], "image_url");
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_THAT(messages[2]["content"].get<std::string>(), HasSubstr(R"("category":"Coding")"));
  EXPECT_EQ(messages[3]["role"], "user");
  // A plain string proves that the screenshot was not sent again with the correction.
  ASSERT_TRUE(messages[3]["content"].is_string()) << "the corrective turn is text only";
  EXPECT_THAT(
      messages[3]["content"].get<std::string>(),
      HasSubstr(
          "category \"Coding\" is not one of meeting, coding, code_review, debugging, terminal, "
          "reading_requirements, writing_docs, messaging, browsing_work, private, other"));
  // Each attempt asks for at most 300 tokens at temperature 0.
  EXPECT_EQ(BodyOf(chats[0])["max_tokens"], 300);
  EXPECT_EQ(BodyOf(chats[0])["temperature"], 0);
}

TEST(ClassifyWith, OutcomesOfTheExchange) {
  struct Case {
    const char* name;
    Json replies;
    size_t want_requests;
    std::string want_category;
    std::string want_model;  // the external backend's, configured "my-model"
    bool want_invalid;       // InvalidOutputError
    bool want_status_error;  // openai::StatusError
  };
  // A model named in the server's answer replaces the configured one. A failed exchange keeps no
  // answer's model, so it reports "my-model".
  const Case cases[] = {
      {"prose around a valid object is one attempt",
       Json::array({std::string("Sure! ") + std::string(kValid) + " Hope that helps."}), 1,
       "coding", "fake-model", false, false},
      {"two unusable answers give unknown",
       Json::array({"no json here", R"({"category":"gaming","activity":"x","confidence":1})"}), 2,
       "unknown", "my-model", true, false},
      {"a server error is not retried", Json::array({{{"status", 500}, {"content", "boom"}}}), 1,
       "", "my-model", false, true},
      {"a server that names no model gives the configured one",
       Json::array({{{"content", std::string(kValid)}, {"model", nullptr}}}), 1, "coding",
       "my-model", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new fake so that the request counts start at zero; FAKE_LLAMA_MODELS sets
    // the model name the fake reports.
    auto fake = StartFake({.Replies = c.replies.dump(), .Env = {"FAKE_LLAMA_MODELS=fake-model"}});
    ASSERT_TRUE(fake);
    auto backend = internal::NewExternal({}, ExternalFor(*fake));
    auto out = backend->Classify(Context::Background(), Input());
    EXPECT_EQ(Chats(*fake).size(), c.want_requests);
    EXPECT_EQ(out.Value.Category, c.want_category);
    EXPECT_EQ(out.Value.Model, c.want_model);
    EXPECT_EQ(out.Value.Provider, "external");
    // Successful cases end here; only failures go on to check the error's type.
    if (!c.want_invalid && !c.want_status_error) {
      EXPECT_TRUE(out.ok()) << out.Err.error().Message();
      continue;
    }
    ASSERT_FALSE(out.ok());
    const Error& err = out.Err.error();
    if (c.want_invalid) {
      EXPECT_THAT(err.Message(), StartsWith("the model's answer is unusable: "));
      const auto* inv = As<InvalidOutputError>(err);
      ASSERT_NE(inv, nullptr);
      // The payload holds the last rejected answer, the second reply, and Raw in the returned
      // result matches it.
      EXPECT_EQ(inv->Raw, c.replies[1].get<std::string>());
      EXPECT_EQ(out.Value.Raw, inv->Raw);
      EXPECT_THAT(inv->Err.Message(), HasSubstr("\"gaming\""));
      // Is follows the wrapping chain that NewInvalidOutputError builds around the parser's error.
      EXPECT_TRUE(Is(err, inv->Err)) << "unwraps to the parser's error";
      EXPECT_GT(out.Value.Latency.count(), 0);
    }
    if (c.want_status_error) {
      // A 500 reply comes back as the client's StatusError after a single request and is not
      // reported as invalid output.
      EXPECT_NE(As<openai::StatusError>(err), nullptr) << err.Message();
      EXPECT_EQ(As<InvalidOutputError>(err), nullptr);
    }
  }
}

// The error text is stored with the classification and logged: an answer
// of megabytes echoed in it is cut as the raw answer is, and the image goes
// with the type its bytes show.
TEST(ClassifyWith, AHugeRejectedValueIsCutInTheErrorAndThePNGIsNamedSo) {
  // The fake fills "{fill}" with three million characters, so the rejected category is megabytes
  // long.
  const Json reply = {{"content", R"({"category":"{fill}","activity":"a","confidence":0.5})"},
                      {"fill", 3'000'000}};
  auto fake = StartFake({.Replies = Json::array({reply}).dump()});
  ASSERT_TRUE(fake);
  auto backend = internal::NewExternal({}, ExternalFor(*fake));
  ClassifyInput in = Input();
  // Puts the PNG signature that ImageMIME checks in front of the bytes, so the request must name
  // image/png instead of the JPEG default.
  in.Image = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
  auto out = backend->Classify(Context::Background(), in);
  ASSERT_FALSE(out.ok());
  const Error& err = out.Err.error();
  // The message must stay near the 2000-character cap even though the parser's error quotes the
  // whole value.
  EXPECT_LE(CharCount(err.Message()), 2001u);
  EXPECT_THAT(err.Message(), StartsWith("the model's answer is unusable: category \"xxx"));
  EXPECT_NE(As<InvalidOutputError>(err), nullptr);
  auto chats = Chats(*fake);
  ASSERT_EQ(chats.size(), 2u);
  auto retry = ParseJSON(chats[1].Body);
  ASSERT_TRUE(retry.has_value());
  // The correction quotes the parser's error, so its size shows whether that error was cut before
  // being sent back to the model.
  std::string correction = (*retry)["messages"].back()["content"].dump();
  EXPECT_LT(correction.size(), 2500u);
  EXPECT_NE(chats[0].Body.find("data:image/png;base64,"), std::string::npos);
}

TEST(ExternalBackend, APIKeyFromTheNamedVariableOnlyWhenItHoldsOne) {
  struct Case {
    const char* env_value;  // nullptr = unset
    std::string stored;
    std::string want_auth;  // empty = no Authorization header
    std::string want_status;
  };
  // The keychain placeholder stands for a stored key that could not be read; it must never be sent
  // as a key.
  const std::string unread(config::kKeychainPlaceholder);
  const Case cases[] = {
      {"from-env", "stored", "Bearer from-env", "ready"},
      {"", "stored", "Bearer stored", "ready"},
      {nullptr, "stored", "Bearer stored", "ready"},
      // A keychain that could not be read leaves its placeholder: no key.
      {nullptr, unread, "", "error"},
      {"", unread, "", "error"},
      {"from-env", unread, "Bearer from-env", "ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.env_value ? c.env_value : "(unset)", c.stored));
    std::optional<testutil::ScopedEnv> env;
    ::unsetenv("QOR_TEST_AI_KEY");
    // The ScopedEnv is held in an optional so that it sets the variable only in cases that give a
    // value.
    if (c.env_value) env.emplace("QOR_TEST_AI_KEY", c.env_value);
    auto fake = StartFake({});
    ASSERT_TRUE(fake);
    config::External x = ExternalFor(*fake);
    x.APIKeyEnv = "QOR_TEST_AI_KEY";
    x.APIKey = c.stored;
    auto backend = internal::NewExternal({}, x);
    auto out = backend->Classify(Context::Background(), Input());
    ASSERT_TRUE(out.ok()) << out.Err.error().Message();
    auto chats = Chats(*fake);
    ASSERT_EQ(chats.size(), 1u);
    // An empty want_auth means the header must be missing, not sent empty.
    EXPECT_EQ(chats[0].Headers.Has("Authorization"), !c.want_auth.empty());
    EXPECT_EQ(chats[0].Headers.Get("Authorization"), c.want_auth);
    // Status reports an error when no key could be found, even though Classify against the fake,
    // which needs no key, succeeded.
    ai::Status st = backend->Status(Context::Background());
    EXPECT_EQ(st.State, c.want_status);
    if (c.want_status == "error") {
      EXPECT_EQ(st.Message, "the API key could not be read from the keychain");
    }
  }
}

TEST(ExternalBackend, StatusProbesAtMostOnceInTenSeconds) {
  auto fake = StartFake({});
  ASSERT_TRUE(fake);
  std::atomic<int64_t> now_s{1000};
  // An injected clock that the test moves by hand, so no test time is spent waiting.
  auto clock = [&] { return SteadyTime(std::chrono::seconds(now_s.load())); };
  auto backend = internal::NewExternal({}, ExternalFor(*fake), clock);
  auto probes = [&] {
    size_t n = 0;
    for (auto& r : fake->Requests()) n += r.Path == "/v1/models";
    return n;
  };
  const std::string host = "127.0.0.1:" + std::to_string(fake->Port());
  for (int i = 0; i < 3; ++i) {
    ai::Status st = backend->Status(Context::Background());
    EXPECT_EQ(st.State, "ready");
    EXPECT_EQ(st.Message, "connected to " + host);
    EXPECT_EQ(st.Model, "my-model");
    // The calls fall at 1000, 1004 and 1008 s, all within 10 s of the probe made at 1000, so only
    // the first call probes.
    now_s += 4;
  }
  EXPECT_EQ(probes(), 1u) << "three calls within 10 s";
  // 1011 is 11 s after the last probe, so this call must probe again.
  now_s = 1011;
  (void)backend->Status(Context::Background());
  EXPECT_EQ(probes(), 2u) << "a probe more than 10 s old is repeated";
}

TEST(ExternalBackend, HangingProbeIsCutAfterFourSeconds) {
  auto fake = StartFake({.Env = {"FAKE_LLAMA_MODE=hang-models"}});
  ASSERT_TRUE(fake);
  auto backend = internal::NewExternal({}, ExternalFor(*fake));
  const auto start = std::chrono::steady_clock::now();
  ai::Status st = backend->Status(Context::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.State, "error");
  EXPECT_THAT(st.Message,
              StartsWith("cannot reach 127.0.0.1:" + std::to_string(fake->Port()) + ": "));
  // The reason gives the kind of failure and the host:port that was probed.
  EXPECT_EQ(st.Reason, (http::Reason{"timeout", "127.0.0.1:" + std::to_string(fake->Port())}));
  // At least 3.9 s shows that the probe waited out its limit instead of failing at once; the upper
  // bound only catches a probe that never ends.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(IsLoopbackURL, Hosts) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", true},
      {"http://localhost/v1", true},
      {"http://[::1]:11434/v1", true},
      {"https://user:pw@localhost:1/v1", true},
      {"http://192.168.1.20:8080/v1", false},
      {"https://api.example.com/v1", false},
      {"not a url", false},
      {"http://localhost.evil.com/v1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::IsLoopbackURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace qor::ai
