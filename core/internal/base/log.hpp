// Structured logging: one line per event on stderr, in Go's slog text form:
//   time=2026-10-01T12:00:00.000+02:00 level=WARN msg="collection failed" err="…"
// A part given no logger uses Logger::Discard().
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace qor::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "info", "warn", "error"; false for anything else.
bool ParseLevel(std::string_view text, Level& out);

// A logged value, turned into its text when made.
class Value {
 public:
  Value(const char* s) : text_(s ? s : "") {}
  Value(std::string s) : text_(std::move(s)) {}
  Value(std::string_view s) : text_(s) {}
  Value(bool b) : text_(b ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v) : text_(std::to_string(v)) {}
  Value(double v);
  Value(Duration d) : text_(FormatDuration(d)) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)
      : text_(FormatDuration(std::chrono::duration_cast<Duration>(d))) {}
  Value(const Time& t) : text_(t.Format()) {}
  Value(const Error& e) : text_(e.Message()) {}
  Value(const Status& s) : text_(s.has_value() ? "<nil>" : s.error().Message()) {}

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::vector<Attr>;

// The longest line written, its "\n" included: a longer one is cut on a
// character boundary and ends "… (N more bytes)". Errors that join what
// outside services answered can run to megabytes.
inline constexpr size_t kMaxLineBytes = 8 << 10;

class Logger {
 public:
  // Writes lines to the sink; each call gets one whole line with its "\n".
  using Sink = std::function<void(std::string_view line)>;

  Logger();  // discards
  static Logger Discard();
  static Logger Stderr(Level level);
  static Logger ToSink(Sink sink, Level level);

  Logger With(Attrs attrs) const;
  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, const Attrs& attrs = {}) const;
  void Debug(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kError, msg, attrs); }

  // The clock that stamps lines (tests pin it).
  Logger WithClock(Clock clock) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // null = discard
  Attrs attrs_;
  Clock clock_;
};

// For conditions that repeat: Changed(text) is true only when text differs
// from the last one given. Reset forgets it. Thread-safe.
class OnChange {
 public:
  bool Changed(const std::string& text);
  void Reset();

 private:
  std::mutex mu_;
  bool has_ = false;
  std::string last_;
};

// A key=value text formatted as the logger does (quoted when needed).
std::string FormatValue(std::string_view v);

}  // namespace qor::log
