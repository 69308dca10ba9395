/*
 * Turns a screenshot's bytes into cleaned text using either the platform's own recognizer or a
 * Tesseract program run as a child process. `Reader::Read` puts a one-minute deadline on the work,
 * picks the engine through `EngineFor`, runs it and passes the raw text to `Clean` with the
 * configured character limit. For Tesseract, `Reader::Tesseract` probes the program once per
 * configured path for its version and installed languages, and caches the result in `tess_` under
 * `mu_`. `Pick` then turns the requested languages into a `-l` argument. `Reader::Status` takes
 * the same engine choice but only reports whether that engine is usable and why.
 */
#include "internal/ocr/ocr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/base/defer.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"

namespace qor::ocr {
namespace {

using namespace std::chrono_literals;

// Recognising one screenshot takes about a second; a program still busy
// after a minute is stuck.
constexpr auto kReadTimeout = 60s;

#if defined(__APPLE__)
constexpr std::string_view kOSName = "darwin";
#elif defined(__linux__)
constexpr std::string_view kOSName = "linux";
#elif defined(_WIN32)
constexpr std::string_view kOSName = "windows";
#elif defined(__FreeBSD__)
constexpr std::string_view kOSName = "freebsd";
#else
constexpr std::string_view kOSName = "unknown";
#endif

// Runs the program; the output is standard output, or standard error when
// that is empty and no input was passed (some builds list their version and
// languages there).
Result<std::string> Run(const Context& ctx, const std::string& program,
                        std::optional<std::string_view> input, std::vector<std::string> args) {
  // Its own group, so a kill at the deadline reaches anything it started.
  childproc::Command cmd{.path = program, .args = std::move(args), .process_group = true};
  // With no input given, the child gets an empty standard input; `input` still records whether any
  // was passed, which the fallback below depends on.
  auto out = childproc::Run(ctx, cmd, input.value_or(std::string_view{}));
  if (out && out->status.Success()) {
    // Recognition passes an image, so its standard output is returned even when empty, as for a
    // picture with no text. Only the `--version` and `--list-langs` probes fall back to standard
    // error.
    if (!out->out.empty() || input.has_value()) return std::move(out->out);
    return std::move(out->err);
  }
  // After a deadline or cancellation, the context's error is reported rather than the exit status
  // of the killed process.
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!out) return Fail(out.error());
  Error exit = out->status.Err().error();
  std::string_view err = TrimSpace(out->err);
  if (err.empty()) return Fail(exit);
  // Only the last three lines of standard error are kept, joined by "; ", wrapping the exit error
  // so both stay in the chain.
  return Fail(Error::Wrapping(internal::LastLines(err, 3), {exit}));
}

Result<std::string> Recognize(const Context& ctx, const internal::TesseractInfo& info,
                              std::string_view image, std::string_view languages) {
  QOR_ASSIGN_OR_RETURN(std::string lang, internal::Pick(info, languages));
  // The input and output names "stdin" and "stdout" make Tesseract read the image from the pipe
  // and write the text to it.
  return Run(ctx, info.path, image, {"stdin", "stdout", "-l", lang, "--psm", "3"});
}

}  // namespace

namespace internal {

Error Unavailable(std::string_view detail, std::vector<Error> more) {
  // `ErrEngineUnavailable` goes first in the wrapped chain, so callers can test for it, and its
  // message prefixes the detail.
  more.insert(more.begin(), ErrEngineUnavailable);
  return Error::Wrapping(fmt::format("{}: {}", ErrEngineUnavailable.Message(), detail),
                         std::move(more));
}

std::string_view EngineFor(const config::OCR& settings, bool platform_recognizer) {
  if (settings.Engine == "tesseract") return "tesseract";
  if (settings.Engine == "system") return "system";
  // "auto": a platform without a recognizer of its own (Linux) has
  // Tesseract, or nothing.
  return platform_recognizer ? "system" : "tesseract";
}

std::vector<std::string> ParseLangs(std::string_view listing) {
  std::vector<std::string> langs;
  for (const std::string& raw : Split(listing, "\n")) {
    std::string_view line = TrimSpace(raw);
    // Header lines of the listing contain spaces and are skipped, and "osd" and "equ" are never
    // offered as text languages.
    if (line.empty() || line.find(' ') != std::string_view::npos || line == "osd" || line == "equ")
      continue;
    langs.emplace_back(line);
  }
  return langs;
}

std::string LastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines = Split(text, "\n");
  // For example, lines a…e with n = 3 keep c, d and e and give "c; d; e".
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return JoinStrings(lines, "; ");
}

Result<std::string> Pick(const TesseractInfo& info, std::string_view languages) {
  auto installed = [&](std::string_view code) {
    return std::find(info.langs.begin(), info.langs.end(), code) != info.langs.end();
  };
  // An explicit list such as "eng+deu" must have every part installed and is then passed on
  // unchanged.
  if (!languages.empty()) {
    for (const std::string& part : Split(languages, "+")) {
      if (!installed(part)) {
        return Fail(internal::Unavailable(
            fmt::format("tesseract has no data for language {} (installed: {})", Quote(part),
                        JoinStrings(info.langs, ", "))));
      }
    }
    return std::string(languages);
  }
  std::vector<std::string> chosen;
  for (const char* code : {"eng", "rus"}) {
    if (installed(code)) chosen.emplace_back(code);
  }
  // With nothing asked for, "eng" and "rus" are preferred. Installed {deu, rus} gives "rus";
  // installed {deu, fra} gives "deu", the first one listed.
  if (chosen.empty() && !info.langs.empty()) chosen.push_back(info.langs.front());
  if (chosen.empty())
    return Fail(internal::Unavailable("tesseract has no language data installed"));
  return JoinStrings(chosen, "+");
}

SystemEngine PlatformEngine() {
#if defined(__APPLE__)
  return VisionEngine();
#else
  // Null `check` and `recognize` mark a platform without its own recognizer; `Read` and `Status`
  // test for exactly that.
  return SystemEngine{.name = "system", .check = nullptr, .recognize = nullptr};
#endif
}

}  // namespace internal

OrderedJson ToJSON(const Status& s) {
  OrderedJson j;
  j["enabled"] = s.Enabled;
  j["engine"] = s.Engine;
  j["available"] = s.Available;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  return j;
}

Reader::Reader(internal::LookPathFunc look_path, internal::SystemEngine system)
    : lookPath_(std::move(look_path)), system_(std::move(system)) {}

std::unique_ptr<Reader> NewReader() {
  return std::make_unique<Reader>([](std::string_view name) { return childproc::LookPath(name); },
                                  internal::PlatformEngine());
}

Result<internal::TesseractInfo> Reader::Tesseract(const Context& ctx, const config::OCR& settings) {
  {
    std::lock_guard lock(mu_);
    // The cache key is the configured path, empty when the program is found on PATH; the hit is
    // returned as a copy.
    if (auto it = tess_.find(settings.TesseractPath); it != tess_.end()) return it->second;
  }
  internal::TesseractInfo info;
  info.path = settings.TesseractPath;
  if (info.path.empty()) {
    auto found = lookPath_("tesseract");
    if (!found) {
      return Fail(internal::Unavailable(
          "tesseract is not installed (or not on PATH); install it or set ai.ocr.tesseract_path"));
    }
    info.path = std::move(*found);
  }
  auto version = Run(ctx, info.path, std::nullopt, {"--version"});
  if (!version)
    return Fail(internal::Unavailable(fmt::format("{}: {}", info.path, version.error()),
                                      {version.error()}));
  std::string_view first = TrimSpace(*version);
  info.version = std::string(first.substr(0, first.find('\n')));
  auto listing = Run(ctx, info.path, std::nullopt, {"--list-langs"});
  if (!listing) {
    return Fail(internal::Unavailable(
        fmt::format("{} --list-langs: {}", info.path, listing.error()), {listing.error()}));
  }
  info.langs = internal::ParseLangs(*listing);
  // Two first calls may both have probed; the later store wins.
  std::lock_guard lock(mu_);
  tess_[settings.TesseractPath] = info;
  return info;
}

Result<std::string> Reader::Read(const Context& ctx, std::string_view image,
                                 const config::OCR& settings) {
  // The deadline covers the probing as well as recognition, and `Defer` releases the timer on
  // every return.
  auto [bounded, cancel] = WithTimeout(ctx, kReadTimeout);
  Defer release(cancel);
  Result<std::string> raw;
  // Whether a platform recognizer exists decides what "auto" means.
  if (internal::EngineFor(settings, static_cast<bool>(system_.recognize)) == "system") {
    if (!system_.recognize) {
      return Fail(
          internal::Unavailable("this system has no built-in recognizer; install Tesseract and set "
                                "ai.ocr.engine = \"tesseract\""));
    }
    raw = system_.recognize(bounded, image);
  } else {
    QOR_ASSIGN_OR_RETURN(auto info, Tesseract(bounded, settings));
    raw = Recognize(bounded, info, image, settings.Languages);
  }
  if (!raw) return Fail(raw.error());
  // `Clean` drops lines with fewer than two letters or digits and repeated lines, and stops at
  // `MaxChars`.
  return Clean(*raw, settings.MaxChars);
}

ocr::Status Reader::Status(const Context& ctx, const config::OCR& settings) {
  ocr::Status st;
  st.Enabled = settings.Enabled;
  if (internal::EngineFor(settings, static_cast<bool>(system_.recognize)) == "system") {
    if (!system_.check) {
      st.Engine = "system";
      st.Detail =
          fmt::format("no built-in recognizer on {}; install Tesseract and choose it", kOSName);
      return st;
    }
    st.Engine = system_.name;
    auto detail = system_.check(ctx);
    st.Available = detail.has_value();
    st.Detail = detail ? *detail : detail.error().Message();
    return st;
  }
  st.Engine = "tesseract";
  auto info = Tesseract(ctx, settings);
  if (!info) {
    st.Detail = info.error().Message();
    return st;
  }
  auto lang = internal::Pick(*info, settings.Languages);
  if (!lang) {
    st.Detail = lang.error().Message();
    return st;
  }
  st.Available = true;
  // The detail is the version's first line followed by the languages that `Pick` would pass.
  st.Detail = std::string(TrimSpace(info->version + ", languages " + *lang));
  return st;
}

}  // namespace qor::ocr
