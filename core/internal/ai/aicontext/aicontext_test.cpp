/*
 * Tests the recent-activity context from the smallest pieces up: the minute tags and space
 * collapsing, single descriptions, the line list made from observations already listed, and Build
 * against a real store in a temporary folder. Every case places its observations at offsets from
 * one fixed screenshot instant, kShot, so each expected tag follows from the offset alone. The
 * BuildTest fixture first stores the screenshot's own observation, and each of its tests adds more
 * around it before calling Build.
 */
#include "internal/ai/aicontext/aicontext.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/store/store.hpp"
#include "testing/temp_dir.hpp"

namespace qor::aicontext {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Fixed instant that every test measures its offsets from.
const Time kShot = *Time::Parse("2026-03-02T10:00:00Z");

// Observation at the screenshot's instant on host "box"; tests move TS and set ID where the order
// or identity matters.
model::Observation Obs(std::string source, std::string kind, std::string title,
                       std::string extra = "{}", std::string app = "") {
  return model::Observation{.TS = kShot,
                            .Host = "box",
                            .Source = std::move(source),
                            .Kind = std::move(kind),
                            .App = std::move(app),
                            .Title = std::move(title),
                            .Extra = std::move(extra)};
}

// Enabled context settings, by default a 900 second window and at most 10 items.
config::AIContext On(int64_t max_items = 10, int64_t window_secs = 900) {
  return config::AIContext{.Enabled = true, .WindowSecs = window_secs, .MaxItems = max_items};
}

// When takes d = shot minus at, the negative of `after`. For more than 30 s after, it rounds (30 s
// + after) down to minutes, so 90 s gives 120/60 = 2. Before the shot it drops the fraction, so
// anything under 60 s before is still the same minute.
TEST(WhenTest, MinuteTags) {
  struct Case {
    Duration after;  // the described observation's time minus the screenshot's
    std::string want;
  };
  const std::vector<Case> cases = {
      {seconds(0), "[same minute]"},
      {seconds(20), "[same minute]"},
      {seconds(30), "[same minute]"},
      {seconds(30) + milliseconds(1), "[1 min after]"},
      {seconds(40), "[1 min after]"},
      {seconds(89) + milliseconds(999), "[1 min after]"},
      {seconds(90), "[2 min after]"},  // rounded to the nearest minute
      {seconds(100), "[2 min after]"},
      {-seconds(59), "[same minute]"},
      {-seconds(59) - milliseconds(999), "[same minute]"},
      {-seconds(60), "[1 min before]"},
      {-seconds(119), "[1 min before]"},  // the fraction dropped
      {-seconds(120), "[2 min before]"},
      {-seconds(12 * 60 + 59), "[12 min before]"},
      {-seconds(900), "[15 min before]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::When(kShot.Add(c.after), kShot), c.want) << c.after.count() << " ns";
  }
}

TEST(OneLineTest, RunsOfWhiteSpaceBecomeOneSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"  Fix\n\tthe   parser \r\n", "Fix the parser"},
      {"a\u00a0\u3000b\u2028", "a b"},  // Unicode spaces count too
      {"Привет,  мир", "Привет, мир"},
      {"x\xff  y", "x\xff y"},  // a byte that is not UTF-8 stays as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::OneLine(in), want) << Quote(in);
}

TEST(DescribeTest, Descriptions) {
  struct Case {
    std::string name;
    model::Observation o;
    std::string want;
  };
  // 130 characters, ten more than the title limit, so the description keeps 120 and adds an
  // ellipsis.
  const std::string long_title(130, 'x');
  const std::vector<Case> cases = {
      {"commit with repo and branch",
       Obs("git", "commit", "Fix the parser", R"({"repo":"/home/u/src/qor","branch":"main"})"),
       "git commit: Fix the parser (repo qor; branch main)"},
      {"parts in the label table's order, whatever the extra's order",
       Obs("jira", "issue", "",
           R"({"status":"Open","task_id":"AB-1","issue":"i","team":"t","channel":"c","host":"h.org",)"
           R"("language":"go","project":"p","branch":"b","repo":"r","other":"z"})"),
       "jira issue (repo r; branch b; project p; language go; site h.org; channel c; team t; "
       "issue i; task AB-1; status Open)"},
      {"application first, then labelled parts",
       Obs("browser", "visit", "Docs", R"({"host":"example.org"})", "Firefox"),
       "browser visit: Docs (Firefox; site example.org)"},
      {"application equal to the source ignoring case is left out",
       Obs("slack", "message", "Hi", "{}", "SLACK"), "slack message: Hi"},
      {"kind equal to the source is left out", Obs("jira", "jira", "Bug"), "jira: Bug"},
      {"empty kind is left out", Obs("mail", "", "Hello"), "mail: Hello"},
      {"repo named in the title gives no part",
       Obs("git", "commit", "qorvane", R"({"repo":"/home/u/src/qorvane","branch":"qorvane-fix"})"),
       "git commit: qorvane (branch qorvane-fix)"},
      {"a value of 3 bytes keeps its part though the title holds it",
       Obs("git", "commit", "abc: tidy", R"({"repo":"/src/abc"})"),
       "git commit: abc: tidy (repo abc)"},
      {"the title's check is letter for letter",
       Obs("git", "commit", "Qorvane", R"({"repo":"qorvane"})"),
       "git commit: Qorvane (repo qorvane)"},
      {"Windows path in project",
       Obs("ide", "edit", "", R"({"project":"C:\\Users\\me\\work\\billing\\"})"),
       "ide edit (project billing)"},
      {"repo of slashes only", Obs("git", "commit", "x", R"({"repo":"///"})"),
       "git commit: x (repo /)"},
      {"branch is not reduced to its last element",
       Obs("git", "commit", "x", R"({"branch":"feature/login"})"),
       "git commit: x (branch feature/login)"},
      {"white space collapsed in title, application and values",
       Obs("browser", "visit", "  Release\n\tnotes ", R"({"host":" docs \n site "})",
           " Fire  fox "),
       "browser visit: Release notes (Fire fox; site docs site)"},
      {"members that are not text or blank are passed over",
       Obs("git", "commit", "x", R"({"repo":5,"branch":" \n ","project":null,"issue":["a"]})"),
       "git commit: x"},
      {"an extra that is not an object has no members", Obs("git", "commit", "x", "[1]"),
       "git commit: x"},
      {"an extra that is not JSON has no members", Obs("git", "commit", "x", "{bad"),
       "git commit: x"},
      {"title cut to 120 characters", Obs("git", "commit", long_title),
       "git commit: " + std::string(120, 'x') + "…"},
      {"private as text does not hide", Obs("git", "commit", "x", R"({"private":"true"})"),
       "git commit: x"},
      {"private false does not hide", Obs("git", "commit", "x", R"({"private":false})"),
       "git commit: x"},
      {"private true hides", Obs("window", "focus", "Bank", R"({"private":true})", "Safari"), ""},
      {"ActivityWatch afk event", Obs("activitywatch", "afk", "not-afk"), ""},
      {"ActivityWatch active event", Obs("activitywatch", "active", "x"), ""},
      {"other ActivityWatch events are described", Obs("activitywatch", "window", "Editor"),
       "activitywatch window: Editor"},
      {"no title, no labelled member, application equal to source",
       Obs("zoom", "call", "", "{}", "Zoom"), ""},
      {"no title, no parts", Obs("git", "commit", " \n", R"({"other":"x"})"), ""},
      {"application alone is enough", Obs("apps", "launch", "", "{}", "Terminal"),
       "apps launch (Terminal)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.o), c.want) << c.name;
}

TEST(DescribeTest, TitleCutOnCharacterBoundary) {
  std::string title;
  // Each "ж" takes two bytes, so a cut that counted bytes would split a character.
  for (int i = 0; i < 125; ++i) title += "ж";
  std::string d = Describe(Obs("git", "commit", title));
  EXPECT_TRUE(ValidUTF8(d));
  // 12 prefix characters, 120 kept title characters and one ellipsis character: the limit counts
  // characters, not bytes.
  EXPECT_EQ(CharCount(d), std::string("git commit: ").size() + 120 + 1);
  EXPECT_TRUE(EndsWith(d, "жж…"));
}

TEST(LinesTest, SkipsItselfItsSourceExcludedAndRepeats) {
  // The screenshot, ID 100 from source "window"; Lines must drop both its own entry and any other
  // "window" entry.
  auto shot = Obs("window", "focus", "Editor", "{}", "Code");
  shot.ID = 100;
  std::vector<model::Observation> listed;
  auto add = [&](int64_t id, Duration after, model::Observation o) {
    o.ID = id;
    o.TS = kShot.Add(after);
    listed.push_back(std::move(o));
  };
  // Newest first, as the store lists them.
  add(101, seconds(40), Obs("chat", "message", "later"));
  add(100, seconds(0), Obs("window", "focus", "Editor", "{}", "Code"));
  add(99, -seconds(10), Obs("window", "focus", "Other window", "{}", "Terminal"));
  // Ten identical browser visits 30 s apart give one line, the newest at 100 s before, which
  // rounds down to "[1 min before]".
  for (int i = 0; i < 10; ++i) {
    add(90 - i, -seconds(100 + 30 * i),
        Obs("browser", "visit", "Docs", R"({"host":"example.org"})"));
  }
  // At 500 s before; when not excluded it shows as 500/60 = 8 minutes before.
  add(70, -seconds(500), Obs("noisy", "ping", "hidden"));
  add(69, -seconds(600), Obs("git", "commit", "Fix the parser", R"({"repo":"qor"})"));
  add(68, -seconds(700), Obs("activitywatch", "afk", "afk"));

  auto settings = On();
  // "nois" is listed too, to show that it adds nothing beside the exact match.
  settings.ExcludeSources = {"noisy", "nois"};
  // Kept: the chat 40 s after ((30 + 40)/60 = 1 minute), the newest browser visit and the git
  // commit 600 s before. Dropped: the shot itself, the other "window" entry, the repeats, "noisy"
  // and the ActivityWatch afk event.
  EXPECT_EQ(Lines(listed, settings, shot),
            (std::vector<std::string>{
                "[1 min after] chat message: later",
                "[1 min before] browser visit: Docs (site example.org)",
                "[10 min before] git commit: Fix the parser (repo qor)",
            }));

  // The exclusion is by exact id: "nois" does not hide "noisy".
  settings.ExcludeSources = {"nois"};
  auto lines = Lines(listed, settings, shot);
  ASSERT_EQ(lines.size(), 4u);
  // Without the exclusion the noisy line falls between the browser line and the git line by time.
  EXPECT_EQ(lines[2], "[8 min before] noisy ping: hidden");

  // Only the first max_items lines are made.
  settings.MaxItems = 2;
  EXPECT_EQ(Lines(listed, settings, shot).size(), 2u);
  settings.MaxItems = 0;
  EXPECT_TRUE(Lines(listed, settings, shot).empty());
}

TEST(LinesTest, LineCutTo200Characters) {
  auto shot = Obs("window", "focus", "x");
  std::string value;
  for (int i = 0; i < 90; ++i) value += "ю";
  // Title of 100 characters (under the 120 limit) and two values of 90 characters each. By the
  // label order team comes before status, and the line reaches 14 + 12 + 100 + 2 + 5 = 133
  // characters before the team value starts, so the cut at 200 falls inside that value's "ю" run.
  model::Observation o = Obs("jira", "issue", std::string(100, 't'),
                             R"({"status":")" + value + R"(","team":")" + value + R"("})");
  o.ID = 1;
  auto lines = Lines({o}, On(), shot);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(ValidUTF8(lines[0]));
  // 200 kept characters plus the ellipsis.
  EXPECT_EQ(CharCount(lines[0]), 201u);
  EXPECT_TRUE(StartsWith(lines[0], "[same minute] jira issue: ttt"));
  EXPECT_TRUE(EndsWith(lines[0], "ю…"));
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh database file inside the temporary folder, one per test.
    auto s = store::Open(Context::Background(), dir_.Join("qor.db"), false);
    ASSERT_TRUE(s.has_value()) << ErrText(s);
    store_ = std::move(*s);
    // The screenshot is stored too, so Build lists it; Lines skips it because its source matches
    // the shot's.
    shot_ = Insert(Obs("window", "focus", "Editor", R"({"pid":1})", "Code"), seconds(0));
  }
  void TearDown() override {
    // Result ignored: OffOrZeroLimitsAskNoStore has already closed the store by then.
    if (store_) (void)store_->Close();
  }
  model::Observation Insert(model::Observation o, Duration after) {
    o.TS = kShot.Add(after);
    // Normalize must succeed, or the stored row would not match the case being tested.
    EXPECT_TRUE(o.Normalize(kShot, "box").has_value());
    EXPECT_TRUE(store_->InsertObservation(Context::Background(), o).has_value());
    return o;
  }
  Result<std::vector<std::string>> Build(const config::AIContext& settings) {
    return aicontext::Build(Context::Background(), store_.get(), settings, shot_);
  }

  testutil::TempDir dir_{"qor-aicontext"};
  std::unique_ptr<store::Store> store_;
  model::Observation shot_;
};

TEST_F(BuildTest, ReadsTheWindowAroundTheScreenshotNewestFirst) {
  // One millisecond older than the default 900 second window reaches back.
  Insert(Obs("git", "commit", "too old"), -seconds(900) - milliseconds(1));
  Insert(Obs("git", "commit", "Oldest in window", R"({"branch":"main"})"), -seconds(900));
  Insert(Obs("browser", "visit", "Issue page", R"({"host":"tracker.example"})", "Firefox"),
         -seconds(119));
  Insert(Obs("window", "focus", "Another editor", "{}", "Vim"), -seconds(30));
  Insert(Obs("chat", "message", "Ping", R"({"channel":"dev"})"), seconds(20));
  Insert(Obs("chat", "message", "Last one in", R"({"channel":"dev"})"),
         seconds(59) + milliseconds(999));
  // The window stops before this instant, 60 s after; one millisecond earlier is still in.
  Insert(Obs("chat", "message", "at the bound"), seconds(60));
  Insert(Obs("chat", "message", "too late"), seconds(61));

  // Expected: the Vim focus is skipped as the shot's own source, the 59.999 s chat rounds to one
  // minute after, and the 900 s commit on the window's first instant is kept.
  auto lines = Build(On());
  ASSERT_TRUE(lines.has_value()) << ErrText(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "[1 min after] chat message: Last one in (channel dev)",
                        "[same minute] chat message: Ping (channel dev)",
                        "[1 min before] browser visit: Issue page (Firefox; site tracker.example)",
                        "[15 min before] git commit: Oldest in window (branch main)",
                    }));

  // A shorter window and a smaller limit.
  auto narrow = Build(On(10, 120));
  ASSERT_TRUE(narrow.has_value());
  EXPECT_EQ(narrow->size(), 3u);
  // A window far beyond the valid range reaches back past the oldest.
  auto wide = Build(On(10, std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(wide.has_value());
  ASSERT_EQ(wide->size(), 5u);
  EXPECT_EQ(wide->back(), "[15 min before] git commit: too old");
  auto two = Build(On(2));
  ASSERT_TRUE(two.has_value());
  // The limit keeps the newest lines, the same as the first two of the full list.
  EXPECT_EQ(*two, (std::vector<std::string>(lines->begin(), lines->begin() + 2)));
}

TEST_F(BuildTest, SameTimeListedByHigherIdFirst) {
  // Both at the same instant, so only the store's order separates them.
  Insert(Obs("git", "commit", "first stored"), -seconds(120));
  Insert(Obs("git", "commit", "second stored"), -seconds(120));
  auto lines = Build(On());
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, (std::vector<std::string>{"[2 min before] git commit: second stored",
                                              "[2 min before] git commit: first stored"}));
}

TEST_F(BuildTest, EmptyHistoryGivesNoLines) {
  auto lines = Build(On());
  ASSERT_TRUE(lines.has_value()) << ErrText(lines);
  EXPECT_TRUE(lines->empty());
}

TEST_F(BuildTest, OffOrZeroLimitsAskNoStore) {
  Insert(Obs("git", "commit", "x"), -seconds(60));
  // A closed store fails every query, so a result without error shows that
  // none ran.
  ASSERT_TRUE(store_->Close().has_value());
  struct Case {
    std::string name;
    config::AIContext settings;
  };
  auto off = On();
  off.Enabled = false;
  const std::vector<Case> cases = {
      {"disabled", off}, {"window 0", On(10, 0)}, {"max items 0", On(0)}, {"negative", On(-1, -1)}};
  for (const auto& c : cases) {
    auto lines = Build(c.settings);
    ASSERT_TRUE(lines.has_value()) << c.name << ": " << ErrText(lines);
    EXPECT_TRUE(lines->empty()) << c.name;
  }
  // No store at all gives no lines and no error.
  auto none = aicontext::Build(Context::Background(), nullptr, On(), shot_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Enabled with a store: its error comes back.
  EXPECT_FALSE(Build(On()).has_value());
}

TEST_F(BuildTest, ListsAtMost300Observations) {
  // 300 observations that give no line (private) hide an older one that would.
  Insert(Obs("git", "commit", "beyond the listing"), -seconds(600));
  // These 300 rows are newer than the commit at 600 s before; with the screenshot at the top, the
  // 300-row listing ends inside them. They are all private, so no line results and the commit
  // never reaches Lines.
  for (int i = 0; i < 300; ++i)
    Insert(Obs("window2", "focus", "p", R"({"private":true})"), -seconds(10));
  auto lines = Build(On());
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->empty());
}

}  // namespace
}  // namespace qor::aicontext
