#include "internal/sink/clickhouse/clickhouse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/http/escape.hpp"
#include "internal/http/url.hpp"
#include "internal/store/store.hpp"
#include "internal/tz/zone.hpp"

namespace qor::clickhouse {

namespace {

struct Column {
  std::string_view name;
  std::string_view type;
};

constexpr Column kObservationColumns[] = {
    {"machine", "LowCardinality(String)"}, {"id", "Int64"},
    {"ts", "DateTime64(3, 'UTC')"},        {"host", "LowCardinality(String)"},
    {"source", "LowCardinality(String)"},  {"kind", "LowCardinality(String)"},
    {"app", "LowCardinality(String)"},     {"title", "String"},
    {"screenshot_ref", "String"},          {"extra", "String"},
};

constexpr Column kClassificationColumns[] = {
    {"machine", "LowCardinality(String)"},
    {"id", "Int64"},
    {"observation_id", "Int64"},
    {"ts", "DateTime64(3, 'UTC')"},
    {"provider", "LowCardinality(String)"},
    {"model", "LowCardinality(String)"},
    {"category", "LowCardinality(String)"},
    {"activity", "String"},
    {"task_id", "Nullable(String)"},
    {"confidence", "Float64"},
    {"error", "String"},
    {"extra", "String"},
};

constexpr std::string_view kEngine =
    ") ENGINE = ReplacingMergeTree PARTITION BY toYYYYMM(ts) ORDER BY (machine, id)";

template <size_t N>
std::string CreateTable(std::string_view database, std::string_view table,
                        const Column (&columns)[N]) {
  std::string out = fmt::format("CREATE TABLE IF NOT EXISTS {}.{} (\n", database, table);
  for (size_t i = 0; i < N; ++i) {
    out += fmt::format("\t{} {}{}\n", columns[i].name, columns[i].type, i + 1 < N ? "," : "");
  }
  out += kEngine;
  return out;
}

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The parts of an http(s) URL this client needs. Validation has already
// checked the URL when the copy is enabled; this only refuses what cannot
// be sent at all.
struct UrlParts {
  std::string base;       // scheme, host and path, without user information
  std::string host;       // with the port, to name the server in errors
  std::string raw_query;  // after "?", without the fragment
  std::string user;       // of the user information, still escaped
  std::string password;   // likewise
};

Result<UrlParts> SplitURL(std::string_view url) {
  auto u = http::ParseURL(url, http::URLRule::kStrict);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return Fail(Errorf("ClickHouse URL is not a valid http(s) URL"));
  }
  UrlParts p{.base = u->String(false), .host = u->host, .raw_query = u->raw_query};
  const size_t colon = u->userinfo.find(':');
  p.user = u->userinfo.substr(0, colon);
  if (colon != std::string::npos) p.password = u->userinfo.substr(colon + 1);
  return p;
}

// The URL without its user information: what goes on the wire (libcurl
// would send it as Basic authentication besides the headers) and into the
// state file.
std::string WithoutUserInfo(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t start = scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// The password of the URL's user information replaced, so error texts that
// carry the URL never carry it.
std::string Redact(std::string text, const std::string& password) {
  if (password.empty()) return text;
  const std::string needle = ":" + password + "@";
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    text.replace(at, needle.size(), ":xxxxx@");
  }
  return text;
}

// Wrapped by the error of a statement the server answered with another
// status than 200 (it was reached).
const Error kRefused = Error::Sentinel("ClickHouse refused the statement");

std::string ExtraText(const std::string& extra) {
  return extra.empty() ? std::string("{}") : extra;
}

}  // namespace

namespace internal {

std::string DestKey(const config::ClickHouse& s) {
  return TrimTrailingSlashes(WithoutUserInfo(s.URL)) + "#" + s.Database;
}

std::string FormatRowTime(Time t) {
  int64_t ms = t.UnixMilli();
  int64_t days = ms >= 0 ? ms / 86'400'000 : -((-ms + 86'399'999) / 86'400'000);
  int64_t rem = ms - days * 86'400'000;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", y, m, d, rem / 3'600'000,
                     rem / 60'000 % 60, rem / 1000 % 60, rem % 1000);
}

std::string FormatLocalRFC3339(Time t) {
  tz::ZonePtr zone = tz::Local();
  tz::Civil c = zone->ToCivil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int32_t off = zone->Offset(t);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  int32_t a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

std::vector<std::string> SchemaStatements(std::string_view database) {
  return {
      fmt::format("CREATE DATABASE IF NOT EXISTS {}", database),
      CreateTable(database, "observations", kObservationColumns),
      CreateTable(database, "classifications", kClassificationColumns),
  };
}

Result<std::string> RequestURL(std::string_view url, const std::string* statement) {
  QOR_ASSIGN_OR_RETURN(UrlParts p, SplitURL(url));
  // Sorted by name; values of one name keep their order.
  std::multimap<std::string, std::string> params;
  if (!p.raw_query.empty()) {
    for (const auto& pair : Split(p.raw_query, "&")) {
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      auto key = http::QueryUnescape(pair.substr(0, eq));
      auto value = http::QueryUnescape(eq == std::string::npos ? std::string_view()
                                                         : std::string_view(pair).substr(eq + 1));
      if (!key || !value) {
        return Fail(
            Wrap(!key ? key.error() : value.error(), "ClickHouse URL is not a valid http(s) URL"));
      }
      params.emplace(std::move(*key), std::move(*value));
    }
  }
  auto set = [&](const std::string& key, const std::string& value) {
    params.erase(key);
    params.emplace(key, value);
  };
  if (statement != nullptr) set("query", *statement);
  set("date_time_input_format", "best_effort");
  // The one "/" after the trimmed URL ends its path, before any query.
  std::string out = TrimTrailingSlashes(p.base) + "/?";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += '&';
    first = false;
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

std::optional<std::pair<int, int>> ParseVersion(std::string_view text) {
  std::vector<std::string> parts = Split(std::string(text), ".");
  if (parts.size() < 2) return std::nullopt;
  int v[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& p = parts[static_cast<size_t>(i)];
    if (p.empty() || p.size() > 6 || p.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    v[i] = std::stoi(p);
  }
  return std::make_pair(v[0], v[1]);
}

}  // namespace internal

OrderedJson ToJSON(const Status& s) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = s.Enabled;
  if (s.LastRun) j["last_run"] = internal::FormatLocalRFC3339(*s.LastRun);
  if (s.LastOK) j["last_ok"] = internal::FormatLocalRFC3339(*s.LastOK);
  if (!s.Error.empty()) j["error"] = s.Error;
  j["observations"] = s.Observations;
  j["classifications"] = s.Classifications;
  j["pending"] = s.Pending;
  return j;
}

Exporter::Exporter(store::Store& store, SettingsFunc settings, std::string state_path,
                   std::string machine, log::Logger logger)
    : store_(store),
      settings_(std::move(settings)),
      state_path_(std::move(state_path)),
      machine_(std::move(machine)),
      log_(std::move(logger)),
      client_(http::ClientOptions{.timeout = kRequestTimeout}),
      clock_([] { return Time::Now(); }) {}

std::unique_ptr<Exporter> New(store::Store& store, SettingsFunc settings, std::string state_path,
                              std::string machine, log::Logger logger) {
  return std::make_unique<Exporter>(store, std::move(settings), std::move(state_path),
                                    std::move(machine), std::move(logger));
}

void Exporter::Run(const Context& ctx) {
  // A failure that repeats every interval is logged when its text changes;
  // a copy that works again forgets it.
  std::string logged;
  while (!ctx.Done()) {
    config::ClickHouse s = settings_();
    if (s.Enabled) {
      qor::Status st = Export(ctx);
      if (st) {
        logged.clear();
      } else if (!ctx.Done() && st.error().Message() != logged) {
        logged = st.error().Message();
        log_.Warn("ClickHouse copy failed", {{"err", st.error()}});
      }
    }
    Duration wait = std::chrono::seconds(s.IntervalSecs > 0 ? s.IntervalSecs : 60);
    if (kick_.Wait(ctx, wait) == qor::Kick::Woke::kCanceled) return;
  }
}

void Exporter::Kick() { kick_.Send(); }

clickhouse::Status Exporter::Status() const {
  bool enabled = settings_().Enabled;
  std::lock_guard lock(mu_);
  clickhouse::Status out = status_;
  out.Enabled = enabled;
  return out;
}

qor::Status Exporter::acquire(const Context& ctx) {
  std::unique_lock lock(export_mu_);
  if (!WaitUntil(ctx, lock, export_cv_, std::nullopt, [&] { return !exporting_; })) {
    QOR_RETURN_IF_ERROR(ctx.Err());
    return Fail(Errorf("waiting for the running ClickHouse copy ended"));
  }
  exporting_ = true;
  return OK();
}

void Exporter::release() {
  {
    std::lock_guard lock(export_mu_);
    exporting_ = false;
  }
  export_cv_.notify_one();
}

qor::Status Exporter::Export(const Context& ctx) {
  QOR_RETURN_IF_ERROR(acquire(ctx));
  Defer done([&] { release(); });

  config::ClickHouse s = settings_();
  Time started = clock_();
  Sent sent;
  qor::Status result = export_(ctx, s, sent);

  std::optional<int64_t> pending;
  auto max = store_.MaxIDs(ctx);
  auto progress = loadState(internal::DestKey(s));
  if (max && progress) {
    pending = std::max<int64_t>(0, max->first - progress->observation_id) +
              std::max<int64_t>(0, max->second - progress->classification_id);
  }

  std::lock_guard lock(mu_);
  status_.LastRun = started;
  status_.Observations += sent.observations;
  status_.Classifications += sent.classifications;
  if (pending) status_.Pending = *pending;
  if (!result) {
    status_.Error = result.error().Message();
    return result;
  }
  status_.Error.clear();
  status_.LastOK = started;
  return OK();
}

qor::Status Exporter::export_(const Context& ctx, const config::ClickHouse& s, Sent& sent) {
  std::string dest = internal::DestKey(s);
  QOR_RETURN_IF_ERROR(ensureSchema(ctx, s, dest));
  QOR_ASSIGN_OR_RETURN(Progress p, loadState(dest));
  p.dest = dest;
  while (true) {
    QOR_ASSIGN_OR_RETURN(auto batch, store_.ObservationsAfter(ctx, p.observation_id, kBatchRows));
    if (batch.empty()) break;
    QOR_RETURN_IF_ERROR(insert(ctx, s, "observations", observationRows(batch)));
    sent.observations += static_cast<int64_t>(batch.size());
    p.observation_id = batch.back().ID;
    QOR_RETURN_IF_ERROR(saveState(p));
  }
  while (true) {
    QOR_ASSIGN_OR_RETURN(auto batch,
                         store_.ClassificationsAfter(ctx, p.classification_id, kBatchRows));
    if (batch.empty()) return OK();
    QOR_RETURN_IF_ERROR(insert(ctx, s, "classifications", classificationRows(batch)));
    sent.classifications += static_cast<int64_t>(batch.size());
    p.classification_id = batch.back().ID;
    QOR_RETURN_IF_ERROR(saveState(p));
  }
}

qor::Status Exporter::ensureSchema(const Context& ctx, const config::ClickHouse& s,
                                   const std::string& dest) {
  {
    std::lock_guard lock(mu_);
    if (known_dest_ == dest) return OK();
  }
  for (const auto& statement : internal::SchemaStatements(s.Database)) {
    auto done = query(ctx, s, statement, std::nullopt);
    if (!done) return Fail(Is(done.error(), kRefused) ? tooOld(ctx, s, done.error()) : done.error());
  }
  std::lock_guard lock(mu_);
  known_dest_ = dest;
  return OK();
}

Error Exporter::tooOld(const Context& ctx, const config::ClickHouse& s, const Error& err) {
  auto answer = query(ctx, s, "SELECT version()", std::nullopt);
  if (!answer) return err;
  const std::string version(TrimSpace(*answer));
  auto v = internal::ParseVersion(version);
  if (!v || *v >= internal::kMinVersion) return err;
  auto given = SplitURL(s.URL);
  return Error::Wrapping(
      fmt::format("ClickHouse {} at {} is too old for the copy: its tables need the types "
                  "DateTime64 and LowCardinality, which ClickHouse {}.{} and later have ({})",
                  version, given ? given->host : std::string("the server"),
                  internal::kMinVersion.first, internal::kMinVersion.second, err.Message()),
      {err});
}

qor::Status Exporter::insert(const Context& ctx, const config::ClickHouse& s,
                             std::string_view table, std::string body) {
  auto done = query(ctx, s, fmt::format("INSERT INTO {}.{} FORMAT JSONEachRow", s.Database, table),
                    std::move(body));
  if (!done) return Fail(done.error());
  return OK();
}

Result<std::string> Exporter::query(const Context& ctx, const config::ClickHouse& s,
                                    const std::string& statement, std::optional<std::string> rows) {
  QOR_ASSIGN_OR_RETURN(std::string url, internal::RequestURL(s.URL, rows ? &statement : nullptr));
  QOR_ASSIGN_OR_RETURN(UrlParts given, SplitURL(s.URL));
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = rows ? std::move(*rows) : statement;
  // Credentials travel in the headers only. A URL that carries them (the
  // request URL never does) stands in for user and password left empty.
  std::string user = s.User;
  if (user.empty()) user = http::PercentDecode(given.user, false);
  std::string password = s.Secret();
  if (password.empty() && s.Password.empty() && s.PasswordEnv.empty()) {
    password = http::PercentDecode(given.password, false);
  }
  if (!user.empty()) req.headers.Set("X-ClickHouse-User", user);
  if (!password.empty()) {
    req.headers.Set("X-ClickHouse-Key", password);
    req.auth_headers.push_back("X-ClickHouse-Key");
  }
  req.max_response_bytes = kMaxAnswerBytes;
  req.truncate_response = true;
  auto res = client_.Do(ctx, req);
  if (!res) {
    return Fail(Error::Wrapping(
        Redact(fmt::format("ClickHouse at {}: {}", given.host, res.error().Message()),
               given.password),
        {res.error()}));
  }
  if (res->status != 200) {
    return Fail(Error::Wrapping(
        fmt::format("ClickHouse answered {}: {}", res->status, TrimSpace(res->body)), {kRefused}));
  }
  return std::move(res->body);
}

std::string Exporter::observationRows(const std::vector<model::Observation>& batch) const {
  std::string out;
  for (const auto& o : batch) {
    // Json (not ordered) keeps its keys sorted, which is the order rows are written in.
    Json row = {
        {"machine", machine_},
        {"id", o.ID},
        {"ts", internal::FormatRowTime(o.TS)},
        {"host", o.Host},
        {"source", o.Source},
        {"kind", o.Kind},
        {"app", o.App},
        {"title", o.Title},
        {"screenshot_ref", o.ScreenshotRef},
        {"extra", ExtraText(o.Extra)},
    };
    out += DumpJSON(row);
    out += '\n';
  }
  return out;
}

std::string Exporter::classificationRows(const std::vector<model::Classification>& batch) const {
  std::string out;
  for (const auto& c : batch) {
    Json row = {
        {"machine", machine_},
        {"id", c.ID},
        {"observation_id", c.ObservationID},
        {"ts", internal::FormatRowTime(c.TS)},
        {"provider", c.Provider},
        {"model", c.Model},
        {"category", c.Category},
        {"activity", c.Activity},
        {"task_id", c.TaskID ? Json(*c.TaskID) : Json(nullptr)},
        {"confidence", c.Confidence},
        {"error", c.Error},
        {"extra", ExtraText(c.Extra)},
    };
    out += DumpJSON(row);
    out += '\n';
  }
  return out;
}

Result<Exporter::Progress> Exporter::loadState(const std::string& dest) const {
  Progress none{.dest = dest};
  auto text = ReadFile(state_path_);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return none;
    return Fail(text.error());
  }
  auto j = ParseJSON(*text);
  if (!j || !j->is_object()) return none;
  auto dest_it = j->find("dest");
  if (dest_it == j->end() || !dest_it->is_string() || dest_it->get<std::string>() != dest)
    return none;
  Progress p{.dest = dest};
  for (auto [key, field] : {std::pair{"observation_id", &p.observation_id},
                            std::pair{"classification_id", &p.classification_id}}) {
    auto it = j->find(key);
    if (it == j->end()) continue;
    if (!it->is_number_integer()) return none;
    *field = it->get<int64_t>();
  }
  return p;
}

qor::Status Exporter::saveState(const Progress& p) const {
  OrderedJson j = OrderedJson::object();
  j["dest"] = p.dest;
  j["observation_id"] = p.observation_id;
  j["classification_id"] = p.classification_id;
  QOR_RETURN_IF_ERROR(MakeDirs(DirName(state_path_), 0700));
  return WriteFileAtomic(state_path_, DumpJSON(j), 0600, BaseName(state_path_) + ".", ".tmp");
}

}  // namespace qor::clickhouse
