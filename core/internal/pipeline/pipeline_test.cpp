/*
 * Tests the ingestion pipeline against a real store in a fresh temporary directory. Each test
 * builds a Pipeline through the fixture's Make, whose clock, dedup answer and recording settings
 * read fixture fields, so a test can move time or change settings after construction. The cases
 * cover stamping and validating observations, telling content refusals from store failures, pauses
 * from settings or the database, exclusion masking, schema warnings and their cache, and
 * screenshot paths and sealed files. They also cover folding identical screenshots with
 * classification reuse, and the bounded classification queue.
 */
#include "internal/pipeline/pipeline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/ai/manager.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/imaging/imaging.hpp"
#include "internal/recording/recording.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"

namespace qor::pipeline {
namespace {

namespace fs = std::filesystem;

// An AI that is always enabled and returns a fixed coding result from an external provider at
// once, so tests that turn ai on can queue and classify jobs without any model.
class OnAI : public AI {
 public:
  bool Enabled() override { return true; }
  config::Config Config() override { return config::Defaults(); }
  ai::Outcome<ai::Result> Classify(const Context&, const ai::ClassifyInput&) override {
    return {ai::Result{.Category = "coding", .Provider = "external"}, OK()};
  }
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qor-pipe-XXXXXX";
    dir_ = mkdtemp(tmpl);
    shots_ = dir_ + "/shots";
    auto s = store::Open(Context::Background(), dir_ + "/qor.db", false);
    ASSERT_TRUE(s.has_value()) << ErrText(s);
    store_ = std::move(*s);
    // The fixed clock reading has four fractional digits, and ZeroTimeAndHostFilled expects it
    // stored as .123, so a stamp keeps milliseconds and drops the rest rather than rounding up to
    // .124.
    now_ = *Time::Parse("2026-10-01T12:00:00.1239Z");
  }
  void TearDown() override {
    // The pipeline goes first: its Options hold store_.get() as a raw pointer, so destroying it
    // before the store closes leaves nothing writing through that pointer.
    pipe_.reset();
    (void)store_->Close();
    fs::remove_all(dir_);
  }
  // Builds a new pipeline on every call and replaces the previous one, so a reference from an
  // earlier call dangles afterwards. dedup fixes what the Dedup callback answers, and ai installs
  // OnAI.
  Pipeline& Make(bool dedup = false, bool ai = false) {
    Options o;
    o.Store = store_.get();
    o.ShotsDir = shots_;
    o.Host = "box";
    // Each reading moves the clock on by tick_ (none unless a test sets it).
    o.Now = [this] {
      Time t = now_;
      now_ = now_.Add(tick_);
      return t;
    };
    // Counts each time the pipeline asks whether to fold duplicate screenshots, and answers with
    // the value fixed at Make.
    o.Dedup = [this, dedup] { ++dedup_reads_; return dedup; };
    // The policy reads rec_ on every call and sees now_ without advancing it, so a test may change
    // rec_ after Make, as PausedInConfigOrStoredPause does when it lifts the pause.
    o.Policy = std::make_shared<recording::Policy>([this] { return rec_; }, nullptr, [this] { return now_; });
    o.Vault = vault_;
    if (ai) o.AI = std::make_shared<OnAI>();
    pipe_ = std::make_unique<Pipeline>(std::move(o));
    return *pipe_;
  }
  std::string dir_, shots_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Pipeline> pipe_;
  // Recording settings the policy reads live; tests set Paused or exclusion lists before or after
  // Make.
  config::Recording rec_;
  // No test here assigns it, so Make passes an empty vault, which SealedScreenshotWithoutKey
  // depends on.
  std::shared_ptr<screenshots::Vault> vault_;
  // The pipeline clock: Make's Now returns it and then advances it by tick_, and tests also move
  // it by hand to cross time limits.
  Time now_;
  // Zero keeps every Now reading equal until a test sets a step.
  std::chrono::milliseconds tick_{0};
  int dedup_reads_ = 0;
};

TEST_F(PipelineTest, ZeroTimeAndHostFilled) {
  // No TS is given, so the pipeline stamps the item from Options.Now and fills Host from
  // Options.Host; the first stored row gets ID 1.
  auto r = Make().Ingest(Context::Background(), model::Observation{.Source = "hello", .Kind = "ping"});
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_GT(r->Observation.ID, 0);
  EXPECT_EQ(r->Observation.TS.Format(), "2026-10-01T12:00:00.123Z");
  EXPECT_EQ(r->Observation.Host, "box");
  // Extra was empty on input but serializes as {}, and the fields come out in the order id, ts,
  // host, source, kind, extra.
  EXPECT_EQ(DumpJSON(ToJSON(*r)),
            R"({"observation":{"id":1,"ts":"2026-10-01T12:00:00.123Z","host":"box","source":"hello","kind":"ping","extra":{}}})");
  // The uppercase letter breaks the source pattern, so Ingest fails with a message quoting the
  // allowed form.
  auto bad = pipe_->Ingest(Context::Background(), model::Observation{.Source = "Git", .Kind = "x"});
  EXPECT_EQ(ErrText(bad), "invalid source \"Git\": want [a-z0-9][a-z0-9._-]{0,63}");
}

// An importer skips an item refused for its own content but stops on a
// store failure, so the two must be told apart whatever the texts say.
TEST_F(PipelineTest, ContentRefusalToldFromStoreFailure) {
  auto& p = Make();
  const Context bg = Context::Background();
  // A well-formed object whose single string value exceeds 70 KiB; the loop expects it refused, so
  // its size alone decides.
  std::string huge = "{\"u\":\"" + std::string(70 * 1024, 'a') + "\"}";
  // Three content faults: a source outside the pattern, an extra that is a JSON array rather than
  // an object, and an oversized extra. Each must come back as a refusal.
  for (const model::Observation& o : {model::Observation{.Source = "Bad", .Kind = "x"},
                                      model::Observation{.Source = "git", .Kind = "x", .Extra = "[1]"},
                                      model::Observation{.Source = "git", .Kind = "x", .Extra = huge}}) {
    auto st = p.Emit(bg, o);
    ASSERT_FALSE(st.has_value()) << o.Extra.substr(0, 20);
    EXPECT_TRUE(connector::IsRefusal(st.error())) << st.error().Message();
  }
  // The refusal keeps the text the pipeline always gave.
  EXPECT_EQ(ErrText(p.Emit(bg, model::Observation{.Source = "git", .Kind = "x", .Extra = "[1]"})),
            "extra must be a JSON object");
  (void)store_->Close();
  // With the store closed, the same well-formed item fails too, but as a store failure, so
  // IsRefusal must be false.
  auto st = p.Emit(bg, model::Observation{.Source = "git", .Kind = "x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(connector::IsRefusal(st.error())) << st.error().Message();
}

TEST_F(PipelineTest, PausedInConfigOrStoredPause) {
  // A pause in the settings holds every source tried here, and a skipped item gets no ID.
  rec_.Paused = true;
  auto& p = Make();
  for (const char* source : {"window", "cli"}) {
    auto r = p.Ingest(Context::Background(), model::Observation{.Source = source, .Kind = "focus"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Skipped, "paused") << source;
    EXPECT_EQ(r->Observation.ID, 0);
  }
  auto r = p.Ingest(Context::Background(), model::Observation{.Source = "window", .Kind = "focus"});
  // A pause stored in the database holds even after the setting was lifted.
  ASSERT_TRUE(store_->SyncPause(Context::Background(), now_.Add(-std::chrono::hours(1)), true, std::nullopt).has_value());
  ASSERT_TRUE(store_->SyncPause(Context::Background(), now_.Add(std::chrono::hours(1)), false, std::nullopt).has_value());
  rec_.Paused = false;
  r = p.Ingest(Context::Background(), model::Observation{.Source = "git", .Kind = "commit"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Skipped, "paused");
  // Nothing reached the store: neither the settings pause nor the stored pause let an item
  // through.
  EXPECT_EQ(*store_->CountObservations(Context::Background()), 0);
  // Emit treats a skip as no error.
  EXPECT_TRUE(p.Emit(Context::Background(), model::Observation{.Source = "git", .Kind = "commit"}).has_value());
}

// An item given no time is stamped now, and stays inside a pause going on
// now even when the clock has moved on by the time the pause is checked (a
// busy machine: `qor emit` while paused once stored its item).
TEST_F(PipelineTest, AnItemStampedNowIsPausedHoweverTheClockMovesMeanwhile) {
  rec_.Paused = true;
  // Every Now reading moves the clock 5 ms, so the time stamped on an item and any later reading
  // differ. The item must still count as inside the pause.
  tick_ = std::chrono::milliseconds(5);
  auto& p = Make();
  for (const char* source : {"cli", "git"}) {
    auto r = p.Ingest(Context::Background(), model::Observation{.Source = source, .Kind = "note"});
    ASSERT_TRUE(r.has_value()) << ErrText(r);
    EXPECT_EQ(r->Skipped, "paused") << source;
  }
  EXPECT_EQ(*store_->CountObservations(Context::Background()), 0);
}

// Imported items carry their own time: a pause going on now refuses only
// those that fall inside it, never the history from before it began.
TEST_F(PipelineTest, APauseRefusesImportedItemsOnlyInsideIt) {
  rec_.Paused = true;
  rec_.ExcludeTitles = {"secret"};
  auto& p = Make();
  const Context bg = Context::Background();
  // Opens a pause an hour ago with no end recorded, so it covers now_ and everything after.
  ASSERT_TRUE(store_->SyncPause(bg, now_.Add(-std::chrono::hours(1)), true, std::nullopt).has_value());
  struct Case {
    std::string name;
    model::Observation o;
    bool stored;
  };
  // github items are judged by their own time: 30 h back lies before the pause and is stored,
  // while 5 min back lies inside it. A cli item without a time is stamped now and falls inside.
  // window is held by the pause whatever time it carries.
  std::vector<Case> cases = {
      {"imported, before the pause", {.TS = now_.Add(-std::chrono::hours(30)), .Source = "github", .Kind = "push"}, true},
      {"imported, inside the pause", {.TS = now_.Add(-std::chrono::minutes(5)), .Source = "github", .Kind = "push"}, false},
      {"imported, stamped now", {.Source = "cli", .Kind = "note"}, false},
      {"live, before the pause", {.TS = now_.Add(-std::chrono::hours(30)), .Source = "window", .Kind = "focus"}, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = p.Ingest(bg, tc.o);
    ASSERT_TRUE(r.has_value()) << ErrText(r);
    EXPECT_EQ(r->Skipped, tc.stored ? "" : "paused");
  }
  // The exclusion mask still applies to what an importer stores.
  auto r = p.Ingest(bg, {.TS = now_.Add(-std::chrono::hours(30)), .Source = "github", .Kind = "push", .Title = "a secret"});
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->Observation.Title, "");
  EXPECT_EQ(r->Observation.Extra, R"({"private":true})");
}

TEST_F(PipelineTest, ExcludedMaskedAndSchemaCheckedOnMask) {
  // The app "Bank" matches the excluded "bank" despite the case difference.
  rec_.ExcludeApps = {"bank"};
  // The window source requires pid; the raw extra has it, but the masked extra does not.
  ASSERT_TRUE(store_->UpsertSource(Context::Background(), model::Source{
      .ID = "window", .ExtraSchema = R"({"type":"object","required":["pid"]})"}).has_value());
  auto& p = Make();
  auto r = p.Ingest(Context::Background(), model::Observation{.Source = "window", .Kind = "focus", .App = "Bank",
                                                              .Title = "secret", .Extra = R"({"pid":1})"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Observation.Title, "");
  EXPECT_EQ(r->Observation.Extra, R"({"private":true})");
  // The masked extra lacks "pid": the schema speaks about what is stored.
  ASSERT_EQ(r->Warnings.size(), 1u);
  // rfind at position 0 checks that the warning starts with the schema prefix.
  EXPECT_EQ(r->Warnings[0].rfind("extra does not match the schema of source \"window\": ", 0), 0u);
}

TEST_F(PipelineTest, SchemaWarningCutAndCacheRefresh) {
  ASSERT_TRUE(store_->UpsertSource(Context::Background(), model::Source{
      .ID = "s", .ExtraSchema = R"({"type":"object","properties":{"n":{"type":"string"}}})"}).has_value());
  auto& p = Make();
  auto r = p.Ingest(Context::Background(), model::Observation{.Source = "s", .Kind = "k", .Extra = R"({"n":1})"});
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_EQ(r->Warnings[0].find('\n'), std::string::npos);
  EXPECT_EQ(*store_->CountObservations(Context::Background()), 1);  // stored all the same
  // The schema changes: the old one stays in use for 30 s.
  ASSERT_TRUE(store_->UpsertSource(Context::Background(), model::Source{.ID = "s", .ExtraSchema = R"({"type":"object"})"}).has_value());
  // At 29 s the cached schema is still the old one, so the same extra warns again.
  now_ = now_.Add(std::chrono::seconds(29));
  EXPECT_EQ(p.Ingest(Context::Background(), model::Observation{.Source = "s", .Kind = "k", .Extra = R"({"n":1})"})->Warnings.size(), 1u);
  // Two more seconds make 31, past the 30 s a schema is kept, so the new schema, with no rule on
  // n, is read and nothing warns.
  now_ = now_.Add(std::chrono::seconds(2));
  EXPECT_TRUE(p.Ingest(Context::Background(), model::Observation{.Source = "s", .Kind = "k", .Extra = R"({"n":1})"})->Warnings.empty());

  std::string long_text(500, 'x');
  // Runs of whitespace collapse to one space and the text is cut: "a \n\n b\t" becomes "a b ",
  // which with 396 of the 500 x's fills 400 characters, and the ellipsis marks the cut.
  std::string cut = SchemaProblem("s", "a \n\n b\t" + long_text);
  EXPECT_EQ(cut, "extra does not match the schema of source \"s\": a b " + std::string(396, 'x') + "…");
}

TEST_F(PipelineTest, FormatNotAssertedAndPatternsNeverRun) {
  // "format" is a property name here, and a keyword inside it.
  ASSERT_TRUE(store_->UpsertSource(Context::Background(), model::Source{
      .ID = "s", .ExtraSchema = R"({"type":"object","properties":{
        "format":{"type":"string","format":"date-time"},
        "code":{"type":"string","pattern":"^(a|b)*$"}}})"}).has_value());
  auto& p = Make();
  // Returns the warning count, or 99 when Ingest fails, so every expected count then fails.
  auto ingest = [&](const std::string& extra) {
    auto r = p.Ingest(Context::Background(), model::Observation{.Source = "s", .Kind = "k", .Extra = extra});
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? r->Warnings.size() : 99u;
  };
  // "not a date" passes though the schema asks for date-time, because format is not asserted.
  EXPECT_EQ(ingest(R"({"format":"not a date"})"), 0u);
  EXPECT_EQ(ingest(R"({"format":5})"), 1u);  // the property's type still counts
  // A long value that a backtracking matcher would recurse over.
  EXPECT_EQ(ingest(R"({"code":")" + std::string(60000, 'a') + "c\"}"), 0u);
}

// Only what the validator cannot evaluate safely is left out of a schema;
// the rest is checked, in the draft the schema names when the validator
// knows it (4 or 7), else as draft 7 with the 2020-12 tuple form carried
// over.
TEST_F(PipelineTest, SchemaChecksAllButPatternsInItsDraft) {
  struct Case {
    const char* source;
    std::string schema;
    std::vector<std::pair<std::string, size_t>> extras;  // extra, warnings
  } cases[] = {
      {"patterns",
       R"({"type":"object","required":["n"],"properties":{"n":{"type":"integer"}},
           "patternProperties":{"^x_":{"type":"string"}},"additionalProperties":false})",
       {{R"({"n":1})", 0}, {R"({"n":"a"})", 1}, {R"({})", 1},
        // Without its patterns a property cannot be told "additional".
        {R"({"n":1,"x_a":5,"y":1})", 0}}},
      {"draft4",
       R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"object",
           "properties":{"n":{"type":"number","maximum":10,"exclusiveMaximum":true}}})",
       {{R"({"n":9})", 0}, {R"({"n":10})", 1}}},
      {"draft7",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object",
           "properties":{"n":{"type":"number","exclusiveMaximum":10}}})",
       {{R"({"n":9})", 0}, {R"({"n":10})", 1}}},
      {"draft2020",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",
           "properties":{"t":{"type":"array","prefixItems":[{"type":"string"},{"type":"integer"}],"items":false},
                         "r":{"$ref":"#/$defs/pos"}},
           "$defs":{"pos":{"type":"integer","minimum":0}},"unevaluatedProperties":false})",
       {{R"({"t":["a",1]})", 0}, {R"({"t":["a","b"]})", 1}, {R"({"t":["a",1,2]})", 1}, {R"({"r":-1})", 1},
        {R"({"r":1,"other":true})", 0}}},
      {"no-draft",
       R"({"type":"object","properties":{"t":{"type":"array","prefixItems":[{"type":"integer"}]}}})",
       {{R"({"t":[1,"rest is free"]})", 0}, {R"({"t":["a"]})", 1}}},
      // A reference text the validator would match with std::regex.
      {"long-id", R"({"$id":"urn:a:)" + std::string(5000, 'x') + R"(","type":"object","required":["n"]})",
       {{R"({})", 0}}},
  };
  // Every schema is stored before Make, so the pipeline's first lookup of each source finds it.
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->UpsertSource(Context::Background(), model::Source{.ID = c.source, .ExtraSchema = c.schema})
                    .has_value());
  }
  auto& p = Make();
  // draft4 reads exclusiveMaximum as a flag on maximum 10 and draft7 as the bound itself, so in
  // both 10 fails and 9 passes. In draft2020, prefixItems types the first two entries, items false
  // forbids a third and $ref reaches $defs so -1 fails, while "other" draws no warning. With no
  // $schema, prefixItems still types the first entry and leaves the rest free. The long-$id schema
  // gives no warning even with required n absent.
  for (const auto& c : cases) {
    for (const auto& [extra, warnings] : c.extras) {
      auto r = p.Ingest(Context::Background(), model::Observation{.Source = c.source, .Kind = "k", .Extra = extra});
      ASSERT_TRUE(r.has_value()) << ErrText(r);
      EXPECT_EQ(r->Warnings.size(), warnings) << c.source << " " << extra
                                              << (r->Warnings.empty() ? "" : ": " + r->Warnings[0]);
    }
  }
}

TEST_F(PipelineTest, ShotPathTable) {
  auto& p = Make();
  // A leading slash still resolves under the shots directory, and a/../b.jpg stays inside once
  // normalized. Refs that climb above it or name the directory itself (".", "", "..") are refused.
  struct Case {
    std::string ref;
    bool ok;
  } cases[] = {{"2026/10/01/1.jpg", true}, {"/2026/10/01/1.jpg", true}, {"a/../b.jpg", true},
               {"../x.jpg", false},        {"a/../../x.jpg", false},   {".", false},
               {"", false},                {"..", false}};
  for (const auto& c : cases) {
    auto r = internal::ShotPathIn(p.Opts().ShotsDir, c.ref);
    EXPECT_EQ(r.has_value(), c.ok) << c.ref;
    if (r) {
      // Every accepted path begins with the shots directory followed by a slash.
      EXPECT_EQ(r->rfind(shots_ + "/", 0), 0u) << *r;
    } else {
      EXPECT_EQ(r.error().Message(), "screenshot reference " + Quote(c.ref) + " points outside the screenshots directory");
    }
  }
}

TEST_F(PipelineTest, SealedScreenshotWithoutKey) {
  // Seals a file with a key kept under dir_, then reads it through a pipeline built without any
  // vault.
  screenshots::Vault v(dir_ + "/screenshots.key", [] { return true; });
  ASSERT_TRUE(v.WriteFile(shots_ + "/a.jpg", "img").has_value());
  auto& p = Make();  // no vault
  auto r = p.ReadScreenshot("a.jpg");
  ASSERT_FALSE(r.has_value());
  // The error keeps ErrKeyMissing for Is and puts the read step in front of its text.
  EXPECT_TRUE(Is(r.error(), screenshots::ErrKeyMissing));
  EXPECT_EQ(r.error().Message(), "read screenshot: the screenshot is encrypted and its key is missing");
}

// A 64 by 48 JPEG at quality 90 whose red and blue channels depend on shade and whose green
// follows the row. Equal shades give identical pictures, and shade 200 against 10 differs enough
// to be kept.
std::string Shot(uint8_t shade) {
  imaging::Image img(64, 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      img.Set(x, y, imaging::Pixel{static_cast<uint8_t>((x * 4 + shade) % 256), static_cast<uint8_t>(y * 5), shade, 255});
    }
  }
  return *imaging::EncodeJPEG(img, 90);
}

class DedupTest : public PipelineTest {
 protected:
  // Writes a shot at ref and returns a window focus observation for the editor app pointing at it,
  // stamped ts.
  model::Observation Window(const std::string& ref, Time ts, const std::string& title = "doc") {
    EXPECT_TRUE(writeShot(ref));
    model::Observation o{.Source = "window", .Kind = "focus", .App = "editor", .Title = title, .ScreenshotRef = ref};
    o.TS = ts;
    return o;
  }
  // Writes atomically under shots_; false when the write fails.
  bool writeShot(const std::string& ref, uint8_t shade = 10) {
    return screenshots::WriteAtomic(shots_ + "/" + ref, Shot(shade)).has_value();
  }
};

TEST_F(DedupTest, IdenticalShotsShareTheFirstFileAndCopyItsClassification) {
  auto& p = Make(true, true);
  auto a = p.Ingest(Context::Background(), Window("1.jpg", now_));
  ASSERT_TRUE(a.has_value()) << ErrText(a);
  // One minute later, with the same app, title and picture, the second observation takes the first
  // file's ref and 2.jpg is deleted.
  auto b = p.Ingest(Context::Background(), Window("2.jpg", now_.Add(std::chrono::minutes(1))));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Observation.ScreenshotRef, "1.jpg");
  EXPECT_FALSE(fs::exists(shots_ + "/2.jpg"));
  EXPECT_TRUE(fs::exists(shots_ + "/1.jpg"));

  // A classification stored for the first observation is what the folded second one may copy.
  model::Classification c{.ObservationID = a->Observation.ID, .Provider = "bundled", .Model = "m",
                          .Category = "coding", .Activity = "writing", .TaskID = "ABC-1", .Confidence = 0.8};
  c.TS = now_;
  ASSERT_TRUE(store_->InsertClassification(Context::Background(), c).has_value());
  auto copy = p.ReuseClassification(Context::Background(), b->Observation);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->Category, "coding");
  // The copy's Extra records phash_distance 0 and, under same_screenshot_as, the ID of the
  // observation whose file it shares.
  EXPECT_EQ(copy->Extra, "{\"phash_distance\":0,\"same_screenshot_as\":" + std::to_string(a->Observation.ID) + "}");
  // Used once.
  EXPECT_FALSE(p.ReuseClassification(Context::Background(), b->Observation).has_value());
}

TEST_F(DedupTest, ThirtyMinuteBoundaryAndTitles) {
  auto& p = Make(true);
  ASSERT_TRUE(p.Ingest(Context::Background(), Window("1.jpg", now_)).has_value());
  // Exactly 30 minutes after 1.jpg still folds into it.
  auto exact = p.Ingest(Context::Background(), Window("2.jpg", now_.Add(std::chrono::minutes(30))));
  EXPECT_EQ(exact->Observation.ScreenshotRef, "1.jpg");
  // One millisecond past 30 minutes does not fold, so 3.jpg is kept.
  auto late = p.Ingest(Context::Background(),
                       Window("3.jpg", now_.Add(std::chrono::minutes(30) + std::chrono::milliseconds(1))));
  EXPECT_EQ(late->Observation.ScreenshotRef, "3.jpg");
  EXPECT_TRUE(fs::exists(shots_ + "/3.jpg"));
  // Only a minute after 3.jpg and with the same picture, but the title differs, so 4.jpg is kept.
  auto other = p.Ingest(Context::Background(), Window("4.jpg", now_.Add(std::chrono::minutes(31)), "another"));
  EXPECT_EQ(other->Observation.ScreenshotRef, "4.jpg");
  // A different picture is kept.
  ASSERT_TRUE(writeShot("5.jpg", 200));
  // Same app and title as 3.jpg two minutes later, but shade 200 draws a different picture, so
  // 5.jpg is kept.
  model::Observation o{.Source = "window", .Kind = "focus", .App = "editor", .Title = "doc", .ScreenshotRef = "5.jpg"};
  o.TS = now_.Add(std::chrono::minutes(32));
  EXPECT_EQ(p.Ingest(Context::Background(), o)->Observation.ScreenshotRef, "5.jpg");
}

// Another spelling of the kept file, or another name for it, is that file:
// folding it would delete the screenshot the first observation keeps.
TEST_F(DedupTest, SecondNameOfTheKeptFileIsNeverDeleted) {
  const std::string kept = "2026/12/15/1.jpg";
  for (const std::string second : {"2026/12/15/./1.jpg", "2026/12/15//1.jpg", "/2026/12/15/1.jpg",
                                   "2026/x/../12/15/1.jpg", "2026/12/15/link.jpg"}) {
    SCOPED_TRACE(second);
    // Each spelling starts over with an empty shots directory and a fresh pipeline, while the
    // store keeps earlier rows.
    fs::remove_all(shots_);
    auto& p = Make(true);
    auto a = p.Ingest(Context::Background(), Window(kept, now_));
    ASSERT_TRUE(a.has_value()) << ErrText(a);
    // The link can only be made after the first ingest wrote the kept file.
    if (second.ends_with("link.jpg")) fs::create_hard_link(shots_ + "/" + kept, shots_ + "/" + second);
    model::Observation o{.Source = "window", .Kind = "focus", .App = "editor", .Title = "doc",
                         .ScreenshotRef = second};
    o.TS = now_.Add(std::chrono::minutes(1));
    auto b = p.Ingest(Context::Background(), o);
    ASSERT_TRUE(b.has_value()) << ErrText(b);
    EXPECT_TRUE(fs::exists(shots_ + "/" + kept));
    // The ref is left as given and no classification is offered for reuse, so nothing was folded.
    EXPECT_EQ(b->Observation.ScreenshotRef, second);
    EXPECT_FALSE(p.ReuseClassification(Context::Background(), b->Observation).has_value());
  }
}

TEST_F(DedupTest, EarlierFileGoneOrDedupOff) {
  auto& p = Make(true);
  ASSERT_TRUE(p.Ingest(Context::Background(), Window("1.jpg", now_)).has_value());
  // With the earlier file gone there is nothing to compare against, so 2.jpg is kept.
  fs::remove(shots_ + "/1.jpg");
  auto b = p.Ingest(Context::Background(), Window("2.jpg", now_.Add(std::chrono::minutes(1))));
  EXPECT_EQ(b->Observation.ScreenshotRef, "2.jpg");

  // Replaces the pipeline, so p is not used from here on.
  auto& off = Make(false);
  // An undecodable file would be harmless either way; with dedup off it is
  // not even read.
  ASSERT_TRUE(screenshots::WriteAtomic(shots_ + "/x.jpg", "not an image").has_value());
  model::Observation o{.Source = "window", .Kind = "focus", .ScreenshotRef = "x.jpg"};
  EXPECT_TRUE(off.Ingest(Context::Background(), o).has_value());
  EXPECT_TRUE(fs::exists(shots_ + "/x.jpg"));
}

TEST_F(PipelineTest, QueueOfferOnlyWhenQualifiedAndNeverBlocks) {
  Options o;
  o.Store = store_.get();
  o.ShotsDir = shots_;
  o.AI = std::make_shared<OnAI>();
  // A queue of one and no Start: no worker drains it, so the first screenshot observation fills
  // it.
  o.QueueSize = 1;
  std::vector<std::string> lines;
  o.Log = log::Logger::ToSink([&](std::string_view l) { lines.emplace_back(l); }, log::Level::kWarn);
  Pipeline p(std::move(o));
  model::Observation shot{.Source = "window", .Kind = "focus", .ScreenshotRef = "a.jpg"};
  EXPECT_TRUE(p.Emit(Context::Background(), shot).has_value());
  EXPECT_TRUE(p.Emit(Context::Background(), shot).has_value());  // full: still no error
  EXPECT_EQ(p.QueuedJobs(), 1u);
  // Exactly one warning line at kWarn, written by the second Emit.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("classification queue is full: the observation stays unclassified"), std::string::npos);
  // A git commit with a screenshot ref still does not qualify for classification.
  model::Observation git{.Source = "git", .Kind = "commit", .ScreenshotRef = "a.jpg"};
  EXPECT_FALSE(internal::ShouldClassify(p.Opts(), git));
}

}  // namespace
}  // namespace qor::pipeline
