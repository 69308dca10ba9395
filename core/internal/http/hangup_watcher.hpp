#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"

namespace qor::http {

// Cancels a request's context when its peer hangs up while the handler runs,
// so work a client no longer waits for stops. One thread for all requests,
// started with the first watch.
//
// A hang-up is a reset or an error on the socket. End-of-input alone is not
// one: a peer may half-close after sending a whole request and still wait
// for the answer.
//
// Threading: Add and Remove from any thread; mu_ guards entries_, next_,
// stop_ and the start of thread_. A cancel function runs on the watcher's
// thread, outside mu_.
class HangupWatcher {
 public:
  HangupWatcher() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~HangupWatcher() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  // 0 when no watch could be set up (no thread to run it); the request
  // then goes on without one.
  uint64_t Add(int fd, CancelFunc cancel) {
    std::lock_guard g(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this] { Loop(); });
      } catch (const std::exception&) {
        return 0;
      }
    }
    uint64_t id = next_++;
    entries_.emplace(id, Entry{fd, std::move(cancel)});
    Wake();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard g(mu_);
    if (entries_.erase(id) > 0) Wake();
  }

 private:
  struct Entry {
    int fd;
    CancelFunc cancel;
  };

  void Wake() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  void Loop() {
    std::vector<pollfd> pfds;
    std::vector<uint64_t> ids;
    for (;;) {
      pfds.assign(1, pollfd{wake_[0], POLLIN, 0});
      ids.clear();
      {
        std::lock_guard g(mu_);
        if (stop_) return;
        for (const auto& [id, e] : entries_) {
          // No events asked: poll still reports POLLHUP and POLLERR.
          pfds.push_back(pollfd{e.fd, 0, 0});
          ids.push_back(id);
        }
      }
      if (::poll(pfds.data(), pfds.size(), -1) < 0 && errno != EINTR) return;
      if (pfds[0].revents != 0) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      for (size_t i = 1; i < pfds.size(); ++i) {
        if ((pfds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        CancelFunc cancel;
        {
          // By id, not fd: the fd may already serve another connection.
          std::lock_guard g(mu_);
          auto it = entries_.find(ids[i - 1]);
          if (it == entries_.end()) continue;
          cancel = std::move(it->second.cancel);
          entries_.erase(it);
        }
        cancel();
      }
    }
  }

  int wake_[2];
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::jthread thread_;
};

}  // namespace qor::http
