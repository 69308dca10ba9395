// Idle time on GNOME: Mutter's idle monitor answers GetIdletime on the
// session bus in milliseconds since the last user input.
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/idle/idle.hpp"

namespace qor::idle {

namespace {

constexpr const char* kService = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kInterface = "org.gnome.Mutter.IdleMonitor";
// Mutter answers at once; a bus that does not is not worth waiting for.
constexpr Duration kCallTimeout = 2s;

Error Unsupported(const std::string& detail) {
  return Error::Wrapping(ErrUnsupported.Message() + " (" + detail + ")", {ErrUnsupported});
}

class Gnome final : public Detector {
 public:
  explicit Gnome(std::string address) : address_(std::move(address)) {}

  Status Close() override {
    std::lock_guard lock(mu_);
    proxy_.reset();
    conn_.reset();
    return OK();
  }

  Result<Duration> Since(const Context& ctx) override {
    QOR_RETURN_IF_ERROR(ctx.Err());
    Duration timeout = kCallTimeout;
    if (auto deadline = ctx.Deadline()) {
      timeout = std::min(timeout, std::chrono::duration_cast<Duration>(
                                      *deadline - std::chrono::steady_clock::now()));
      if (timeout <= Duration::zero()) return Fail(ErrDeadlineExceeded);
    }
    // One sd-bus connection serves one thread at a time.
    std::lock_guard lock(mu_);
    if (!proxy_) QOR_RETURN_IF_ERROR(Connect());
    try {
      uint64_t ms = 0;
      proxy_->callMethod("GetIdletime")
          .onInterface(kInterface)
          .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout))
          .storeResultsTo(ms);
      return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(
          static_cast<int64_t>(std::min<uint64_t>(ms, uint64_t{INT64_MAX} / 1000000))));
    } catch (const sdbus::Error& e) {
      // Start afresh next time: the bus or the service may come back.
      proxy_.reset();
      conn_.reset();
      const std::string& name = e.getName();
      if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
          name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        return Fail(Unsupported(std::string("no ") + kService + " on the session bus"));
      }
      return Fail(Errorf("GetIdletime: {}: {}", name, e.getMessage()));
    } catch (const std::exception& e) {
      proxy_.reset();
      conn_.reset();
      return Fail(Errorf("GetIdletime: {}", e.what()));
    }
  }

 private:
  Status Connect() {
    try {
      conn_ = address_.empty() ? sdbus::createSessionBusConnection()
                               : sdbus::createSessionBusConnectionWithAddress(address_);
      proxy_ = sdbus::createProxy(*conn_, kService, kPath);
      return OK();
    } catch (const sdbus::Error& e) {
      proxy_.reset();
      conn_.reset();
      return Fail(Unsupported("no session bus: " + e.getMessage()));
    }
  }

  std::string address_;
  std::mutex mu_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> proxy_;  // declared after conn_: destroyed first
};

}  // namespace

std::unique_ptr<Detector> NewGnome(std::string bus_address) {
  return std::make_unique<Gnome>(std::move(bus_address));
}

}  // namespace qor::idle
