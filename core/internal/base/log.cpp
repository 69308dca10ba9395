/*
 * Turns each event into one slog-style text line and hands it to a sink shared by all copies of a
 * logger. Log checks the level and stamps the time. It writes the logger's own attributes before
 * the call's, quotes each key and value through FormatValue, cuts long lines with CutLine, then
 * calls the sink under the shared mutex. With and WithClock copy the Shared pointer, so sink and
 * level stay common to every copy.
 */
#include "internal/base/log.hpp"

#include <unistd.h>

#include <cmath>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace qor::log {

// The mutex serializes sink calls across every copy of the logger and every thread.
struct Logger::Shared {
  std::mutex mu;
  Sink sink;
  Level level;
};

bool ParseLevel(std::string_view text, Level& out) {
  if (text == "debug") {
    out = Level::kDebug;
  } else if (text == "info") {
    out = Level::kInfo;
  } else if (text == "warn") {
    out = Level::kWarn;
  } else if (text == "error") {
    out = Level::kError;
  } else {
    return false;
  }
  return true;
}

Value::Value(double v) {
  // Whole values print as integer digits through int64; the 9.2e18 bound keeps the cast under
  // int64's limit of about 9.22e18.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.2e18) {
    text_ = fmt::format("{}", static_cast<int64_t>(v));
  } else {
    text_ = fmt::format("{}", v);
  }
}

Logger::Logger() = default;
Logger Logger::Discard() { return Logger(); }

Logger Logger::ToSink(Sink sink, Level level) {
  Logger l;
  l.shared_ = std::make_shared<Shared>();
  l.shared_->sink = std::move(sink);
  l.shared_->level = level;
  return l;
}

Logger Logger::Stderr(Level level) {
  return ToSink(
      [](std::string_view line) {
        size_t off = 0;
        while (off < line.size()) {
          ssize_t n = ::write(2, line.data() + off, line.size() - off);
          // A failed or zero-byte write drops the rest of the line instead of retrying.
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      },
      level);
}

Logger Logger::With(Attrs attrs) const {
  Logger l = *this;
  for (auto& a : attrs) l.attrs_.push_back(std::move(a));
  return l;
}

Logger Logger::WithClock(Clock clock) const {
  Logger l = *this;
  l.clock_ = std::move(clock);
  return l;
}

bool Logger::Enabled(Level level) const {
  // Levels compare by their numeric values: a kInfo logger passes kWarn (4 >= 0) and drops kDebug
  // (-4).
  return shared_ && static_cast<int>(level) >= static_cast<int>(shared_->level);
}

std::string FormatValue(std::string_view v) {
  bool quote = v.empty();
  size_t i = 0;
  while (!quote && i < v.size()) {
    size_t start = i;
    char32_t cp = DecodeRune(v, i);
    // A one-byte U+FFFD is an ill-formed byte; a real encoded U+FFFD advances three bytes and
    // needs no quotes.
    if (cp == ' ' || cp == '=' || cp == '"' || cp < 0x20 || cp == 0x7F ||
        (cp == 0xFFFD && i - start == 1)) {
      quote = true;
    }
  }
  return quote ? Quote(v) : std::string(v);
}

namespace {
const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// Cuts line (without its "\n") so that with the mark and the "\n" it
// fits kMaxLineBytes, never inside a character.
void CutLine(std::string& line) {
  // Room for the mark with any count a string can have.
  constexpr size_t kMarkRoom = 48;
  // keep is 8192 - 1 - 48 = 8143; backing over continuation bytes (10xxxxxx) puts the cut on the
  // first byte of a character.
  size_t keep = kMaxLineBytes - 1 - kMarkRoom;
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  size_t dropped = line.size() - keep;
  line.resize(keep);
  line += fmt::format("\u2026 ({} more bytes)", dropped);
}

}  // namespace

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) const {
  if (!Enabled(level)) return;
  Time now = clock_ ? clock_() : Time::Now();
  std::string line = "time=" + now.FormatLogLocal() + " level=" + LevelName(level) +
                     " msg=" + FormatValue(msg);
  for (const auto* list : {&attrs_, &attrs}) {
    for (const auto& a : *list) {
      line += ' ';
      line += FormatValue(a.key);
      line += '=';
      line += FormatValue(a.value.Text());
    }
  }
  // Formatting runs before the lock, so only the sink call is serialized.
  if (line.size() >= kMaxLineBytes) CutLine(line);
  line += '\n';
  std::lock_guard g(shared_->mu);
  shared_->sink(line);
}

bool OnChange::Changed(const std::string& text) {
  std::lock_guard g(mu_);
  if (has_ && last_ == text) return false;
  has_ = true;
  last_ = text;
  return true;
}

void OnChange::Reset() {
  std::lock_guard g(mu_);
  has_ = false;
  last_.clear();
}

}  // namespace qor::log
