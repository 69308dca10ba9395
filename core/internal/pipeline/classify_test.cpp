// Classification of stored screenshots against a real store: what is stored
// for each kind of answer, the worker, the backlog, text recognition and the
// task-id check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/ai/manager.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/imaging/imaging.hpp"
#include "internal/ocr/ocr.hpp"
#include "internal/pipeline/pipeline.hpp"
#include "internal/store/store.hpp"
#include "testing/log_lines.hpp"
#include "testing/temp_dir.hpp"
#include "testing/text_image.hpp"

namespace qor::pipeline {
namespace {

using ::testing::HasSubstr;
using Answer = std::function<ai::Outcome<ai::Result>(const Context&, const ai::ClassifyInput&)>;

constexpr auto kBound = std::chrono::seconds(20);

ai::Outcome<ai::Result> Coding(std::optional<std::string> task = std::nullopt) {
  return {ai::Result{.Category = "coding",
                     .Activity = "writes code",
                     .TaskID = std::move(task),
                     .Confidence = 0.8,
                     .Provider = "external",
                     .Model = "answering-model"},
          OK()};
}

// The AI manager as the pipeline sees it, answering as the test says and
// keeping every request.
class FakeAI : public AI {
 public:
  FakeAI() {
    cfg_ = config::Defaults();
    cfg_.AI.Provider = "external";
    cfg_.AI.External.Model = "configured-model";
  }
  bool Enabled() override { return enabled.load(); }
  config::Config Config() override {
    std::lock_guard g(mu_);
    return cfg_.Clone();
  }
  ai::Outcome<ai::Result> Classify(const Context& ctx, const ai::ClassifyInput& in) override {
    Answer a;
    {
      std::lock_guard g(mu_);
      inputs_.push_back(in);
      if (!answers_.empty()) {
        a = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
      }
    }
    cv_.notify_all();
    return a ? a(ctx, in) : Coding();
  }
  // Each request takes the next answer; the last one repeats.
  void Answers(std::vector<Answer> list) {
    std::lock_guard g(mu_);
    answers_.assign(list.begin(), list.end());
  }
  void Edit(const std::function<void(config::Config&)>& fn) {
    std::lock_guard g(mu_);
    fn(cfg_);
  }
  std::vector<ai::ClassifyInput> Inputs() {
    std::lock_guard g(mu_);
    return inputs_;
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return inputs_.size() >= n; });
  }
  std::atomic<bool> enabled{true};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  config::Config cfg_;
  std::deque<Answer> answers_;
  std::vector<ai::ClassifyInput> inputs_;
};

Answer Fails(Error e, ai::Result partial = {}) {
  return [e, partial](const Context&, const ai::ClassifyInput&) {
    return ai::Outcome<ai::Result>{partial, Fail(e)};
  };
}
Answer Gives(ai::Outcome<ai::Result> o) {
  return [o](const Context&, const ai::ClassifyInput&) { return o; };
}
// Answers well, but only once its context has ended: the request outlived
// the job.
Answer Hangs() {
  return [](const Context& ctx, const ai::ClassifyInput&) {
    ctx.Wait();
    return Coding();
  };
}

class ClassifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shots_ = dir_.path() + "/shots";
    ASSERT_TRUE(MakeDirs(shots_).has_value());
    auto s = store::Open(Context::Background(), dir_.path() + "/qor.db", false);
    ASSERT_TRUE(s.has_value()) << ErrText(s);
    store_ = std::move(*s);
    ai_ = std::make_shared<FakeAI>();
    imaging::Image img(32, 24);
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 32; ++x)
        img.Set(x, y, {static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 10), 90, 255});
    }
    auto jpeg = imaging::EncodeJPEG(img, 80);
    ASSERT_TRUE(jpeg.has_value());
    jpeg_ = *jpeg;
    ASSERT_TRUE(WriteFileAtomic(shots_ + "/a.jpg", jpeg_, 0600).has_value());
  }
  void TearDown() override {
    pipe_.reset();
    (void)store_->Close();
  }
  Pipeline& Make(std::function<void(Options&)> edit = {}) {
    Options o;
    o.Store = store_.get();
    o.ShotsDir = shots_;
    o.Host = "box";
    o.AI = ai_;
    o.Log = logs_.Logger(log::Level::kInfo);
    o.Now = [this] { return now_; };
    if (edit) edit(o);
    pipe_ = std::make_unique<Pipeline>(std::move(o));
    return *pipe_;
  }
  // A stored window observation with a screenshot, `secs` after now_.
  model::Observation Shot(std::string title = "editor", int secs = 0, std::string ref = "a.jpg",
                          std::string source = "window") {
    model::Observation o{.TS = now_.Add(std::chrono::seconds(secs)),
                         .Source = std::move(source),
                         .Kind = "focus",
                         .App = "Code",
                         .Title = std::move(title),
                         .ScreenshotRef = std::move(ref)};
    auto r = pipe_->Ingest(Context::Background(), o);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? r->Observation : o;
  }
  std::vector<model::Classification> Stored(int64_t id) {
    auto all = store_->ClassificationsFor(Context::Background(), {id});
    EXPECT_TRUE(all.has_value()) << ErrText(all);
    if (!all || !all->contains(id)) return {};
    return all->at(id);
  }
  int64_t CountClassifications() {
    auto after = store_->ClassificationsAfter(Context::Background(), 0, 100000);
    EXPECT_TRUE(after.has_value());
    return after ? static_cast<int64_t>(after->size()) : -1;
  }
  std::vector<std::string> LinesWith(std::string_view text) {
    std::lock_guard g(logs_.mu);
    std::vector<std::string> out;
    for (const auto& l : logs_.lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  testutil::TempDir dir_{"qor-classify"};
  std::string shots_, jpeg_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<FakeAI> ai_;
  std::unique_ptr<Pipeline> pipe_;
  testutil::LogLines logs_;
  Time now_ = *Time::Parse("2026-10-01T12:00:00Z");
};

TEST(SeenTaskTest, WholeIdInTitleScreenTextOrContext) {
  struct Case {
    const char* name;
    std::string task, title, screen;
    std::vector<std::string> lines;
    bool want;
  };
  const std::vector<Case> cases = {
      {"in the title, lower case before a colon",
       "ABC-123",
       "fix abc-123: crash on start",
       "",
       {},
       true},
      {"in the screen text, between brackets",
       "ABC-123",
       "Terminal",
       "build [ABC-123] green",
       {},
       true},
      {"in a later context line",
       "ABC-123",
       "",
       "",
       {"git commit: tidy", "git commit: ABC-123 parser"},
       true},
      {"the whole title", "ABC-123", "ABC-123", "", {}, true},
      {"a longer id with one more digit", "ABC-123", "ABC-1234 review", "", {}, false},
      {"glued to a preceding Latin letter", "ABC-123", "XABC-123", "", {}, false},
      {"glued to a preceding Cyrillic letter", "ABC-123", "ЖABC-123", "", {}, false},
      {"followed by a letter of another script", "ABC-123", "ABC-123ж", "", {}, false},
      {"nowhere", "ABC-123", "editor", "hello", {"git commit: other"}, false},
      // Metacharacters stand for themselves: "." is no wildcard, and an
      // unbalanced parenthesis neither breaks the expression nor matches
      // everything.
      {"a dot in the id", "v1.2", "release v1x2", "", {}, false},
      {"a dot in the id, present", "v1.2", "release v1.2 notes", "", {}, true},
      {"a parenthesis in the id", "(x", "call (x now", "", {}, true},
      {"a parenthesis in the id, absent", "(x", "call x now", "", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::SeenTask(c.task, c.title, c.screen, c.lines), c.want) << c.name;
  }
}

TEST_F(ClassifyTest, WhatIsStoredForEachAnswer) {
  const std::string raw(2500, 'r');
  struct Case {
    const char* name;
    Answer answer;
    bool stored;
    std::string want_error;  // of the result and of the stored row
    std::string provider, model, category;
    std::string want_extra;
  };
  const std::vector<Case> cases = {
      {"a good answer", Gives(Coding()), true, "", "external", "answering-model", "coding", "{}"},
      {"AI off", Fails(ai::ErrOff), false, ai::ErrOff.Message()},
      {"engine not installed, wrapped", Fails(Wrap(ai::ErrNotInstalled, "classify")), false,
       "classify: " + ai::ErrNotInstalled.Message()},
      // The row records the failure with the configured provider and model
      // when the answer names none.
      {"a server error", Fails(Error("server answered 500 Internal Server Error")), true,
       "server answered 500 Internal Server Error", "external", "configured-model", "", "{}"},
      {"an unusable answer",
       Fails(ai::NewInvalidOutputError(Error("no JSON object"), raw),
             ai::Result{.Category = "unknown", .Provider = "bundled", .Model = "m1", .Raw = raw}),
       true, "the model's answer is unusable: no JSON object", "bundled", "m1", "",
       R"({"raw":")" + std::string(2000, 'r') + "…\"}"},
  };
  auto& p = Make([](Options& o) { o.Now = [] { return *Time::Parse("2026-10-01T12:00:05Z"); }; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai_->Answers({c.answer});
    auto o = Shot();
    Classified got = p.Classify(Context::Background(), o);
    EXPECT_EQ(ErrText(got.Err), c.want_error);
    auto rows = Stored(o.ID);
    ASSERT_EQ(rows.size(), c.stored ? 1u : 0u);
    ASSERT_EQ(got.Classification.has_value(), c.stored);
    if (!c.stored) continue;
    EXPECT_EQ(got.Classification->ID, rows[0].ID);
    EXPECT_EQ(rows[0].Error, c.want_error);
    EXPECT_EQ(rows[0].Provider, c.provider);
    EXPECT_EQ(rows[0].Model, c.model);
    EXPECT_EQ(rows[0].Category, c.category);
    EXPECT_EQ(rows[0].Extra, c.want_extra);
    EXPECT_EQ(rows[0].TS.Format(), "2026-10-01T12:00:05Z");
  }
}

TEST_F(ClassifyTest, UnreadableScreenshotIsStoredWithItsErrorWithoutAskingTheAI) {
  auto& p = Make();
  auto o = Shot("editor", 0, "gone.jpg");
  Classified got = p.Classify(Context::Background(), o);
  EXPECT_THAT(ErrText(got.Err), ::testing::StartsWith("read screenshot: "));
  auto rows = Stored(o.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Error, ErrText(got.Err));
  EXPECT_EQ(rows[0].Provider, "external");
  EXPECT_EQ(rows[0].Model, "configured-model");
  EXPECT_TRUE(ai_->Inputs().empty());
}

TEST_F(ClassifyTest, ContextLinesReachTheAIAndTheExtraAndVouchForATaskId) {
  auto& p = Make();
  auto commit =
      p.Ingest(Context::Background(), model::Observation{.TS = now_.Add(-std::chrono::seconds(60)),
                                                         .Source = "git",
                                                         .Kind = "commit",
                                                         .Title = "ABC-77 parser rewrite"});
  ASSERT_TRUE(commit.has_value()) << ErrText(commit);
  ai_->Answers({Gives(Coding("abc-77")), Gives(Coding("ABC-7"))});
  auto kept = Shot("editor");
  ASSERT_TRUE(p.Classify(Context::Background(), kept).Err.has_value());
  auto inputs = ai_->Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].App, "Code");
  EXPECT_EQ(inputs[0].Title, "editor");
  EXPECT_EQ(inputs[0].Language, "");
  EXPECT_EQ(inputs[0].Image, jpeg_);
  const std::vector<std::string> want = {"[1 min before] git commit: ABC-77 parser rewrite"};
  EXPECT_EQ(inputs[0].Context, want);
  auto rows = Stored(kept.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TaskID, "abc-77");
  EXPECT_EQ(rows[0].Extra, R"({"context":["[1 min before] git commit: ABC-77 parser rewrite"]})");
  // An id that only begins a longer one in sight is dropped, and kept aside.
  auto dropped = Shot("editor", 1);
  ASSERT_TRUE(p.Classify(Context::Background(), dropped).Err.has_value());
  rows = Stored(dropped.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TaskID, std::nullopt);
  EXPECT_EQ(rows[0].Category, "coding");
  EXPECT_EQ(
      rows[0].Extra,
      R"({"context":["[1 min before] git commit: ABC-77 parser rewrite"],"dropped_task_id":"ABC-7"})");
}

TEST_F(ClassifyTest, OCRFailureLoggedOncePerDistinctTextAndRecordedEveryTime) {
  std::deque<Result<std::string>> reads = {Fail("engine broke"), Fail("engine broke"),
                                           std::string("Build ABC-9 ok"), Fail("engine broke"),
                                           Fail("engine broke again")};
  std::mutex mu;
  ocr::internal::SystemEngine engine{
      .name = "fake",
      .check = [](const Context&) -> Result<std::string> { return std::string("fake"); },
      .recognize = [&](const Context&, std::string_view) -> Result<std::string> {
        std::lock_guard g(mu);
        auto r = reads.front();
        reads.pop_front();
        return r;
      }};
  auto reader = std::make_shared<ocr::Reader>(
      [](std::string_view) -> Result<std::string> { return Fail("none"); }, engine);
  ai_->Edit([](config::Config& c) { c.AI.OCR.Enabled = true; });
  auto& p = Make([&](Options& o) { o.OCR = reader.get(); });
  std::vector<std::string> extras;
  for (int i = 0; i < 5; ++i) {
    auto o = Shot("editor", i);
    ASSERT_TRUE(p.Classify(Context::Background(), o).Err.has_value());
    auto rows = Stored(o.ID);
    ASSERT_EQ(rows.size(), 1u);
    extras.push_back(rows[0].Extra);
  }
  EXPECT_EQ(extras[0], R"({"ocr_error":"engine broke"})");
  EXPECT_EQ(extras[1], R"({"ocr_error":"engine broke"})");
  auto good = ParseJSON(extras[2]);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)["ocr_chars"], 14);
  EXPECT_TRUE((*good)["ocr_ms"].is_number_integer());
  EXPECT_EQ(extras[4], R"({"ocr_error":"engine broke again"})");
  auto inputs = ai_->Inputs();
  ASSERT_EQ(inputs.size(), 5u);
  EXPECT_EQ(inputs[1].ScreenText, "");
  EXPECT_EQ(inputs[2].ScreenText, "Build ABC-9 ok");
  // The first failure, the same one again after a success, and a new text.
  auto warned = LinesWith("OCR failed; screenshots are classified without the text");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_THAT(warned[0], HasSubstr(R"(err="engine broke")"));
  EXPECT_THAT(warned[1], HasSubstr(R"(err="engine broke")"));
  EXPECT_THAT(warned[2], HasSubstr(R"(err="engine broke again")"));
}

TEST_F(ClassifyTest, RealTesseractReadsTheTaskIdOffTheScreenshot) {
  if (!childproc::LookPath("tesseract").has_value()) GTEST_SKIP() << "tesseract is not installed";
  std::string missing;
  auto jpeg = imaging::EncodeJPEG(testutil::RenderText({"ABC-123"}, 4, &missing), 85);
  ASSERT_EQ(missing, "");
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_TRUE(WriteFileAtomic(shots_ + "/text.jpg", *jpeg, 0600).has_value());
  ai_->Edit([](config::Config& c) {
    c.AI.OCR.Enabled = true;
    c.AI.OCR.Engine = "tesseract";
  });
  ai_->Answers({Gives(Coding("ABC-123"))});
  auto reader = ocr::NewReader();
  auto& p = Make([&](Options& o) { o.OCR = reader.get(); });
  auto o = Shot("Terminal", 0, "text.jpg");
  Classified got = p.Classify(Context::Background(), o);
  ASSERT_TRUE(got.Err.has_value()) << ErrText(got.Err);
  auto inputs = ai_->Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].ScreenText, "ABC-123");
  ASSERT_TRUE(got.Classification.has_value());
  // Seen only on the screen, so kept.
  EXPECT_EQ(got.Classification->TaskID, "ABC-123");
  auto extra = ParseJSON(got.Classification->Extra);
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ((*extra)["ocr_chars"], 7);
  EXPECT_FALSE(extra->contains("dropped_task_id"));
}

TEST_F(ClassifyTest, WorkerStoresAndLogsFailuresButNotTheAbsentAI) {
  struct Case {
    const char* name;
    Answer answer;
    size_t stored;
    std::string logged;  // the err of the "classification failed" line; empty: none
  };
  const std::vector<Case> cases = {
      {"off", Fails(ai::ErrOff), 0, ""},
      {"not installed", Fails(Wrap(ai::ErrNotInstalled, "start")), 0, ""},
      {"server error", Fails(Error("server answered 502 Bad Gateway")), 1,
       "server answered 502 Bad Gateway"},
      {"good", Gives(Coding()), 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(logs_.mu);
      logs_.lines.clear();
    }
    ai_ = std::make_shared<FakeAI>();
    auto& p = Make();
    // The second job holds the worker until Close, so the first one has
    // ended when the AI is asked for the second.
    ai_->Answers({c.answer, Hangs()});
    p.Start(Context::Background());
    auto job = p.EmitResult(Context::Background(), model::Observation{.TS = now_,
                                                                      .Source = "window",
                                                                      .Kind = "focus",
                                                                      .Title = "editor",
                                                                      .ScreenshotRef = "a.jpg"});
    ASSERT_TRUE(job.has_value()) << ErrText(job);
    ASSERT_TRUE(p.EmitResult(Context::Background(), model::Observation{.TS = now_,
                                                                       .Source = "window",
                                                                       .Kind = "focus",
                                                                       .Title = "held",
                                                                       .ScreenshotRef = "a.jpg"})
                    .has_value());
    ASSERT_TRUE(ai_->WaitCalls(2));
    p.Close();
    EXPECT_EQ(Stored(job->Observation.ID).size(), c.stored);
    auto failed = LinesWith("classification failed");
    if (c.logged.empty()) {
      EXPECT_TRUE(failed.empty()) << failed[0];
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_THAT(failed[0], HasSubstr("observation=" + std::to_string(job->Observation.ID)));
      EXPECT_THAT(failed[0], HasSubstr("err=\"" + c.logged + "\""));
    }
    pipe_.reset();
  }
  // The held job was cut off by Close: not stored, not logged.
  EXPECT_EQ(CountClassifications(), 2);
}

TEST_F(ClassifyTest, JobPastItsLimitStoresNothing) {
  auto& p = Make([](Options& o) { o.JobLimit = std::chrono::milliseconds(50); });
  ai_->Answers({Hangs(), Gives(Coding())});
  p.Start(Context::Background());
  auto late =
      p.EmitResult(Context::Background(),
                   model::Observation{
                       .TS = now_, .Source = "window", .Kind = "focus", .ScreenshotRef = "a.jpg"});
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(logs_.WaitFor(1, kBound));
  auto failed = LinesWith("classification failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("err=\"store classification: context deadline exceeded\""));
  EXPECT_TRUE(Stored(late->Observation.ID).empty());
  // The worker goes on with the next job.
  auto next =
      p.EmitResult(Context::Background(),
                   model::Observation{
                       .TS = now_, .Source = "window", .Kind = "focus", .ScreenshotRef = "a.jpg"});
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(ai_->WaitCalls(2));
  p.Close();
}

TEST_F(ClassifyTest, CloseLeavesQueuedJobsUnclassified) {
  auto& p = Make();
  ai_->Answers({Hangs()});
  p.Start(Context::Background());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        p.EmitResult(Context::Background(),
                     model::Observation{
                         .TS = now_, .Source = "window", .Kind = "focus", .ScreenshotRef = "a.jpg"})
            .has_value());
  }
  ASSERT_TRUE(ai_->WaitCalls(1));
  p.Close();
  EXPECT_EQ(p.QueuedJobs(), 2u);
  EXPECT_EQ(ai_->Inputs().size(), 1u);
  EXPECT_EQ(CountClassifications(), 0);
  EXPECT_TRUE(LinesWith("classification failed").empty());
}

TEST_F(ClassifyTest, EmitAndClassify) {
  struct Case {
    const char* name;
    std::function<void(Options&)> options;
    Answer answer;
    bool classified;
    std::string error;
  };
  const std::vector<Case> cases = {
      // An explicit capture is classified even while classification is put off.
      {"put off on battery", [](Options& o) { o.Defer = [] { return true; }; }, Gives(Coding()),
       true, ""},
      {"not installed", {}, Fails(ai::ErrNotInstalled), false, ai::ErrNotInstalled.Message()},
      {"a failure", {}, Fails(Error("timeout")), true, "timeout"},
      {"no source classified",
       [](Options& o) { o.Sources = [] { return std::vector<std::string>{}; }; }, Gives(Coding()),
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai_ = std::make_shared<FakeAI>();
    ai_->Answers({c.answer});
    auto& p = Make(c.options);
    auto r = p.EmitAndClassify(
        Context::Background(),
        model::Observation{
            .TS = now_, .Source = "window", .Kind = "focus", .ScreenshotRef = "a.jpg"});
    ASSERT_TRUE(r.has_value()) << ErrText(r);
    EXPECT_GT(r->Observation.ID, 0);
    EXPECT_EQ(r->Classification.has_value(), c.classified);
    EXPECT_EQ(r->ClassificationError, c.error);
    EXPECT_EQ(Stored(r->Observation.ID).size(), c.classified ? 1u : 0u);
    EXPECT_EQ(p.QueuedJobs(), 0u);
  }
}

TEST_F(ClassifyTest, BacklogPagesPastAFullBatchThatDoesNotQualify) {
  auto& p = Make();
  // 200 screenshots of a source that is not classified fill the first batch.
  for (int i = 0; i < 200; ++i) Shot("other", i, "a.jpg", "other");
  std::vector<int64_t> later;
  for (int i = 0; i < 3; ++i) later.push_back(Shot("editor", 300 + i).ID);
  Backlog b = p.ClassifyBacklog(Context::Background(), now_, now_.Add(std::chrono::hours(1)));
  EXPECT_TRUE(b.Err.has_value()) << ErrText(b.Err);
  EXPECT_EQ(b.Tried, 3);
  for (int64_t id : later) EXPECT_EQ(Stored(id).size(), 1u);
  EXPECT_EQ(ai_->Inputs().size(), 3u);
}

TEST_F(ClassifyTest, BacklogGoesOnAtTheSameMomentWhenABatchStoredSome) {
  auto& p = Make();
  // 201 screenshots of one moment: the cursor cannot move, yet the first
  // batch's 200 no longer qualify once stored. Their files are gone, so each
  // is stored with its read error (which counts as classified).
  for (int i = 0; i < 201; ++i) Shot("editor", 0, "gone.jpg");
  Backlog b = p.ClassifyBacklog(Context::Background(), now_, now_.Add(std::chrono::hours(1)));
  EXPECT_TRUE(b.Err.has_value()) << ErrText(b.Err);
  EXPECT_EQ(b.Tried, 201);
  EXPECT_EQ(CountClassifications(), 201);
  EXPECT_EQ(LinesWith("classification failed").size(), 201u);
}

TEST_F(ClassifyTest, BacklogStopsEarly) {
  struct Case {
    const char* name;
    Answer answer;
    bool defer, cancel, disabled;
    int tried;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the AI went away", Fails(ai::ErrNotInstalled), false, false, false, 0, ""},
      {"put off again", Gives(Coding()), true, false, false, 0, ""},
      {"the context ended", Gives(Coding()), false, true, false, 0, "context canceled"},
      {"AI off", Gives(Coding()), false, false, true, 0, ""},
      {"a failure goes on", Fails(Error("timeout")), false, false, false, 2, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ai_ = std::make_shared<FakeAI>();
    ai_->Answers({c.answer});
    ai_->enabled = !c.disabled;
    auto& p = Make([&](Options& o) { o.Defer = [d = c.defer] { return d; }; });
    // Each case over an hour of its own.
    int base = static_cast<int>(i) * 3600;
    auto one = Shot("one", base), two = Shot("two", base + 1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancel) cancel();
    Backlog b = p.ClassifyBacklog(ctx, one.TS, one.TS.Add(std::chrono::minutes(30)));
    cancel();
    EXPECT_EQ(b.Tried, c.tried);
    EXPECT_EQ(ErrText(b.Err), c.error);
    EXPECT_EQ(Stored(one.ID).size() + Stored(two.ID).size(), static_cast<size_t>(c.tried));
  }
}

}  // namespace
}  // namespace qor::pipeline
