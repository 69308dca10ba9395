// The importer against a fake ActivityWatch server on 127.0.0.1: buckets
// and events as the server lists them, windows by their query.
#include "internal/connectors/activitywatch/activitywatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/webapi/fake/fake_service.hpp"
#include "testing/cut_answer_server.hpp"
#include "testing/log_lines.hpp"

namespace qor::activitywatch {
namespace {

using namespace std::chrono_literals;
using webapifake::Logged;
using webapifake::Reply;

const Time kNow = *Time::Parse("2026-06-10T12:00:00Z");

// Which events a server returns for a read, as servers differ.
enum class Bounds {
  kStartsInside,  // those that start at or after its start and before its end
  kOverlaps,      // those that overlap it, its bounds included
  kCutToBounds,   // those that overlap it, cut at its bounds
};

// The answers of a server that refuses to give more than its limit: more
// JSON values than the importer reads, or more bytes.
const std::string& TooManyValues() {
  static const std::string body = [] {
    std::string b = "[0";
    for (int i = 0; i < 1000000; ++i) b += ",0";
    return b + "]";
  }();
  return body;
}
const std::string& TooManyBytes() {
  static const std::string body = "[" + std::string((size_t{16} << 20) + 1, ' ') + "]";
  return body;
}

// A server holding buckets and their events; an events request gets the
// events that start inside its window, unless Limit says otherwise.
class FakeAW {
 public:
  FakeAW() {
    auto s = webapifake::FakeService::Start();
    EXPECT_TRUE(s) << ErrText(s);
    fake_ = std::move(*s);
    fake_->Handle("GET", "/api/0/buckets/", [this](const Logged&) {
      std::lock_guard lock(mu_);
      Json out = Json::object();
      for (const auto& [id, b] : buckets_) out[id] = b;
      return Reply{.Body = DumpJSON(out)};
    });
  }
  void Bucket(const std::string& id, const std::string& type, const std::string& host = "box") {
    std::lock_guard lock(mu_);
    buckets_[id] = {{"id", id}, {"type", type}, {"client", "aw-client"}, {"hostname", host}};
    fake_->Handle("GET", "/api/0/buckets/" + id + "/events", [this, id](const Logged& req) {
      std::lock_guard lock(mu_);
      Time start = *Time::Parse(req.Query.find("start")->second);
      Time end = *Time::Parse(req.Query.find("end")->second);
      Json out = Json::array();
      for (const auto& e : events_[id]) {
        Time t = *Time::Parse(e["timestamp"].get<std::string>());
        Time until = t.Add(std::chrono::milliseconds(std::llround(e["duration"].get<double>() * 1000)));
        if (bounds_ == Bounds::kStartsInside) {
          if (!t.Before(start) && t.Before(end)) out.push_back(e);
          continue;
        }
        if (t.After(end) || until.Before(start)) continue;
        Json cut = e;
        if (bounds_ == Bounds::kCutToBounds) {
          Time from = std::max(t, start), to = std::min(until, end);
          cut["timestamp"] = from.Format();
          cut["duration"] = std::chrono::duration<double>(to.Sub(from)).count();
        }
        out.push_back(std::move(cut));
      }
      if (max_events_ != 0 && out.size() > max_events_) {
        return Reply{.Body = by_bytes_ ? TooManyBytes() : TooManyValues()};
      }
      sent_ += out.size();
      largest_ = std::max(largest_, out.size());
      return Reply{.Body = DumpJSON(out)};
    });
  }
  // Which events a read returns, and how many at most before its answer is
  // too large (0: no limit), refused for its bytes or for its values.
  void Limit(Bounds bounds, size_t max_events, bool by_bytes = false) {
    std::lock_guard lock(mu_);
    bounds_ = bounds;
    max_events_ = max_events;
    by_bytes_ = by_bytes;
  }
  // Adds an event, or replaces the one with the same id.
  void Event(const std::string& bucket, int64_t id, Time start, double secs, Json data) {
    std::lock_guard lock(mu_);
    auto& list = events_[bucket];
    Json e = {
        {"id", id}, {"timestamp", start.Format()}, {"duration", secs}, {"data", std::move(data)}};
    for (auto& old : list) {
      if (id != 0 && old["id"] == id) {
        old = e;
        return;
      }
    }
    list.push_back(std::move(e));
  }
  // Events returned so far (each time it was returned), and the most one
  // answer returned.
  size_t Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t Largest() {
    std::lock_guard lock(mu_);
    return largest_;
  }
  webapifake::FakeService& fake() { return *fake_; }
  std::string URL() const { return fake_->URL(); }

 private:
  std::unique_ptr<webapifake::FakeService> fake_;
  std::mutex mu_;
  std::map<std::string, Json> buckets_;
  std::map<std::string, std::vector<Json>> events_;
  Bounds bounds_ = Bounds::kStartsInside;
  size_t max_events_ = 0;
  bool by_bytes_ = false;
  size_t sent_ = 0;
  size_t largest_ = 0;
};

// The pipeline and store: what was emitted, which keys are stored; skip
// plays a paused recording (emitted without being stored). former holds rows
// stored while the key held the id alone (key, start in milliseconds), which
// Known finds by their key alone, as the store does.
struct FakeStore {
  std::mutex mu;
  std::vector<model::Observation> emitted;
  std::set<std::string> stored;
  std::set<std::pair<std::string, int64_t>> former;
  bool skip = false;

  connector::KnownFunc Known() {
    return [this](const Context&, const std::string& field,
                  const std::vector<std::string>& values) -> Result<std::set<std::string>> {
      EXPECT_EQ(field, "aw_key");
      std::lock_guard lock(mu);
      std::set<std::string> out;
      for (const auto& v : values) {
        if (stored.contains(v)) out.insert(v);
        for (const auto& f : former) {
          if (f.first == v) out.insert(v);
        }
      }
      return out;
    };
  }
  connector::KnownAtFunc KnownAt() {
    return [this](const Context&, const std::string& field,
                  const std::vector<connector::KeyAt>& keys) -> Result<std::vector<bool>> {
      EXPECT_EQ(field, "aw_key");
      std::lock_guard lock(mu);
      std::vector<bool> out;
      for (const auto& k : keys) out.push_back(former.contains({k.value, k.ts.UnixMilli()}));
      return out;
    };
  }
  connector::Emit Emit() {
    return [this](const Context&, model::Observation o) -> Status {
      std::lock_guard lock(mu);
      if (!skip) stored.insert((*ParseJSON(o.Extra))["aw_key"].get<std::string>());
      emitted.push_back(std::move(o));
      return OK();
    };
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& o : emitted) out.push_back((*ParseJSON(o.Extra))["aw_key"].get<std::string>());
    return out;
  }
};

Options Opts(const std::string& url) {
  auto o = internal::Decode(Json{{"url", url}});
  EXPECT_TRUE(o) << ErrText(o);
  return *o;
}

// The aw_key of an event with an id.
std::string Key(const std::string& bucket, int64_t id, Time start) {
  return bucket + "/" + std::to_string(id) + "@" + start.Format();
}

size_t Count(testutil::LogLines& logs, std::string_view needle) {
  std::lock_guard lock(logs.mu);
  return std::count_if(logs.lines.begin(), logs.lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// Each failed pass also reaches the runtime's record of the connector as a
// failure, though the log tells it once.
TEST(ActivityWatch, AFailingServerIsWarnedAboutOnceAndItsRecoveryNoted) {
  FakeAW aw;
  aw.Bucket("aw-watcher-window_box", "currentwindow");
  aw.fake().Replies(
      "GET", "/api/0/buckets/",
      {Reply{.Status = 503, .Body = "  starting up  "},
       Reply{.Status = 503, .Body = "  starting up  "},
       Reply{.Status = 503, .Body = "  starting up  "}, Reply{.Body = R"({"aw-watcher-window_box":
                        {"id":"aw-watcher-window_box","type":"currentwindow","hostname":"box"}})"}});
  testutil::LogLines logs;
  FakeStore store;
  Connector c(logs.Logger(), [] { return kNow; });
  connector::RunOptions ro;
  ro.Interval = std::chrono::milliseconds(5);
  ro.Options = Json{{"url", aw.URL() + "/"}};
  ro.Known = store.Known();
  std::vector<std::string> outcomes;  // "" for a pass that went well
  ro.Outcome = [&](const Status& pass) { outcomes.push_back(ErrText(pass)); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread run([&, ctx = ctx] { EXPECT_TRUE(c.Run(ctx, ro, store.Emit())); });
  {
    std::unique_lock lock(logs.mu);
    ASSERT_TRUE(logs.cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& l : logs.lines) {
        if (l.find("ActivityWatch import works again") != std::string::npos) return true;
      }
      return false;
    }));
  }
  cancel();
  run.join();
  EXPECT_EQ(Count(logs, "ActivityWatch import failed"), 1u);
  EXPECT_EQ(Count(logs, R"(err="/api/0/buckets/: 503 Service Unavailable starting up")"), 1u);
  EXPECT_EQ(Count(logs, "ActivityWatch import works again\" url=" + aw.URL()), 1u);
  EXPECT_EQ(Count(logs, "collection failed"), 0u);
  // Read once Run has returned: the passes ran on its thread.
  ASSERT_GE(outcomes.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(outcomes[i], "/api/0/buckets/: 503 Service Unavailable starting up") << "pass " << i;
  }
  EXPECT_EQ(outcomes[3], "") << "the pass after the server came up";
  // The first good pass reads from now minus the backfill and the look-back.
  auto reqs = aw.fake().RequestsTo("/api/0/buckets/aw-watcher-window_box/events");
  ASSERT_FALSE(reqs.empty());
  Time first = *Time::Parse(reqs[0].Query.find("start")->second);
  EXPECT_EQ(kNow.Sub(first), std::chrono::hours(7 * 24 + 2));
  EXPECT_EQ(reqs.size() >= 8, true);  // 7 days and 2 h in 24 h windows
  EXPECT_EQ(reqs[0].Target,
            "/api/0/buckets/aw-watcher-window_box/events"
            "?end=2026-06-04T10%3A00%3A00Z&limit=-1&start=2026-06-03T10%3A00%3A00Z");
  EXPECT_EQ(reqs[0].Headers.Get("Accept"), "application/json");
}

TEST(ActivityWatch, AnUnreachableServerIsNamedAsSuch) {
  std::string url;
  {
    FakeAW gone;
    url = gone.URL();
  }
  Connector c(log::Logger::Discard(), [] { return kNow; });
  std::map<std::string, Time> cursors;
  Remembered rem;
  FakeStore store;
  Status st = c.Collect(Context::Background(), cursors, internal::MakeKnownCheck(store.Known(), rem),
                        store.Emit(), Opts(url));
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      StartsWith(st.error().Message(), "ActivityWatch is not reachable (is aw-server running?): "))
      << st.error().Message();
}

// Waits until done() holds, failing with what it waited for after 30 s.
template <class F>
void Await(const char* what, F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "waited 30 s for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A server that answered and then broke off is running: it is not called
// unreachable, and though each answer breaks off at another byte, the
// failure is warned about once.
TEST(ActivityWatch, AServerThatBreaksOffItsAnswersIsWarnedAboutOnceAndNotAsUnreachable) {
  testutil::CutAnswerServer cut;
  ASSERT_NE(cut.Port(), 0);
  testutil::LogLines logs;
  FakeStore store;
  Connector c(logs.Logger(), [] { return kNow; });
  connector::RunOptions ro;
  ro.Interval = std::chrono::milliseconds(5);
  ro.Options = Json{{"url", cut.URL()}};
  ro.Known = store.Known();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread run([&, ctx = ctx] { EXPECT_TRUE(c.Run(ctx, ro, store.Emit())); });
  Await("four passes", [&] { return cut.Answered() >= 4; });
  cancel();
  run.join();
  EXPECT_EQ(Count(logs, "ActivityWatch import failed"), 1u);
  EXPECT_EQ(Count(logs, "/api/0/buckets/\\\": transfer closed with bytes remaining to read\""), 1u);
  EXPECT_EQ(Count(logs, "not reachable"), 0u);
}

// A pass that the stop cuts short failed for no fault of the server's.
TEST(ActivityWatch, NothingIsLoggedOnceTheContextEnded) {
  FakeAW aw;
  aw.fake().Replies("GET", "/api/0/buckets/",
                    {Reply{.Body = "{}", .Delay = std::chrono::seconds(20)}});
  testutil::LogLines logs;
  FakeStore store;
  Connector c(logs.Logger(), [] { return kNow; });
  connector::RunOptions ro;
  ro.Options = Json{{"url", aw.URL()}};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread run([&, ctx = ctx] { EXPECT_TRUE(c.Run(ctx, ro, store.Emit())); });
  Await("the bucket list to be asked for", [&] { return !aw.fake().RequestsTo("/api/0/buckets/").empty(); });
  cancel();
  run.join();
  std::lock_guard lock(logs.mu);
  EXPECT_TRUE(logs.lines.empty()) << logs.lines[0];
}

// A stand-in on the port may answer without end: the answer is read up to
// 16 MiB and refused past it; one that just fits is read. Nor is an answer
// parsed that would make a million values or more out of its bytes.
TEST(ActivityWatch, AnswersOverSixteenMebibytesAreRefused) {
  FakeAW aw;
  aw.Bucket("aw-watcher-window_box", "currentwindow");
  const size_t cap = size_t{16} << 20;
  for (size_t pad : {cap - 64, cap + 1}) {
    aw.fake().Handle("GET", "/api/0/buckets/", [pad](const Logged&) {
      return Reply{.Body = "{\"pad\": \"" + std::string(pad - 11, 'x') + "\"}"};
    });
    Connector c(log::Logger::Discard(), [] { return kNow; });
    std::map<std::string, Time> cursors;
    Remembered rem;
    FakeStore store;
    Status st = c.Collect(Context::Background(), cursors, internal::MakeKnownCheck(store.Known(), rem),
                          store.Emit(), Opts(aw.URL()));
    if (pad <= cap) {
      EXPECT_TRUE(st) << ErrText(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "/api/0/buckets/: the answer is larger than 16777216 bytes");
    }
  }
  std::string tiny = "{\"pad\":[{}";
  for (int i = 0; i < 1000000; ++i) tiny += ",{}";
  aw.fake().Replies("GET", "/api/0/buckets/", {Reply{.Body = tiny + "]}"}});
  Connector c(log::Logger::Discard(), [] { return kNow; });
  std::map<std::string, Time> cursors;
  Remembered rem;
  FakeStore store;
  EXPECT_EQ(ErrText(c.Collect(Context::Background(), cursors, internal::MakeKnownCheck(store.Known(), rem),
                              store.Emit(), Opts(aw.URL()))),
            "/api/0/buckets/: the answer holds more than 1000000 JSON values");
}

TEST(ActivityWatch, ReadingAgainEmitsNothingTwiceAndTheNewestEventWaitsUntilItEnded) {
  FakeAW aw;
  const std::string win = "aw-watcher-window_box";
  aw.Bucket(win, "currentwindow");
  aw.Event(win, 1, kNow.Add(-std::chrono::minutes(30)), 600, {{"app", "Editor"}, {"title", "one"}});
  aw.Event(win, 2, kNow.Add(-std::chrono::minutes(10)), 540, {{"app", "Editor"}, {"title", "two"}});
  // Still growing: it ended 60 s before the pass.
  aw.Event(win, 3, kNow.Add(-std::chrono::minutes(2)), 60, {{"app", "Term"}, {"title", "three"}});

  Time now = kNow;
  Connector c(log::Logger::Discard(), [&] { return now; });
  std::map<std::string, Time> cursors;
  Remembered rem;
  FakeStore store;
  store.skip = true;  // recording paused: nothing reaches the store
  auto known = internal::MakeKnownCheck(store.Known(), rem);
  auto emit = internal::RememberingEmit(store.Emit(), rem, [&] { return now; });
  Options opts = Opts(aw.URL());
  ASSERT_TRUE(c.Collect(Context::Background(), cursors, known, emit, opts));
  EXPECT_EQ(store.Keys(), (std::vector<std::string>{Key(win, 1, kNow.Add(-30min)), Key(win, 2, kNow.Add(-10min))}));
  EXPECT_EQ(cursors[win], kNow.Add(-std::chrono::minutes(2)));

  // Five minutes on, the event has its final length and is emitted once.
  aw.Event(win, 3, kNow.Add(-std::chrono::minutes(2)), 90, {{"app", "Term"}, {"title", "three"}});
  now = kNow.Add(std::chrono::minutes(5));
  ASSERT_TRUE(c.Collect(Context::Background(), cursors, known, emit, opts));
  ASSERT_EQ(store.Keys(), (std::vector<std::string>{Key(win, 1, kNow.Add(-30min)), Key(win, 2, kNow.Add(-10min)),
                                                   Key(win, 3, kNow.Add(-2min))}));
  Json extra = *ParseJSON(store.emitted[2].Extra);
  EXPECT_EQ(extra["duration_secs"], 90.0);
  EXPECT_EQ(cursors[win], now.Add(-kHoldBack));

  now = kNow.Add(std::chrono::minutes(10));
  ASSERT_TRUE(c.Collect(Context::Background(), cursors, known, emit, opts));
  EXPECT_EQ(store.Keys().size(), 3u);
}

// A server installed again with the same bucket numbers its events from 1
// again: an event whose id an earlier one had, at another start, is a new
// event. Rows stored while the key held the id alone count for their own
// event only, which is not stored again, also after a restart.
TEST(ActivityWatch, AServerInstalledAgainGivesNewEventsThoughTheirIdsWereUsed) {
  FakeAW aw;
  const std::string fresh = "aw-watcher-window_box";  // the reinstalled server's
  const std::string kept = "aw-watcher-afk_box";      // still holds what was stored
  aw.Bucket(fresh, "currentwindow");
  aw.Bucket(kept, "afkstatus");
  aw.Event(fresh, 1, kNow.Add(-2h), 60, {{"app", "Editor"}, {"title", "new one"}});
  aw.Event(fresh, 2, kNow.Add(-1h), 60, {{"app", "Editor"}, {"title", "new two"}});
  aw.Event(kept, 7, kNow.Add(-3h), 60, {{"status", "afk"}});
  aw.Event(kept, 8, kNow.Add(-30min), 60, {{"status", "not-afk"}});
  FakeStore store;
  store.former = {{fresh + "/1", kNow.Add(-50h).UnixMilli()},
                  {fresh + "/2", kNow.Add(-49h).UnixMilli()},
                  {kept + "/7", kNow.Add(-3h).UnixMilli()}};
  Connector c(log::Logger::Discard(), [] { return kNow; });
  for (int run = 0; run < 2; ++run) {  // the second: after a restart
    SCOPED_TRACE(run);
    std::map<std::string, Time> cursors;
    Remembered rem;
    auto known = internal::MakeKnownCheck(store.Known(), rem, store.KnownAt());
    ASSERT_TRUE(c.Collect(Context::Background(), cursors, known, store.Emit(), Opts(aw.URL())));
    EXPECT_EQ(store.Keys(), (std::vector<std::string>{Key(kept, 8, kNow.Add(-30min)), Key(fresh, 1, kNow.Add(-2h)),
                                                      Key(fresh, 2, kNow.Add(-1h))}));
  }
}

// A clock glitch (an event dated years ahead, or one whose end lies years
// ahead) must not carry the cursor past the events written after it, and a
// refused event is passed over.
TEST(ActivityWatch, GlitchedAndRefusedEventsHoldNoCursor) {
  FakeAW aw;
  const std::string win = "aw-watcher-window_box";
  aw.Bucket(win, "currentwindow");
  const double kTenYears = 10.0 * 365 * 24 * 3600;
  std::vector<Json> list = {
      {{"id", 1}, {"timestamp", kNow.Add(-std::chrono::hours(1)).Format()}, {"duration", 5}, {"data", {{"title", "refused"}}}},
      {{"id", 2}, {"timestamp", kNow.Add(-std::chrono::minutes(30)).Format()}, {"duration", kTenYears}, {"data", {{"title", "long"}}}},
      {{"id", 3}, {"timestamp", kNow.Add(std::chrono::hours(24 * 3650)).Format()}, {"duration", 5}, {"data", {{"title", "ahead"}}}},
  };
  std::mutex mu;
  // A server that returns its events whatever the window asked for.
  aw.fake().Handle("GET", "/api/0/buckets/" + win + "/events", [&](const Logged&) {
    std::lock_guard lock(mu);
    return Reply{.Body = DumpJSON(Json(list))};
  });
  Time now = kNow;
  testutil::LogLines logs;
  Connector c(logs.Logger(), [&] { return now; });
  std::map<std::string, Time> cursors;
  Remembered rem;
  FakeStore store;
  auto plain = store.Emit();
  connector::Emit emit = [&](const Context& ctx, model::Observation o) -> Status {
    if (o.Title == "refused") return Fail(connector::Refusal(Error("extra is too large")));
    return plain(ctx, std::move(o));
  };
  Options opts = Opts(aw.URL());
  ASSERT_TRUE(c.Collect(Context::Background(), cursors, internal::MakeKnownCheck(store.Known(), rem), emit, opts));
  EXPECT_EQ(store.Keys(), (std::vector<std::string>{Key(win, 2, kNow.Add(-30min)), Key(win, 3, kNow.Add(24h * 3650))}));
  EXPECT_EQ(cursors.at(win), kNow.Add(-kHoldBack));
  EXPECT_EQ(Count(logs, "event refused, skipped"), 1u);

  {
    std::lock_guard lock(mu);
    list.push_back({{"id", 4}, {"timestamp", kNow.Add(std::chrono::minutes(1)).Format()}, {"duration", 5}, {"data", {{"title", "later"}}}});
  }
  now = kNow.Add(std::chrono::minutes(10));
  ASSERT_TRUE(c.Collect(Context::Background(), cursors, internal::MakeKnownCheck(store.Known(), rem), emit, opts));
  EXPECT_EQ(store.Keys(), (std::vector<std::string>{Key(win, 2, kNow.Add(-30min)), Key(win, 3, kNow.Add(24h * 3650)),
                                                   Key(win, 4, kNow.Add(1min))}));
}

// Two passes of a connector over the server at url into store, as its loop
// runs them, logging into logs; the cursors they leave.
std::map<std::string, Time> TwoPasses(testutil::LogLines& logs, const std::string& url, FakeStore& store) {
  Connector c(logs.Logger(), [] { return kNow; });
  std::map<std::string, Time> cursors;
  Remembered rem;
  for (int pass = 0; pass < 2; ++pass) {
    Status st = c.Collect(Context::Background(), cursors, internal::MakeKnownCheck(store.Known(), rem),
                          store.Emit(), Opts(url));
    EXPECT_TRUE(st) << "pass " << pass << ": " << ErrText(st);
  }
  return cursors;
}

// An entry of the events list that is not an object is passed over, its
// bucket still read, and told once however many passes meet it.
TEST(ActivityWatch, AnEventThatIsNotAnObjectIsSkippedAndWarnedAboutOnce) {
  FakeAW aw;
  const std::string win = "aw-watcher-window_box";
  aw.Bucket(win, "currentwindow");
  Json good = {{"id", 1}, {"timestamp", kNow.Add(-std::chrono::hours(1)).Format()}, {"duration", 5}, {"data", {{"title", "ok"}}}};
  aw.fake().Handle("GET", "/api/0/buckets/" + win + "/events",
                   [&](const Logged&) { return Reply{.Body = DumpJSON(Json::array({7, good, "x"}))}; });
  testutil::LogLines logs;
  FakeStore store;
  const std::map<std::string, Time> cursors = TwoPasses(logs, aw.URL(), store);
  EXPECT_EQ(store.Keys(), std::vector<std::string>{Key(win, 1, kNow.Add(-1h))});
  EXPECT_EQ(Count(logs, "ActivityWatch event that is not an object skipped"), 1u);
}

// A server's events as a hostile one writes them: a title cut inside an
// emoji is stored with U+FFFD in its place; events whose time does not read
// (past what a Time holds, year 1, no time, another type) or whose duration
// is no number are skipped with one warning a Run each, and the bucket's
// other events are imported.
TEST(ActivityWatch, EventsThatDoNotReadAreSkippedAloneAndCutTextsKept) {
  FakeAW aw;
  const std::string win = "aw-watcher-window_box";
  aw.Bucket(win, "currentwindow");
  auto event = [](int id, Json ts, const char* title) {
    return Json{{"id", id}, {"timestamp", std::move(ts)}, {"duration", 5}, {"data", {{"title", title}}}};
  };
  const std::string hour_ago = kNow.Add(-std::chrono::hours(1)).Format();
  Json list = {event(1, hour_ago, "CUT"), event(2, "3000-01-01T00:00:00Z", "future"),
                     event(3, "0001-01-01T00:00:00Z", "year one"), event(4, "soon", "no time"),
                     event(5, 1700000000, "a number"),
                     event(6, kNow.Add(-std::chrono::minutes(30)).Format(), "after"),
                     event(7, kNow.Add(-std::chrono::minutes(40)).Format(), "text duration"),
                     event(8, kNow.Add(-std::chrono::minutes(20)).Format(), "bool duration")};
  list[6]["duration"] = "5";
  list[7]["duration"] = true;
  aw.fake().Handle("GET", "/api/0/buckets/" + win + "/events", [&](const Logged&) {
    return Reply{.Body = ReplaceAll(DumpJSON(list), "CUT", R"(cut emoji \ud83d)")};
  });
  testutil::LogLines logs;
  FakeStore store;
  const std::map<std::string, Time> cursors = TwoPasses(logs, aw.URL(), store);
  ASSERT_EQ(store.Keys(), (std::vector<std::string>{Key(win, 1, kNow.Add(-1h)), Key(win, 6, kNow.Add(-30min))}));
  EXPECT_EQ(store.emitted[0].Title, "cut emoji \xef\xbf\xbd");
  EXPECT_EQ(cursors.at(win), kNow.Add(-kHoldBack));
  EXPECT_EQ(Count(logs, "msg=\"event skipped\""), 6u);
  for (const char* want : {R"(event=2 err="parsing time \"3000-01-01T00:00:00Z\": year out of range")",
                           R"(event=3 err="parsing time \"0001-01-01T00:00:00Z\": year out of range")",
                           R"(event=4 err="parsing time \"soon\": not RFC 3339")",
                           R"(event=5 err="json: cannot unmarshal number into field \"timestamp\" of type time.Time")",
                           R"(event=7 err="json: cannot unmarshal string into field \"duration\" of type float64")",
                           R"(event=8 err="json: cannot unmarshal bool into field \"duration\" of type float64")"}) {
    EXPECT_EQ(Count(logs, want), 1u) << want;
  }
}

TEST(ActivityWatch, OneBucketFailingLeavesItsCursorAndTheOthersImport) {
  FakeAW aw;
  aw.Bucket("a-broken", "currentwindow");
  aw.Bucket("b-fine", "afkstatus");
  aw.Event("b-fine", 1, kNow.Add(-std::chrono::hours(1)), 60, {{"status", "afk"}});
  aw.fake().Handle("GET", "/api/0/buckets/a-broken/events",
                   [](const Logged&) { return Reply{.Status = 204}; });
  Connector c(log::Logger::Discard(), [] { return kNow; });
  std::map<std::string, Time> cursors;
  Remembered rem;
  FakeStore store;
  Status st = c.Collect(Context::Background(), cursors, internal::MakeKnownCheck(store.Known(), rem),
                        store.Emit(), Opts(aw.URL()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "bucket a-broken: /api/0/buckets/a-broken/events: 204 No Content ");
  EXPECT_FALSE(cursors.contains("a-broken"));
  EXPECT_EQ(store.Keys(), std::vector<std::string>{Key("b-fine", 1, kNow.Add(-1h))});
}

// Several failing buckets: the error says how many, then each in bucket
// order; its warning is cut to a log line's length.
TEST(ActivityWatch, ManyFailingBucketsAreCountedAndTheirWarningStaysOneLogLine) {
  FakeAW aw;
  const int kBuckets = 200;
  for (int i = 0; i < kBuckets; ++i) {
    std::string id = fmt::format("b{:03}", i);
    aw.Bucket(id, "currentwindow");
    aw.fake().Handle("GET", "/api/0/buckets/" + id + "/events",
                     [](const Logged&) { return Reply{.Status = 500, .Body = std::string(400, 'x')}; });
  }
  testutil::LogLines logs;
  Connector c(logs.Logger(), [] { return kNow; });
  std::map<std::string, Time> cursors;
  Remembered rem;
  FakeStore store;
  Status st = c.Collect(Context::Background(), cursors, internal::MakeKnownCheck(store.Known(), rem),
                        store.Emit(), Opts(aw.URL()));
  ASSERT_FALSE(st);
  const std::string x300(300, 'x');
  EXPECT_TRUE(StartsWith(st.error().Message(),
                         "200 buckets failed:\nbucket b000: /api/0/buckets/b000/events: 500 Internal Server Error " +
                             x300 + "\nbucket b001: "))
      << st.error().Message().substr(0, 200);
  EXPECT_TRUE(EndsWith(st.error().Message(), "\nbucket b199: /api/0/buckets/b199/events: 500 Internal Server Error " + x300));

  connector::RunOptions ro;
  ro.Interval = std::chrono::hours(1);
  ro.Options = Json{{"url", aw.URL()}};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread run([&, ctx = ctx] { EXPECT_TRUE(c.Run(ctx, ro, store.Emit())); });
  ASSERT_TRUE(logs.WaitForText("ActivityWatch import failed", std::chrono::seconds(60)))
      << "waited 60 s for the pass's warning";
  cancel();
  run.join();
  std::lock_guard lock(logs.mu);
  ASSERT_EQ(logs.lines.size(), 1u);
  const std::string& line = logs.lines[0];
  EXPECT_LE(line.size(), log::kMaxLineBytes);
  EXPECT_NE(line.find(R"( err="200 buckets failed:\nbucket b000: )"), std::string::npos) << line.substr(0, 300);
  EXPECT_TRUE(EndsWith(line, " more bytes)\n")) << line.substr(line.size() - 100);
}

// The store holds each wanted event once at its length (by key, in
// seconds), and nothing else.
void ExpectStoredOnce(FakeStore& store, const std::map<std::string, double>& want) {
  std::map<std::string, double> got;
  std::lock_guard lock(store.mu);
  for (const auto& o : store.emitted) {
    Json extra = *ParseJSON(o.Extra);
    EXPECT_TRUE(got.emplace(extra["aw_key"], extra["duration_secs"].get<double>()).second)
        << "stored twice: " << extra["aw_key"];
  }
  for (const auto& [key, secs] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "not stored: " << key;
    } else {
      EXPECT_EQ(it->second, secs) << key;
    }
  }
  for (const auto& [key, secs] : got) EXPECT_TRUE(want.contains(key)) << "stored, not an event: " << key;
}

// The connector as its loop runs it, at a clock the test moves, into a fake
// store through the keys it remembers between passes.
struct Importer {
  Time now = kNow;
  testutil::LogLines logs;
  Connector c{logs.Logger(), [this] { return now; }};
  std::map<std::string, Time> cursors;
  Remembered rem;
  FakeStore store;
  KnownCheck known = internal::MakeKnownCheck(store.Known(), rem);
  connector::Emit emit = internal::RememberingEmit(store.Emit(), rem, [this] { return now; });
};

// A day of regular events, one every 20 minutes, and half a minute of a
// dozen events, while the server refuses an answer of more than ten (or
// forty) events: the reads are split in halves until each fits, so every
// event is stored once and with its whole length, whichever events a server
// returns for a read (those that start inside it, those that overlap it, or
// those cut to its bounds). Where even the shortest half holds too many,
// the dozen's span is skipped with one warning, and a later pass that reads
// it again neither stores anything twice nor warns again.
TEST(ActivityWatch, ADenseDayIsReadInHalvesAndStoredOnce) {
  const std::string win = "aw-watcher-window_box";
  // Minutes from the first read's start (now minus a day and the look-back),
  // and lengths in seconds.
  const Time from = kNow.Add(-26h);
  auto at = [&](double minutes) { return from.Add(std::chrono::milliseconds(std::llround(minutes * 60000))); };
  struct Ev {
    int64_t id;
    Time start;
    double secs;
  };
  std::vector<Ev> kept;  // to be stored
  int64_t id = 1;
  // From 5 minutes on, 18 minutes long: the read's halves (at multiples of
  // three hours) and the second window (at 24 h) fall inside one each.
  for (int j = 0; 20 * j + 23 <= 26 * 60 - 10; ++j, ++id) {
    if (j == 35) continue;  // the halves' first middle: one starts there instead
    kept.push_back({id, at(20 * j + 5), 18 * 60});
  }
  kept.push_back({id++, at(12 * 60), 4 * 60});
  std::vector<Ev> dense;
  for (int i = 0; i < 12; ++i) dense.push_back({id++, at(20 * 73 + 23 + (10 + 3 * i) / 60.0), 2});

  struct Case {
    const char* name;
    Bounds bounds;
    size_t max_events;
    bool by_bytes;
    bool dense_skipped;
  } cases[] = {
      {"events starting inside, too many values", Bounds::kStartsInside, 10, false, true},
      {"overlapping events, too many values", Bounds::kOverlaps, 10, false, true},
      {"events cut to the bounds, too many values", Bounds::kCutToBounds, 10, false, true},
      // Each refused answer is 16 MiB: one is refused.
      {"events starting inside, too many bytes", Bounds::kStartsInside, 40, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeAW aw;
    aw.Bucket(win, "currentwindow");
    for (const auto* list : {&kept, &dense}) {
      for (const Ev& e : *list) aw.Event(win, e.id, e.start, e.secs, {{"app", "Clock"}, {"title", std::to_string(e.id)}});
    }
    aw.Limit(tc.bounds, tc.max_events, tc.by_bytes);
    Importer im;
    auto opts = internal::Decode(Json{{"url", aw.URL()}, {"backfill_days", 1}});
    ASSERT_TRUE(opts) << ErrText(opts);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      Status st = im.c.Collect(Context::Background(), im.cursors, im.known, im.emit, *opts);
      ASSERT_TRUE(st) << ErrText(st);
      EXPECT_EQ(im.cursors.at(win), im.now.Add(-kHoldBack));
      im.now = im.now.Add(5min);
    }
    std::map<std::string, double> want;
    for (const Ev& e : kept) want[Key(win, e.id, e.start)] = e.secs;
    if (!tc.dense_skipped) {
      for (const Ev& e : dense) want[Key(win, e.id, e.start)] = e.secs;
    }
    ExpectStoredOnce(im.store, want);
    std::lock_guard log_lock(im.logs.mu);
    if (!tc.dense_skipped) {
      EXPECT_TRUE(im.logs.lines.empty()) << im.logs.lines[0];
      continue;
    }
    ASSERT_EQ(im.logs.lines.size(), 1u) << (im.logs.lines.empty() ? "" : im.logs.lines.back());
    const std::string& warning = im.logs.lines[0];
    EXPECT_NE(warning.find("msg=\"ActivityWatch events skipped\" bucket=" + win + " start="), std::string::npos)
        << warning;
    // The span it names holds the dozen and is no longer than it must be.
    auto named = [&](const std::string& key) {
      size_t p = warning.find(" " + key + "=");
      return *Time::Parse(warning.substr(p + key.size() + 2, warning.find(' ', p + 1 + key.size()) - p - key.size() - 2));
    };
    Time start = named("start"), end = named("end");
    EXPECT_FALSE(start.After(dense.front().start)) << warning;
    EXPECT_FALSE(end.Before(dense.back().start.Add(2s))) << warning;
    EXPECT_LT(end.Sub(start), 2 * kMinSpan) << warning;
  }
}

// A backfill is stored read by read, not once the whole span is read: the
// events held unstored at any moment stay near one answer's, however many
// days the span has. What a later read may still change waits: the event
// that crosses a read's end (returned again whole, or as its rest) and the
// newest, still growing; every event is stored once, with its whole length.
TEST(ActivityWatch, ABackfillIsStoredReadByReadEachEventOnceAndWhole) {
  const std::string win = "aw-watcher-window_box";
  struct Ev {
    int64_t id;
    Time start;
    double secs;
  };
  // Ten-minute events end to end, so that every read's end falls inside
  // one or on the line between two, but for a gap that one event of 26
  // hours fills; the newest ended a minute before the first pass.
  std::vector<Ev> events;
  int64_t id = 1;
  for (Time t = kNow.Add(-73h + 3min); !t.After(kNow.Add(-13min)); t = t.Add(10min)) {
    if (!t.Before(kNow.Add(-60h + 3min)) && t.Before(kNow.Add(-34h + 3min))) continue;
    events.push_back({id++, t, 600});
  }
  events.push_back({id++, kNow.Add(-60h + 3min), 26 * 3600});
  const Ev growing{id++, kNow.Add(-2min), 60};

  struct Case {
    const char* name;
    Bounds bounds;
    size_t max_events;  // 0: each day in one read
  } cases[] = {
      {"events starting inside", Bounds::kStartsInside, 0},
      {"overlapping events", Bounds::kOverlaps, 0},
      {"events cut to the bounds", Bounds::kCutToBounds, 0},
      {"overlapping events, days read in halves", Bounds::kOverlaps, 100},
      {"events cut to the bounds, days read in halves", Bounds::kCutToBounds, 100},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeAW aw;
    aw.Bucket(win, "currentwindow");
    for (const Ev& e : events) aw.Event(win, e.id, e.start, e.secs, {{"app", "Editor"}, {"title", std::to_string(e.id)}});
    aw.Event(win, growing.id, growing.start, growing.secs, {{"app", "Term"}, {"title", "growing"}});
    aw.Limit(tc.bounds, tc.max_events);
    Importer im;
    // Returned by the server and not yet stored, at each store.
    size_t emitted = 0, held_most = 0;
    connector::Emit emit = [&](const Context& ctx, model::Observation o) -> Status {
      held_most = std::max(held_most, aw.Sent() - emitted++);
      return im.emit(ctx, std::move(o));
    };
    auto opts = internal::Decode(Json{{"url", aw.URL()}, {"backfill_days", 3}});
    ASSERT_TRUE(opts) << ErrText(opts);

    ASSERT_TRUE(im.c.Collect(Context::Background(), im.cursors, im.known, emit, *opts));
    EXPECT_EQ(im.cursors.at(win), growing.start);
    // One answer's events, the few a later read returns again and those
    // that wait; not the whole span's.
    EXPECT_LE(held_most, aw.Largest() + 8) << "the server returned " << aw.Sent();
    EXPECT_GT(aw.Sent() * 2, (aw.Largest() + 8) * 3);

    // It ended at last, and the look-back is read again.
    aw.Event(win, growing.id, growing.start, 90, {{"app", "Term"}, {"title", "growing"}});
    im.now = kNow.Add(5min);
    ASSERT_TRUE(im.c.Collect(Context::Background(), im.cursors, im.known, emit, *opts));
    EXPECT_EQ(im.cursors.at(win), im.now.Add(-kHoldBack));

    std::map<std::string, double> want;
    for (const Ev& e : events) want[Key(win, e.id, e.start)] = e.secs;
    want[Key(win, growing.id, growing.start)] = 90;
    ExpectStoredOnce(im.store, want);
    std::lock_guard log_lock(im.logs.mu);
    EXPECT_TRUE(im.logs.lines.empty()) << im.logs.lines[0];
  }
}

// A server that answers every read with more than may be read, whatever its
// bounds: the import is not split without end, and goes on.
TEST(ActivityWatch, AServerThatIgnoresTheBoundsIsAskedABoundedNumberOfTimes) {
  FakeAW aw;
  const std::string win = "aw-watcher-window_box";
  aw.Bucket(win, "currentwindow");
  aw.fake().Handle("GET", "/api/0/buckets/" + win + "/events",
                   [](const Logged&) { return Reply{.Body = TooManyValues()}; });
  testutil::LogLines logs;
  Connector c(logs.Logger(), [] { return kNow; });
  std::map<std::string, Time> cursors;
  Remembered rem;
  FakeStore store;
  auto opts = internal::Decode(Json{{"url", aw.URL()}, {"backfill_days", 1}});
  ASSERT_TRUE(opts) << ErrText(opts);
  Status st = c.Collect(Context::Background(), cursors, internal::MakeKnownCheck(store.Known(), rem),
                        store.Emit(), *opts);
  ASSERT_TRUE(st) << ErrText(st);
  EXPECT_EQ(cursors.at(win), kNow.Add(-kHoldBack));
  const size_t asked = aw.fake().RequestsTo("/api/0/buckets/" + win + "/events").size();
  EXPECT_GT(asked, static_cast<size_t>(kMaxRefusedReads));
  EXPECT_LE(asked, static_cast<size_t>(kMaxRefusedReads) + 32);
  EXPECT_GE(Count(logs, "ActivityWatch events skipped"), 1u);
  EXPECT_EQ(Count(logs, "the answer holds more than 1000000 JSON values"), Count(logs, "ActivityWatch events skipped"));
}

TEST(ActivityWatch, BucketIdsAreEscapedAsOnePathSegmentAndIdZeroEventsKeyedByTheirStart) {
  FakeAW aw;
  const std::string id = "my bucket/x?y";
  aw.Bucket(id, "custom.type");
  Time t = kNow.Add(-std::chrono::hours(1)).Add(std::chrono::milliseconds(250));
  aw.Event(id, 0, t, 5, {{"title", "first"}});
  aw.Event(id, 0, t, 5, {{"title", "copy"}});
  Connector c(log::Logger::Discard(), [] { return kNow; });
  std::map<std::string, Time> cursors;
  Remembered rem;
  FakeStore store;
  Options opts = Opts(aw.URL());
  opts.Buckets = {"custom.type"};
  ASSERT_TRUE(c.Collect(Context::Background(), cursors, internal::MakeKnownCheck(store.Known(), rem),
                        store.Emit(), opts));
  EXPECT_EQ(store.Keys(), std::vector<std::string>{id + "/@2026-06-10T11:00:00.25Z"});
  auto reqs = aw.fake().RequestsTo("/api/0/buckets/" + id + "/events");
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(StartsWith(reqs[0].Target, "/api/0/buckets/my%20bucket%2Fx%3Fy/events?"))
      << reqs[0].Target;
}

TEST(ActivityWatch, EventsBecomeObservationsByBucketType) {
  struct Case {
    std::string name;
    Bucket b;
    std::string data;
    std::string kind, app, title, extra;  // extra without the four common members
  };
  std::string big(70000, 'x');
  std::vector<Case> cases = {
      {"afk",
       {"aw-watcher-afk_box", "afkstatus", "aw-watcher-afk", "box"},
       R"({"status":"afk"})",
       "afk",
       "",
       "",
       R"("afk":true)"},
      {"not afk",
       {"aw-watcher-afk_box", "afkstatus", "", "box"},
       R"({"status":"not-afk"})",
       "active",
       "",
       "",
       R"("afk":false)"},
      {"status missing",
       {"aw-watcher-afk_box", "afkstatus", "", "box"},
       "",
       "active",
       "",
       "",
       R"("afk":false)"},
      {"window",
       {"aw-watcher-window_box", "currentwindow", "", "box"},
       R"({"app":"Firefox","title":"Docs","extra":1})",
       "window",
       "Firefox",
       "Docs",
       ""},
      {"editor",
       {"aw-watcher-vim_box", "app.editor.activity", "vim-client", "box"},
       R"({"file":"main.go","project":"/src/p","language":"","other":2})",
       "editor",
       "vim",
       "main.go",
       R"("project":"/src/p","file":"main.go")"},
      {"editor without a name",
       {"aw-watcher-", "app.editor.activity", "vscode", ""},
       R"({"file":7})",
       "editor",
       "vscode",
       "",
       ""},
      {"other type keeps data as written",
       {"tracker_box", "os.hid", "my-client", "box"},
       R"({"title":"T","n":1.50,"z":{}})",
       "event",
       "my-client",
       "T",
       R"("data":{"title":"T","n":1.50,"z":{}})"},
      {"other type with empty data",
       {"tracker_box", "os.hid", "c", ""},
       "{}",
       "event",
       "c",
       "",
       R"("data":{})"},
      {"other type without data", {"tracker_box", "os.hid", "c", ""}, "", "event", "c", "", ""},
      {"oversized data is dropped",
       {"tracker_box", "os.hid", "c", ""},
       R"({"blob":")" + big + R"("})",
       "event",
       "c",
       "",
       ""},
      {"tab",
       {"aw-watcher-web-firefox_box", "web.tab.current", "aw-client-web", "box"},
       R"({"url":"https://user:pw@Docs.Example.COM:8443/a/b?q=1#frag","title":"Docs","audible":false,"incognito":false})",
       "web",
       "Firefox",
       "Docs",
       R"("url":"https://Docs.Example.COM:8443/a/b","host":"docs.example.com","audible":false)"},
      {"tab of an unnamed browser",
       {"aw-watcher-web", "web.tab.current", "aw-client-web", ""},
       R"({"url":"http://a.org/?"})",
       "web",
       "aw-client-web",
       "",
       R"("url":"http://a.org/","host":"a.org")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Event e{.ID = 4, .Timestamp = kNow, .Duration = 2.5, .Data = tc.data};
    auto o = internal::ToObservation(tc.b, e, Options{});
    ASSERT_TRUE(o) << ErrText(o);
    ASSERT_TRUE(*o);
    EXPECT_EQ((*o)->Source, "activitywatch");
    EXPECT_EQ((*o)->Host, tc.b.Hostname);
    EXPECT_EQ((*o)->TS, kNow);
    EXPECT_EQ((*o)->Kind, tc.kind);
    EXPECT_EQ((*o)->App, tc.app);
    EXPECT_EQ((*o)->Title, tc.title);
    std::string head = R"({"aw_key":")" + Key(tc.b.ID, 4, kNow) + R"(","bucket":")" + tc.b.ID +
                       R"(","bucket_type":")" + tc.b.Type + R"(","duration_secs":2.5)";
    EXPECT_EQ((*o)->Extra, head + (tc.extra.empty() ? "" : "," + tc.extra) + "}");
  }
  auto bad = internal::ToObservation({"b", "currentwindow", "", ""}, Event{.ID = 9, .Data = "[1]"},
                                     Options{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Message(), "data: ")) << bad.error().Message();
}

TEST(ActivityWatch, TabEventsAreFilteredAndTheirAddressesCut) {
  struct Case {
    std::string url;
    bool incognito = false;
    bool keep_query = false;
    std::string want;  // the stored url; empty = declined
  };
  std::vector<Case> cases = {
      {"https://u:p@site.org/p?q=1#f", false, false, "https://site.org/p"},
      {"https://u:p@site.org/p?q=1#f", false, true, "https://site.org/p?q=1#f"},
      {"https://site.org/p", true, false, ""},
      {"about:blank", false, false, ""},
      {"chrome://newtab/", false, false, ""},
      {"file:///etc/passwd", false, false, ""},
      {"not a url at all%zz", false, false, ""},
      {"https://Example.com/", false, false, ""},
      {"https://mail.example.com./x", false, false, "https://mail.example.com./x"},
      {"https://deep.mail.example.com/", false, false, ""},
      {"https://notexample.com/", false, false, "https://notexample.com/"},
  };
  auto opts = internal::Decode(Json{{"exclude_hosts", {" .Example.COM. "}}});
  ASSERT_TRUE(opts) << ErrText(opts);
  EXPECT_EQ(opts->ExcludeHosts, std::vector<std::string>{"example.com"});
  Bucket b{"aw-watcher-web-chrome_box", "web.tab.current", "", ""};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    Options o = *opts;
    o.KeepQuery = tc.keep_query;
    Json data = {{"url", tc.url}, {"incognito", tc.incognito}};
    auto got = internal::ToObservation(b, Event{.ID = 1, .Data = DumpJSON(data)}, o);
    ASSERT_TRUE(got) << ErrText(got);
    if (tc.want.empty()) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*ParseJSON((*got)->Extra))["url"], tc.want);
    EXPECT_EQ((*got)->App, "Chrome");
  }
}

TEST(ActivityWatch, OptionsAreCheckedInOrder) {
  struct Case {
    Json options;
    std::string want;  // error, or the URL used
  };
  std::vector<Case> cases = {
      {nullptr, "=http://127.0.0.1:5600"},
      {Json{{"url", "  "}}, "=http://127.0.0.1:5600"},
      {Json{{"url", "http://127.0.0.1:5600/"}}, "=http://127.0.0.1:5600"},
      {Json{{"url", "https://aw.local:1/base//"}}, "=https://aw.local:1/base"},
      {Json{{"url", "127.0.0.1:5600"}}, R"(url "127.0.0.1:5600" is not a valid http(s) address)"},
      {Json{{"url", "ftp://host/"}}, R"(url "ftp://host/" is not a valid http(s) address)"},
      {Json{{"url", "http://:80/"}}, R"(url "http://:80/" is not a valid http(s) address)"},
      {Json{{"url", "ftp://me:pw@host/?k=v"}}, R"(url "ftp://…@host/?…" is not a valid http(s) address)"},
      {Json{{"backfill_days", -1}, {"min_duration_secs", -1}},
       "backfill_days must not be negative"},
      {Json{{"min_duration_secs", -0.5}}, "min_duration_secs must not be negative"},
      {Json{{"buckets", {"a", " "}}}, "buckets contains an empty name"},
      {Json{{"exclude_hosts", {".."}}}, "exclude_hosts contains an empty host"},
      {Json{{"colour", 1}}, R"(json: unknown field "colour")"},
  };
  Connector c(log::Logger::Discard(), nullptr);
  for (const auto& tc : cases) {
    SCOPED_TRACE(DumpJSON(tc.options));
    auto o = internal::Decode(tc.options);
    Status v = c.ValidateOptions(tc.options);
    if (tc.want[0] == '=') {
      ASSERT_TRUE(o) << ErrText(o);
      EXPECT_EQ(o->URL, tc.want.substr(1));
      EXPECT_EQ(o->BackfillDays, 7);
      EXPECT_TRUE(v);
      continue;
    }
    EXPECT_EQ(ErrText(o), tc.want);
    EXPECT_EQ(ErrText(v), tc.want);
  }
  connector::RunOptions ro;
  ro.Options = Json{{"backfill_days", -3}};
  EXPECT_EQ(ErrText(c.Run(Context::Background(), ro, nullptr)),
            "options: backfill_days must not be negative");
}

TEST(ActivityWatch, BucketsAreChosenByIdOrType) {
  Bucket w1{"aw-watcher-window_a", "currentwindow", "", ""};
  Bucket w2{"aw-watcher-window_b", "currentwindow", "", ""};
  Bucket other{"x", "os.hid", "", ""};
  EXPECT_TRUE(internal::Selected(w1, {}));
  EXPECT_FALSE(internal::Selected(other, {}));
  EXPECT_TRUE(internal::Selected(w1, {"currentwindow"}));
  EXPECT_TRUE(internal::Selected(w2, {"currentwindow"}));
  EXPECT_FALSE(internal::Selected(w1, {"aw-watcher-window_b"}));
  EXPECT_TRUE(internal::Selected(other, {"x"}));
  EXPECT_FALSE(internal::Selected(other, {" x"}));
}

TEST(ActivityWatch, RememberedKeysArePrunedOnlyAboveAThousandAndOnlyWhenOld) {
  Remembered rem;
  FakeStore store;
  Time now = kNow;
  auto emit = internal::RememberingEmit(store.Emit(), rem, [&] { return now; });
  auto obs = [](int i, Time ts) {
    model::Observation o;
    o.TS = ts;
    o.Extra = fmt::format(R"({{"aw_key":"b/{}"}})", i);
    return o;
  };
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(emit(Context::Background(), obs(i, kNow.Add(-std::chrono::hours(30)))));
  EXPECT_EQ(rem.keys.size(), 1000u);
  ASSERT_TRUE(emit(Context::Background(), obs(1000, kNow)));
  EXPECT_EQ(rem.keys.size(), 1000u);  // one old entry went
  EXPECT_TRUE(rem.keys.contains("b/1000"));
  // Young entries stay even above the limit.
  Remembered young;
  auto emit2 = internal::RememberingEmit(store.Emit(), young, [&] { return now; });
  for (int i = 0; i < 1005; ++i)
    ASSERT_TRUE(emit2(Context::Background(), obs(i, kNow.Add(-std::chrono::hours(26)))));
  EXPECT_EQ(young.keys.size(), 1005u);
  // Once they have aged, the next emit takes them down to the limit.
  now = kNow.Add(std::chrono::minutes(4));
  ASSERT_TRUE(emit2(Context::Background(), obs(5000, kNow)));
  EXPECT_EQ(young.keys.size(), 1000u);
  EXPECT_TRUE(young.keys.contains("b/5000"));

  // A key emitted again counts from its new start: of the old entries it
  // alone stays while new ones push the other 998 out, and the young stay.
  now = kNow;
  ASSERT_TRUE(rem.keys.contains("b/1"));
  ASSERT_TRUE(emit(Context::Background(), obs(1, kNow)));
  for (int i = 2000; i < 3000; ++i) ASSERT_TRUE(emit(Context::Background(), obs(i, kNow)));
  EXPECT_EQ(rem.keys.size(), 1002u);
  EXPECT_TRUE(rem.keys.contains("b/1"));
  EXPECT_TRUE(rem.keys.contains("b/1000"));
  EXPECT_FALSE(rem.keys.contains("b/2"));
  EXPECT_EQ(rem.by_start.size(), rem.keys.size());
}

}  // namespace
}  // namespace qor::activitywatch
