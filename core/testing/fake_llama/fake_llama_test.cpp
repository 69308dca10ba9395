// The fake llama-server itself, where the client's tests do not reach: the
// engine's command line and model files, the public health check, and a
// script it cannot read.
#include "testing/fake_llama/fake_llama.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/http/client.hpp"

namespace qor::fakellama {
namespace {

using ::testing::HasSubstr;

// The first start fails because only the projector file exists, the second succeeds once the model
// file is written too, and then a missing key file and an unknown flag are each refused at start.
TEST(FakeLlama, StartsAsTheEngineOnlyWithItsModelFiles) {
  testutil::TempDir dir;
  std::string gguf = dir.Join("model-Q4.gguf"), mmproj = dir.Join("mmproj.gguf");
  // The supervisor's command line after --host and --port.
  const std::string key_file = dir.Join("engine.key");
  // The fake takes the first line of the key file, trimmed, as its key, so requests must send
  // "Bearer k".
  std::ofstream(key_file) << "k\n";
  auto engine_args = [&](std::string model) {
    // clang-format off
    return std::vector<std::string>{
        "--api-key-file", key_file,
        "-m", model,
        "--mmproj", mmproj,
        "-c", "4096",
        "-np", "1",
        "-rea", "off",
        "--no-webui",
        "--cache-ram", "256",
        "--image-max-tokens", "1024",
        "--sleep-idle-seconds", "300"};
    // clang-format on
  };
  std::ofstream(mmproj) << "p";
  auto missing = FakeLlama::Start({.EngineArgs = engine_args(gguf), .External = false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such model file"));

  std::ofstream(gguf) << "m";
  auto fake = FakeLlama::Start({.EngineArgs = engine_args(gguf), .External = false});
  ASSERT_TRUE(fake.has_value()) << ErrText(fake);
  http::Client c;
  auto models =
      c.Get(Context::Background(), (*fake)->BaseURL() + "/models", {{"Authorization", "Bearer k"}});
  ASSERT_TRUE(models.has_value()) << ErrText(models);
  // The model id is the base name of the -m path, without its folder.
  EXPECT_THAT(models->body, HasSubstr(R"("id":"model-Q4.gguf")"));

  // Without .External = false this start passes --external, so no model files are needed and only
  // the missing key file can fail it.
  auto no_key = FakeLlama::Start({.EngineArgs = {"--api-key-file", dir.Join("missing.key")}});
  ASSERT_FALSE(no_key.has_value());
  EXPECT_THAT(no_key.error().Message(), HasSubstr("--api-key-file"));

  // Any flag outside the fake's known sets is refused by name.
  auto flag = FakeLlama::Start({.EngineArgs = {"--no-such-flag"}});
  ASSERT_FALSE(flag.has_value());
  EXPECT_THAT(flag.error().Message(), HasSubstr("invalid argument: --no-such-flag"));
}

// The health route answers without the key even when one is set, while the chat route still
// answers 401; both requests are logged, hence a count of two.
TEST(FakeLlama, HealthIsPublicAndScripted) {
  http::Client c;
  // A fresh fake for each status, since the health status comes from the environment at start.
  for (int status : {200, 503}) {
    auto fake = FakeLlama::Start(
        {.APIKey = "k", .Env = {"FAKE_LLAMA_HEALTH_STATUS=" + std::to_string(status)}});
    ASSERT_TRUE(fake.has_value()) << ErrText(fake);
    std::string root = fmt::format("http://127.0.0.1:{}", (*fake)->Port());
    auto health = c.Get(Context::Background(), root + "/health");
    ASSERT_TRUE(health.has_value()) << ErrText(health);
    EXPECT_EQ(health->status, status);
    auto chat =
        c.Post(Context::Background(), root + "/v1/chat/completions", "{}", "application/json");
    ASSERT_TRUE(chat.has_value()) << ErrText(chat);
    EXPECT_EQ(chat->status, 401);
    EXPECT_EQ((*fake)->Requests().size(), 2u);
  }

  // A reply whose status is given as a string is refused before listening, so Start fails with the
  // fake's error line.
  auto bad = FakeLlama::Start({.Replies = R"([{"status": "500"}])"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("FAKE_LLAMA_REPLIES[0]: reply member \"status\""));
}

TEST(FakeLlama, HangModelsHoldsTheProbeAndAnUnknownModeIsRefused) {
  // hang-models holds /v1/models until shutdown, so the 300 ms client timeout fires there while
  // /health still answers 200.
  auto fake = FakeLlama::Start({.Env = {"FAKE_LLAMA_MODE=hang-models"}});
  ASSERT_TRUE(fake.has_value()) << ErrText(fake);
  http::Client c(http::ClientOptions{.timeout = std::chrono::milliseconds(300)});
  auto models = c.Get(Context::Background(), (*fake)->BaseURL() + "/models");
  ASSERT_FALSE(models.has_value());
  EXPECT_TRUE(Is(models.error(), http::ErrTimeout)) << models.error().Message();
  auto health =
      c.Get(Context::Background(), fmt::format("http://127.0.0.1:{}/health", (*fake)->Port()));
  ASSERT_TRUE(health.has_value()) << ErrText(health);
  EXPECT_EQ(health->status, 200);

  // An unknown mode is refused before the fake listens, so Start fails.
  auto bad = FakeLlama::Start({.Env = {"FAKE_LLAMA_MODE=bogus"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("FAKE_LLAMA_MODE: unknown mode \"bogus\""));
}

}  // namespace
}  // namespace qor::fakellama
