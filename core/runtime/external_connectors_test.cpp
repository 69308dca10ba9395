// Connector programs found in the configuration's connectors folder at New:
// registered beside the built-in ones, run while enabled, and stopped with
// their whole process group when the runtime closes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/file.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/store/store.hpp"
#include "runtime/fakes_test.hpp"
#include "runtime/runtime.hpp"
#include "testing/procs.hpp"

namespace qor::runtime {
namespace {

namespace fs = std::filesystem;

class Builtin : public connector::Connector {
 public:
  model::Source Describe() override { return model::Source{.ID = "git", .Title = "Built-in git"}; }
  std::string ID() override { return "git"; }
  qor::Status Run(const Context& ctx, const connector::RunOptions&,
                  const connector::Emit&) override {
    ctx.Wait();
    return OK();
  }
};

using fakes::NoIdle;
using OnMains = fakes::PluggedIn;

TEST(ExternalConnectors, AreLoadedAtNewRunWhileEnabledAndLeaveNoProcessBehind) {
  char tmpl[] = "/tmp/qor-rt-ext-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("QOR_KEYCHAIN", "off", 1);
  paths::Dirs dirs{dir + "/config", dir + "/data"};
  std::string conns = dirs.ConnectorsDir();
  auto write = [](const std::string& path, const std::string& text, mode_t mode) {
    ASSERT_TRUE(MakeDirs(DirName(path), 0755));
    ASSERT_TRUE(WriteFile(path, text, mode));
  };
  write(conns + "/a-clash/connector.toml", "id = \"git\"\ncommand = [\"true\"]\n", 0644);
  write(conns + "/b-broken/connector.toml", "id = \"Bad\"\ncommand = [\"true\"]\n", 0644);
  write(conns + "/c-notes/connector.toml",
        "id = \"notes\"\ntitle = \"Notes\"\ncommand = [\"./run.sh\"]\n", 0644);
  // A daemon with a child of its own, both ignoring nothing but each
  // printing; the group must be gone once Close returns.
  write(conns + "/c-notes/run.sh",
        "#!/bin/sh\nsleep 1000 &\necho "
        "\"{\\\"kind\\\":\\\"note\\\",\\\"title\\\":\\\"$$\\\",\\\"id\\\":\\\"n1\\\"}\"\nwait\n",
        0755);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  RuntimeOptions o;
  o.Dirs = dirs;
  o.Connectors = std::vector<std::shared_ptr<connector::Connector>>{std::make_shared<Builtin>()};
  o.Idle = std::make_shared<NoIdle>();
  o.Power = std::make_shared<OnMains>();
  o.Log = log::Logger::ToSink(
      [&](std::string_view l) {
        {
          std::lock_guard g(mu);
          lines.emplace_back(l);
        }
        cv.notify_all();
      },
      log::Level::kDebug);
  auto find = [&](std::string_view needle) {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  };

  auto r = Runtime::New(std::move(o));
  ASSERT_TRUE(r) << ErrText(r);
  auto& rt = **r;
  auto warned = find("some external connectors were not loaded");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("b-broken/connector.toml: id \\\"Bad\\\""), std::string::npos)
      << warned[0];
  auto skipped = find("external connector skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("dir=" + conns + "/a-clash"), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[0].find("already registered"), std::string::npos) << skipped[0];
  EXPECT_EQ(find("external connector found\" id=notes dir=" + conns + "/c-notes").size(), 1u);

  std::vector<std::string> ids;
  for (const auto& info : rt.Connectors()) {
    ids.push_back(info.ID);
    EXPECT_EQ(info.External, info.ID == "notes") << info.ID;
    if (info.ID == "notes") EXPECT_EQ(info.Title, "Notes");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"git", "notes"}));

  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(rt.Start(ctx));
  ASSERT_TRUE(rt.UpdateConfig([](config::Config& c) {
    c.Connectors["notes"].Enabled = true;
    return OK();
  }));
  std::vector<model::Observation> got;
  for (int i = 0; i < 400 && got.empty(); ++i) {
    auto list = rt.Store().ListObservations(Context::Background(),
                                            store::ObservationQuery{.Source = "notes"});
    ASSERT_TRUE(list) << ErrText(list);
    got = *list;
    if (got.empty()) {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Extra, R"({"event_id":"n1"})");
  pid_t pgid = std::stoi(got[0].Title);
  struct stat st {};
  ASSERT_EQ(::stat(dirs.ConnectorStateDir("notes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  EXPECT_TRUE(testutil::Within(std::chrono::minutes(1), [&] { return testutil::LiveInGroup(pgid) == 0; }))
      << testutil::LiveInGroup(pgid) << " processes of the group are left";
  ::kill(-pgid, SIGKILL);
  cancel();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor::runtime
