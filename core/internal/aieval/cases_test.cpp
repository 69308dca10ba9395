/*
 * Checks both ways of gathering evaluation cases. LoadFile reads a JSON-lines file written into a
 * temporary folder: comments and blank lines are skipped, relative image paths are resolved
 * against the file's folder, and each error names the file and line. FromStore runs against a real
 * store and a vault in a temporary folder. It keeps only ruled, non-private observations of the
 * asked source whose screenshot can be read, newest first, each screenshot once, bounded by limit
 * and since.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/aieval/aieval.hpp"
#include "internal/base/file.hpp"
#include "internal/rules/rules.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"
#include "testing/temp_dir.hpp"

namespace qor::aieval {
namespace {

using namespace std::chrono_literals;

class LoadFileTest : public ::testing::Test {
 protected:
  // Places a.jpg in a subfolder and b.jpg next to the cases file, to test relative and absolute
  // paths.
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(dir_.Join("shots")).has_value());
    ASSERT_TRUE(WriteFile(dir_.Join("shots/a.jpg"), "AAA", 0600).has_value());
    ASSERT_TRUE(WriteFile(dir_.Join("b.jpg"), "BBB", 0600).has_value());
  }
  // Always writes the same cases.jsonl, replacing the previous content, so each row of a table
  // test reuses one path.
  std::string Write(const std::string& text) {
    std::string path = dir_.Join("cases.jsonl");
    EXPECT_TRUE(WriteFile(path, text, 0600).has_value());
    return path;
  }
  testutil::TempDir dir_{"qor-aieval"};
};

// The first case has no name, so it is named after the image path as written, while its ImagePath
// is the cleaned absolute path. The second uses an absolute path and the key "CATEGORY", which
// still fills Category. The words after its closing brace are ignored.
TEST_F(LoadFileTest, ReadsCasesWithTheirImages) {
  const std::string path = Write(
      "# cases of the editor\n"
      "\n"
      R"(  {"image": "shots/../shots/a.jpg", "app": "Code", "title": "main.cpp", "category": "coding", "task_id": "ABC-1"}  )"
      "\n" +
      std::string(R"({"name": "abs", "image": ")") + dir_.Join("b.jpg") +
      R"(", "CATEGORY": "any text"} trailing words are not looked at)"
      "\n");
  auto cases = LoadFile(path);
  ASSERT_TRUE(cases.has_value()) << ErrText(cases);
  ASSERT_EQ(cases->size(), 2u);
  const Case& a = (*cases)[0];
  EXPECT_EQ(a.Name, "shots/../shots/a.jpg");
  EXPECT_EQ(a.ImagePath, dir_.Join("shots/a.jpg"));
  EXPECT_EQ(a.Image, "AAA");
  EXPECT_EQ(a.App, "Code");
  EXPECT_EQ(a.Title, "main.cpp");
  EXPECT_EQ(a.Category, "coding");
  EXPECT_EQ(a.Task, "ABC-1");
  const Case& b = (*cases)[1];
  EXPECT_EQ(b.Name, "abs");
  EXPECT_EQ(b.Image, "BBB");
  EXPECT_EQ(b.Category, "any text");
  EXPECT_EQ(b.Task, "");
}

TEST_F(LoadFileTest, ErrorsNameTheFileAndLine) {
  const std::string p = dir_.Join("cases.jsonl");
  const std::string ok = R"({"image": "b.jpg", "category": "coding"})";
  struct Row {
    std::string text;
    std::string want;  // the whole error, or its beginning when want_prefix
    bool want_prefix = false;
  };
  std::vector<Row> rows = {
      {"# only a comment\n\n", p + " has no cases"},
      {ok + "\n" + R"({"image": "b.jpg", "category": "coding", "extra": 1})",
       p + ":2: json: unknown field \"extra\""},
      {"\n# c\n{not json\n", p + ":3: invalid JSON", true},
      {"[1, 2]\n", p + ":1: json: cannot unmarshal array", true},
      {R"({"image": "b.jpg"})", p + ":1: \"image\" and \"category\" are required"},
      {R"({"category": "coding", "image": ""})", p + ":1: \"image\" and \"category\" are required"},
      {R"({"image": "gone.jpg", "category": "coding"})",
       p + ":1: open " + dir_.Join("gone.jpg") + ": ", true},
      {R"({"image": "b.jpg", "category": 5})", p + ":1: json: cannot unmarshal number", true},
  };
  for (const Row& row : rows) {
    Write(row.text);
    auto r = LoadFile(p);
    ASSERT_FALSE(r.has_value()) << row.text;
    if (row.want_prefix) {
      EXPECT_EQ(r.error().Message().rfind(row.want, 0), 0u) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), row.want);
    }
  }

  // The file's own error unchanged, and a line over 1 MiB ends the load.
  auto missing = LoadFile(dir_.Join("none.jsonl"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
  // A line of exactly 1 MiB (1 << 20 bytes) hits the bound.
  Write(ok + "\n" + std::string(size_t{1} << 20, ' ') + "\n");
  auto long_line = LoadFile(p);
  ASSERT_FALSE(long_line.has_value());
  EXPECT_NE(long_line.error().Message().find("longer than 1 MiB"), std::string::npos);
  // One byte shorter passes. The line is all spaces, so it trims to empty and only the first line
  // gives a case.
  Write(ok + "\n" + std::string((size_t{1} << 20) - 1, ' ') + "\n");
  EXPECT_TRUE(LoadFile(p).has_value());
}

class FromStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open(Context::Background(), dir_.Join("qor.db"), false);
    ASSERT_TRUE(s.has_value()) << ErrText(s);
    st_ = std::move(*s);
    ASSERT_TRUE(MakeDirs(shots_).has_value());
    // "tickets" takes its task from the ticket number in the title, and "calls" matches the app
    // zoom. "no category" matches notes but gives no category, so FromStore must skip its
    // observations.
    auto set = rules::Parse(R"toml(
[[rule]]
name = "tickets"
title = '(ABC-\d+)'
category = "coding"
task = "$1"

[[rule]]
name = "calls"
app = "zoom"
category = "meeting"

[[rule]]
name = "no category"
app = "notes"
activity = "Writes"
)toml");
    ASSERT_TRUE(set.has_value()) << ErrText(set);
    set_ = std::move(*set);
  }
  void TearDown() override {
    if (st_) (void)st_->Close();
  }
  // An observation of source with app and title; shot "" = none, and a
  // sealed file of that name unless plain or missing.
  int64_t Observe(Time ts, std::string app, std::string title, std::string shot,
                  std::string extra = "", std::string source = "window", bool plain = false,
                  bool write = true) {
    if (!shot.empty() && write) {
      std::string path = shots_ + "/" + shot;
      Status st =
          plain ? WriteFile(path, "plain " + shot, 0600) : vault_.WriteFile(path, "image " + shot);
      EXPECT_TRUE(st.has_value()) << ErrText(st);
    }
    model::Observation o{.TS = ts,
                         .Host = "host",
                         .Source = std::move(source),
                         .Kind = "focus",
                         .App = std::move(app),
                         .Title = std::move(title),
                         .ScreenshotRef = std::move(shot),
                         .Extra = std::move(extra)};
    auto st = st_->InsertObservation(Context::Background(), o);
    EXPECT_TRUE(st.has_value()) << ErrText(st);
    return o.ID;
  }
  ::qor::Result<std::vector<Case>> Find(int limit, Time since = {}) {
    // Always asks for the "window" source, so observations of any other source are never found.
    return FromStore(Context::Background(), *st_, shots_, &vault_, "window", set_, limit, since);
  }

  testutil::TempDir dir_{"qor-aieval"};
  std::string shots_ = dir_.Join("shots");
  screenshots::Vault vault_{dir_.Join("screenshots.key"), [] { return true; }};
  std::unique_ptr<store::Store> st_;
  rules::Set set_;
};

// Newest first, at(9) qualifies because its "private" is a string, not true, and at(8) repeats
// shared.jpg. Then at(7) is another source, at(6) has no file, at(5) no shot, at(4) is private,
// at(3) has no category and at(2) no rule. That leaves at(1) and at(0), three cases in all.
TEST_F(FromStoreTest, CasesFromRuledScreenshotsNewestFirst) {
  const Time t0 = Time::Now().Add(-1h);
  auto at = [&](int min) { return t0.Add(std::chrono::minutes(min)); };
  const int64_t old = Observe(at(0), "code", "ABC-7 fix", "old.jpg");
  const int64_t plain = Observe(at(1), "zoom", "Standup", "plain.jpg", "", "window", true);
  Observe(at(2), "code", "no rule here", "norule.jpg");
  Observe(at(3), "notes", "ideas", "nocat.jpg");
  Observe(at(4), "zoom", "private call", "priv.jpg", R"({"private":true})");
  Observe(at(5), "zoom", "no shot", "");
  Observe(at(6), "zoom", "expired", "gone.jpg", "", "window", false, false);
  Observe(at(7), "zoom", "browser source", "other.jpg", "", "browser");
  const int64_t shared_old = Observe(at(8), "zoom", "Review", "shared.jpg");
  const int64_t shared_new =
      Observe(at(9), "code", "ABC-9 again", "shared.jpg", R"({"private":"yes"})");
  (void)shared_old;

  auto cases = Find(30);
  ASSERT_TRUE(cases.has_value()) << ErrText(cases);
  ASSERT_EQ(cases->size(), 3u);
  // The newest use of a screenshot wins; an extra whose "private" is not
  // true is no private mark.
  const Case& a = (*cases)[0];
  EXPECT_EQ(a.Name, "#" + std::to_string(shared_new) + " tickets");
  EXPECT_EQ(a.ObservationID, shared_new);
  EXPECT_EQ(a.ImagePath, "shared.jpg");
  EXPECT_EQ(a.Category, "coding");
  EXPECT_EQ(a.Task, "ABC-9");
  EXPECT_EQ(a.App, "code");
  EXPECT_EQ(a.Title, "ABC-9 again");
  EXPECT_EQ(a.Image, "image shared.jpg");
  // A plain file reads as it is.
  EXPECT_EQ((*cases)[1].ObservationID, plain);
  EXPECT_EQ((*cases)[1].Name, "#" + std::to_string(plain) + " calls");
  EXPECT_EQ((*cases)[1].Image, "plain plain.jpg");
  EXPECT_EQ((*cases)[1].Task, "");
  EXPECT_EQ((*cases)[2].ObservationID, old);
  EXPECT_EQ((*cases)[2].Task, "ABC-7");

  // limit and since bound what is found.
  auto one = Find(1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].ObservationID, shared_new);
  // Two cases, so since is inclusive: plain at at(1) counts and old at at(0) does not.
  auto recent = Find(30, at(1));
  ASSERT_TRUE(recent.has_value());
  EXPECT_EQ(recent->size(), 2u);
  // With limit 0 the page loop never runs, so no cases are found and the call gives ErrNoCases.
  EXPECT_TRUE(Is(Find(0), ErrNoCases));
  EXPECT_TRUE(Is(Find(30, at(10)), ErrNoCases));
}

TEST_F(FromStoreTest, SealedFilesNeedTheirKey) {
  Observe(Time::Now(), "zoom", "Standup", "a.jpg");
  ASSERT_TRUE(Find(5).has_value());
  // Another installation's vault has no key for the file: nothing qualifies.
  screenshots::Vault other{dir_.Join("other.key"), [] { return true; }};
  auto r = FromStore(Context::Background(), *st_, shots_, &other, "window", set_, 5, {});
  EXPECT_TRUE(Is(r, ErrNoCases)) << ErrText(r);
  // Nor without a vault, nor without rules.
  EXPECT_TRUE(Is(FromStore(Context::Background(), *st_, shots_, nullptr, "window", set_, 5, {}),
                 ErrNoCases));
  EXPECT_TRUE(
      Is(FromStore(Context::Background(), *st_, shots_, &vault_, "window", rules::Set{}, 5, {}),
         ErrNoCases));
}

}  // namespace
}  // namespace qor::aieval
