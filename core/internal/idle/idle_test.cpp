/*
 * Tests both idle detectors against fakes: the macOS one over a fake CoreGraphics library whose
 * idle seconds the test sets through dlopen, and the GNOME one against a private dbus-daemon
 * carrying a fake Mutter idle monitor. The GNOME fixture starts a daemon for each test and fails
 * the test when it cannot. The monitor's atomics let the test thread change answers and count
 * calls while the bus thread serves them. ScopedEnv covers the no-bus paths, and a run of its own
 * covers a D-Bus library that cannot be loaded.
 */
#include "internal/idle/idle.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qor::idle {
namespace {

// --- macOS detector over a fake CoreGraphics of our own -------------------

void SetFakeIdle(double seconds) {
  // Opening the path the detector uses yields the one loaded copy, whichever side opens it first,
  // so the value set here is what the detector reads.
  void* h = dlopen(QOR_FAKE_CG, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto set = reinterpret_cast<void (*)(double)>(dlsym(h, "fake_cg_set_idle"));
  ASSERT_NE(set, nullptr);
  set(seconds);
}

// Seconds become nanoseconds cut toward zero: 2.0000000019e-9 s is 2.0000000019 ns, kept as 2 ns.
TEST(Mac, ReadsSecondsSinceAnyInputFromTheFramework) {
  auto d = NewMac(QOR_FAKE_CG);
  struct Case {
    double seconds;
    Duration want;
  } cases[] = {
      {12.5, 12500ms},
      {0, 0ns},
      {2.0000000019e-9, 2ns},  // truncated to whole nanoseconds
      {86400, 24h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    SetFakeIdle(c.seconds);
    auto got = d->Since(Context());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count());  // -1 s would mean wrong arguments
  }
  // A NaN reading gives an error rather than a duration.
  SetFakeIdle(std::nan(""));
  EXPECT_FALSE(d->Since(Context()).has_value());
  EXPECT_TRUE(d->Close().has_value());
}

// A failed load is stored: the second Since returns an equal error without trying again, and a
// library lacking the symbol names it after load CoreGraphics.
TEST(Mac, LoadFailuresAreKeptForTheDetectorsLife) {
  auto missing = NewMac("/nonexistent/CoreGraphics");
  auto first = missing->Since(Context());
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().Message().find("/nonexistent/CoreGraphics"), std::string::npos)
      << first.error().Message();
  auto second = missing->Since(Context());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), first.error());  // the same stored error, not a new try

  auto nosym = NewMac(QOR_FAKE_CG_NOSYM);
  auto got = nosym->Since(Context());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("load CoreGraphics: ")) << got.error().Message();
  EXPECT_NE(got.error().Message().find("CGEventSourceSecondsSinceLastEventType"),
            std::string::npos);
}

// --- GNOME detector against a fake idle monitor on a private bus ----------

// A dbus-daemon of the test's own, stopped when the fixture ends.
class PrivateBus {
 public:
  // The forked daemon prints its address and then its pid, one per line, read here in that order;
  // a missing line leaves Ok false.
  PrivateBus() {
    FILE* out =
        popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char line[512];
    if (fgets(line, sizeof line, out) != nullptr) address_ = line;
    if (fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    pclose(out);
    // fgets keeps the line end, which would spoil the address, so trailing newlines and carriage
    // returns are removed.
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
      address_.pop_back();
    }
  }
  ~PrivateBus() {
    // Only a pid read from the daemon is signalled; pid_ stays 0 otherwise.
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& Address() const { return address_; }
  bool Ok() const { return !address_.empty() && pid_ > 0; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// Mutter's idle monitor as far as the detector uses it.
class FakeIdleMonitor {
 public:
  // Takes the Mutter service name on the given bus and answers GetIdletime from an event loop on
  // its own thread; each call is counted, and fail_ makes it reply with a D-Bus error instead of a
  // value.
  explicit FakeIdleMonitor(const std::string& address) {
    conn_ = sdbus::createSessionBusConnectionWithAddress(address);
    conn_->requestName("org.gnome.Mutter.IdleMonitor");
    obj_ = sdbus::createObject(*conn_, "/org/gnome/Mutter/IdleMonitor/Core");
    obj_->registerMethod("GetIdletime")
        .onInterface("org.gnome.Mutter.IdleMonitor")
        .implementedAs([this]() -> uint64_t {
          ++calls_;
          if (fail_) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "monitor broke");
          return idle_ms_.load();
        });
    obj_->finishRegistration();
    conn_->enterEventLoopAsync();
  }
  // Leaving the event loop first stops calls into the handler, which captures this, before the
  // object is released.
  ~FakeIdleMonitor() {
    conn_->leaveEventLoop();
    obj_.reset();
  }
  // Atomic because the bus thread reads them while the test thread writes them.
  std::atomic<uint64_t> idle_ms_{0};
  std::atomic<bool> fail_{false};
  std::atomic<int> calls_{0};

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> obj_;
};

// Sets or unsets an environment variable for a scope.
class ScopedEnv {
 public:
  // Keeps the old value, if any, and restores it or unsets the name on destruction; a null value
  // unsets the name for the scope. Only the name pointer is kept, so it must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Gnome : public testing::Test {
 protected:
  // A fatal failure in SetUp means the test body does not run.
  void SetUp() override {
    if (!bus_.Ok()) GTEST_FAIL() << "could not start a private dbus-daemon";
  }
  PrivateBus bus_;
};

// Each millisecond count from the monitor, 0 and one hour included, comes back as an equal
// duration.
TEST_F(Gnome, ReadsMillisecondsFromTheIdleMonitor) {
  FakeIdleMonitor monitor(bus_.Address());
  auto d = NewGnome(bus_.Address());
  for (uint64_t ms : {uint64_t{1500}, uint64_t{0}, uint64_t{3600000}}) {
    monitor.idle_ms_ = ms;
    auto got = d->Since(Context());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, std::chrono::milliseconds(ms));
  }
  EXPECT_TRUE(d->Close().has_value());
}

TEST_F(Gnome, UnsupportedWithoutBusOrServiceAndRecoversLater) {
  {
    // No session bus: the default path with nothing to connect to, with no
    // place to look for one, and an address that leads nowhere.
    ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // With no address variable, XDG_RUNTIME_DIR pointing nowhere and then unset both leave the
    // default connection without a bus, each giving ErrUnsupported.
    for (const char* runtime_dir : {"/nonexistent", static_cast<const char*>(nullptr)}) {
      ScopedEnv empty_runtime("XDG_RUNTIME_DIR", runtime_dir);
      auto got = NewGnome()->Since(Context());
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrUnsupported)) << got.error().Message();
    }
    // An explicit address to a missing socket is unsupported too.
    auto got = NewGnome("unix:path=/nonexistent/bus")->Since(Context());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrUnsupported)) << got.error().Message();
  }

  // A bus without the service.
  auto d = NewGnome(bus_.Address());
  // The daemon runs but nobody owns the service name, so the call fails as unsupported.
  auto got = d->Since(Context());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrUnsupported)) << got.error().Message();

  // The service appears; the same detector finds it.
  FakeIdleMonitor monitor(bus_.Address());
  monitor.idle_ms_ = 42;
  // That failure kept the connection, so the same detector succeeds once the monitor owns the
  // name.
  got = d->Since(Context());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, 42ms);

  // A failing service is an error of its own, not "unsupported".
  monitor.fail_ = true;
  // An error from the service itself comes back as a GetIdletime error carrying the service's
  // message.
  got = d->Since(Context());
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(Is(got.error(), ErrUnsupported));
  EXPECT_NE(got.error().Message().find("monitor broke"), std::string::npos)
      << got.error().Message();
  monitor.fail_ = false;
  // Clearing the failure makes the next call succeed again on the same detector.
  EXPECT_TRUE(d->Since(Context()).has_value());
}

// A context canceled before Since gives ErrCanceled, and calls_ shows no D-Bus call was made.
TEST_F(Gnome, EndedContextAsksNothing) {
  FakeIdleMonitor monitor(bus_.Address());
  auto d = NewGnome(bus_.Address());
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto got = d->Since(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  EXPECT_EQ(monitor.calls_.load(), 0);
}

// Eight threads of twenty calls each share one detector; all 160 must read 7 ms, and the jthreads
// join at the end of the inner block before the count is checked.
TEST_F(Gnome, ManyThreadsShareOneDetector) {
  FakeIdleMonitor monitor(bus_.Address());
  monitor.idle_ms_ = 7;
  auto d = NewGnome(bus_.Address());
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto got = d->Since(Context());
          if (got.has_value() && *got == 7ms) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 160);
}

// Run by its own test, with a library of gio's name that lacks its calls
// first on the loader's path: the detector is unsupported and says why.
TEST(WithoutGio, UnsupportedWithTheLoadersReason) {
  // Skipped unless QOR_NOT_GIO is set, which marks the run prepared for this case.
  if (std::getenv("QOR_NOT_GIO") == nullptr) GTEST_SKIP() << "run as the idle_without_gio test";
  PrivateBus bus;
  ASSERT_TRUE(bus.Ok());
  auto d = NewGnome(bus.Address());
  // Asked twice, each answer is unsupported and carries the loader's message naming the missing
  // symbol.
  for (int i = 0; i < 2; ++i) {
    auto got = d->Since(Context());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrUnsupported)) << got.error().Message();
    EXPECT_NE(got.error().Message().find("cannot load the D-Bus library: "), std::string::npos)
        << got.error().Message();
    EXPECT_NE(
        got.error().Message().find("undefined symbol: g_dbus_connection_new_for_address_sync"),
        std::string::npos)
        << got.error().Message();
  }
}

}  // namespace
}  // namespace qor::idle
