// What qor serve says at its start about what the user must change: keys of
// config.toml that were ignored, and a port another program holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cmd/qor/serve_fixture_test.hpp"
#include "internal/http/listener.hpp"

namespace qor::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ServeStart : public ServeFixture {};

TEST_F(ServeStart, IgnoredKeysAreLoggedOnceAtTheStart) {
  WriteConfig("[connectors.windows]\nenabled = true\n[recordin]\npaused = true\n");
  StartServe();
  ASSERT_TRUE(AwaitLog({"msg=\"config.toml has keys qor does not know; they are ignored\""})) << log_;
  StopServe();
  EXPECT_EQ(LogCount("does not know"), 1u) << log_;
  EXPECT_THAT(log_, HasSubstr("keys=\"connectors.windows, recordin\"")) << log_;
}

// An upgrade of the database is shown before it starts, above where the
// banner comes, and logged with the time it took.
TEST_F(ServeStart, AnUpgradeIsShownBeforeTheBannerAndLogged) {
  MakeDatabaseBeforeLastMigration(data_ + "/qor.db", 1234);
  StartServe();
  EXPECT_THAT(banner_, StartsWith("upgrading the database (1,234 rows), once\nqor is running\n")) << banner_;
  ASSERT_TRUE(AwaitLog({"level=INFO msg=\"upgrading the database (1,234 rows), once\" files=" +
                            store::Migrations().back().path,
                        "level=INFO msg=\"database upgraded\" took="}))
      << log_;
  StopServe();
  StartServe();
  EXPECT_THAT(banner_, StartsWith("qor is running\n")) << "upgraded once: " << banner_;
  StopServe();
  EXPECT_EQ(LogCount("upgrad"), 0u) << log_;
}

TEST_F(ServeStart, ATakenPortNamesTheFlagThatChoosesAnother) {
  auto held = http::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(held.has_value()) << ErrText(held);
  const std::string addr = "127.0.0.1:" + std::to_string(held->Port());
  auto r = childproc::Run(Context::Background(),
                          QorCommand({"serve", "--addr", addr, "--provider", "off"}, cfg_, data_,
                                     {"HOME=" + dir_, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"}));
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->out, "") << "no banner for a tracker that does not listen";
  const std::string last = r->err.substr(r->err.rfind("qor: "));
  EXPECT_THAT(last, StartsWith("qor: listen tcp " + addr + ": bind: address already in use: ")) << r->err;
  EXPECT_THAT(last, HasSubstr("choose another with --addr (port 0 picks a free one)")) << r->err;
}

}  // namespace
}  // namespace qor::cmd
