// The lines a logger wrote, kept for a test, with a bounded wait for them.
// Header-only, so any test binary can use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.hpp"

namespace qor::testutil {

struct LogLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  log::Logger Logger(log::Level level = log::Level::kDebug) {
    return log::Logger::ToSink(
        [this](std::string_view line) {
          {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
          }
          cv.notify_all();
        },
        level);
  }
  // Whether n lines arrived within the bound.
  bool WaitFor(size_t n, std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return lines.size() >= n; });
  }
  // Whether a line holding text arrived within the bound.
  bool WaitForText(std::string_view text, std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] {
      for (const auto& l : lines) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
};

}  // namespace qor::testutil
