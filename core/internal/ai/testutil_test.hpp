// Helpers shared by the ai package's tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qor::ai::testing_util {

// Polls cond until it holds or the bound passes: the install thread reports
// its progress and its end through no other channel.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qor::ai::testing_util
