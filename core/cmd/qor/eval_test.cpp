// qor eval end to end: the built binary against the fake llama-server as the
// user's own server.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cmd/qor/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/http/listener.hpp"
#include "internal/imaging/imaging.hpp"
#include "testing/fake_llama/fake_llama.hpp"
#include "testing/temp_dir.hpp"

namespace qor::cmd {
namespace {

class Eval : public ::testing::Test {
 protected:
  // Runs the built binary with this fixture's config and data directories. A launch failure is
  // recorded and yields an empty Output, so later checks fail instead of dereferencing nothing.
  childproc::Output Run(std::vector<std::string> args) {
    auto c = QorCommand(std::move(args), cfg_, data_);
    auto r = childproc::Run(Context::Background(), c);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? *r : childproc::Output{};
  }
  // Writes config.toml with mode 0600. An ASSERT here only leaves this helper, not the calling
  // test.
  void Config(const std::string& toml) {
    ASSERT_TRUE(MakeDirs(cfg_).has_value());
    ASSERT_TRUE(WriteFile(cfg_ + "/config.toml", toml, 0600).has_value());
  }
  // Members initialize in declaration order, so dir_ exists before cfg_ and data_ are joined onto
  // it.
  testutil::TempDir dir_{"qor-eval"};
  std::string cfg_ = dir_.Join("config");
  std::string data_ = dir_.Join("data");
};

TEST_F(Eval, ProviderOffFailsBeforeAnyCaseIsRead) {
  // The cases file does not exist: reading it first would fail otherwise.
  auto r = Run({"eval", "--provider", "off", "--cases", dir_.Join("none.jsonl")});
  // The error reaches stderr prefixed with "qor: ", with exit code 1 and nothing on stdout.
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "qor: the AI is off: set ai.provider, or pass --provider bundled|external\n");
  EXPECT_EQ(r.out, "");
  // Without --cases, the store is not looked at either: there is none yet.
  r = Run({"eval", "--provider", "off"});
  EXPECT_EQ(r.err, "qor: the AI is off: set ai.provider, or pass --provider bundled|external\n");
  // No qor.db proves storeCases never opened the store.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/qor.db"));
}

TEST_F(Eval, WithoutQualifyingScreenshotsThereAreNoCases) {
  // The address is never contacted: the no-cases error comes while loading cases, before the AI
  // manager starts.
  Config(
      "[ai]\nprovider = \"external\"\n[ai.external]\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = "
      "\"m\"\n");
  // The emit run gives the data directory a database; the only event it stores is a git commit,
  // which has no screenshot for the code rule to match.
  auto emitted = Run({"emit", "--source", "git", "--kind", "commit", "--title", "fix the parser"});
  ASSERT_EQ(emitted.status.code, 0) << emitted.err;
  ASSERT_TRUE(WriteFile(cfg_ + "/rules.toml", "[[rule]]\napp = 'code'\ncategory = 'coding'\n", 0600)
                  .has_value());
  const std::string want =
      "qor: no cases: no stored screenshot is matched by a rule with a category in rules.toml (add "
      "rules, or pass "
      "a cases file with --cases)\n";
  // The default limit and 0 give the same error, so the empty result does not come from the limit.
  for (const char* limit : {"30", "0"}) {
    auto r = Run({"eval", "--limit", limit});
    EXPECT_EQ(r.status.code, 1) << limit;
    EXPECT_EQ(r.err, want) << limit;
  }
}

// The cases file opens with a # line that the loader skips. --limit 3 drops the fourth case, so
// only the three replies are used.
TEST_F(Eval, CasesFileAgainstTheUsersServer) {
  // Answers in request order: right (the task in other letter case than the
  // case wants), wrong, then unusable for good.
  auto fake = fakellama::FakeLlama::Start(
      {.Replies =
           R"([{"content": "{\"category\":\"coding\",\"activity\":\"Edits the parser\",\"task_id\":\"ABC-1\",\"confidence\":0.9}", "model": "fake-vision"},)"
           R"( {"content": "{\"category\":\"messaging\",\"activity\":\"Chats with the team\",\"task_id\":null,\"confidence\":0.5}", "model": "fake-vision"},)"
           R"( {"content": "no json at all", "model": "fake-vision"}])"});
  ASSERT_TRUE(fake.has_value()) << ErrText(fake);
  // The model name in the config is what the report prints in parentheses after the provider.
  Config("[ai]\nprovider = \"external\"\n[ai.external]\nbase_url = \"" + (*fake)->BaseURL() +
         "\"\nmodel = \"fake-vision\"\n");
  auto jpeg = imaging::EncodeJPEG(imaging::Image(32, 24), 80);
  ASSERT_TRUE(jpeg.has_value()) << ErrText(jpeg);
  ASSERT_TRUE(MakeDirs(dir_.Join("cases/shots")).has_value());
  ASSERT_TRUE(WriteFile(dir_.Join("cases/shots/a.jpg"), *jpeg, 0600).has_value());
  const std::string cases = dir_.Join("cases/cases.jsonl");
  ASSERT_TRUE(
      WriteFile(
          cases,
          "# editor, chat, and one the model cannot answer\n"
          R"({"image": "shots/a.jpg", "app": "Code", "title": "ABC-1 parser", "category": "coding", "task_id": "abc-1"})"
          "\n"
          R"({"name": "standup", "image": "shots/a.jpg", "app": "zoom", "category": "meeting"})"
          "\n"
          R"({"name": "broken", "image": "shots/a.jpg", "category": "debugging", "task_id": "ABC-2"})"
          "\n"
          R"({"name": "beyond the limit", "image": "shots/a.jpg", "category": "coding"})"
          "\n",
          0600)
          .has_value());

  // Expected sums: two of three answered (67%) and one right category (33%). Cases one and three
  // want a task; case one's abc-1 matches the answer ABC-1 despite letter case, and case three
  // failed, giving "1 of 2 right (50%)".
  auto r = Run({"eval", "--cases", cases, "--limit", "3"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  std::vector<std::string> err = Split(r.err, "\n");
  // Five pieces: the header line, three progress lines and the empty string after the final
  // newline.
  ASSERT_EQ(err.size(), 5u) << r.err;
  EXPECT_EQ(err[0], "evaluating external on 3 cases…");
  // The first case has no name, so it is labelled by its image path.
  EXPECT_TRUE(std::regex_match(
      err[1], std::regex(R"(\[1/3\] ok   shots/a\.jpg: want coding, got coding \(\d+\.\ds\))")))
      << err[1];
  EXPECT_TRUE(std::regex_match(
      err[2], std::regex(R"(\[2/3\] MISS standup: want meeting, got messaging \(\d+\.\ds\))")))
      << err[2];
  EXPECT_TRUE(std::regex_match(
      err[3], std::regex(R"(\[3/3\] FAIL broken: want debugging, got — \(\d+\.\ds\))")))
      << err[3];
  EXPECT_EQ(err[4], "");

  std::vector<std::string> out = Split(r.out, "\n");
  // Eleven report lines plus the empty piece after the final newline.
  ASSERT_EQ(out.size(), 12u) << r.out;
  EXPECT_EQ(out[0], "provider:  external (fake-vision)");
  EXPECT_EQ(out[1], "cases:     3");
  EXPECT_EQ(out[2], "answered:  2 (67%)");
  EXPECT_EQ(out[3], "category:  1 right (33%)");
  EXPECT_EQ(out[4], "task:      1 of 2 right (50%)");
  EXPECT_TRUE(std::regex_match(
      out[5], std::regex(R"(latency:   mean \d+\.\ds, p50 \d+\.\ds, p95 \d+\.\ds)")))
      << out[5];
  EXPECT_EQ(out[6], "mistakes:");
  // The failed case counts as a mistake with "(no answer)" as its category.
  EXPECT_EQ(out[7], "    1 × debugging → (no answer)");
  EXPECT_EQ(out[8], "    1 × meeting → messaging");
  // Why the failed case failed, once per distinct error.
  EXPECT_EQ(out[9], "errors:");
  // The errors section appears because other cases answered, even though there is only one
  // distinct error.
  EXPECT_TRUE(StartsWith(out[10], "    1 × the model's answer is unusable: ")) << out[10];
  EXPECT_EQ(out[11], "");

  // As JSON, every case included; the server now repeats its unusable
  // answer. With no case answered nothing was measured: the report is
  // printed, and the command fails with the error.
  r = Run({"eval", "--cases", cases, "--limit", "1", "--json"});
  ASSERT_EQ(r.status.code, 1) << r.err;
  // rfind finds the last "qor: " so that progress lines written earlier to stderr do not hide the
  // command's error line.
  EXPECT_TRUE(StartsWith(r.err.substr(r.err.rfind("qor: ")), "qor: the model's answer is unusable: "))
      << r.err;
  auto j = ParseJSON(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  EXPECT_EQ((*j)["cases"], 1);
  EXPECT_EQ((*j)["failed"], 1);
  EXPECT_EQ((*j)["provider"], "external");
  EXPECT_EQ((*j)["confusions"],
            ParseJSON(R"j([{"want":"coding","got":"(no answer)","count":1}])j").value());
  ASSERT_EQ((*j)["results"].size(), 1u);
  EXPECT_EQ((*j)["results"][0]["name"], "shots/a.jpg");
  // want_task keeps the letter case the cases file gave, not the model's.
  EXPECT_EQ((*j)["results"][0]["want_task"], "abc-1");
  EXPECT_FALSE((*j)["results"][0]["error"].get<std::string>().empty());
}

// An own server that is not running: every case fails with the same error,
// which ends the command, naming the setting that holds the address.
TEST_F(Eval, WhenEveryCaseFailsTheCommandFailsWithTheFirstError) {
  // Binding port 0 and then closing it yields a port on which nothing listens, so each request is
  // refused.
  auto closed = http::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(closed.has_value()) << ErrText(closed);
  const std::string url = "http://127.0.0.1:" + std::to_string(closed->Port()) + "/v1";
  closed->Close();
  Config("[ai]\nprovider = \"external\"\n[ai.external]\nbase_url = \"" + url + "\"\nmodel = \"m\"\n");
  auto jpeg = imaging::EncodeJPEG(imaging::Image(8, 8), 80);
  ASSERT_TRUE(jpeg.has_value()) << ErrText(jpeg);
  ASSERT_TRUE(WriteFile(dir_.Join("a.jpg"), *jpeg, 0600).has_value());
  ASSERT_TRUE(WriteFile(dir_.Join("cases.jsonl"),
                        R"({"image": "a.jpg", "category": "coding"})"
                        "\n"
                        R"({"image": "a.jpg", "category": "meeting"})"
                        "\n",
                        0600)
                  .has_value());

  auto r = Run({"eval", "--cases", dir_.Join("cases.jsonl")});
  EXPECT_EQ(r.status.code, 1);
  // The report is still printed to stdout before the command fails.
  EXPECT_TRUE(StartsWith(r.out, "provider:  external (m)\ncases:     2\nanswered:  0 (0%)\n")) << r.out;
  // With no answers and a single distinct error, the error is reported only as the command's
  // error.
  EXPECT_EQ(r.out.find("errors:"), std::string::npos) << "the one error is the command's: " << r.out;
  std::vector<std::string> err = Split(r.err, "\n");
  // The header, two FAIL lines, the "qor: " error line and the empty piece after the last newline.
  ASSERT_EQ(err.size(), 5u) << r.err;
  EXPECT_TRUE(StartsWith(err[1], "[1/2] FAIL")) << err[1];
  EXPECT_TRUE(StartsWith(err[2], "[2/2] FAIL")) << err[2];
  EXPECT_TRUE(StartsWith(err[3], "qor: ")) << err[3];
  EXPECT_NE(err[3].find("is the server running? Its address is ai.external.base_url = \"" + url + "\""),
            std::string::npos)
      << err[3];
}

}  // namespace
}  // namespace qor::cmd
