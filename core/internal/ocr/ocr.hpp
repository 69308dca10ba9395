// Text recognition on screenshots: the system's own recognizer (Vision on
// macOS, driven through osascript) or the Tesseract program, each run as a
// child process, and the cleaning that turns their raw output into a few
// useful lines for the classification prompt.
//
// Thread safety: a Reader is shared by the classification worker (Read) and
// HTTP requests (Status) at the same time. Its lock guards only the cache of
// Tesseract facts; probing and recognition run outside it, each recognition
// in a process of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/config/config.hpp"

namespace qor::ocr {

// Wrapped by every failure to find or start an engine, a missing language
// and a system-engine failure that left an error report.
inline const Error ErrEngineUnavailable = Error::Sentinel("ocr: engine not available");

// The engine the settings pick and whether it works.
struct Status {
  bool Enabled = false;    // ai.ocr.enabled as configured
  std::string Engine;      // "vision", "system" or "tesseract"
  bool Available = false;  // the engine answered its check
  std::string Detail;      // what was found, or why it is not available
  bool operator==(const Status&) const = default;
};
// {"enabled", "engine", "available", "detail"}; "detail" left out when empty.
OrderedJson ToJSON(const Status& s);

namespace internal {

// The platform's own recognizer; both functions are absent where the
// platform has none.
struct SystemEngine {
  std::string name;
  // A detail text ("Vision (macOS)"), or why it cannot work.
  std::function<Result<std::string>(const Context&)> check;
  // The raw text on an image (JPEG or PNG bytes).
  std::function<Result<std::string>(const Context&, std::string_view image)> recognize;
};

// What one Tesseract program told us about itself.
struct TesseractInfo {
  std::string path;                // the program
  std::string version;             // first line of its version output
  std::vector<std::string> langs;  // installed languages, in listing order
};

using LookPathFunc = std::function<Result<std::string>(std::string_view name)>;

}  // namespace internal

class Reader {
 public:
  // NewReader gives the platform's engine and the process's PATH; tests hand
  // in their own.
  Reader(internal::LookPathFunc look_path, internal::SystemEngine system);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The cleaned text on image (JPEG or PNG) with the engine the settings
  // pick, bounded by 60 seconds; the process is killed when the bound or
  // ctx ends, and the context's error returned. Does not look at "enabled":
  // the caller decides whether to read. Logs nothing.
  Result<std::string> Read(const Context& ctx, std::string_view image, const config::OCR& settings);

  // Never fails: every problem becomes Available false and a Detail.
  // Bounded only by ctx.
  ocr::Status Status(const Context& ctx, const config::OCR& settings);

 private:
  // The facts of the configured program, probed once per configured path.
  Result<internal::TesseractInfo> Tesseract(const Context& ctx, const config::OCR& settings);

  std::mutex mu_;
  // Guarded by mu_: keyed by ai.ocr.tesseract_path as configured (the empty
  // text included); only grows, and failures are never stored.
  std::map<std::string, internal::TesseractInfo> tess_;
  internal::LookPathFunc lookPath_;
  internal::SystemEngine system_;
};

// A Reader with an empty cache, PATH search and the platform's recognizer.
// The caller owns it.
std::unique_ptr<Reader> NewReader();

// Recognized text made fit for a prompt: each line's white space collapsed,
// lines with fewer than two letters or digits and repeated lines dropped, the
// whole cut to limit characters (0 or less: no limit), trailing line feeds
// removed.
std::string Clean(std::string_view text, int64_t limit);

namespace internal {

// "ocr: engine not available: <detail>", testable as ErrEngineUnavailable
// and as each of more.
Error Unavailable(std::string_view detail, std::vector<Error> more = {});
// "system" or "tesseract": "tesseract" and "system" as written; "auto"
// (anything else) the platform's recognizer when it has one, else Tesseract.
std::string_view EngineFor(const config::OCR& settings, bool platform_recognizer);
// Letters (Unicode L) and decimal digits (Nd) in s.
size_t Alnum(std::string_view s);
// The language codes of a --list-langs listing: the heading, "osd" and
// "equ" left out.
std::vector<std::string> ParseLangs(std::string_view listing);
// The last n lines of text joined with "; ".
std::string LastLines(std::string_view text, size_t n);
// The -l argument for the configured languages (empty: eng and rus where
// installed, else the first installed language).
Result<std::string> Pick(const TesseractInfo& info, std::string_view languages);

// The Vision recognizer driven through the osascript tool at tool.
SystemEngine VisionEngine(std::string tool = "/usr/bin/osascript");
// This platform's engine: Vision on macOS, none elsewhere.
SystemEngine PlatformEngine();

}  // namespace internal

}  // namespace qor::ocr
