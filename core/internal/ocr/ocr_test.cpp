#include "internal/ocr/ocr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/imaging/imaging.hpp"
#include "testing/temp_dir.hpp"
#include "testing/scoped_env.hpp"
#include "testing/text_image.hpp"

namespace qor::ocr {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

config::OCR Settings(std::string engine, std::string path = "", std::string languages = "",
                     int64_t max = 1500) {
  return config::OCR{.Enabled = true,
                     .Engine = std::move(engine),
                     .Languages = std::move(languages),
                     .TesseractPath = std::move(path),
                     .MaxChars = max};
}

// An executable /bin/sh script.
std::string WriteScript(const testutil::TempDir& dir, const std::string& name,
                        const std::string& body) {
  std::string path = dir.Join(name);
  EXPECT_TRUE(WriteFile(path, "#!/bin/sh\n" + body, 0755).has_value());
  return path;
}

// A stand-in for tesseract: version and languages as given, the recognition
// step as given. Every call's arguments are appended to calls.log.
std::string FakeTesseract(const testutil::TempDir& dir, const std::string& recognize,
                          const std::string& langs = "eng\nosd\nrus",
                          const std::string& name = "tesseract") {
  return WriteScript(dir, name,
                     "echo \"$*\" >> '" + dir.Join("calls.log") +
                         "'\n"
                         "case \"$1\" in\n"
                         "  --version) printf 'tesseract 9.9.9-fake\\n leptonica-1.0\\n' ;;\n"
                         "  --list-langs) printf 'List of available languages in \"/x/\" (3):\\n" +
                         langs + "\\n' ;;\n  *) " + recognize + " ;;\nesac\n");
}

std::vector<std::string> Calls(const testutil::TempDir& dir) {
  auto log = ReadFile(dir.Join("calls.log"));
  if (!log) return {};
  std::vector<std::string> lines = Split(TrimSpace(*log), "\n");
  return lines;
}

std::unique_ptr<Reader> ReaderWith(std::string tesseract_on_path,
                                   internal::SystemEngine system = {}) {
  return std::make_unique<Reader>(
      [path = std::move(tesseract_on_path)](std::string_view) -> Result<std::string> {
        if (path.empty()) return Fail(Error("not found"));
        return path;
      },
      std::move(system));
}

using testutil::ScopedEnv;

// ---- cleaning ----

TEST(CleanTest, DropsNoiseAndRepeatsAndCutsToTheLimit) {
  std::string ten = "abcdefghij";
  std::string fifty(50, 'x');
  std::string cyrillic;  // 30 two-byte letters
  for (int i = 0; i < 30; ++i) cyrillic += "ж";
  struct Case {
    const char* name;
    std::string text;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"noise and a repeat", "a\n!!\nOK\nOK", 0, "OK"},
      {"spacing differs only", "foo\tbar\nfoo   bar", 0, "foo bar"},
      {"trimmed, CR LF endings", "  Hello \t world \r\nsecond   line\r\n", 0,
       "Hello world\nsecond line"},
      {"page end form feed and blank lines", "Hello world\n\n\n\f", 0, "Hello world"},
      {"letters and digits of any script", "Жё\n1.\nx²\n٣٤", 0, "Жё\n٣٤"},
      {"rest under 20 ends the text", ten + "\n" + std::string(25, 'y'), 30, ten},
      {"rest of 20 or more is taken cut", ten + "\n" + fifty, 40,
       ten + "\n" + std::string(29, 'x')},
      {"rest of exactly 20 is taken cut", ten + "\n" + fifty, 31,
       ten + "\n" + std::string(20, 'x')},
      {"a line of exactly the rest is whole", ten + "\n" + std::string(19, 'y') + "\nzz more", 30,
       ten + "\n" + std::string(19, 'y')},
      {"first line longer than the limit", fifty, 25, std::string(25, 'x')},
      {"limit in characters, not bytes", cyrillic, 25, cyrillic.substr(0, 50)},
      {"limit 0 cuts nothing", ten + "\n" + fifty + "\n" + fifty + "z", 0,
       ten + "\n" + fifty + "\n" + fifty + "z"},
      {"negative limit cuts nothing", fifty, -5, fifty},
      {"dropped lines cost nothing", "!!\n?\n" + ten + "\n" + ten + "\n" + std::string(19, 'y'), 30,
       ten + "\n" + std::string(19, 'y')},
      {"empty", "", 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Clean(c.text, c.limit), c.want);
  }
}

// ---- engine choice, listings, languages ----

// "auto" is the platform's own recognizer where there is one, else
// Tesseract (on Linux there is none, and picking it made OCR always fail).
TEST(EngineChoiceTest, AutoIsTesseractWithoutAPlatformRecognizer) {
  struct Case {
    const char* engine;
    bool platform;
    const char* want;
  };
  const Case cases[] = {
      {"tesseract", true, "tesseract"}, {"tesseract", false, "tesseract"},
      {"system", true, "system"},       {"system", false, "system"},
      {"auto", true, "system"},         {"auto", false, "tesseract"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::EngineFor(Settings(c.engine), c.platform), c.want)
        << c.engine << " " << c.platform;
  }
}

TEST(TesseractFactsTest, ListingAndErrorLines) {
  EXPECT_EQ(internal::ParseLangs(
                "List of available languages in \"/usr/share/tessdata/\" (3):\neng\nosd\n rus \r\n"
                "equ\n\n"),
            (std::vector<std::string>{"eng", "rus"}));
  EXPECT_EQ(internal::LastLines("one\ntwo\nthree\nfour", 3), "two; three; four");
  EXPECT_EQ(internal::LastLines("only", 3), "only");
}

TEST(TesseractFactsTest, PickLanguages) {
  struct Case {
    std::vector<std::string> installed;
    std::string configured;
    std::string want;      // the argument, when it succeeds
    std::string want_err;  // else the error
  } cases[] = {
      {{"deu", "fra"}, "", "deu", ""},
      {{"deu", "eng", "rus"}, "", "eng+rus", ""},
      {{"rus", "deu"}, "", "rus", ""},
      {{"eng", "deu", "fra"}, "fra+deu", "fra+deu", ""},
      {{"eng", "deu"},
       "eng+xyz",
       "",
       "ocr: engine not available: tesseract has no data for language \"xyz\" (installed: eng, "
       "deu)"},
      {{}, "", "", "ocr: engine not available: tesseract has no language data installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " of " + JoinStrings(c.installed, ","));
    auto got = internal::Pick(
        internal::TesseractInfo{.path = "t", .version = "v", .langs = c.installed}, c.configured);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_err);
      EXPECT_TRUE(Is(got.error(), ErrEngineUnavailable));
    }
  }
}

// ---- the real tesseract ----

bool HaveTesseract() { return childproc::LookPath("tesseract").has_value(); }

TEST(RealTesseractTest, ReadsRenderedTextFromJpegAndPng) {
  if (!HaveTesseract()) GTEST_SKIP() << "tesseract is not installed";
  std::string missing;
  imaging::Image img = testutil::RenderText({"HELLO WORLD", "ABC-123"}, 4, &missing);
  ASSERT_EQ(missing, "");
  auto jpeg = imaging::EncodeJPEG(img, 75);
  auto png = imaging::EncodePNG(img);
  ASSERT_TRUE(jpeg.has_value() && png.has_value());
  auto reader = NewReader();
  for (const std::string* image : {&*jpeg, &*png}) {
    SCOPED_TRACE(image == &*jpeg ? "jpeg" : "png");
    auto text = reader->Read(Context::Background(), *image, Settings("tesseract"));
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, "HELLO WORLD\nABC-123");
  }
}

TEST(RealTesseractTest, StatusNamesVersionAndLanguage) {
  if (!HaveTesseract()) GTEST_SKIP() << "tesseract is not installed";
  auto reader = NewReader();
  Status st = reader->Status(Context::Background(), Settings("tesseract", "", "eng"));
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.Engine, "tesseract");
  EXPECT_TRUE(st.Available) << st.Detail;
  EXPECT_THAT(st.Detail, StartsWith("tesseract "));
  EXPECT_THAT(st.Detail, ::testing::EndsWith(", languages eng"));
  // Tesseract itself exits 0 for a language it lacks; the listing decides.
  st = reader->Status(Context::Background(), Settings("tesseract", "", "eng+xyz"));
  EXPECT_FALSE(st.Available);
  EXPECT_THAT(st.Detail,
              StartsWith("ocr: engine not available: tesseract has no data for language \"xyz\" "
                         "(installed: eng"));
}

// ---- finding, probing and running the program ----

TEST(TesseractProgramTest, MissingFromPathThenInstalled) {
  testutil::TempDir bin("qor-ocr-bin");
  ScopedEnv path("PATH", bin.path());
  auto reader = NewReader();
  const std::string want =
      "ocr: engine not available: tesseract is not installed (or not on PATH); install it or set "
      "ai.ocr.tesseract_path";
  auto text = reader->Read(Context::Background(), "image", Settings("tesseract"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), want);
  EXPECT_TRUE(Is(text.error(), ErrEngineUnavailable));
  EXPECT_EQ(reader->Status(Context::Background(), Settings("tesseract")),
            (Status{.Enabled = true, .Engine = "tesseract", .Available = false, .Detail = want}));

  // A configured path that is not there fails on its first run.
  Status st =
      reader->Status(Context::Background(), Settings("tesseract", bin.Join("nope/tesseract")));
  EXPECT_FALSE(st.Available);
  EXPECT_THAT(st.Detail,
              StartsWith("ocr: engine not available: " + bin.Join("nope/tesseract") + ": "));

  // Failures are not remembered: once installed, the same reader finds it.
  FakeTesseract(bin, "printf 'Found it now\\n'");
  text = reader->Read(Context::Background(), "image", Settings("tesseract"));
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "Found it now");
}

TEST(TesseractProgramTest, ProbesOncePerConfiguredPathAndPassesImageAndLanguages) {
  testutil::TempDir dir("qor-ocr");
  std::string prog =
      FakeTesseract(dir, "cat > '" + dir.Join("stdin.bin") + "'; printf 'Invoice  ABC-123\\n'",
                    "eng\ndeu\nosd\nrus");
  auto reader = ReaderWith(prog);
  const std::string image = std::string("\xff\xd8\xff\x00 not really a jpeg", 22);
  for (int i = 0; i < 2; ++i) {
    auto text = reader->Read(Context::Background(), image, Settings("tesseract"));
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, "Invoice ABC-123");
  }
  EXPECT_EQ(reader->Status(Context::Background(), Settings("tesseract")).Detail,
            "tesseract 9.9.9-fake, languages eng+rus");
  EXPECT_EQ(ReadFile(dir.Join("stdin.bin")).value_or(""), image);
  EXPECT_EQ(Calls(dir), (std::vector<std::string>{"--version", "--list-langs",
                                                  "stdin stdout -l eng+rus --psm 3",
                                                  "stdin stdout -l eng+rus --psm 3"}));

  // The same program under its configured path is another key: probed anew.
  auto text = reader->Read(Context::Background(), image, Settings("tesseract", prog, "deu"));
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  std::vector<std::string> calls = Calls(dir);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()),
            (std::vector<std::string>{"--version", "--list-langs", "stdin stdout -l deu --psm 3"}));
}

TEST(TesseractProgramTest, FailuresOfTheProgram) {
  struct Case {
    const char* name;
    std::string script;  // %P stands for the program's path
    std::string want;    // the text read, or the error with %P
    bool unavailable;    // the error wraps ErrEngineUnavailable
  } cases[] = {
      {"recognition fails with error output",
       "case \"$1\" in --version) echo tesseract 5;; --list-langs) printf 'eng\\n';; *) "
       "printf 'e1\\ne2\\ne3\\ne4\\ne5\\n' >&2; exit 1;; esac",
       "e3; e4; e5", false},
      {"recognition fails silently",
       "case \"$1\" in --version) echo tesseract 5;; --list-langs) printf 'eng\\n';; *) exit 3;; "
       "esac",
       "exit status 3", false},
      {"version fails", "echo 'error while loading shared libraries' >&2; exit 127",
       "ocr: engine not available: %P: error while loading shared libraries", true},
      {"listing fails silently", "case \"$1\" in --version) echo tesseract 5;; *) exit 1;; esac",
       "ocr: engine not available: %P --list-langs: exit status 1", true},
      {"no language data",
       "case \"$1\" in --version) echo tesseract 5;; --list-langs) printf 'List of "
       "(1):\\nosd\\n';; *) echo Text;; "
       "esac",
       "ocr: engine not available: tesseract has no language data installed", true},
      {"blank page: nothing on the output, chatter on the error output",
       "case \"$1\" in --version) echo tesseract 5;; --list-langs) printf 'eng\\n';; *) "
       "echo 'Estimating resolution as 300' >&2;; esac",
       "", false},
      {"version and listing on error output",
       "case \"$1\" in --version) echo tesseract 4 >&2;; --list-langs) printf 'List (1):\\neng\\n' "
       ">&2;; "
       "*) echo 'Read fine';; esac",
       "Read fine", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("qor-ocr");
    std::string prog = WriteScript(dir, "tesseract", c.script);
    std::string want = c.want;
    if (auto at = want.find("%P"); at != std::string::npos) want.replace(at, 2, prog);
    auto text = ReaderWith(prog)->Read(Context::Background(), "img", Settings("tesseract"));
    if (text.has_value()) {
      EXPECT_EQ(*text, want);
    } else {
      EXPECT_EQ(text.error().Message(), want);
      EXPECT_EQ(Is(text.error(), ErrEngineUnavailable), c.unavailable);
    }
  }
}

TEST(TesseractProgramTest, HangingRecognitionIsKilledWhenTheContextEnds) {
  testutil::TempDir dir("qor-ocr");
  std::string prog = FakeTesseract(dir, "echo $$ > '" + dir.Join("pid") + "'; exec sleep 30");
  auto reader = ReaderWith(prog);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto text = reader->Read(ctx, "img", Settings("tesseract"));
  cancel();
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(Is(text.error(), ErrDeadlineExceeded)) << text.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto pid = ReadFile(dir.Join("pid"));
  ASSERT_TRUE(pid.has_value());
  // Reaped by the time Read returns: no such process.
  EXPECT_EQ(::kill(std::stoi(std::string(TrimSpace(*pid))), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(TesseractProgramTest, OutputOverTheLimitIsCut) {
  testutil::TempDir dir("qor-ocr");
  // 4000 distinct lines (about 100 kB, more than a pipe holds) and chatter on
  // the error output at the same time.
  std::string prog = FakeTesseract(dir,
                                   "i=0; while [ $i -lt 4000 ]; do echo \"line $i of a long "
                                   "page\"; echo warn >&2; i=$((i+1)); done");
  auto reader = ReaderWith(prog);
  auto whole = reader->Read(Context::Background(), "img", Settings("tesseract", "", "", 0));
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(Split(*whole, "\n").size(), 4000u);
  EXPECT_THAT(*whole, ::testing::EndsWith("line 3999 of a long page"));

  auto capped = reader->Read(Context::Background(), "img", Settings("tesseract"));
  ASSERT_TRUE(capped.has_value()) << capped.error().Message();
  EXPECT_LE(CharCount(*capped), 1500u);
  EXPECT_GT(CharCount(*capped), 1500u - 25);
  EXPECT_THAT(*whole, StartsWith(*capped));
}

// ---- the system engine ----

TEST(VisionEngineTest, ToolAnswersBecomeStatusAndErrors) {
  struct Case {
    const char* name;
    std::string script;
    Status want;
  } cases[] = {
      {"present", "echo ok", {true, "vision", true, "Vision (macOS)"}},
      {"too old",
       "echo missing",
       {true, "vision", false,
        "ocr: engine not available: Vision text recognition needs macOS 10.15 or later"}},
      {"fails with error output",
       "printf 'a\\nb\\nc\\nd\\n' >&2; exit 1",
       {true, "vision", false, "ocr: engine not available: Vision: b; c; d"}},
      {"fails silently", "exit 1", {true, "vision", false, "vision ocr: exit status 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("qor-ocr");
    auto reader = ReaderWith("", internal::VisionEngine(WriteScript(dir, "osascript", c.script)));
    EXPECT_EQ(reader->Status(Context::Background(), Settings("auto")), c.want);
  }
}

TEST(VisionEngineTest, ReadSendsTheImageToTheScriptAndCleansItsOutput) {
  testutil::TempDir dir("qor-ocr");
  std::string tool = WriteScript(dir, "osascript",
                                 "printf '%s\\n' \"$1\" \"$2\" \"$3\" > '" + dir.Join("args") +
                                     "'\n"
                                     "printf '%s' \"$4\" > '" +
                                     dir.Join("script") +
                                     "'\n"
                                     "cat > '" +
                                     dir.Join("stdin.bin") +
                                     "'\n"
                                     "printf 'Hello   world\\n!!\\nHello world\\nABC-123'\n");
  auto reader = ReaderWith("", internal::VisionEngine(tool));
  const std::string image = "\x89PNG\r\n\x1a\n pretend";
  auto text = reader->Read(Context::Background(), image, Settings("system"));
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "Hello world\nABC-123");
  EXPECT_EQ(ReadFile(dir.Join("args")).value_or(""), "-l\nJavaScript\n-e\n");
  EXPECT_THAT(ReadFile(dir.Join("script")).value_or(""), HasSubstr("VNRecognizeTextRequest"));
  EXPECT_EQ(ReadFile(dir.Join("stdin.bin")).value_or(""), image);

  // A script error reaches the caller as an unavailable engine.
  WriteScript(dir, "osascript",
              "echo 'execution error: Error: Vision: bad image (-2700)' >&2; exit 1");
  text = reader->Read(Context::Background(), image, Settings("auto"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(),
            "ocr: engine not available: Vision: execution error: Error: Vision: bad image "
            "(-2700)");
  EXPECT_TRUE(Is(text.error(), ErrEngineUnavailable));
}

#if defined(__linux__)
TEST(SystemEngineTest, PlatformWithoutRecognizerPointsToTesseract) {
  auto reader = NewReader();
  // "auto" picks Tesseract here, whether or not it is installed.
  EXPECT_EQ(reader->Status(Context::Background(), Settings("auto")).Engine, "tesseract");
  Status st = reader->Status(Context::Background(), Settings("system"));
  EXPECT_EQ(st,
            (Status{.Enabled = true,
                    .Engine = "system",
                    .Available = false,
                    .Detail = "no built-in recognizer on linux; install Tesseract and choose it"}));
  auto text = reader->Read(Context::Background(), "img", Settings("system"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(),
            "ocr: engine not available: this system has no built-in recognizer; install Tesseract "
            "and set "
            "ai.ocr.engine = \"tesseract\"");
  EXPECT_TRUE(Is(text.error(), ErrEngineUnavailable));
}
#endif

TEST(StatusTest, JsonLeavesOutAnEmptyDetail) {
  EXPECT_EQ(
      ToJSON(Status{.Enabled = false, .Engine = "tesseract", .Available = true, .Detail = "t 5"})
          .dump(),
      R"({"enabled":false,"engine":"tesseract","available":true,"detail":"t 5"})");
  EXPECT_EQ(ToJSON(Status{.Enabled = true, .Engine = "vision", .Available = true}).dump(),
            R"({"enabled":true,"engine":"vision","available":true})");
}

}  // namespace
}  // namespace qor::ocr
