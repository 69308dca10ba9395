/*
 * Tests the catalogue both as carried in the program and as parsed from small hand-built TOML
 * texts. The first tests load the embedded files and pin every build's and model's fields, sizes
 * and order, so editing models.toml or engines.toml means updating their tables. ResolveEngine and
 * Recommend run over table-driven Hardware cases built by Machine. The ParseCatalog tests build
 * texts with ModelText, EngineText and Extra, spoil one or two fields per case, and pin both which
 * error comes first and its exact wording.
 */
#include "internal/ai/engine/catalog.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.hpp"

namespace qor::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A valid lowercase digest and a valid 40-character revision, so each case changes only the field
// under test.
const std::string kSHA(64, 'a');
const std::string kRev(40, 'b');

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns
// a value. On failure an empty Catalog comes back, and the callers' later size checks fail.
Catalog MustLoad() {
  auto c = LoadCatalog();
  EXPECT_TRUE(c.has_value()) << ErrText(c);
  return c ? *c : Catalog{};
}

// ---- the shipped catalogue ---------------------------------------------------

TEST(LoadCatalog, CarriesTheNineBuildsInOrderWithTheirSizes) {
  Catalog c = MustLoad();
  EXPECT_EQ(c.EngineTag, "b11327");
  EXPECT_THAT(c.EngineBaseURL, StartsWith("https://"));
  EXPECT_FALSE(c.EngineBaseURL.ends_with("/"));
  struct Want {
    std::string os, arch, variant, asset;
    int64_t size;
    std::string extra;
    int64_t extra_size;
  };
  // Rows are in engines.toml order. Only the two cuda builds carry an extra archive, and TotalSize
  // must add its size.
  const std::vector<Want> want = {
      {"darwin", "arm64", "metal", "llama-b11327-bin-macos-arm64.tar.gz", 11829470, "", 0},
      {"linux", "amd64", "cpu", "llama-b11327-bin-ubuntu-x64.tar.gz", 17551782, "", 0},
      {"linux", "amd64", "vulkan", "llama-b11327-bin-ubuntu-vulkan-x64.tar.gz", 31495303, "", 0},
      {"windows", "amd64", "cpu", "llama-b11327-bin-win-cpu-x64.zip", 19275534, "", 0},
      {"windows", "amd64", "vulkan", "llama-b11327-bin-win-vulkan-x64.zip", 33210755, "", 0},
      {"linux", "amd64", "cuda", "llama-b11327-bin-ubuntu-cuda-12.8-x64.tar.gz", 171379360,
       "cudart-llama-b11327-bin-ubuntu-cuda-12.8-x64.tar.gz", 594377692},
      {"windows", "amd64", "cuda", "llama-b11327-bin-win-cuda-12.4-x64.zip", 263403382,
       "cudart-llama-bin-win-cuda-12.4-x64.zip", 391443627},
      {"linux", "amd64", "rocm", "llama-b11327-bin-ubuntu-rocm-10.0-x64.tar.gz", 243001122, "", 0},
      {"windows", "amd64", "rocm", "llama-b11327-bin-win-rocm-10.0-x64.zip", 256209488, "", 0},
  };
  // The size is asserted first so that indexing c.Engines[i] below stays in range.
  ASSERT_EQ(c.Engines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].asset);
    const Engine& e = c.Engines[i];
    EXPECT_EQ(e.OS, want[i].os);
    EXPECT_EQ(e.Arch, want[i].arch);
    EXPECT_EQ(e.Variant, want[i].variant);
    EXPECT_EQ(e.Asset, want[i].asset);
    EXPECT_EQ(e.Size, want[i].size);
    if (want[i].extra.empty()) {
      EXPECT_TRUE(e.Extra.empty());
      EXPECT_EQ(e.TotalSize(), want[i].size);
    } else {
      ASSERT_EQ(e.Extra.size(), 1u);
      auto assets = e.Assets();
      ASSERT_EQ(assets.size(), 2u);
      // The first element of Assets must equal the main archive's own fields.
      EXPECT_EQ(assets[0], (EngineAsset{e.Asset, e.Size, e.SHA256}));
      EXPECT_EQ(assets[1].Asset, want[i].extra);
      EXPECT_EQ(assets[1].Size, want[i].extra_size);
      EXPECT_EQ(e.TotalSize(), want[i].size + want[i].extra_size);
    }
  }
}

TEST(LoadCatalog, CarriesTheThreeModelsBestFirst) {
  Catalog c = MustLoad();
  struct Want {
    std::string id, title, repo;
    int64_t min_ram;
    bool accel;
    std::string gguf;
    int64_t gguf_size;
    int64_t mmproj_size;
  };
  // Listed best first, which is the order Recommend walks. The min_ram_gb values 16, 8 and 0 and
  // the accelerator flags set the boundaries RecommendByMemoryAndAcceleration probes.
  const std::vector<Want> want = {
      {"qwen3.5-4b", "Qwen3.5 4B (Q4_K_M)", "unsloth/Qwen3.5-4B-GGUF", 16, true,
       "Qwen3.5-4B-Q4_K_M.gguf", 2740937888, 672423616},
      {"qwen3.5-2b", "Qwen3.5 2B (Q4_K_M)", "unsloth/Qwen3.5-2B-GGUF", 8, false,
       "Qwen3.5-2B-Q4_K_M.gguf", 1280835840, 668227264},
      {"qwen3.5-0.8b", "Qwen3.5 0.8B (Q4_K_M)", "unsloth/Qwen3.5-0.8B-GGUF", 0, false,
       "Qwen3.5-0.8B-Q4_K_M.gguf", 532517120, 204987232},
  };
  ASSERT_EQ(c.Models.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    const Model& m = c.Models[i];
    EXPECT_EQ(m.ID, want[i].id);
    EXPECT_EQ(m.Title, want[i].title);
    EXPECT_EQ(m.License, "Apache-2.0");
    EXPECT_EQ(m.Repo, want[i].repo);
    EXPECT_EQ(m.MinRAMGB, want[i].min_ram);
    EXPECT_EQ(m.NeedsAccelerator, want[i].accel);
    EXPECT_EQ(m.GGUF.Name, want[i].gguf);
    EXPECT_EQ(m.GGUF.Size, want[i].gguf_size);
    // One projector name for all three: each model has its own folder.
    EXPECT_EQ(m.MMProj.Name, "mmproj-F16.gguf");
    EXPECT_EQ(m.MMProj.Size, want[i].mmproj_size);
    EXPECT_EQ(m.TotalSize(), want[i].gguf_size + want[i].mmproj_size);
  }
}

TEST(Catalog, ModelMatchesTheIdExactly) {
  Catalog c = MustLoad();
  auto m = c.Model("qwen3.5-2b");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Title, "Qwen3.5 2B (Q4_K_M)");
  // A change of case, a trailing space and the empty id each miss.
  EXPECT_FALSE(c.Model("Qwen3.5-2b").has_value());
  EXPECT_FALSE(c.Model("qwen3.5-2b ").has_value());
  EXPECT_FALSE(c.Model("").has_value());
}

// ---- choosing a build and a model ---------------------------------------------

Hardware Machine(std::string os, std::string arch, std::vector<GPU> gpus = {}) {
  // RAM, Accelerated and other fields keep their defaults; cases that need them set them
  // afterwards.
  Hardware hw;
  hw.OS = std::move(os);
  hw.Arch = std::move(arch);
  hw.GPUs = std::move(gpus);
  return hw;
}

std::string NoBuild(const std::string& os_arch, const std::string& quoted_variant) {
  // Rebuilds ResolveEngine's failure text so that cases can compare it in full. quoted_variant
  // must already carry its quotes.
  return "the catalog has no llama.cpp build for " + os_arch + " (variant " + quoted_variant +
         "); set ai.bundled.engine = \"path\" and ai.bundled.engine_path to use your own "
         "llama-server, "
         "or use an external provider";
}

TEST(Catalog, ResolveEngine) {
  Catalog c = MustLoad();
  // The same "nvidia" vendor with and without a driver separates the cuda path from the vulkan
  // fallback.
  const GPU nvidia_driver{.Vendor = "nvidia", .Driver = true};
  const GPU nvidia_bare{.Vendor = "nvidia", .Driver = false};
  // An "amd" card with a driver and 16 GiB of memory must still get vulkan under auto.
  const GPU amd_driver{.Vendor = "amd", .VRAMBytes = 16ull << 30, .Driver = true};
  struct Case {
    std::string name, variant;
    Hardware hw;
    std::string want_asset;  // empty when an error is wanted
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"apple silicon auto", "auto", Machine("darwin", "arm64"),
       "llama-b11327-bin-macos-arm64.tar.gz", ""},
      {"apple silicon empty", "", Machine("darwin", "arm64"), "llama-b11327-bin-macos-arm64.tar.gz",
       ""},
      {"intel mac auto", "auto", Machine("darwin", "amd64"), "",
       NoBuild("darwin/amd64", "\"auto\"")},
      {"intel mac empty", "", Machine("darwin", "amd64"), "", NoBuild("darwin/amd64", "\"\"")},
      {"intel mac cpu", "cpu", Machine("darwin", "amd64"), "", NoBuild("darwin/amd64", "\"cpu\"")},
      {"mac with an nvidia card still metal", "auto", Machine("darwin", "arm64", {nvidia_driver}),
       "llama-b11327-bin-macos-arm64.tar.gz", ""},
      {"linux nvidia without driver", "auto", Machine("linux", "amd64", {nvidia_bare}),
       "llama-b11327-bin-ubuntu-vulkan-x64.tar.gz", ""},
      {"linux nvidia with driver", "auto", Machine("linux", "amd64", {nvidia_driver}),
       "llama-b11327-bin-ubuntu-cuda-12.8-x64.tar.gz", ""},
      {"linux amd auto is never rocm", "auto", Machine("linux", "amd64", {amd_driver}),
       "llama-b11327-bin-ubuntu-vulkan-x64.tar.gz", ""},
      {"linux rocm by name", "rocm", Machine("linux", "amd64"),
       "llama-b11327-bin-ubuntu-rocm-10.0-x64.tar.gz", ""},
      {"linux cpu by name", "cpu", Machine("linux", "amd64", {nvidia_driver}),
       "llama-b11327-bin-ubuntu-x64.tar.gz", ""},
      {"windows without gpus", "auto", Machine("windows", "amd64"),
       "llama-b11327-bin-win-vulkan-x64.zip", ""},
      {"windows nvidia", "", Machine("windows", "amd64", {nvidia_driver}),
       "llama-b11327-bin-win-cuda-12.4-x64.zip", ""},
      {"linux arm64 has no build", "auto", Machine("linux", "arm64"), "",
       NoBuild("linux/arm64", "\"auto\"")},
      {"variant compared exactly", "Vulkan", Machine("linux", "amd64"), "",
       NoBuild("linux/amd64", "\"Vulkan\"")},
      {"os compared exactly", "auto", Machine("Linux", "amd64"), "",
       NoBuild("Linux/amd64", "\"auto\"")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = c.ResolveEngine(tc.variant, tc.hw);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(e.has_value()) << ErrText(e);
      EXPECT_EQ(e->Asset, tc.want_asset);
    } else {
      // The streamed asset name is evaluated only when the assertion fails, that is when e holds a
      // value, so dereferencing e there is in range.
      ASSERT_FALSE(e.has_value()) << e->Asset;
      EXPECT_EQ(e.error().Message(), tc.want_error);
    }
  }
}

TEST(Catalog, ResolveEngineGivesACopy) {
  Catalog c = MustLoad();
  // "cuda" by name on linux/amd64 picks the entry at index 5, the one with an extra. Clearing the
  // copy's extras must leave the catalogue's extra in place.
  auto e = c.ResolveEngine("cuda", Machine("linux", "amd64"));
  ASSERT_TRUE(e.has_value()) << ErrText(e);
  e->Extra.clear();
  EXPECT_EQ(c.Engines[5].Extra.size(), 1u);
}

TEST(Catalog, RecommendByMemoryAndAcceleration) {
  Catalog c = MustLoad();
  struct Case {
    uint64_t ram;
    bool accelerated;
    std::string want;
  };
  // RAM is given in bytes. The boundary pairs sit one byte on each side of the 8 and 16
  // thresholds.
  const uint64_t GiB = 1ull << 30;
  const std::vector<Case> cases = {
      {8 * GiB, false, "qwen3.5-2b"},
      {7 * GiB, false, "qwen3.5-0.8b"},
      {0, false, "qwen3.5-0.8b"},
      {0, true, "qwen3.5-0.8b"},
      {16 * GiB, true, "qwen3.5-4b"},
      {14 * GiB, true, "qwen3.5-2b"},
      {64 * GiB, false, "qwen3.5-2b"},  // never 4b without acceleration
      // 8 GiB × 0.9 is 7,730,941,132.8 bytes.
      {7730941133, false, "qwen3.5-2b"},
      {7730941132, false, "qwen3.5-0.8b"},
      // 16 GiB × 0.9 is 15,461,882,265.6 bytes.
      {15461882266, true, "qwen3.5-4b"},
      {15461882265, true, "qwen3.5-2b"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.ram << " accelerated=" << tc.accelerated);
    Hardware hw = Machine("linux", "amd64");
    hw.RAMBytes = tc.ram;
    hw.Accelerated = tc.accelerated;
    EXPECT_EQ(c.Recommend(hw).ID, tc.want);
  }
}

TEST(Catalog, RecommendFallsBackToTheLastModel) {
  std::string models;
  for (std::string id : {"big", "huge"}) {
    // Both models need 64 GB, so 8 GiB fits neither, and the last one, "huge", is returned even
    // though the machine is accelerated.
    models += "[[model]]\nid = \"" + id + "\"\nrepo = \"o/r\"\nrevision = \"" + kRev +
              "\"\nmin_ram_gb = 64\ngguf = { name = \"w.gguf\", size = 1, sha256 = \"" + kSHA +
              "\" }\nmmproj = { name = \"p.gguf\", size = 1, sha256 = \"" + kSHA + "\" }\n";
  }
  // The engines text has a tag and base_url but no entries, which validation accepts.
  auto c = ParseCatalog(models, "tag = \"t\"\nbase_url = \"u\"\n");
  ASSERT_TRUE(c.has_value()) << ErrText(c);
  Hardware hw = Machine("linux", "amd64");
  hw.RAMBytes = 8ull << 30;
  hw.Accelerated = true;
  EXPECT_EQ(c->Recommend(hw).ID, "huge");
}

// ---- parsing and validation ---------------------------------------------------

// One well-formed model; fields replaced by the cases.
struct ModelText {
  std::string id = "m1";
  std::string repo = "owner/name";
  std::string revision = kRev;
  std::string min_ram = "0";
  std::string gguf = "w.gguf";
  std::string gguf_size = "10";
  std::string gguf_sha = kSHA;
  std::string mmproj = "p.gguf";
  std::string mmproj_size = "20";
  std::string mmproj_sha = kSHA;

  std::string Text() const {
    // Numeric fields are spliced in unquoted, so cases can put in a quoted or fractional value to
    // test type errors.
    return "[[model]]\nid = \"" + id + "\"\ntitle = \"T\"\nlicense = \"L\"\nrepo = \"" + repo +
           "\"\nrevision = \"" + revision + "\"\nmin_ram_gb = " + min_ram +
           "\nneeds_accelerator = false\ngguf = { name = \"" + gguf + "\", size = " + gguf_size +
           ", sha256 = \"" + gguf_sha + "\" }\nmmproj = { name = \"" + mmproj +
           "\", size = " + mmproj_size + ", sha256 = \"" + mmproj_sha + "\" }\n";
  }
};

struct EngineText {
  // One well-formed [[engine]] entry. When extra is set, it becomes the body of an inline array.
  std::string os = "linux", arch = "amd64", variant = "cpu", asset = "a.tar.gz";
  std::string size = "100";
  std::string sha = kSHA;
  std::string extra;  // the inline tables of extra, or empty for none

  std::string Text() const {
    std::string t = "[[engine]]\nos = \"" + os + "\"\narch = \"" + arch + "\"\nvariant = \"" +
                    variant + "\"\nasset = \"" + asset + "\"\nsize = " + size + "\nsha256 = \"" +
                    sha + "\"\n";
    if (!extra.empty()) t += "extra = [" + extra + "]\n";
    return t;
  }
};

// A header that passes validation on its own; it is used when a case needs no engine entries.
const std::string kEnginesHead = "tag = \"b1\"\nbase_url = \"https://example.test/dl\"\n";

std::string Extra(const std::string& asset, const std::string& size,
                  const std::string& sha = kSHA) {
  // One inline table for an extra archive; the digest defaults to the valid kSHA.
  return "{ asset = \"" + asset + "\", size = " + size + ", sha256 = \"" + sha + "\" }";
}

TEST(ParseCatalog, ValidateReportsTheFirstProblemInOrder) {
  // These helpers start from a valid text and let a lambda spoil chosen fields.
  auto with = [](auto f) {
    ModelText m;
    f(m);
    return m.Text();
  };
  auto engine = [](auto f) {
    EngineText e;
    f(e);
    return e.Text();
  };
  const std::string ok_model = ModelText{}.Text();
  const std::string ok_engines = kEnginesHead + EngineText{}.Text();
  struct Case {
    std::string name, models, engines, want;
  };
  const std::vector<Case> cases = {
      // The models file is checked before the engines file, which is broken here too.
      {"no models", "# nothing\n", "tag = \"\"\n[[engine]]\nos = \"\"\n", "models.toml: no models"},
      {"bad id", with([](ModelText& m) { m.id = "Qwen"; }), "",
       "models.toml: bad model id \"Qwen\""},
      {"bad id before bad repo", with([](ModelText& m) {
         // Both id and repo are bad, and the id check runs first.
         m.id = ".x";
         m.repo = "";
       }),
       "", "models.toml: bad model id \".x\""},
      {"duplicate id", ok_model + ok_model, "", "models.toml: duplicate model id \"m1\""},
      {"empty repo", with([](ModelText& m) { m.repo = ""; }), "", "models.toml: m1: bad repo \"\""},
      {"repo with a space before a bad revision", with([](ModelText& m) {
         m.repo = "o/ r";
         m.revision = "x";
       }),
       "", "models.toml: m1: bad repo \"o/ r\""},
      {"short revision", with([](ModelText& m) { m.revision = std::string(39, 'b'); }), "",
       "models.toml: m1: revision must be a 40-char commit hash, got \"" + std::string(39, 'b') +
           "\""},
      {"upper-case revision", with([](ModelText& m) { m.revision = std::string(40, 'B'); }), "",
       "models.toml: m1: revision must be a 40-char commit hash, got \"" + std::string(40, 'B') +
           "\""},
      {"negative min_ram_gb before a bad file", with([](ModelText& m) {
         // min_ram_gb is checked before the files, so the empty gguf name is never reported.
         m.min_ram = "-1";
         m.gguf = "";
       }),
       "", "models.toml: m1: negative min_ram_gb"},
      {"empty gguf name", with([](ModelText& m) { m.gguf = ""; }), "",
       "models.toml: m1: bad file name \"\""},
      {"gguf in a folder", with([](ModelText& m) { m.gguf = "../w.gguf"; }), "",
       "models.toml: m1: bad file name \"../w.gguf\""},
      {"gguf with a backslash", with([](ModelText& m) { m.gguf = "a\\\\w.gguf"; }), "",
       "models.toml: m1: bad file name \"a\\\\w.gguf\""},
      {"gguf named ..", with([](ModelText& m) { m.gguf = ".."; }), "",
       "models.toml: m1: bad file name \"..\""},
      {"gguf size 0", with([](ModelText& m) { m.gguf_size = "0"; }), "",
       "models.toml: m1: w.gguf: size must be positive"},
      {"gguf checked before mmproj", with([](ModelText& m) {
         // gguf's bad digest fails before mmproj's zero size is looked at.
         m.gguf_sha = "x";
         m.mmproj_size = "0";
       }),
       "", "models.toml: m1: w.gguf: sha256 must be 64 lowercase hex characters"},
      {"mmproj upper-case sha", with([](ModelText& m) { m.mmproj_sha = std::string(64, 'A'); }), "",
       "models.toml: m1: p.gguf: sha256 must be 64 lowercase hex characters"},
      {"one file twice", with([](ModelText& m) { m.mmproj = "w.gguf"; }), "",
       "models.toml: m1: gguf and mmproj must be different files"},
      {"second model named", ok_model + with([](ModelText& m) {
                               // The first model passes, so the error names m2.
                               m.id = "m2";
                               m.mmproj_size = "-5";
                             }),
       "", "models.toml: m2: p.gguf: size must be positive"},
      {"no tag", ok_model, "base_url = \"u\"\n" + EngineText{}.Text(),
       "engines.toml: tag and base_url are required"},
      {"base_url only slashes", ok_model, "tag = \"t\"\nbase_url = \"///\"\n",
       "engines.toml: tag and base_url are required"},
      {"incomplete entry", ok_model, kEnginesHead + engine([](EngineText& e) { e.variant = ""; }),
       "engines.toml: incomplete engine entry {OS:linux Arch:amd64 Variant: Asset:a.tar.gz "
       "Size:100 SHA256:" +
           kSHA + " Extra:[]}"},
      {"incomplete entry shows its extras", ok_model, kEnginesHead + engine([](EngineText& e) {
                                                        // The empty os triggers the incomplete-entry
                                                        // message, and the extra shows how DescribeEntry
                                                        // prints extras.
                                                        e.os = "";
                                                        e.extra = Extra("x.tar.gz", "7");
                                                      }),
       "engines.toml: incomplete engine entry {OS: Arch:amd64 Variant:cpu Asset:a.tar.gz Size:100 "
       "SHA256:" +
           kSHA + " Extra:[{Asset:x.tar.gz Size:7 SHA256:" + kSHA + "}]}"},
      {"an earlier build's problem first", ok_model,
       ok_engines + engine([](EngineText& e) {
         // The third entry repeats the first entry's linux/amd64/cpu triple, but the second
         // entry's unknown variant is reported first.
         e.asset = "b.tar.gz";
         e.variant = "bogus";
       }) + engine([](EngineText& e) { e.asset = "c.tar.gz"; }),
       "engines.toml: b.tar.gz: unknown variant \"bogus\""},
      {"duplicate before unknown variant", ok_model,
       ok_engines + engine([](EngineText& e) { e.asset = "b.zip"; }),
       "engines.toml: duplicate engine linux/amd64/cpu"},
      {"unknown variant", ok_model,
       kEnginesHead + engine([](EngineText& e) { e.variant = "CUDA"; }),
       "engines.toml: a.tar.gz: unknown variant \"CUDA\""},
      {"main size 0", ok_model, kEnginesHead + engine([](EngineText& e) { e.size = "0"; }),
       "engines.toml: a.tar.gz: size and a lowercase sha256 are required"},
      {"main sha upper case", ok_model,
       kEnginesHead + engine([](EngineText& e) { e.sha = std::string(64, 'F'); }),
       "engines.toml: a.tar.gz: size and a lowercase sha256 are required"},
      {"extra size 0 names the extra", ok_model, kEnginesHead + engine([](EngineText& e) {
                                                   // The first extra passes, and the error names the
                                                   // second extra by its own asset.
                                                   e.extra = Extra("x.tar.gz", "1") + ", " +
                                                             Extra("y.tar.gz", "0");
                                                 }),
       "engines.toml: y.tar.gz: size and a lowercase sha256 are required"},
      {"extra without asset names the build", ok_model,
       kEnginesHead +
           engine([](EngineText& e) { e.extra = "{ size = 1, sha256 = \"" + kSHA + "\" }"; }),
       "engines.toml: a.tar.gz: an extra archive has no asset"},
      {"main asset in a folder", ok_model,
       kEnginesHead + engine([](EngineText& e) { e.asset = "d/a.tar.gz"; }),
       "engines.toml: d/a.tar.gz: asset must be a plain file name"},
      {"main asset checked before the extras", ok_model, kEnginesHead + engine([](EngineText& e) {
                                                           // Doubled once for C++ and once for TOML, so the
                                                           // parsed asset is d\a.zip. Its bad name is reported
                                                           // before the extra's zero size.
                                                           e.asset = "d\\\\a.zip";
                                                           e.extra = Extra("x.zip", "0");
                                                         }),
       "engines.toml: d\\a.zip: asset must be a plain file name"},
      {"extra asset in a folder", ok_model,
       kEnginesHead + engine([](EngineText& e) { e.extra = Extra("../x.tar.gz", "3"); }),
       "engines.toml: ../x.tar.gz: asset must be a plain file name"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An empty engines field stands for the valid header alone.
    auto c = ParseCatalog(tc.models, tc.engines.empty() ? kEnginesHead : tc.engines);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), tc.want);
  }
}

TEST(ParseCatalog, AFileErrorStaysTestable) {
  ModelText m;
  m.gguf_size = "0";
  auto c = ParseCatalog(m.Text(), kEnginesHead);
  ASSERT_FALSE(c.has_value());
  // "models.toml: %s: %w" keeps validateFile's error as the cause.
  EXPECT_EQ(c.error().Message(), "models.toml: m1: w.gguf: size must be positive");
}

TEST(ParseCatalog, DecodingErrorsNameTheFile) {
  struct Case {
    std::string name, models, engines, prefix, detail;
  };
  const std::string ok_model = ModelText{}.Text();
  ModelText quoted_size;
  quoted_size.gguf_size = "\"10\"";
  ModelText float_size;
  float_size.mmproj_size = "1.5";
  // Only a prefix and a fragment are compared, leaving columns and toml++'s own parse wording
  // free. An empty detail matches any message.
  const std::vector<Case> cases = {
      {"models syntax", "[[model]\n", "", "models.toml: line 1", ""},
      {"size as a string", quoted_size.Text(), "", "models.toml: line ",
       "model.gguf.size: want an integer, got string"},
      {"size as a float", float_size.Text(), "", "models.toml: line ",
       "model.mmproj.size: want an integer, got floating-point"},
      {"model not a table list", "model = 3\n", "", "models.toml: line 1",
       "model: want an array of tables"},
      {"flag as a string", "[[model]]\nneeds_accelerator = \"yes\"\n", "", "models.toml: line 2",
       "model.needs_accelerator: want a boolean, got string"},
      {"engines syntax", ok_model, "tag = \n", "engines.toml: line 1", ""},
      {"tag as a number", ok_model, "tag = 11327\nbase_url = \"u\"\n", "engines.toml: line 1",
       "tag: want a string, got integer"},
      {"extra not a list", ok_model, kEnginesHead + "[[engine]]\nextra = \"x\"\n",
       "engines.toml: line 4", "engine.extra: want an array of tables"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ParseCatalog(tc.models, tc.engines.empty() ? kEnginesHead : tc.engines);
    ASSERT_FALSE(c.has_value());
    EXPECT_THAT(c.error().Message(), StartsWith(tc.prefix));
    EXPECT_THAT(c.error().Message(), HasSubstr(tc.detail));
  }
}

TEST(ParseCatalog, IgnoresUnknownKeysTrimsTheBaseURLAndKeepsFileOrder) {
  ModelText a, b;
  a.id = "zeta";
  b.id = "alpha";
  // "note" is a top-level key. "colour" follows a [[model]] header, so it lands inside the first
  // model's table. Both are ignored, and the ids are out of alphabetical order to show that file
  // order is kept.
  std::string models = "note = \"top\"\n" + a.Text() + "colour = \"blue\"\n" + b.Text();
  EngineText e1, e2;
  e2.os = "windows";
  e2.asset = "b.zip";
  e2.extra = "{ asset = \"x.zip\", size = 5, sha256 = \"" + kSHA + "\", note = 1 }";
  // "mirror" is top-level, "speed" falls inside the first engine's table, and "note" sits inside
  // the extra's inline table. The base URL's two trailing slashes must be trimmed.
  std::string engines = "tag = \"b9\"\nbase_url = \"https://example.test/dl//\"\nmirror = 1\n" +
                        e1.Text() + "speed = \"fast\"\n" + e2.Text();
  auto c = ParseCatalog(models, engines);
  ASSERT_TRUE(c.has_value()) << ErrText(c);
  EXPECT_EQ(c->EngineBaseURL, "https://example.test/dl");
  EXPECT_EQ(c->EngineTag, "b9");
  ASSERT_EQ(c->Models.size(), 2u);
  EXPECT_EQ(c->Models[0].ID, "zeta");
  EXPECT_EQ(c->Models[1].ID, "alpha");
  ASSERT_EQ(c->Engines.size(), 2u);
  EXPECT_EQ(c->Engines[1].OS, "windows");
  // 100 for the main archive plus 5 for the extra.
  EXPECT_EQ(c->Engines[1].TotalSize(), 105);
}

TEST(Catalog, JSONUsesTheTOMLKeys) {
  Catalog c = MustLoad();
  // Engines[1] is the linux cpu build with no extra; Engines[5] is the linux cuda build with one.
  auto cpu = ToJSON(c.Engines[1]);
  EXPECT_FALSE(cpu.contains("extra"));
  EXPECT_EQ(DumpJSON(ToJSON(c.Engines[5])["extra"]),
            "[{\"asset\":\"cudart-llama-b11327-bin-ubuntu-cuda-12.8-x64.tar.gz\",\"size\":"
            "594377692,\"sha256\":\"" +
                c.Engines[5].Extra[0].SHA256 + "\"}]");
  auto m = ToJSON(c.Models[2]);
  std::vector<std::string> keys;
  // OrderedJson iteration yields keys in the order ToJSON set them, which this list pins.
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "license", "repo", "revision",
                                            "min_ram_gb", "needs_accelerator", "gguf", "mmproj"}));
  EXPECT_EQ(m["gguf"]["size"], 532517120);
}

}  // namespace
}  // namespace qor::engine
