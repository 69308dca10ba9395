/*
 * Exercises the keychain front end through a MemoryBackend installed with ScopedBackend, which
 * every test creates before its first call because backend choice, off state and wait bound are
 * shared by the whole process and restored when the scope ends. It covers account text, storing
 * and replacing, the off switch from code and from the environment, how refusals and timeouts are
 * mapped, and the order of late and queued jobs on the one worker. It also covers the Security
 * status table. Live tests run against a real Secret Service only when QOR_KEYCHAIN_LIVE is set.
 */
#include "internal/keychain/keychain.hpp"

#include <libsecret/secret.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/keychain/memory.hpp"

namespace qor::keychain {
namespace {

using ::testing::ElementsAre;

// The two sentinel messages joined by a newline, which is what Mapped produces when Run gives up
// waiting and wraps ErrNoAnswer in ErrUnavailable.
const char kNoAnswerText[] =
    "the OS keychain is not available\nno answer from the OS keychain (is it waiting to be unlocked?)";

// Drops a Get result's value so it can share one Status loop with Set and Delete.
Status AsStatus(const Result<std::string>& r) {
  if (!r) return Fail(r.error());
  return OK();
}

TEST(Keychain, AccountText) {
  EXPECT_EQ(Account("/home/me/.config/qorvane/config.toml", "ai.external.api_key"),
            "ai.external.api_key @ /home/me/.config/qorvane/config.toml");
}

// A missing item comes back as the bare ErrNotFound sentinel, not a join, because Mapped returns
// not-found unwrapped; that is why == holds here.
TEST(Keychain, StoreReplaceDelete) {
  auto mem = std::make_shared<MemoryBackend>();
  ScopedBackend use(mem);
  auto missing = Get("/c.toml", "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error() == ErrNotFound);
  EXPECT_EQ(missing.error().Message(), "not in the OS keychain");

  ASSERT_TRUE(Set("/c.toml", "a", "one").has_value());
  ASSERT_TRUE(Set("/c.toml", "a", "two").has_value());
  ASSERT_TRUE(Set("/other.toml", "a", "x").has_value());
  EXPECT_EQ(Get("/c.toml", "a").value_or("?"), "two");
  EXPECT_EQ(mem->Items(), (std::map<std::string, std::string>{{"a @ /c.toml", "two"}, {"a @ /other.toml", "x"}}));

  ASSERT_TRUE(Delete("/c.toml", "a").has_value());
  ASSERT_TRUE(Delete("/c.toml", "a").has_value());  // missing counts as done
  EXPECT_TRUE(Is(Get("/c.toml", "a"), ErrNotFound));
  EXPECT_EQ(Get("/other.toml", "a").value_or("?"), "x");
}

TEST(Keychain, OffSwitch) {
  EXPECT_TRUE(OffSwitch("off"));
  // Only an exact strcmp match counts, so case, a trailing space and the empty string all leave
  // the keychain on.
  for (const char* v : {"OFF", "off ", "0", "", "false"}) EXPECT_FALSE(OffSwitch(v)) << v;
  EXPECT_FALSE(OffSwitch(nullptr));

  // A null backend makes ScopedBackend set off, so Run fails before submitting anything and the
  // error is the plain sentinel with no cause joined.
  ScopedBackend off(nullptr);
  auto got = Get("/c.toml", "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error() == ErrUnavailable);
  EXPECT_EQ(got.error().Message(), "the OS keychain is not available");
  for (Status st : {Set("/c.toml", "a", "v"), Delete("/c.toml", "a")}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error() == ErrUnavailable);
  }
}

// The switch is read from the environment when the program starts: the
// binary runs itself with QOR_KEYCHAIN=off and checks in the child.
TEST(Keychain, OffSwitchFromTheEnvironment) {
  // Child branch: Snapshot reports off without choosing a backend, so both calls must fail well
  // under a second instead of waiting for a reply.
  const char* v = std::getenv("QOR_KEYCHAIN");
  if (v != nullptr && std::string(v) == "off") {
    auto start = std::chrono::steady_clock::now();
    auto got = Get("/c.toml", "a");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error() == ErrUnavailable);
    Status del = Delete("/c.toml", "a");
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(del.error() == ErrUnavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    return;
  }
  // readlink writes no terminator; the zeroed buffer and size minus one keep the path terminated.
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The filter makes the child run only this test, which then takes the branch above; an exit
  // status of 0 means it passed there.
  int rc = std::system(("QOR_KEYCHAIN=off '" + std::string(self) +
                        "' --gtest_filter=Keychain.OffSwitchFromTheEnvironment >/dev/null 2>&1")
                           .c_str());
  EXPECT_EQ(rc, 0);
}

TEST(Keychain, RefusalsAreUnavailableWithTheirCause) {
  auto mem = std::make_shared<MemoryBackend>();
  ScopedBackend use(mem);
  const Error cause("secret service: connect: no session bus");
  // Every backend call now fails with this cause, which Mapped joins under ErrUnavailable, giving
  // the two-line message checked below.
  mem->Refuse(cause);
  for (Status st : {Set("/c", "a", "v"), Delete("/c", "a"), AsStatus(Get("/c", "a"))}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrUnavailable));
    EXPECT_TRUE(Is(st.error(), cause));
    EXPECT_EQ(st.error().Message(), "the OS keychain is not available\nsecret service: connect: no session bus");
  }
  // The system's own "no such item" stays not-found, and deleting it is done.
  mem->Refuse(MapSecurityStatus(-25300).error());
  // Status -25300 maps to ErrNotFound, which Mapped keeps unwrapped and Delete counts as success.
  EXPECT_TRUE(Get("/c", "a").error() == ErrNotFound);
  EXPECT_TRUE(Delete("/c", "a").has_value());
}

TEST(Keychain, BoundedWaitAndOrder) {
  auto mem = std::make_shared<MemoryBackend>();
  mem->Put("a @ /c", "old");
  {
    // With a 100 ms bound and the backend held, each of the three calls gives up after 100 ms
    // while its job stays queued on the single worker; the ten-second check shows none waited the
    // default thirty.
    ScopedBackend use(mem, std::chrono::milliseconds(100));
    mem->Hold();
    auto start = std::chrono::steady_clock::now();
    Status first = Set("/c", "a", "new-1");
    Status second = Set("/c", "a", "new-2");
    auto got = Get("/c", "a");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    for (const Status& st : {first, second, AsStatus(got)}) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), ErrUnavailable));
      EXPECT_TRUE(Is(st.error(), ErrNoAnswer));
      EXPECT_EQ(st.error().Message(), kNoAnswerText);
    }
    // Releasing lets the worker drain the stranded jobs; they keep the backend they captured even
    // after this scope restores the previous one.
    mem->Release();
  }
  // The late answers land in order: the later change wins.
  ScopedBackend use(mem);
  // This Get queues behind the two late sets and the late get, so it sees the second value; hence
  // four calls in that order.
  EXPECT_EQ(Get("/c", "a").value_or("?"), "new-2");
  EXPECT_THAT(mem->Calls(), ElementsAre("set a @ /c", "set a @ /c", "get a @ /c", "get a @ /c"));
}

TEST(Keychain, QueuedChangesRunInOrder) {
  auto mem = std::make_shared<MemoryBackend>();
  ScopedBackend use(mem);
  // Nothing here waits, but the Get below is submitted to the same worker after these three jobs,
  // so it runs only once they are done.
  SetQueued("/c", "a", "1");
  SetQueued("/c", "b", "2");
  DeleteQueued("/c", "a");
  // A waited call runs after everything queued before it.
  EXPECT_EQ(Get("/c", "b").value_or("?"), "2");
  EXPECT_EQ(mem->Items(), (std::map<std::string, std::string>{{"b @ /c", "2"}}));
}

TEST(Keychain, SecurityStatusMapping) {
  EXPECT_TRUE(MapSecurityStatus(0).has_value());
  EXPECT_TRUE(MapSecurityStatus(-25300).error() == ErrNotFound);
  struct Case {
    int32_t status;
    const char* want;
  } cases[] = {
      {-25308, "keychain status -25308: user interaction is not allowed (the keychain may be locked)"},
      {-128, "keychain status -128: the user cancelled the operation"},
      {-25293, "keychain status -25293: authorization failed"},
      {-25291, "keychain status -25291: no keychain is available"},
      {-34018, "keychain status -34018: a required entitlement is missing"},
      {-99999, "keychain status -99999"},
  };
  // An unlisted status gives just its number, and none of these failures may count as not-found.
  for (const auto& c : cases) {
    Status st = MapSecurityStatus(c.status);
    ASSERT_FALSE(st.has_value()) << c.status;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_FALSE(Is(st.error(), ErrNotFound));
  }
}

// ---- live tests against a real Secret Service (run by live_test.sh) ----

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QOR_KEYCHAIN_LIVE") == nullptr) GTEST_SKIP() << "needs the private keyring of live_test.sh";
    // The process id keeps concurrent runs from sharing items in the one keyring.
    scope_ = "/tmp/qor-live-" + std::to_string(::getpid()) + "/config.toml";
  }
  // secret-tool's view of the item: its secret, or "" with a non-zero exit.
  static std::string Lookup(const std::string& account, int* rc) {
    // The account is single-quoted for the shell, and timeout bounds a secret-tool that never
    // answers.
    std::string cmd = "timeout 20 secret-tool lookup service qorvane account '" + account + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *rc = ::pclose(p);
    return out;
  }
  std::string scope_;
  // Built after scope_ in each test; the 20-second bound matches the timeout given to secret-tool.
  ScopedBackend use_{SystemBackend(), std::chrono::seconds(20)};
};

TEST_F(Live, SetGetReplaceDelete) {
  const std::string account = Account(scope_, "ai.external.api_key");
  EXPECT_TRUE(Is(Get(scope_, "ai.external.api_key"), ErrNotFound));
  ASSERT_TRUE(Set(scope_, "ai.external.api_key", "sk-one").has_value());
  EXPECT_EQ(Get(scope_, "ai.external.api_key").value_or("?"), "sk-one");
  int rc = -1;
  EXPECT_EQ(Lookup(account, &rc), "sk-one");
  EXPECT_EQ(rc, 0);

  // A value with non-ASCII bytes, checked to come back byte for byte.
  ASSERT_TRUE(Set(scope_, "ai.external.api_key", "sk-two \xe2\x80\xa2").has_value());
  EXPECT_EQ(Get(scope_, "ai.external.api_key").value_or("?"), "sk-two \xe2\x80\xa2");
  // Replaced, not stored beside the old item.
  FILE* p = ::popen(("timeout 20 secret-tool search --all service qorvane account '" + account + "' 2>&1").c_str(), "r");
  std::string listing;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
  ::pclose(p);
  size_t items = 0;
  // Each stored item prints one "secret = " line, so a count of one means Set replaced rather than
  // added.
  for (size_t pos = 0; (pos = listing.find("secret = ", pos)) != std::string::npos; ++pos) ++items;
  EXPECT_EQ(items, 1u) << listing;

  ASSERT_TRUE(Delete(scope_, "ai.external.api_key").has_value());
  EXPECT_TRUE(Is(Get(scope_, "ai.external.api_key"), ErrNotFound));
  EXPECT_TRUE(Delete(scope_, "ai.external.api_key").has_value());
  // After deletion secret-tool prints nothing and exits non-zero.
  EXPECT_EQ(Lookup(account, &rc), "");
  EXPECT_NE(rc, 0);
}

// Last of the live tests: it leaves the collection locked.
TEST_F(Live, ZLockedCollectionIsUnavailable) {
  // The item is stored first, so a failing Get after locking is due to the lock and not to a
  // missing item.
  ASSERT_TRUE(Set(scope_, "sinks.clickhouse.password", "pw").has_value());
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr) << (err ? err->message : "");
  SecretCollection* login =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(login, nullptr) << (err ? err->message : "");
  GList* objects = g_list_append(nullptr, login);
  // The lock call returns how many objects it locked; one is expected for the single collection in
  // the list.
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &err), 1) << (err ? err->message : "");
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(service);

  // With the collection locked, the failure must be reported as unavailable and never as
  // not-found, for Get and for Delete alike.
  auto got = Get(scope_, "sinks.clickhouse.password");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrUnavailable)) << got.error().Message();
  EXPECT_FALSE(Is(got.error(), ErrNotFound));
  Status del = Delete(scope_, "sinks.clickhouse.password");
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(Is(del.error(), ErrUnavailable)) << del.error().Message();
}

}  // namespace
}  // namespace qor::keychain
