// qor serve from the built binary over what it keeps between runs: a saved
// configuration the next start must read, and the screenshots its start-up
// sealing pass and janitor go over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cmd/qor/serve_fixture_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/config/config.hpp"
#include "internal/connectors/webapi/fake/fake_service.hpp"
#include "internal/http/client.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"
#include "testing/temp_dir.hpp"

namespace qor::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSealedMagic = "QORENC1\n";
constexpr time_t kDay = 24 * 60 * 60;

class EndToEnd : public ServeFixture {
 protected:
  std::string Shots() const { return data_ + "/shots"; }

  // A plain screenshot at the place the capture would give it, modified at
  // mtime; returns its path.
  std::string LayShot(time_t mtime, const std::string& name, const std::string& bytes) {
    struct tm tm {};
    localtime_r(&mtime, &tm);
    char day[16];
    strftime(day, sizeof day, "%Y/%m/%d", &tm);
    std::string path = Shots() + "/" + day + "/" + name;
    EXPECT_TRUE(MakeDirs(Shots() + "/" + day, 0700).has_value());
    EXPECT_TRUE(WriteFile(path, bytes, 0600).has_value());
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return path;
  }
  static std::string PlainJPEG(const std::string& tag, size_t size) {
    std::string b = "\xFF\xD8\xFF\xE0" + tag;
    b.resize(size, 'x');
    return b;
  }
  // Every file left in the screenshots tree.
  std::vector<std::string> FilesUnderShots() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Shots(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Connector ids holding a full stop and option keys holding ', a tab or a
// line break are no bare TOML keys: the saved config.toml must still be one
// the next start reads.
TEST_F(EndToEnd, ConfigKeysThatNeedQuotingLoadAtTheNextStart) {
  StartServe();
  if (HasFatalFailure()) return;
  auto put =
      Api("PUT", "/api/config",
          R"({"connectors":{"myext":{"enabled":false,"interval_secs":0,"options":{"it's":"x",)"
          R"("tab\there":{"line\nbreak":1}}},"my.ext":{"enabled":false,"interval_secs":0}}})");
  ASSERT_EQ(put.status, 200) << put.body;
  StopServe();

  StartServe();
  if (HasFatalFailure()) return;
  auto got = Api("GET", "/api/config");
  ASSERT_EQ(got.status, 200) << got.body;
  auto j = ParseJSON(got.body);
  ASSERT_TRUE(j.has_value()) << got.body;
  const Json& connectors = (*j)["connectors"];
  ASSERT_TRUE(connectors.contains("myext")) << got.body;
  EXPECT_EQ(connectors["myext"]["options"],
            Json::parse(R"({"it's":"x","tab\there":{"line\nbreak":1}})"));
  EXPECT_EQ(connectors["myext"]["enabled"], false);
  ASSERT_TRUE(connectors.contains("my.ext")) << got.body;
  EXPECT_EQ(connectors["my.ext"]["enabled"], false);
  StopServe();
}

// config.toml edited by hand while serve runs, then saved through the API as
// the UI saves: a section sent back as the UI last read it, the tracking
// switch. The file keeps each edit beside each change, and this run's
// --provider and --addr never reach it.
TEST_F(EndToEnd, HandEditsToTheConfigurationSurviveSavesThroughTheAPI) {
  const std::string path = cfg_ + "/config.toml";
  WriteConfig("[recording]\nidle_secs = 300\n");
  StartServe();
  if (HasFatalFailure()) return;
  auto got = Api("GET", "/api/config");
  ASSERT_EQ(got.status, 200) << got.body;
  Json shots = Json::parse(got.body)["screenshots"];

  WriteConfig("# by hand\n[recording]\nidle_secs = 600\n");
  shots["dedup"] = false;
  auto put = Api("PUT", "/api/config", Json{{"screenshots", shots}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  auto file = config::ReadFileSettings(path);
  ASSERT_TRUE(file.has_value()) << ErrText(file);
  EXPECT_EQ(file->Settings.Recording.IdleSecs, 600);
  EXPECT_FALSE(file->Settings.Screenshots.Dedup);

  std::string text = *ReadFile(path);
  const std::string ttl = "ttl_days = 30";
  ASSERT_NE(text.find(ttl), std::string::npos) << text;
  text.replace(text.find(ttl), ttl.size(), "ttl_days = 7");
  WriteConfig(text);
  auto on = Api("POST", "/api/tracking", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  file = config::ReadFileSettings(path);
  ASSERT_TRUE(file.has_value()) << ErrText(file);
  const config::Config& own = file->Settings;
  EXPECT_EQ(own.Screenshots.TTLDays, 7);
  EXPECT_EQ(own.Recording.IdleSecs, 600);
  EXPECT_FALSE(own.Screenshots.Dedup);
  EXPECT_TRUE(own.Connectors.at("window").Enabled);
  EXPECT_EQ(own.AI.Provider, "bundled");
  EXPECT_EQ(own.Server.Addr, "127.0.0.1:7777");

  got = Api("GET", "/api/config");
  ASSERT_EQ(got.status, 200) << got.body;
  Json live = Json::parse(got.body);
  EXPECT_EQ(live["screenshots"]["ttl_days"], 7);
  EXPECT_EQ(live["recording"]["idle_secs"], 600);
  EXPECT_EQ(live["ai"]["provider"], "off");
  EXPECT_EQ(live["server"]["addr"], "127.0.0.1:0");
  StopServe();
}

// The start-up sealing pass and the janitor's first sweep go over the same
// screenshots at once: the sealing pass reads the first plain file and then
// makes the screenshot key while the sweep deletes what has expired. An
// expired file must end up deleted, not written back sealed by the pass that
// read it a moment before; a fresh one ends up sealed with its capture time
// kept.
TEST_F(EndToEnd, ExpiredScreenshotsStayGoneWhileFreshOnesAreSealed) {
  WriteConfig("[screenshots]\nencrypt = true\nttl_days = 30\n");
  const time_t now = time(nullptr);
  for (int i = 0; i < 20; ++i) {
    LayShot(now - 40 * kDay, std::to_string(1'000'000 + i) + ".jpg",
            PlainJPEG("old" + std::to_string(i), 16 << 10));
  }
  const time_t fresh_time = now - 60 * 60;
  const std::string fresh_bytes = PlainJPEG("fresh", 4096);
  const std::string fresh = LayShot(fresh_time, "9000000.jpg", fresh_bytes);

  StartServe();
  if (HasFatalFailure()) return;
  // Both passes say what they did once they are done; after that nothing
  // runs over the folder until the next hour.
  ASSERT_TRUE(AwaitLog({"old screenshots deleted", "screenshots encrypted"})) << log_;

  auto left = FilesUnderShots();
  std::string listing;
  for (const auto& f : left) {
    auto b = ReadFile(f);
    listing += "  " + f + (b && b->starts_with(kSealedMagic) ? " (sealed)\n" : " (plain)\n");
  }
  EXPECT_EQ(left, std::vector<std::string>{fresh}) << "files left:\n"
                                                   << listing << "log:\n"
                                                   << log_;

  auto bytes = ReadFile(fresh);
  ASSERT_TRUE(bytes.has_value()) << ErrText(bytes);
  EXPECT_TRUE(bytes->starts_with(kSealedMagic));
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, fresh_time) << "expiry counts from the capture";
  screenshots::Vault v(cfg_ + "/screenshots.key", [] { return true; });
  auto plain = v.Open(*bytes);
  ASSERT_TRUE(plain.has_value()) << ErrText(plain);
  EXPECT_EQ(*plain, fresh_bytes);
  StopServe();
  EXPECT_EQ(log_.find("screenshots could not all be encrypted"), std::string::npos) << log_;
}

// A ttl_days beyond 32 bits is a valid setting that keeps screenshots for
// good: neither a one-day expiry (4294967297 cut to 32 bits) nor none at all
// by accident (the largest 64-bit count cut to -1).
TEST_F(EndToEnd, HugeTTLKeepsScreenshots) {
  for (const std::string ttl : {"4294967297", "9223372036854775807"}) {
    SCOPED_TRACE("ttl_days = " + ttl);
    Use("ttl-" + ttl);
    WriteConfig("[screenshots]\nencrypt = true\nttl_days = " + ttl + "\n");
    const time_t three_days_ago = time(nullptr) - 3 * kDay;
    const std::string shot = LayShot(three_days_ago, "1000000.jpg", PlainJPEG("three days", 4096));
    // A fresh plain file, so the sealing pass always has one to report.
    LayShot(time(nullptr), "2000000.jpg", PlainJPEG("fresh", 4096));

    StartServe();
    if (HasFatalFailure()) return;
    // The janitor's first pass starts beside the sealing pass and needs no
    // key, so it is done by the time sealing is reported; stopping serve
    // waits for both anyway.
    ASSERT_TRUE(AwaitLog({"screenshots encrypted"})) << log_;
    StopServe();

    EXPECT_TRUE(fs::exists(shot)) << log_;
    EXPECT_EQ(log_.find("old screenshots deleted"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("screenshot cleanup failed"), std::string::npos) << log_;
  }
}

// The web importers under serve, against one scripted server holding the
// five services under their own base paths, every connector on a 5 s
// interval: after two intervals each item is stored once, and GitLab's
// refused first pass is logged once with the token hint and without the
// token.
TEST_F(EndToEnd, WebImportersStoreEachItemOnceOverPasses) {
  auto started = webapifake::FakeService::Start();
  ASSERT_TRUE(started.has_value()) << ErrText(started);
  webapifake::FakeService& fake = **started;
  using webapifake::Reply;
  const Time now = Time::Now();
  auto ago = [&](int minutes) { return now.Add(-std::chrono::minutes(minutes)); };
  auto json = [](const Json& j) { return Reply{.Body = j.dump()}; };

  // Each connector's pass ends with one of these requests; serve is stopped
  // once every one of them has been answered three times.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> passes;
  auto counted = [&](const std::string& path, std::vector<Reply> replies) {
    auto next = std::make_shared<size_t>(0);
    fake.Handle("GET", path, [&, path, replies, next](const webapifake::Logged&) {
      std::lock_guard g(mu);
      Reply r = replies[std::min(*next, replies.size() - 1)];
      ++*next;
      ++passes[path];
      cv.notify_all();
      return r;
    });
  };

  fake.Replies("GET", "/gh/user", {json({{"login", "octo"}})});
  Json gh = Json::array();
  for (int i = 0; i < 3; ++i) {
    gh.push_back({{"id", std::to_string(100 + i)}, {"type", "PushEvent"}, {"repo", {{"name", "o/r"}}},
                  {"created_at", ago(5 + i).Format()}, {"payload", {{"ref", "refs/heads/main"}, {"size", 1}}}});
  }
  counted("/gh/users/octo/events", {json(gh)});

  Json gl = Json::array();
  for (int i = 0; i < 3; ++i) {
    gl.push_back({{"id", 200 + i}, {"project_id", 7}, {"action_name", "opened"}, {"target_type", "Issue"},
                  {"target_iid", i + 1}, {"target_title", "T"}, {"created_at", ago(5 + i).Format()}});
  }
  counted("/gl/api/v4/events", {Reply{.Status = 401, .Body = R"({"message":"401 Unauthorized"})"},
                                Reply{.Headers = {{"X-Next-Page", ""}}, .Body = gl.dump()}});
  fake.Replies("GET", "/gl/api/v4/projects/7", {json({{"path_with_namespace", "g/app"}, {"web_url", "https://gl/g/app"}})});

  const Json me = {{"accountId", "me"}};
  fake.Replies("GET", "/jira/rest/api/2/myself", {json(me)});
  fake.Replies("GET", "/jira/rest/api/2/search/jql", {json({{"issues", {{{"key", "ABC-1"}}}}})});
  counted("/jira/rest/api/2/issue/ABC-1",
          {json({{"id", "1"},
                 {"key", "ABC-1"},
                 {"fields",
                  {{"summary", "Fix"},
                   {"created", ago(9).Format()},
                   {"creator", me},
                   {"comment", {{"comments", {{{"id", "c1"}, {"author", me}, {"body", "hi"}, {"created", ago(8).Format()}}}}}}}}})});

  fake.Replies("GET", "/mm/api/v4/users/me", {json({{"id", "me1"}, {"username", "alice"}})});
  counted("/mm/api/v4/users/me/teams", {json(Json::array({{{"id", "t1"}, {"name", "alpha"}, {"display_name", "Alpha"}}}))});
  Json posts = Json::object();
  for (int i = 0; i < 2; ++i) {
    std::string id = "p" + std::to_string(i);
    posts[id] = {{"id", id}, {"create_at", ago(5 + i).UnixMilli()}, {"delete_at", 0}, {"user_id", "me1"},
                 {"channel_id", "c1"}, {"message", "msg " + id}};
  }
  fake.Replies("POST", "/mm/api/v4/teams/t1/posts/search", {json({{"order", {"p0", "p1"}}, {"posts", posts}})});
  fake.Replies("GET", "/mm/api/v4/channels/c1",
               {json({{"id", "c1"}, {"team_id", "t1"}, {"type", "O"}, {"name", "town"}, {"display_name", "Town"}})});

  fake.Replies("GET", "/yt/api/users/me", {json({{"id", "1-1"}, {"login", "alice"}})});
  Json acts = Json::array();
  for (int i = 0; i < 2; ++i) {
    acts.push_back({{"id", "a" + std::to_string(i)}, {"timestamp", ago(5 + i).UnixMilli()}, {"author", {{"id", "1-1"}}},
                    {"category", {{"id", "CommentsCategory"}}}, {"target", {{"idReadable", "YT-1"}, {"summary", "S"}}},
                    {"added", {{{"text", "c"}}}}});
  }
  counted("/yt/api/activitiesPage", {json({{"activities", acts}, {"hasAfter", false}})});

  std::string toml;
  for (const std::string id : {"github", "gitlab", "jira", "mattermost", "youtrack"}) {
    const std::string base = id == "github" ? "/gh" : id == "gitlab" ? "/gl" : id == "mattermost" ? "/mm"
                             : id == "youtrack" ? "/yt" : "/jira";
    toml += "[connectors." + id + "]\nenabled = true\ninterval_secs = 5\n[connectors." + id + ".options]\nurl = \"" +
            fake.URL(base) + "\"\ntoken_env = \"QOR_E2E_WEB_TOKEN\"\n\n";
  }
  WriteConfig(toml);
  StartServe({"QOR_E2E_WEB_TOKEN=e2e-web-secret"});
  if (HasFatalFailure()) return;
  {
    std::unique_lock lock(mu);
    const bool three = cv.wait_for(lock, std::chrono::seconds(60), [&] {
      if (passes.size() < 5) return false;
      for (const auto& [path, n] : passes) {
        if (n < 3) return false;
      }
      return true;
    });
    ASSERT_TRUE(three) << "passes seen: " << Json(passes).dump();
  }
  StopServe();

  // Once, with the hint, from GitLab's first pass only.
  const std::string refused = "GET /events: HTTP 401 (the token is wrong or expired)";
  const size_t at = log_.find(refused);
  EXPECT_NE(at, std::string::npos) << log_;
  EXPECT_EQ(log_.find(refused, at + 1), std::string::npos) << log_;
  EXPECT_EQ(log_.find("e2e-web-secret"), std::string::npos) << log_;
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.Target.find("e2e-web-secret"), std::string::npos) << r.Target;

  auto db = store::Open(Context::Background(), data_ + "/qor.db", true);
  ASSERT_TRUE(db.has_value()) << ErrText(db);
  const std::map<std::string, size_t> want = {
      {"github", 3}, {"gitlab", 3}, {"jira", 2}, {"mattermost", 2}, {"youtrack", 2}};
  for (const auto& [source, count] : want) {
    auto rows = (*db)->ListObservations(Context::Background(), {.Source = source, .Limit = 100});
    ASSERT_TRUE(rows.has_value()) << ErrText(rows);
    std::map<std::string, int> uids;
    for (const auto& o : *rows) {
      auto extra = ParseJSON(o.Extra);
      ASSERT_TRUE(extra.has_value()) << o.Extra;
      ++uids[(*extra)["uid"].get<std::string>()];
    }
    EXPECT_EQ(rows->size(), count) << source << ": " << Json(uids).dump();
    for (const auto& [uid, n] : uids) EXPECT_EQ(n, 1) << uid;
  }
  ASSERT_TRUE((*db)->Close().has_value());
}

}  // namespace
}  // namespace qor::cmd
