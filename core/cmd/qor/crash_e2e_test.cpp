// The built qor serve killed with SIGKILL, the way a crash or an impatient
// user ends it, or stopped as usual: nothing it started may live on, however
// often it happens.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/qor/serve_fixture_test.hpp"
#include "internal/base/file.hpp"
#include "testing/procs.hpp"

namespace qor::cmd {
namespace {

using namespace std::chrono_literals;

class Crash : public ServeFixture {
 protected:
  // serve ended with SIGKILL and reaped; its log read to the end.
  void KillServe() {
    ASSERT_TRUE(proc_->Signal(SIGKILL).has_value());
    proc_->Wait(Context::Background());
    ReadLogToEnd();
    proc_.reset();
  }
  // The process ids the program wrote into its state folder, one a line.
  std::vector<pid_t> Recorded(const std::string& file) {
    std::vector<pid_t> out;
    auto text = ReadFile(file);
    if (!text) return out;
    std::istringstream in(*text);
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
};

// A daemon connector whose program leaves a child of its own running: after
// each of three crashes of serve, the program and its child end, and the
// next start runs exactly one copy again.
TEST_F(Crash, ADaemonConnectorEndsWithAKilledServeAndRestartsDoNotMultiplyIt) {
  const std::string folder = cfg_ + "/connectors/ticker";
  ASSERT_TRUE(MakeDirs(folder, 0700).has_value());
  ASSERT_TRUE(WriteFile(folder + "/connector.toml", "id = \"ticker\"\ncommand = [\"./run.sh\"]\n", 0600)
                  .has_value());
  ASSERT_TRUE(WriteFile(folder + "/run.sh",
                        "#!/bin/sh\n"
                        "sleep 100000 &\n"
                        "echo $$ $! >> \"$QOR_STATE_DIR/pids\"\n"
                        "echo '{\"kind\":\"tick\",\"title\":\"up\"}'\n"
                        "wait\n",
                        0700)
                  .has_value());
  WriteConfig("[connectors.ticker]\nenabled = true\n");
  const std::string pids = data_ + "/connectors/ticker/pids";

  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    StartServe();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testutil::Within(60s, [&] { return Recorded(pids).size() == 2 * round; }))
        << "the program of this start did not run; serve wrote:\n" << log_;
    auto all = Recorded(pids);
    std::vector<pid_t> running;
    for (pid_t pid : all) {
      if (testutil::Running(pid)) running.push_back(pid);
    }
    EXPECT_EQ(running, std::vector<pid_t>(all.end() - 2, all.end()))
        << "only this start's program and its child run";
    // The guard joins the program's group just after the program starts; a
    // busy machine may run the program's first lines before that.
    const pid_t group = all[all.size() - 2];
    ASSERT_TRUE(testutil::Within(60s, [&] { return testutil::LiveInGroup(group) >= 3; }))
        << "no guard joined the group of the program " << group << "; serve wrote:\n" << log_;
    KillServe();
    for (pid_t pid : all) {
      EXPECT_TRUE(testutil::Within(60s, [&] { return !testutil::Running(pid); }))
          << "process " << pid << " of the connector outlived the killed serve";
      if (testutil::Running(pid)) ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(log_.find("not tied"), std::string::npos) << log_;
  }
}

// An interval connector whose program sends a job to the background with
// its output elsewhere and exits: each run's job ends with its run, and a
// normal stop of serve leaves none either, instead of one a run piling up.
TEST_F(Crash, AnIntervalConnectorLeavesNoJobBehindItsRunsOrAStop) {
  const std::string folder = cfg_ + "/connectors/jobs";
  ASSERT_TRUE(MakeDirs(folder, 0700).has_value());
  ASSERT_TRUE(WriteFile(folder + "/connector.toml",
                        "id = \"jobs\"\nmode = \"interval\"\ncommand = [\"./run.sh\"]\n", 0600)
                  .has_value());
  ASSERT_TRUE(WriteFile(folder + "/run.sh",
                        "#!/bin/sh\n"
                        "sleep 100000 >/dev/null 2>&1 &\n"
                        "echo $! >> \"$QOR_STATE_DIR/pids\"\n"
                        "echo '{\"kind\":\"tick\",\"title\":\"ran\"}'\n",
                        0700)
                  .has_value());
  WriteConfig("[connectors.jobs]\nenabled = true\ninterval_secs = 5\n");
  const std::string pids = data_ + "/connectors/jobs/pids";

  // The jobs among pids that still run, as text for a failure.
  auto running = [](const std::vector<pid_t>& jobs) {
    std::string out;
    for (pid_t pid : jobs) {
      if (testutil::Running(pid)) out += " " + std::to_string(pid);
    }
    return out;
  };

  StartServe();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testutil::Within(60s, [&] { return Recorded(pids).size() >= 2; }))
      << "the program did not run twice; serve wrote:\n" << log_;
  const std::vector<pid_t> ran = Recorded(pids);
  EXPECT_TRUE(testutil::Within(60s, [&] { return running(ran).empty(); }))
      << "jobs that outlived their runs:" << running(ran);
  StopServe();
  const std::vector<pid_t> all = Recorded(pids);
  EXPECT_TRUE(testutil::Within(60s, [&] { return running(all).empty(); }))
      << "jobs that outlived the stopped serve:" << running(all);
  for (pid_t pid : all) {
    if (testutil::Running(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace qor::cmd
