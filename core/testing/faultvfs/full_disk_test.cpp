// qor serve and qor emit, built over the disk that fills up (qor-testdisk):
// what a script is told when the data folder's disk is full.
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/qor/serve_fixture_test.hpp"
#include "internal/base/json.hpp"
#include "internal/store/store.hpp"

namespace qor::faultvfs {
namespace {

constexpr int kClients = 8;
constexpr int kPerClient = 40;  // sound observations; every fifth is followed by a bad one

std::string Sound(const std::string& key, size_t pad) {
  return fmt::format(R"({{"source":"script","kind":"note","title":"row {}","extra":{{"key":"{}","pad":"{}"}}}})",
                     key, key, std::string(pad, 'x'));
}

class FullDisk : public cmd::ServeFixture {
 protected:
  // How often each key of source "script" is stored.
  std::map<std::string, int64_t> StoredKeys() {
    std::map<std::string, int64_t> out;
    auto s = store::Open(Context::Background(), data_ + "/qor.db", true);
    EXPECT_TRUE(s.has_value()) << ErrText(s);
    if (!s) return out;
    auto st = (*s)->ReadTx(Context::Background(), [&](sqlite3* db) -> Status {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT json_extract(extra, '$.key'), count(*) FROM observations "
                             "WHERE source = 'script' GROUP BY 1",
                             -1, &q, nullptr) != SQLITE_OK) {
        return Fail(sqlite3_errmsg(db));
      }
      while (sqlite3_step(q) == SQLITE_ROW) {
        out[reinterpret_cast<const char*>(sqlite3_column_text(q, 0))] = sqlite3_column_int64(q, 1);
      }
      sqlite3_finalize(q);
      return OK();
    });
    EXPECT_TRUE(st.has_value()) << ErrText(st);
    (void)(*s)->Close();
    return out;
  }
};

// A sound observation that the full disk keeps out is answered 500 (emit:
// exit status 75), so the script keeps it; one refused for its own content
// is answered 400 (exit 1) on the full disk too. Every observation answered
// 201 is stored, none answered 500 is, and sending those again once there
// is room stores each observation exactly once.
TEST_F(FullDisk, ServeAndEmitTellAFullDiskFromABadObservation) {
  options_.binary = QOR_TESTDISK_BINARY;
  // The first start makes and migrates the database while there is room.
  StartServe();
  StopServe();
  StartServe({"QOR_TEST_DISK_FREE=" + std::to_string(256 * 1024)});

  // emit, beside it, on a disk with no room at all.
  std::vector<std::string> no_room = {"QOR_TEST_DISK_FREE=0"};
  auto emitted = childproc::Run(
      Context::Background(),
      Cmd({"emit", "--source", "script", "--kind", "note", "--field", "pad=" + std::string(60 * 1024, 'x')},
              no_room));
  ASSERT_TRUE(emitted.has_value()) << ErrText(emitted);
  EXPECT_EQ(emitted->status.code, 75) << emitted->err;
  EXPECT_EQ(emitted->err, "qor: store observation: database or disk is full\n");
  emitted = childproc::Run(Context::Background(), Cmd({"emit", "--source", "Script", "--kind", "note"}, no_room));
  ASSERT_TRUE(emitted.has_value()) << ErrText(emitted);
  EXPECT_EQ(emitted->status.code, 1) << emitted->err;
  EXPECT_EQ(emitted->err, "qor: invalid source \"Script\": want [a-z0-9][a-z0-9._-]{0,63}\n");

  // Eight clients at once until the disk is full, bad observations mixed in.
  std::vector<std::vector<int>> status(kClients, std::vector<int>(kPerClient));
  std::atomic<int> bad_not_400{0}, full_texts_wrong{0};
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kPerClient; ++i) {
          http::Response r = Api("POST", "/api/ingest", Sound(fmt::format("{}-{}", c, i), 2048));
          status[c][i] = r.status;
          if (r.status == 500 && r.body != R"({"error":"store observation: database or disk is full"})" "\n") {
            ++full_texts_wrong;
          }
          if (i % 5 == 0) {
            http::Response bad = Api("POST", "/api/ingest", R"({"source":"Script","kind":"note"})");
            if (bad.status != 400) ++bad_not_400;
          }
        }
      });
    }
  }
  EXPECT_EQ(bad_not_400, 0) << "a bad observation answered other than 400";
  EXPECT_EQ(full_texts_wrong, 0) << "a 500 without the store's error";
  std::map<int, int> by_status;
  for (const auto& client : status) {
    for (int s : client) ++by_status[s];
  }
  EXPECT_GT(by_status[201], 0) << "nothing was stored before the disk filled";
  EXPECT_GT(by_status[500], 0) << "the disk never filled";
  EXPECT_EQ(by_status[201] + by_status[500], kClients * kPerClient) << "answers other than 201 and 500";
  StopServe();

  // Room again: the script sends what was not acknowledged.
  StartServe();
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kPerClient; ++i) {
      if (status[c][i] == 201) continue;
      http::Response r = Api("POST", "/api/ingest", Sound(fmt::format("{}-{}", c, i), 2048));
      EXPECT_EQ(r.status, 201) << r.body;
    }
  }
  StopServe();
  std::map<std::string, int64_t> stored = StoredKeys();
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kPerClient; ++i) {
      std::string key = fmt::format("{}-{}", c, i);
      EXPECT_EQ(stored[key], 1) << key << ", first answered " << status[c][i];
    }
  }
  EXPECT_EQ(stored.size(), static_cast<size_t>(kClients * kPerClient)) << "keys no client sent";
}

}  // namespace
}  // namespace qor::faultvfs
