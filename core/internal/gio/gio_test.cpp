// The run-time loading of gio: our declarations against its own headers,
// what a library that cannot be loaded turns into, and calls over a real
// private bus to a service of the test's own.
#include "internal/gio/gio.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/gio/dbus.hpp"
#include "internal/gio/same_abi_test.hpp"
#include "testing/gnome/private_bus.hpp"
#include "testing/temp_dir.hpp"

// These map each opaque type and enum of ours to the library's own, so that Theirs can rewrite a
// whole Api slot type into the header's function type. A type left unmapped would stay ours, and
// its QOR_SAME_CALL would fail to compile.
QOR_THEIRS(qor::gio::Connection, GDBusConnection);
QOR_THEIRS(qor::gio::AuthObserver, GDBusAuthObserver);
QOR_THEIRS(qor::gio::Cancellable, GCancellable);
QOR_THEIRS(qor::gio::Variant, GVariant);
QOR_THEIRS(qor::gio::VariantType, GVariantType);
QOR_THEIRS(qor::gio::HashTable, GHashTable);
QOR_THEIRS(qor::gio::ErrorRec, GError);
QOR_THEIRS(qor::gio::ListNode, GList);
QOR_THEIRS(qor::gio::ConnectionFlags, GDBusConnectionFlags);
QOR_THEIRS(qor::gio::CallFlags, GDBusCallFlags);

namespace qor::gio {
namespace {

using ::testing::HasSubstr;

// A wrong parameter, result or enum width here would pass the wrong bits
// without any error at run time, so it fails the build instead.
QOR_SAME_CALL(Api, dbus_connection_new_for_address_sync, g_dbus_connection_new_for_address_sync);
QOR_SAME_CALL(Api, dbus_connection_call_sync, g_dbus_connection_call_sync);
QOR_SAME_CALL(Api, dbus_connection_is_closed, g_dbus_connection_is_closed);
QOR_SAME_CALL(Api, dbus_error_get_remote_error, g_dbus_error_get_remote_error);
QOR_SAME_CALL(Api, dbus_error_strip_remote_error, g_dbus_error_strip_remote_error);
QOR_SAME_CALL(Api, io_error_quark, g_io_error_quark);
QOR_SAME_CALL(Api, variant_new, g_variant_new);
QOR_SAME_CALL(Api, variant_get_child_value, g_variant_get_child_value);
QOR_SAME_CALL(Api, variant_get_string, g_variant_get_string);
QOR_SAME_CALL(Api, variant_get_fixed_array, g_variant_get_fixed_array);
QOR_SAME_CALL(Api, variant_get_boolean, g_variant_get_boolean);
QOR_SAME_CALL(Api, variant_get_uint64, g_variant_get_uint64);
QOR_SAME_CALL(Api, variant_unref, g_variant_unref);
QOR_SAME_CALL(Api, error_free, g_error_free);
QOR_SAME_CALL(Api, free, g_free);
QOR_SAME_CALL(Api, hash_table_unref, g_hash_table_unref);
QOR_SAME_CALL(Api, list_free_full, g_list_free_full);
QOR_SAME_CALL(Api, object_unref, g_object_unref);

// The whole size together with each field's offset and size pins the layout; size alone would not
// catch two fields swapped.
static_assert(sizeof(ErrorRec) == sizeof(GError));
QOR_SAME_FIELD(ErrorRec, GError, domain, domain);
QOR_SAME_FIELD(ErrorRec, GError, code, code);
QOR_SAME_FIELD(ErrorRec, GError, message, message);
static_assert(sizeof(ListNode) == sizeof(GList));
QOR_SAME_FIELD(ListNode, GList, data, data);
QOR_SAME_FIELD(ListNode, GList, next, next);
QOR_SAME_FIELD(ListNode, GList, prev, prev);

// A matching underlying type keeps each flag argument the same width as in the C declaration, and
// the checks that follow keep each value glib's own bit.
static_assert(std::is_same_v<std::underlying_type_t<ConnectionFlags>,
                             std::underlying_type_t<GDBusConnectionFlags>>);
static_assert(
    std::is_same_v<std::underlying_type_t<CallFlags>, std::underlying_type_t<GDBusCallFlags>>);
static_assert(static_cast<unsigned>(ConnectionFlags::kAuthenticationClient) ==
              G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT);
static_assert(static_cast<unsigned>(ConnectionFlags::kMessageBusConnection) ==
              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
static_assert(static_cast<unsigned>(CallFlags::kNone) == G_DBUS_CALL_FLAGS_NONE);
// These constants stand in for glib's codes without its header, so each one is checked equal to
// its G_IO_ERROR_ counterpart.
static_assert(kIOErrorClosed == G_IO_ERROR_CLOSED && kIOErrorCancelled == G_IO_ERROR_CANCELLED &&
              kIOErrorTimedOut == G_IO_ERROR_TIMED_OUT);

// This calls Open directly, which loads the library again rather than returning the table Load
// keeps.
TEST(Gio, EveryCallResolves) {
  auto api = Open(kSoname);
  ASSERT_TRUE(api.has_value()) << api.error().Message();
  // A misspelt name would have failed the load; a slot left out of Open
  // would be null here.
  const void* slots[] = {
      reinterpret_cast<const void*>(api->dbus_connection_new_for_address_sync),
      reinterpret_cast<const void*>(api->dbus_connection_call_sync),
      reinterpret_cast<const void*>(api->dbus_connection_is_closed),
      reinterpret_cast<const void*>(api->dbus_error_get_remote_error),
      reinterpret_cast<const void*>(api->dbus_error_strip_remote_error),
      reinterpret_cast<const void*>(api->io_error_quark),
      reinterpret_cast<const void*>(api->variant_new),
      reinterpret_cast<const void*>(api->variant_get_child_value),
      reinterpret_cast<const void*>(api->variant_get_string),
      reinterpret_cast<const void*>(api->variant_get_fixed_array),
      reinterpret_cast<const void*>(api->variant_get_boolean),
      reinterpret_cast<const void*>(api->variant_get_uint64),
      reinterpret_cast<const void*>(api->variant_unref),
      reinterpret_cast<const void*>(api->error_free),
      reinterpret_cast<const void*>(api->free),
      reinterpret_cast<const void*>(api->hash_table_unref),
      reinterpret_cast<const void*>(api->list_free_full),
      reinterpret_cast<const void*>(api->object_unref),
  };
  // Every slot is a pointer of the same size, so this ties the list to Api: a slot added to Api
  // but not listed here breaks the build.
  static_assert(sizeof slots == sizeof(Api));
  // i is the slot's position in Api's declaration order.
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  // The copies the test binary links are the ones the loader found.
  EXPECT_EQ(reinterpret_cast<const void*>(api->object_unref),
            reinterpret_cast<const void*>(&g_object_unref));
  // A type travels as its signature text, as glib's own constants do.
  EXPECT_STREQ(reinterpret_cast<const char*>(G_VARIANT_TYPE_BYTESTRING), "ay");
}

// Open can fail in two ways: the file cannot be found, or a library loads but lacks the first
// symbol Open looks up. libc.so.6 always loads, so its case can only fail at the symbol.
TEST(Gio, LoadFailureNamesTheReason) {
  struct Case {
    const char* soname;
    const char* reason;
  } cases[] = {
      {"libqor-no-such-library.so.0",
       "libqor-no-such-library.so.0: cannot open shared object file"},
      {"libc.so.6", "undefined symbol: g_dbus_connection_new_for_address_sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto api = Open(c.soname);
    ASSERT_FALSE(api.has_value());
    EXPECT_THAT(api.error().Message(), HasSubstr(c.reason));
  }
}

// Sets or unsets environment variables for a scope.
class ScopedEnv {
 public:
  // Each Set records the name's value as it was just before that Set. A null value unsets the
  // variable.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied now, because the setenv or unsetenv that follows may invalidate the
    // pointer getenv returned.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Restoring runs in reverse. If A was first set to x and then to y, saved_ holds (A, its
    // original) and then (A, x), so A ends at its original value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The address variable wins when it is not empty. Otherwise the runtime folder gives
// unix:path=<dir>/bus, and with neither one there is no address.
TEST(SessionBusAddress, FromTheEnvironmentOnly) {
  struct Case {
    const char* address;
    const char* runtime_dir;
    std::optional<std::string> want;  // nullopt: no session bus
  } cases[] = {
      {"unix:path=/run/x/bus", "/run/y", "unix:path=/run/x/bus"},
      {nullptr, "/run/user/1000", "unix:path=/run/user/1000/bus"},
      // The empty variable counts as unset; a path is escaped as an address
      // value must be.
      {"", "/tmp/a b,c=d", "unix:path=/tmp/a%20b%2cc%3dd/bus"},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime_dir ? c.runtime_dir : "(unset)");
    // A fresh ScopedEnv for each case means each case starts from the process's own environment,
    // and the test leaves that environment as it found it.
    ScopedEnv env;
    env.Set("DBUS_SESSION_BUS_ADDRESS", c.address);
    env.Set("XDG_RUNTIME_DIR", c.runtime_dir);
    auto got = SessionBusAddress();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      // With neither variable set, or both empty, the answer is an error rather than a guessed
      // address.
      EXPECT_FALSE(got.has_value());
    }
  }
}

// Present only with an address set or a socket where the session bus's
// would be; a folder without one, or a plain file there, is no bus.
TEST(SessionBusPresent, AnAddressOrTheSocketInTheRuntimeFolder) {
  // There are three runtime folders: one holding a socket named bus, one holding a plain file of
  // that name, and one that is empty.
  testutil::TempDir with_socket, with_file, empty;
  {
    // Binding alone creates the socket file, and the file stays after fd is closed, so no listener
    // is needed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = with_socket.Join("bus");
    // sun_path must hold the path and its NUL, so a long temporary folder name would not fit.
    ASSERT_LT(path.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  { std::ofstream(with_file.Join("bus")) << "x"; }
  struct Case {
    const char* address;
    std::string runtime_dir;
    bool want;
  } cases[] = {
      {"unix:path=/nowhere/bus", "", true},
      {nullptr, with_socket.path(), true},
      {"", with_socket.path(), true},
      {nullptr, with_file.path(), false},
      {nullptr, empty.path(), false},
      {nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime_dir);
    ScopedEnv env;
    env.Set("DBUS_SESSION_BUS_ADDRESS", c.address);
    // An empty runtime_dir stands for an unset variable, since the field is a std::string and
    // cannot be null.
    env.Set("XDG_RUNTIME_DIR", c.runtime_dir.empty() ? nullptr : c.runtime_dir.c_str());
    // Only whether the Status is OK is compared; the reason's text is not checked.
    EXPECT_EQ(SessionBusPresent().has_value(), c.want);
  }
}

// The bus name and the interface share one text, which is allowed because they are separate D-Bus
// namespaces.
constexpr const char* kName = "dev.qorvane.GioTest";
constexpr const char* kPath = "/dev/qorvane/GioTest";
constexpr const char* kInterface = "dev.qorvane.GioTest";

// A service of the test's own on the bus, with one method per kind of answer.
class Service {
 public:
  // The service is served by sdbus-c++, a separate D-Bus library, so the answers Bus reads are
  // produced by code other than gio.
  explicit Service(const std::string& address) {
    conn_ = sdbus::createSessionBusConnectionWithAddress(address);
    obj_ = sdbus::createObject(*conn_, kPath);
    obj_->registerMethod("Echo").onInterface(kInterface).implementedAs([](const std::string& s) {
      return s;
    });
    // Zero bytes inside and at the end, and a byte above 127, check that Bytes keeps the full
    // length and every byte value.
    obj_->registerMethod("Bytes").onInterface(kInterface).implementedAs([] {
      return std::vector<uint8_t>{0, 1, 255, 0};
    });
    obj_->registerMethod("Empty").onInterface(kInterface).implementedAs([] {
      return std::vector<uint8_t>{};
    });
    obj_->registerMethod("Flag").onInterface(kInterface).implementedAs([] { return true; });
    obj_->registerMethod("Count").onInterface(kInterface).implementedAs([] {
      // UINT64_MAX uses all 64 bits, so any narrowing on the way would change it.
      return uint64_t{UINT64_MAX};
    });
    obj_->registerMethod("Refuse").onInterface(kInterface).implementedAs([](const std::string&) {
      // sdbus-c++ sends a thrown sdbus::Error back as a D-Bus error reply carrying this name and
      // this text.
      throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "wrong token");
    });
    // Never answered: the call's result is held until the service ends.
    obj_->registerMethod("Hang")
        .onInterface(kInterface)
        .implementedAs([this](sdbus::Result<>&& result) { held_.push_back(std::move(result)); });
    // Methods are registered and the name requested before the event loop starts, so any call made
    // after the constructor returns finds every method in place.
    obj_->finishRegistration();
    conn_->requestName(kName);
    conn_->enterEventLoopAsync();
  }
  ~Service() {
    // The loop is stopped first, so held_ is cleared off the loop's thread while no handler is
    // running that could add to it.
    conn_->leaveEventLoop();
    held_.clear();
    obj_.reset();
  }

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> obj_;
  std::vector<sdbus::Result<>> held_;  // touched on the event loop's thread only
};

// Each test gets its own private bus daemon, the service on it, and a Bus connected to it. Members
// are destroyed in reverse order: bus_ first, then the service, then the daemon.
class GioBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // This uses Load rather than Open, because Bus keeps a reference to its Api and the table Load
    // returns lives for the whole process.
    auto loaded = Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    api_ = *loaded;
    auto bus = gnometest::PrivateBus::Start();
    ASSERT_TRUE(bus.has_value()) << bus.error().Message();
    daemon_ = std::move(*bus);
    // The service takes its name before the Bus connects, so the name is already owned when the
    // first call is made.
    service_ = std::make_unique<Service>(daemon_->Address());
    auto conn = Bus::Connect(*api_, daemon_->Address());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    bus_ = *conn;
  }

  // This fills in the service's path and interface, and defaults to its bus name and a five-second
  // time-out.
  Result<Reply> Call(const char* method, Variant* params, const char* reply_type,
                     Duration timeout = std::chrono::seconds(5), const char* dest = kName) {
    return bus_->Call(dest, kPath, kInterface, method, params, reply_type, timeout);
  }

  const Api* api_ = nullptr;
  std::unique_ptr<gnometest::PrivateBus> daemon_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<Bus> bus_;
};

TEST_F(GioBus, AnswersReadByTheirType) {
  // Call takes over the floating value from variant_new, so nothing here frees it. Non-ASCII UTF-8
  // text checks that String returns the bytes unchanged.
  auto echo = Call("Echo", api_->variant_new("(s)", "h\xc3\xa9llo w\xc3\xb6rld"), "(s)");
  ASSERT_TRUE(echo.has_value()) << echo.error().Message();
  EXPECT_EQ(echo->String(0), "h\xc3\xa9llo w\xc3\xb6rld");

  // A method that takes no arguments is called with null parameters.
  auto bytes = Call("Bytes", nullptr, "(ay)");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(bytes->Bytes(0), std::string("\0\1\xff\0", 4));
  auto empty = Call("Empty", nullptr, "(ay)");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  // An empty array reads as an empty string, not as an error.
  EXPECT_EQ(empty->Bytes(0), "");

  auto flag = Call("Flag", nullptr, "(b)");
  ASSERT_TRUE(flag.has_value()) << flag.error().Message();
  EXPECT_TRUE(flag->Bool(0));
  auto count = Call("Count", nullptr, "(t)");
  ASSERT_TRUE(count.has_value()) << count.error().Message();
  EXPECT_EQ(count->Uint64(0), UINT64_MAX);
  // Successful calls leave the connection open.
  EXPECT_FALSE(bus_->Closed());
}

// Each case is one way a call fails. The peer names the error, the bus daemon names it for an
// unowned name or an unknown method, the reply type does not match locally, or the time-out runs
// out locally. token sends one string argument to the methods that take one.
TEST_F(GioBus, FailuresCarryTheirNameAndText) {
  struct Case {
    const char* what;
    const char* dest;
    const char* method;
    bool token;
    const char* reply_type;
    Duration timeout;
    std::string name;     // the D-Bus error name, empty for a local failure
    std::string message;  // a part of the text
    bool timed_out;
  } cases[] = {
      {"refused by the peer", kName, "Refuse", true, "()", std::chrono::minutes(1),
       "org.freedesktop.DBus.Error.AccessDenied", "wrong token", false},
      {"nobody owns the name", "dev.qorvane.Nobody", "Echo", true, "(s)", std::chrono::minutes(1),
       "org.freedesktop.DBus.Error.ServiceUnknown", "dev.qorvane.Nobody", false},
      {"no such method", kName, "Nothing", false, "()", std::chrono::minutes(1),
       "org.freedesktop.DBus.Error.UnknownMethod", "Nothing", false},
      {"another answer than asked for", kName, "Echo", true, "(u)", std::chrono::minutes(1), "",
       "(u)", false},
      {"no answer in time", kName, "Hang", false, "()", std::chrono::milliseconds(200), "", "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = std::chrono::steady_clock::now();
    // The timing is measured from just before the call, so it covers only the wait for the answer.
    auto got = Call(c.method, c.token ? api_->variant_new("(s)", "t") : nullptr, c.reply_type,
                    c.timeout, c.dest);
    ASSERT_FALSE(got.has_value());
    // A failure answered at once never waits out the call's time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              c.timed_out ? std::chrono::seconds(30) : c.timeout / 2);
    const DBusError* why = got.error().As<DBusError>();
    ASSERT_NE(why, nullptr) << got.error().Message();
    EXPECT_EQ(why->name, c.name);
    EXPECT_THAT(why->message, HasSubstr(c.message));
    EXPECT_THAT(why->message, ::testing::Not(HasSubstr("GDBus.Error")));
    // For the refused call the text is "org.freedesktop.DBus.Error.AccessDenied: wrong token". For
    // the type mismatch the name is empty, so the text is the message alone.
    EXPECT_EQ(got.error().Message(), c.name.empty() ? why->message : c.name + ": " + why->message);
    EXPECT_EQ(why->timed_out, c.timed_out);
    EXPECT_FALSE(why->closed);
  }
  // None of these harms the connection.
  EXPECT_FALSE(bus_->Closed());
  // A later call still succeeds, even after the Hang call whose answer the service never sends.
  EXPECT_TRUE(Call("Flag", nullptr, "(b)").has_value());
}

// Ending the service and then the daemon closes the bus's socket under the connection.
TEST_F(GioBus, ClosedWhenTheBusEnds) {
  service_.reset();
  daemon_.reset();
  // The connection learns of the end from its own reader thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // This polls every 5 ms for up to a minute, because the close is noticed on another thread and
  // there is no event here to wait on.
  while (!bus_->Closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(bus_->Closed());
  auto got = Call("Flag", nullptr, "(b)");
  ASSERT_FALSE(got.has_value());
  const DBusError* why = got.error().As<DBusError>();
  ASSERT_NE(why, nullptr) << got.error().Message();
  // A call on a closed connection fails locally, with closed set and no D-Bus error name.
  EXPECT_TRUE(why->closed) << got.error().Message();
  EXPECT_EQ(why->name, "");
}

// The error text here is GDBus's own. A missing socket brings in the system's no-such-file text.
TEST(GioConnect, AnAddressLeadingNowhere) {
  auto api = Load();
  ASSERT_TRUE(api.has_value()) << api.error().Message();
  auto got = Bus::Connect(**api, "unix:path=/nonexistent/qor-test-bus");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("No such file or directory"));

  ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  env.Set("XDG_RUNTIME_DIR", nullptr);
  // An empty address asks for the session bus, and with both variables unset the error names the
  // address variable.
  got = Bus::Connect(**api, "");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("DBUS_SESSION_BUS_ADDRESS"));
}

}  // namespace
}  // namespace qor::gio
