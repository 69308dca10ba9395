#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/context.hpp"

namespace qor::http {

// Cancels a request's context when its peer hangs up while the handler runs,
// so work a client no longer waits for stops. One thread for all requests,
// started with the first watch.
//
// A hang-up is a reset or an error on the socket. A normal close (the
// peer's FIN) is no hang-up: the socket shows it as the end of input, just
// as it shows a half-close, and a peer may half-close after sending a whole
// request and still wait for the answer, so the two cannot be told apart
// here. A peer that closed for good is found out by the next bytes sent to
// it: its system answers them with a reset, which this watcher then sees. A
// streamed answer sends such bytes as it is made, so work on it stops within
// a piece of the peer leaving; an answer made whole first is finished.
//
// Watches are added to and taken from an epoll set by the calling thread, so
// a request costs the watcher's thread nothing: it wakes only for a hang-up
// (a poll set rebuilt on every change woke it twice a request, and a busy
// server spent its time switching to it).
//
// Threading: Add and Remove from any thread; mu_ guards entries_, next_,
// stop_ and the start of thread_. A cancel function runs on the watcher's
// thread, outside mu_.
class HangupWatcher {
 public:
  HangupWatcher() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    if (epfd_ >= 0 && wake_[0] >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeId;
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_[0], &ev) != 0) {
        ::close(epfd_);
        epfd_ = -1;
      }
    }
  }
  ~HangupWatcher() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    if (epfd_ >= 0) ::close(epfd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  // 0 when no watch could be set up (no epoll set or no thread to run it);
  // the request then goes on without one.
  // The set is changed outside mu_, which every worker takes twice a
  // request: holding it across the system call made them queue for it.
  uint64_t Add(int fd, CancelFunc cancel) {
    uint64_t id;
    {
      std::lock_guard g(mu_);
      if (epfd_ < 0 || wake_[0] < 0) return 0;
      if (!thread_.joinable()) {
        try {
          thread_ = std::jthread([this] { Loop(); });
        } catch (const std::exception&) {
          return 0;
        }
      }
      id = next_++;
      entries_.emplace(id, Entry{fd, std::move(cancel)});
    }
    // No events asked: epoll still reports EPOLLHUP and EPOLLERR.
    epoll_event ev{};
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard g(mu_);
      entries_.erase(id);
      return 0;
    }
    return id;
  }

  // Ends a watch before its socket is closed or watched again. A watch that
  // has fired is gone already, and out of the set.
  void Remove(uint64_t id) {
    int fd;
    {
      std::lock_guard g(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      fd = it->second.fd;
      entries_.erase(it);
    }
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  struct Entry {
    int fd;
    CancelFunc cancel;
  };
  static constexpr uint64_t kWakeId = 0;

  void Loop() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        CancelFunc cancel;
        {
          std::lock_guard g(mu_);
          if (stop_) return;
          if (events[i].data.u64 == kWakeId) continue;
          // By id, not fd: the watch may have been removed since the event
          // was reported, and the fd may serve another connection by now.
          auto it = entries_.find(events[i].data.u64);
          if (it == entries_.end()) continue;
          // Level-triggered: out of the set, or it would be reported
          // again. Under mu_, so that it is done before Remove, finding the
          // watch gone, lets the socket be closed and its number reused.
          ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
          cancel = std::move(it->second.cancel);
          entries_.erase(it);
        }
        cancel();
      }
    }
  }

  int epfd_ = -1;
  int wake_[2];
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::jthread thread_;
};

}  // namespace qor::http
