// The built-in importers and an external connector under the built qor
// serve, each against real input a hostile or unlucky user could have: a
// connector program printing a line of deep nesting, a browser history with
// a visit too large to store and one dated years ahead, git repositories
// that each fail in their own way, history imported while paused, and a web
// service and an ActivityWatch server that cut a text inside an emoji and
// date items where no time can be held.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd/qor/serve_fixture_test.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/webapi/fake/fake_service.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"

namespace qor::cmd {
namespace {

using namespace std::chrono_literals;

class Importers : public ServeFixture {
 protected:
  // The observations of source stored so far, read through a connection of
  // the test's own.
  std::vector<model::Observation> Stored(const std::string& source) {
    auto db = store::Open(Context::Background(), data_ + "/qor.db", true);
    if (!db) return {};
    auto rows = (*db)->ListObservations(Context::Background(), {.Source = source, .Limit = 1000});
    (void)(*db)->Close();
    return rows.value_or(std::vector<model::Observation>{});
  }
  // Waits until source has at least n observations; what it has then.
  std::vector<model::Observation> AwaitStored(const std::string& source, size_t n) {
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto rows = Stored(source);
      if (rows.size() >= n || std::chrono::steady_clock::now() > until) return rows;
      std::this_thread::sleep_for(100ms);
    }
  }
  static std::vector<std::string> Titles(const std::vector<model::Observation>& rows) {
    std::vector<std::string> out;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(it->Title);  // oldest first
    return out;
  }

  // The rows of source and how many distinct values of the extra member key
  // they hold, read through a connection of the test's own; both 0 before the
  // database exists.
  std::pair<int64_t, int64_t> Keys(const std::string& source, const std::string& key) {
    store::Conn c;
    if (!c.Open(data_ + "/qor.db", SQLITE_OPEN_READONLY, 5s)) return {0, 0};
    auto s = c.Prepare("SELECT COUNT(*), COUNT(DISTINCT json_extract(extra, '$.' || ?2)) FROM observations "
                       "WHERE source = ?1");
    if (!s) return {0, 0};
    s->BindAll(source, key);
    auto row = s->Step();
    if (!row || !*row) return {0, 0};
    return {s->Int(0), s->Int(1)};
  }
  // Waits until source holds at least n rows; fails saying so when the bound
  // runs out first. The rows and distinct keys then.
  std::pair<int64_t, int64_t> AwaitKeys(const std::string& source, const std::string& key, int64_t n,
                                        std::chrono::seconds bound = 180s) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto got = Keys(source, key);
      if (got.first >= n) return got;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "waited " << bound.count() << " s for " << n << " rows of " << source
                      << ", have " << got.first << "; serve wrote:\n"
                      << log_;
        return got;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  // One visit as a browser writes it.
  struct Visit {
    int64_t id;
    std::string title;
    Time ts;
  };
  // Adds visits to the history file at path (made with the tables the
  // importer reads when missing), in one transaction, each with a page of
  // its own on host.
  static void AddVisits(const std::string& path, bool firefox, const std::vector<Visit>& visits,
                        const std::string& host = "a.example") {
    ASSERT_TRUE(MakeDirs(DirName(path), 0700).has_value());
    store::Conn c;
    ASSERT_TRUE(c.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5s).has_value());
    ASSERT_TRUE(c.ExecScript(
                     firefox ? "CREATE TABLE IF NOT EXISTS moz_places(id INTEGER PRIMARY KEY, url LONGVARCHAR, "
                               "title LONGVARCHAR);"
                               "CREATE TABLE IF NOT EXISTS moz_historyvisits(id INTEGER PRIMARY KEY, place_id "
                               "INTEGER, visit_date INTEGER, visit_type INTEGER);"
                               "CREATE INDEX IF NOT EXISTS moz_historyvisits_dateindex ON "
                               "moz_historyvisits(visit_date);"
                             : "CREATE TABLE IF NOT EXISTS urls(id INTEGER PRIMARY KEY, url LONGVARCHAR, title "
                               "LONGVARCHAR);"
                               "CREATE TABLE IF NOT EXISTS visits(id INTEGER PRIMARY KEY, url INTEGER NOT NULL, "
                               "visit_time INTEGER NOT NULL, transition INTEGER NOT NULL DEFAULT 0, visit_duration "
                               "INTEGER NOT NULL DEFAULT 0);"
                               "CREATE INDEX IF NOT EXISTS visits_time_index ON visits(visit_time);")
                    .has_value());
    ASSERT_TRUE(c.ExecScript("BEGIN").has_value());
    auto page = c.Prepare(firefox ? "INSERT INTO moz_places(url, title) VALUES (?, ?)"
                                  : "INSERT INTO urls(url, title) VALUES (?, ?)");
    auto visit = c.Prepare(firefox ? "INSERT INTO moz_historyvisits VALUES (?1, ?2, ?3, 1)"
                                   : "INSERT INTO visits(id, url, visit_time) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(page.has_value() && visit.has_value());
    for (const Visit& v : visits) {
      page->Reset();
      page->BindAll("https://" + host + "/" + std::to_string(v.id), v.title);
      ASSERT_TRUE(page->Exec().has_value());
      int64_t micros = v.ts.UnixNano() / 1000 + (firefox ? 0 : 11644473600000000);
      visit->Reset();
      visit->BindAll(v.id, int64_t{sqlite3_last_insert_rowid(c.get())}, micros);
      ASSERT_TRUE(visit->Exec().has_value());
    }
    ASSERT_TRUE(c.ExecScript("COMMIT").has_value());
  }

  void Git(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env = {}) {
    childproc::Command cmd{.path = "git", .args = {"-C", dir}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    env.push_back("HOME=" + dir_);
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    cmd.env = std::move(env);
    auto out = childproc::Run(Context::Background(), cmd);
    ASSERT_TRUE(out.has_value()) << ErrText(out);
    ASSERT_TRUE(out->status.Success()) << JoinStrings(args, " ") << ": " << out->err;
  }
  // A repository with user.email set unless empty.
  std::string Repo(const std::string& name, const std::string& email) {
    std::string dir = dir_ + "/repos/" + name;
    EXPECT_TRUE(MakeDirs(dir, 0700).has_value());
    Git(dir, {"init", "-q", "-b", "main"});
    if (!email.empty()) Git(dir, {"config", "user.email", email});
    return dir;
  }
  void Commit(const std::string& dir, const std::string& subject, Time when) {
    std::string date = "GIT_AUTHOR_DATE=@" + std::to_string(when.Unix()) + " +0000";
    Git(dir, {"commit", "-q", "--allow-empty", "-m", subject},
        {"GIT_AUTHOR_NAME=Me", "GIT_AUTHOR_EMAIL=me@example.org", "GIT_COMMITTER_NAME=Me",
         "GIT_COMMITTER_EMAIL=me@example.org", date, "GIT_COMMITTER" + date.substr(10)});
  }
};

// One line of 100,000 nested brackets, far under the line cap, is rejected
// as a line; the tracker lives on and stores the next line.
TEST_F(Importers, AnExternalConnectorsDeepLineIsRejectedAndTheNextStored) {
  const std::string folder = cfg_ + "/connectors/hostile";
  ASSERT_TRUE(MakeDirs(folder, 0700).has_value());
  ASSERT_TRUE(WriteFile(folder + "/connector.toml",
                        "id = \"hostile\"\ncommand = [\"./run.sh\"]\nmode = \"interval\"\n", 0600)
                  .has_value());
  ASSERT_TRUE(WriteFile(folder + "/run.sh",
                        "#!/bin/sh\n"
                        "printf '{\"kind\":\"note\",\"extra\":'\n"
                        "head -c 100000 /dev/zero | tr '\\0' '['\n"
                        "head -c 100000 /dev/zero | tr '\\0' ']'\n"
                        "printf '}\\n'\n"
                        "printf '{\"kind\":\"note\",\"title\":\"after\",\"extra\":{\"n\":1.10}}\\n'\n",
                        0700)
                  .has_value());
  WriteConfig("[connectors.hostile]\nenabled = true\ninterval_secs = 3600\n");
  StartServe();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(AwaitLog({"connector line rejected"})) << log_;
  auto rows = AwaitStored("hostile", 1);
  ASSERT_EQ(Titles(rows), std::vector<std::string>{"after"});
  EXPECT_EQ(rows[0].Extra, R"({"n":1.10})");
  EXPECT_NE(log_.find("line=1 "), std::string::npos) << log_;
  StopServe();
}

// A Chromium profile whose first visit is refused (its 70 KB address kept
// with its query) and which holds a visit dated ten years ahead, beside a
// Firefox profile: everything else is stored, and a visit the browser
// writes later is read by the next pass.
TEST_F(Importers, BrowserHistoryGoesOnPastARefusedAndAFutureVisit) {
  const Time now = Time::Now();
  auto chromium = [](Time t) { return std::to_string(t.UnixNano() / 1000 + 11644473600000000); };
  const std::string chrome = dir_ + "/.config/google-chrome/Default/History";
  ASSERT_TRUE(MakeDirs(DirName(chrome), 0700).has_value());
  store::Conn c;
  ASSERT_TRUE(c.Open(chrome, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1s).has_value());
  ASSERT_TRUE(c.ExecScript(
                   "CREATE TABLE urls(id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR);"
                   "CREATE TABLE visits(id INTEGER PRIMARY KEY, url INTEGER NOT NULL, visit_time INTEGER "
                   "NOT NULL, transition INTEGER NOT NULL DEFAULT 0, visit_duration INTEGER NOT NULL DEFAULT 0);"
                   "INSERT INTO urls VALUES (1, 'https://a.example/?q=" + std::string(70 * 1024, 'x') +
                   "', 'huge'), (2, 'https://a.example/ok', 'ok'), (3, 'https://a.example/ahead', 'ahead');"
                   "INSERT INTO visits(id, url, visit_time) VALUES (1, 1, " + chromium(now.Add(-2h)) +
                   "), (2, 2, " + chromium(now.Add(-1h)) + "), (3, 3, " + chromium(now.Add(24h * 3650)) + ");")
                  .has_value());
  const std::string firefox = dir_ + "/.mozilla/firefox/x.default/places.sqlite";
  ASSERT_TRUE(MakeDirs(DirName(firefox), 0700).has_value());
  store::Conn f;
  ASSERT_TRUE(f.Open(firefox, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1s).has_value());
  ASSERT_TRUE(f.ExecScript("CREATE TABLE moz_places(id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR);"
                           "CREATE TABLE moz_historyvisits(id INTEGER PRIMARY KEY, place_id INTEGER, "
                           "visit_date INTEGER, visit_type INTEGER);"
                           "INSERT INTO moz_places VALUES (1, 'https://b.example/', 'firefox');"
                           "INSERT INTO moz_historyvisits VALUES (1, 1, " +
                           std::to_string(now.Add(-90min).UnixNano() / 1000) + ", 1);")
                  .has_value());
  (void)f.Close();

  WriteConfig(
      "[connectors.browser]\nenabled = true\ninterval_secs = 5\n"
      "[connectors.browser.options]\nkeep_query = true\n");
  StartServe({"XDG_CONFIG_HOME=" + dir_ + "/.config"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(AwaitLog({"visit refused, skipped"})) << log_;
  auto rows = AwaitStored("browser", 3);
  EXPECT_EQ(Titles(rows), (std::vector<std::string>{"firefox", "ok", "ahead"})) << log_;

  // Written after the first pass, dated a moment from now.
  ASSERT_TRUE(c.ExecScript("INSERT INTO urls VALUES (4, 'https://a.example/later', 'later');"
                           "INSERT INTO visits(id, url, visit_time) VALUES (4, 4, " +
                           chromium(Time::Now().Add(1s)) + ");")
                  .has_value());
  (void)c.Close();
  rows = AwaitStored("browser", 4);
  EXPECT_EQ(Titles(rows), (std::vector<std::string>{"firefox", "ok", "later", "ahead"})) << log_;
  StopServe();
  EXPECT_EQ(LogCount("visit_key=chrome:Default:1"), LogCount("visit refused, skipped")) << log_;
}

// GitHub and ActivityWatch stand-ins whose answers hold, beside good items,
// one whose title a service cut inside an emoji and ones dated in the year
// 3000 or not at all: every pass succeeds, the good and the cut items are
// stored once, and each bad one is named in one warning over three passes.
TEST_F(Importers, AHostileServiceLosesOnlyTheItemsWhoseTimeDoesNotRead) {
  auto started = webapifake::FakeService::Start();
  ASSERT_TRUE(started.has_value()) << ErrText(started);
  webapifake::FakeService& fake = **started;
  using webapifake::Reply;
  const Time now = Time::Now();
  auto ago = [&](int minutes) { return now.Add(-std::chrono::minutes(minutes)).Format(); };
  // The escape a dumped std::string cannot hold.
  auto hostile = [](const Json& j) {
    return Reply{.Body = ReplaceAll(j.dump(), "CUT", R"(cut emoji \ud83d)")};
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> passes;
  auto counted = [&](const std::string& path, Reply reply) {
    fake.Handle("GET", path, [&, path, reply](const webapifake::Logged&) {
      std::lock_guard g(mu);
      ++passes[path];
      cv.notify_all();
      return reply;
    });
  };

  fake.Replies("GET", "/gh/user", {Reply{.Body = R"({"login":"octo"})"}});
  auto issue = [](const char* id, const std::string& title, const std::string& created) {
    return Json{{"id", id},
                {"type", "IssuesEvent"},
                {"repo", {{"name", "o/r"}}},
                {"created_at", created},
                {"payload", {{"action", "opened"}, {"issue", {{"number", 1}, {"title", title}}}}}};
  };
  counted("/gh/users/octo/events",
          hostile({issue("1", "good", ago(5)), issue("2", "CUT", ago(6)),
                   issue("3", "future", "3000-01-01T00:00:00Z"), issue("4", "never", "not a time")}));

  const std::string bucket = "aw-watcher-window_box";
  counted("/aw/api/0/buckets/",
          Reply{.Body = Json{{bucket, {{"id", bucket}, {"type", "currentwindow"}, {"hostname", "box"}}}}.dump()});
  auto event = [](int id, const std::string& ts, const char* title) {
    return Json{{"id", id}, {"timestamp", ts}, {"duration", 5}, {"data", {{"app", "ed"}, {"title", title}}}};
  };
  fake.Handle("GET", "/aw/api/0/buckets/" + bucket + "/events", [&](const webapifake::Logged& req) {
    // The window of the first pass that reaches back to now holds them all.
    auto end = Time::Parse(req.Query.find("end")->second);
    if (!end || end->Before(now.Add(-std::chrono::minutes(1)))) return Reply{.Body = "[]"};
    return hostile({event(1, ago(60), "good"), event(2, ago(59), "CUT"),
                    event(3, "3000-01-01T00:00:00Z", "future"), event(4, "soon", "never")});
  });

  WriteConfig("[connectors.github]\nenabled = true\ninterval_secs = 5\n"
              "[connectors.github.options]\nurl = \"" + fake.URL("/gh") + "\"\ntoken = \"t\"\n"
              "[connectors.activitywatch]\nenabled = true\ninterval_secs = 5\n"
              "[connectors.activitywatch.options]\nurl = \"" + fake.URL("/aw") + "\"\n");
  StartServe();
  if (HasFatalFailure()) return;
  {
    std::unique_lock lock(mu);
    const bool three = cv.wait_for(lock, std::chrono::seconds(90), [&] {
      return passes.size() == 2 && passes.begin()->second >= 3 && passes.rbegin()->second >= 3;
    });
    ASSERT_TRUE(three) << "passes seen: " << Json(passes).dump();
  }
  StopServe();

  for (const std::string source : {"github", "activitywatch"}) {
    SCOPED_TRACE(source);
    auto rows = Stored(source);
    std::vector<std::string> titles = Titles(rows);
    std::sort(titles.begin(), titles.end());
    const std::string cut = "cut emoji \xef\xbf\xbd";
    if (source == "github") {
      EXPECT_EQ(titles, (std::vector<std::string>{"o/r#1 " + cut + ": issue opened", "o/r#1 good: issue opened"})) << log_;
    } else {
      EXPECT_EQ(titles, (std::vector<std::string>{cut, "good"})) << log_;
    }
  }
  EXPECT_EQ(LogCount("collection failed"), 0u) << log_;
  // What the cut text failed every pass with (the stop's own cancelled pass
  // aside).
  EXPECT_EQ(LogCount("unexpected answer"), 0u) << log_;
  EXPECT_EQ(LogCount("surrogate"), 0u) << log_;
  EXPECT_EQ(LogCount("msg=\"item skipped\""), 2u) << log_;
  EXPECT_EQ(LogCount("uid=github:3 err=\"created_at: parsing time \\\"3000-01-01T00:00:00Z\\\": year out of range\""), 1u) << log_;
  EXPECT_EQ(LogCount("uid=github:4 "), 1u) << log_;
  EXPECT_EQ(LogCount("msg=\"event skipped\""), 2u) << log_;
  EXPECT_EQ(LogCount("bucket=" + bucket + " event=3 "), 1u) << log_;
  EXPECT_EQ(LogCount("bucket=" + bucket + " event=4 "), 1u) << log_;
}

// Two days of a window title that changes all the time (a clock), where a
// day's read holds more JSON values than one answer may: 17,280 events, one
// every ten seconds, each with ten times the values of a plain window event,
// as many values as a title changing every second gives (172,800 events;
// the by-hand check). The reads are split until they fit, and every event is
// stored once, also after later passes read the look-back again. The
// stand-in returns the events that overlap a read, its bounds included.
TEST_F(Importers, ADenseActivityWatchBucketIsStoredWholeOnceEach) {
  auto started = webapifake::FakeService::Start();
  ASSERT_TRUE(started.has_value()) << ErrText(started);
  webapifake::FakeService& fake = **started;
  using webapifake::Reply;
  constexpr int64_t kEvents = 17280;
  constexpr int64_t kStep = 10;  // seconds, each event's length too
  const std::string bucket = "aw-watcher-window_box";
  // 117 values more than a plain window event's 13.
  std::string pad = "0";
  for (int i = 1; i < 116; ++i) pad += ",0";
  // Whole seconds, the last event ending ten minutes before the test began.
  const Time first = Time::FromUnixNano((Time::Now().Unix() - kEvents * kStep - 600) * 1000000000);
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  fake.Handle("GET", "/aw/api/0/buckets/", [&](const webapifake::Logged&) {
    {
      std::lock_guard g(mu);
      ++passes;
    }
    cv.notify_all();
    return Reply{.Body = Json{{bucket, {{"id", bucket}, {"type", "currentwindow"}, {"hostname", "box"}}}}.dump()};
  });
  fake.Handle("GET", "/aw/api/0/buckets/" + bucket + "/events", [&](const webapifake::Logged& req) {
    auto start = Time::Parse(req.Query.find("start")->second);
    auto end = Time::Parse(req.Query.find("end")->second);
    if (!start || !end) return Reply{.Status = 400};
    // Event i lasts from first + i steps to first + i + 1 steps.
    constexpr int64_t kNs = kStep * 1000000000;
    auto floor_div = [](int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
    int64_t lo = std::max<int64_t>(0, -floor_div(-(start->Sub(first).count() - kNs), kNs));
    int64_t hi = std::min<int64_t>(kEvents - 1, floor_div(end->Sub(first).count(), kNs));
    std::string body = "[";
    for (int64_t i = lo; i <= hi; ++i) {
      if (i > lo) body += ',';
      body += fmt::format(
          R"({{"id":{},"timestamp":"{}","duration":{},"data":{{"app":"Clock","title":"tick {}","pad":[{}]}}}})",
          i + 1, first.Add(std::chrono::seconds(i * kStep)).Format(), kStep, i, pad);
    }
    return Reply{.Body = body + "]"};
  });
  WriteConfig("[connectors.activitywatch]\nenabled = true\ninterval_secs = 5\n"
              "[connectors.activitywatch.options]\nurl = \"" + fake.URL("/aw") + "\"\n");
  StartServe();
  if (HasFatalFailure()) return;
  auto [rows, keys] = AwaitKeys("activitywatch", "aw_key", kEvents, 300s);
  ASSERT_EQ(rows, kEvents);
  {
    // Two passes more read the look-back again.
    std::unique_lock lock(mu);
    const int seen = passes;
    ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return passes >= seen + 3; }))
        << "waited 120 s for two more passes; serve wrote:\n" << log_;
  }
  StopServe();
  EXPECT_EQ(Keys("activitywatch", "aw_key"), std::make_pair(kEvents, kEvents)) << log_;
  EXPECT_EQ(LogCount("ActivityWatch import failed"), 0u) << log_;
  EXPECT_EQ(LogCount("ActivityWatch events skipped"), 0u) << log_;
  // The days were read in halves: reads shorter than a day and longer than
  // a later pass's look-back.
  size_t halves = 0;
  for (const auto& r : fake.RequestsTo("/aw/api/0/buckets/" + bucket + "/events")) {
    auto start = Time::Parse(r.Query.find("start")->second);
    auto end = Time::Parse(r.Query.find("end")->second);
    if (start && end && end->Sub(*start) < 24h - 1s && end->Sub(*start) > 3h) ++halves;
  }
  EXPECT_GE(halves, 2u);
}

// A busy hour in a Chromium profile: 6,000 visits over ten minutes an hour
// ago, 10 later ones, one from 5 s ago; more inside the look-back than one
// read takes. Successive passes store all 6,011 once; serve killed with
// SIGKILL in the middle and started again stores nothing twice and goes on
// with what the browser writes next. (The importer's own tests take the
// Firefox layout through the same.)
TEST_F(Importers, ABusyBrowserProfileIsStoredWholeOnceEach) {
  const Time now = Time::Now();
  std::vector<Visit> busy;
  for (int i = 0; i < 6000; ++i) {
    busy.push_back({i + 1, "dense " + std::to_string(i), now.Add(-1h).Add(std::chrono::milliseconds(100 * i))});
  }
  for (int i = 0; i < 10; ++i) busy.push_back({6001 + i, "later " + std::to_string(i), now.Add(-30min + 1s * i)});
  busy.push_back({6011, "last", now.Add(-5s)});
  const std::string chrome = dir_ + "/.config/google-chrome/Default/History";
  AddVisits(chrome, false, busy);
  if (HasFatalFailure()) return;

  WriteConfig("[connectors.browser]\nenabled = true\ninterval_secs = 5\n");
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir_ + "/.config"};
  StartServe(env);
  if (HasFatalFailure()) return;
  AwaitKeys("browser", "visit_key", 5000);
  if (HasFailure()) return;
  (void)proc_->Kill();
  (void)proc_->Wait(Context::Background());
  ReadLogToEnd();
  proc_.reset();

  StartServe(env);
  if (HasFatalFailure()) return;
  auto [rows, keys] = AwaitKeys("browser", "visit_key", 6011);
  EXPECT_EQ(rows, 6011);
  EXPECT_EQ(keys, rows);
  if (HasFailure()) return;
  // Written now: read by a pass that first took the whole hour again.
  AddVisits(chrome, false, {{6012, "next", Time::Now()}});
  std::tie(rows, keys) = AwaitKeys("browser", "visit_key", 6012);
  StopServe();
  EXPECT_EQ(rows, 6012);
  EXPECT_EQ(keys, rows);
  EXPECT_EQ(Keys("browser", "visit_key").first, 6012) << log_;
}

// A Chromium profile removed and made again numbers its visits from 1 again;
// those are new visits though their ids were used. Rows an older qor stored
// under keys of the id alone still keep their own visits from being stored
// twice, here those of a second profile that was left as it was.
TEST_F(Importers, ARecreatedBrowserProfileIsReadAsNew) {
  const Time now = Time::Now();
  const Time t1 = now.Add(-20h), t2 = now.Add(-19h), t3 = now.Add(-18h);
  {
    auto db = store::Open(Context::Background(), data_ + "/qor.db", false);
    ASSERT_TRUE(db.has_value()) << ErrText(db);
    for (auto [key, title, ts] : {std::tuple{"chrome:Default:1", "old one", t1},
                                  std::tuple{"chrome:Default:2", "old two", t2},
                                  std::tuple{"chrome:Profile 1:1", "kept", t3}}) {
      model::Observation o{.TS = ts, .Source = "browser", .Kind = "visit", .Title = title,
                           .Extra = std::string(R"({"visit_key":")") + key + "\"}"};
      ASSERT_TRUE(o.Normalize(Time::Now(), "host").has_value());
      ASSERT_TRUE((*db)->InsertObservation(Context::Background(), o).has_value());
    }
    ASSERT_TRUE((*db)->Close().has_value());
  }
  const std::string def = dir_ + "/.config/google-chrome/Default/History";
  const std::string other = dir_ + "/.config/google-chrome/Profile 1/History";
  AddVisits(def, false, {{1, "new one", now.Add(-2h)}, {2, "new two", now.Add(-1h)}});
  AddVisits(other, false, {{1, "kept", t3}, {2, "second", now.Add(-3h)}});
  if (HasFatalFailure()) return;

  WriteConfig("[connectors.browser]\nenabled = true\ninterval_secs = 5\n");
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir_ + "/.config"};
  StartServe(env);
  if (HasFatalFailure()) return;
  AwaitKeys("browser", "visit_key", 6);
  if (HasFailure()) return;

  // Made again while serve runs.
  std::filesystem::remove_all(DirName(def));
  AddVisits(def, false, {{1, "newer one", Time::Now().Add(-1min)}, {2, "newer two", Time::Now()}});
  if (HasFatalFailure()) return;
  AwaitKeys("browser", "visit_key", 8);
  if (HasFailure()) return;
  StopServe();

  StartServe(env);
  if (HasFatalFailure()) return;
  AddVisits(other, false, {{3, "after restart", Time::Now()}});
  AwaitKeys("browser", "visit_key", 9);
  StopServe();
  std::vector<std::string> titles = Titles(Stored("browser"));
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"after restart", "kept", "new one", "new two", "newer one",
                                              "newer two", "old one", "old two", "second"}))
      << log_;
}

// Four repositories: a good one, one whose commit subjects hold the record
// and the unit separator (and one of whose commits is dated in the year
// 3000), one with commits but no user.email, and a fresh `git init` without
// either. The first two are imported in full but for the year-3000 commit,
// which is named once; only the third repository is named as failing.
TEST_F(Importers, OneFailingGitRepositoryHoldsBackNoOther) {
  const Time day_ago = Time::Now().Add(-24h);
  std::string good = Repo("good", "me@example.org");
  Commit(good, "good one", day_ago);
  std::string sep = Repo("sep", "me@example.org");
  Commit(sep, "first", day_ago);
  Commit(sep, "split\x1e" "here", day_ago.Add(1min));
  Commit(sep, "unit\x1f" "separator", day_ago.Add(2min));
  Git(sep, {"commit", "-q", "--allow-empty", "-m", "year 3000"},
      {"GIT_AUTHOR_NAME=Me", "GIT_AUTHOR_EMAIL=me@example.org", "GIT_COMMITTER_NAME=Me",
       "GIT_COMMITTER_EMAIL=me@example.org", "GIT_AUTHOR_DATE=@32503680000 +0000",
       "GIT_COMMITTER_DATE=@" + std::to_string(day_ago.Unix() + 180) + " +0000"});
  std::string noemail = Repo("noemail", "");
  Commit(noemail, "whose", day_ago);
  std::string fresh = Repo("fresh", "");
  if (HasFatalFailure()) return;

  WriteConfig("[connectors.git]\nenabled = true\ninterval_secs = 3600\n"
              "[connectors.git.options]\nrepos = [\"" + dir_ + "/repos\"]\n");
  StartServe({"GIT_CONFIG_NOSYSTEM=1"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(AwaitLog({"collection failed", "git log record skipped"})) << log_;
  auto rows = AwaitStored("git", 4);
  StopServe();
  std::vector<std::string> repos;
  for (const auto& o : rows) repos.push_back((*ParseJSON(o.Extra))["repo"].get<std::string>());
  std::sort(repos.begin(), repos.end());
  EXPECT_EQ(repos, (std::vector<std::string>{"good", "sep", "sep", "sep"})) << log_;
  EXPECT_EQ(Titles(rows).size(), 4u);
  for (const auto& t : Titles(rows)) EXPECT_NE(t, "year 3000") << log_;
  EXPECT_EQ(LogCount("git log record skipped"), 1u) << log_;
  EXPECT_EQ(LogCount("Unix time 32503680000 s is out of range"), 1u) << log_;
  EXPECT_EQ(LogCount(noemail + ": git has no user.email here"), 1u) << log_;
  EXPECT_EQ(log_.find(fresh + ":"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("unexpected git log record"), std::string::npos) << log_;
}

// Enabling an importer while paused stores its history from before the
// pause; what happens now is still refused.
TEST_F(Importers, APauseKeepsOnlyWhatFallsInsideIt) {
  std::string repo = Repo("r", "me@example.org");
  Commit(repo, "two days ago", Time::Now().Add(-48h));
  if (HasFatalFailure()) return;
  WriteConfig("[recording]\npaused = true\n"
              "[connectors.git]\nenabled = true\ninterval_secs = 3600\n"
              "[connectors.git.options]\nrepos = [\"" + repo + "\"]\n");
  StartServe({"GIT_CONFIG_NOSYSTEM=1"});
  if (HasFatalFailure()) return;
  auto rows = AwaitStored("git", 1);
  EXPECT_EQ(Titles(rows), std::vector<std::string>{"two days ago"}) << log_;
  auto r = Api("POST", "/api/ingest", R"({"source":"cli","kind":"note","title":"now"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto answer = ParseJSON(r.body);
  ASSERT_TRUE(answer.has_value()) << r.body;
  EXPECT_EQ((*answer)["skipped"], "paused") << r.body;
  StopServe();
  EXPECT_TRUE(Stored("cli").empty());
}

}  // namespace
}  // namespace qor::cmd
