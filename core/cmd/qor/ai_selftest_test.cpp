// qor ai test end to end against the user's own server (the fake engine as an
// external provider): what the server received and what the command printed.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/qor/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/imaging/imaging.hpp"
#include "testing/fake_llama/fake_llama.hpp"
#include "testing/temp_dir.hpp"

namespace qor::cmd {
namespace {

namespace fs = std::filesystem;

// The fake server is configured as the external provider in a 0600 config.toml. The command runs
// as a child process with HOME set to the temporary directory.
TEST(AISelfTest, WithoutAnImageSendsTheSampleScreenshot) {
  testutil::TempDir dir{"qor-ai-selftest"};
  // The reply is the model's answer as a JSON string inside a one-element array.
  auto fake = fakellama::FakeLlama::Start(
      {.Replies = R"(["{\"category\":\"coding\",\"activity\":\"Edits the parser\",)"
                  R"(\"task_id\":\"\",\"confidence\":0.9}"])"});
  ASSERT_TRUE(fake.has_value()) << ErrText(fake);
  ASSERT_TRUE(MakeDirs(dir.Join("config")).has_value());
  ASSERT_TRUE(WriteFile(dir.Join("config/config.toml"),
                        "[ai]\nprovider = \"external\"\n[ai.external]\nbase_url = \"" +
                            (*fake)->BaseURL() + "\"\nmodel = \"user-model\"\n",
                        0600)
                  .has_value());

  auto c = QorCommand({"ai", "test"}, dir.Join("config"), dir.Join("data"), {"HOME=" + dir.path()});
  auto r = childproc::Run(Context::Background(), c);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  ASSERT_EQ(r->status.code, 0) << r->err;

  auto j = ParseJSON(r->out);
  ASSERT_TRUE(j.has_value()) << r->out;
  EXPECT_EQ((*j)["category"], "coding") << r->out;
  EXPECT_EQ((*j)["activity"], "Edits the parser");
  EXPECT_EQ((*j)["confidence"], 0.9);
  EXPECT_EQ((*j)["provider"], "external");
  // The name the server reported, not the configured one.
  EXPECT_EQ((*j)["model"], "fake-model");
  // Both latencies have to be integers; only their type is checked, not their value.
  ASSERT_TRUE((*j)["latency_ms"].is_number_integer()) << r->out;
  EXPECT_TRUE((*j)["latency_ns"].is_number_integer()) << r->out;

  // One chat request, carrying the sample picture with its editor title.
  auto reqs = (*fake)->Requests();
  std::vector<fakellama::LoggedRequest> chats;
  // Only chat-completion requests are counted, so other calls to the fake server do not affect the
  // count of one.
  for (auto& q : reqs) {
    if (q.Path == "/v1/chat/completions") chats.push_back(q);
  }
  ASSERT_EQ(chats.size(), 1u);
  auto sent = ParseJSON(chats[0].Body);
  ASSERT_TRUE(sent.has_value()) << chats[0].Body;
  // The request carries the configured model name, while the printed result above carries the name
  // the server reported.
  EXPECT_EQ((*sent)["model"], "user-model");
  EXPECT_NE(chats[0].Body.find("Visual Studio Code"), std::string::npos);

  // The fake stores each received image in its own directory. Exactly one picture, 1.jpg, must
  // arrive, and it must decode at 1024 × 640.
  std::vector<fs::path> images;
  for (auto& e : fs::directory_iterator((*fake)->ImagesDir())) images.push_back(e.path());
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].filename(), "1.jpg");
  auto bytes = ReadFile(images[0].string());
  ASSERT_TRUE(bytes.has_value()) << ErrText(bytes);
  EXPECT_EQ(bytes->rfind("\xFF\xD8\xFF", 0), 0u);
  auto img = imaging::Decode(*bytes);
  ASSERT_TRUE(img.has_value()) << ErrText(img);
  EXPECT_EQ(img->Width, 1024);
  EXPECT_EQ(img->Height, 640);
}

}  // namespace
}  // namespace qor::cmd
