/*
 * Tests power-source reading: ParsePmset against sample pmset texts, the JSON form of State, the
 * pmset reader running small shell scripts written into a temporary directory, and the sysfs
 * reader over folders of attribute files built per case. Each table case names its scenario in a
 * SCOPED_TRACE, and PrintTo makes failed comparisons print the state as JSON.
 */
#include "internal/power/power.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "testing/temp_dir.hpp"

namespace qor::power {

// Failed comparisons show the state as JSON.
void PrintTo(const State& s, std::ostream* os) { *os << DumpJSON(ToJSON(s)); }

namespace {

namespace fs = std::filesystem;

using TempDir = testutil::TempDir;


// Known follows the quoted source names only, and a percent is read only when the text mentions
// InternalBattery. In the "first run of digits" case, no one to three digits starting at the 1 of
// 1234% are followed by %, so the first match is 234%. That is over 100, so the result stays -1
// and 50% is never reached.
TEST(ParsePmset, Table) {
  struct Case {
    std::string name;
    std::string text;
    State want;
  } cases[] = {
      {"desktop on mains, no battery", "Now drawing from 'AC Power'\n", {true, false, -1}},
      {"laptop on battery",
       "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t87%; discharging; "
       "4:12 remaining present: true\n",
       {true, true, 87}},
      {"laptop charging",
       "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t100%; charged; 0:00 "
       "remaining present: true\n",
       {true, false, 100}},
      {"on a UPS", "Now drawing from 'UPS Power'\n", {true, false, -1}},
      {"percent above 100", "Now drawing from 'AC Power'\n -InternalBattery-0\t150%; charging\n",
       {true, false, -1}},
      {"the first run of digits before % counts",
       "Now drawing from 'Battery Power'\n -InternalBattery-0 1234%; 50%\n", {true, true, -1}},
      {"a percent without an internal battery is ignored",
       "Now drawing from 'AC Power'\n -UPS (id=1)\t55%; charging\n", {true, false, -1}},
      {"internal battery without a percent", "'Battery Power'\n -InternalBattery-0 (id=1)\n",
       {true, true, -1}},
      {"nothing known", "", {false, false, -1}},
      {"unquoted source names do not count", "Now drawing from AC Power\n", {false, false, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePmset(c.text), c.want);
  }
}

// The default State is the unknown one: known false, on battery false, percent -1.
TEST(State, JSON) {
  EXPECT_EQ(DumpJSON(ToJSON(State{})), R"({"known":false,"on_battery":false,"percent":-1})");
  EXPECT_EQ(DumpJSON(ToJSON(State{true, true, 42})),
            R"({"known":true,"on_battery":true,"percent":42})");
}

// A stand-in pmset: a script that checks its arguments and prints a fixture.
std::string FakeProgram(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = JoinPath(dir.path(), name);
  // The #!/bin/sh line and mode 0700 let the path be run directly as a program.
  EXPECT_TRUE(WriteFile(path, "#!/bin/sh\n" + body, 0700).has_value());
  return path;
}

TEST(Pmset, RunsTheProgramAndParsesItsOutput) {
  TempDir dir;
  // The script exits 9 unless called with exactly -g batt; %% makes printf emit a literal %, so
  // the output reads 64%.
  auto reader = NewPmset(FakeProgram(dir, "pmset", R"(
[ "$1" = "-g" ] && [ "$2" = "batt" ] && [ $# -eq 2 ] || exit 9
printf "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t64%%; discharging;\n"
)"));
  auto got = reader->Read(Context());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (State{true, true, 64}));
}

TEST(Pmset, FailuresGiveTheRunsError) {
  TempDir dir;
  // A missing program fails at start with a fork/exec prefix. A non-zero exit fails with its
  // status even though the script printed 'AC Power', since Read returns the status error before
  // parsing. A script that kills itself reports signal: killed.
  struct Case {
    std::string name;
    std::string program;
    std::string want_prefix;
  } cases[] = {
      {"missing program", JoinPath(dir.path(), "absent"), "fork/exec " + dir.path() + "/absent: "},
      {"non-zero exit", FakeProgram(dir, "fails", "echo \"'AC Power'\"\nexit 3\n"), "exit status 3"},
      {"killed", FakeProgram(dir, "killed", "kill -9 $$\n"), "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewPmset(c.program)->Read(Context());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
  }
}

TEST(Pmset, EndedContextStopsAHangingProgram) {
  TempDir dir;
  // The grandchild keeps the output pipe open too; the whole group must go.
  auto reader = NewPmset(FakeProgram(dir, "hangs", "sleep 30 &\nsleep 30\n"));
  // A 200 ms deadline against scripts that sleep 30 s; the 10 s bound only checks that the read
  // did not wait for the sleeps.
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto got = reader->Read(ctx);
  ASSERT_FALSE(got.has_value());
  // The error is the context's deadline, not the run's exit status.
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// One supply folder: attribute name to content.
using Supply = std::map<std::string, std::string>;

// Each attribute gets a trailing newline, which Attr trims when reading.
void MakeSupplies(const TempDir& dir, const std::map<std::string, Supply>& supplies) {
  for (const auto& [name, attrs] : supplies) {
    const std::string sub = JoinPath(dir.path(), name);
    ASSERT_TRUE(MakeDirs(sub).has_value());
    for (const auto& [attr, value] : attrs) {
      ASSERT_TRUE(WriteFile(JoinPath(sub, attr), value + "\n", 0644).has_value());
    }
  }
}

TEST(Sysfs, ReadsSupplyFolders) {
  const Supply mains_on = {{"type", "Mains"}, {"online", "1"}};
  const Supply mains_off = {{"type", "Mains"}, {"online", "0"}};
  const Supply bat_discharging = {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "57"}};
  const Supply bat_charging = {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "80"}};
  const Supply mouse = {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"},
                        {"capacity", "12"}};
  // Discharging while a mains supply is online is not on battery, and scope Device skips a supply
  // entirely. Sysfs sorts folder names itself, so BAT0's 90 wins whatever order the folders are
  // listed in. A capacity of "lots" or 101 leaves -1 while the battery still counts, and a
  // USB-type supply is neither mains nor battery.
  struct Case {
    std::string name;
    std::map<std::string, Supply> supplies;
    State want;
  } cases[] = {
      {"empty folder", {}, {false, false, -1}},
      {"desktop", {{"AC", mains_on}}, {true, false, -1}},
      {"laptop unplugged", {{"AC", mains_off}, {"BAT0", bat_discharging}}, {true, true, 57}},
      {"laptop plugged in", {{"AC", mains_on}, {"BAT0", bat_charging}}, {true, false, 80}},
      {"battery reported discharging while plugged in",
       {{"AC", mains_on}, {"BAT0", bat_discharging}},
       {true, false, 57}},
      {"battery without a mains supply", {{"BAT0", bat_discharging}}, {true, true, 57}},
      {"only a peripheral battery", {{"hidpp_battery_0", mouse}}, {false, false, -1}},
      {"peripheral battery beside a desktop", {{"AC", mains_on}, {"hidpp_battery_0", mouse}},
       {true, false, -1}},
      {"system scope counts as a battery",
       {{"BAT0", {{"type", "Battery"}, {"scope", "System"}, {"status", "Full"}, {"capacity", "100"}}}},
       {true, false, 100}},
      {"first battery by name gives the percent",
       {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "20"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "90"}}}},
       {true, true, 90}},
      {"unreadable capacity", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "lots"}}}},
       {true, true, -1}},
      {"out of range capacity", {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "101"}}}},
       {true, false, -1}},
      {"usb supply only", {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}}}, {false, false, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so supplies from one case never leak into the next.
    TempDir dir;
    MakeSupplies(dir, c.supplies);
    auto got = NewSysfs(dir.path())->Read(Context());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Sysfs, MissingRootIsUnknownAndUnreadableRootIsAnError) {
  TempDir dir;
  // A root that does not exist means no supplies: State{} with no error.
  auto got = NewSysfs(JoinPath(dir.path(), "absent"))->Read(Context());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, State{});

  const std::string file = JoinPath(dir.path(), "file");
  ASSERT_TRUE(WriteFile(file, "x", 0600).has_value());
  // A regular file as root cannot be listed, which is an error rather than unknown.
  got = NewSysfs(file)->Read(Context());
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace qor::power
