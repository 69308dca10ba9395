#include "internal/connectors/activitywatch/activitywatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/http/addr.hpp"
#include "internal/http/escape.hpp"
#include "internal/http/url.hpp"
#include "internal/http/response_writer.hpp"
#include "internal/http/server.hpp"
#include "internal/tz/zone.hpp"

namespace qor::activitywatch {
namespace {

constexpr size_t kSnippetBytes = 300;
// Longest answer read, as for the web services: anyone may bind the port
// while aw-server is not running, and answer without end.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;
// Nor more JSON values (member names counted) than this: 16 MiB of "{},"
// would be hundreds of megabytes of tree. A busy day of window events holds
// a few hundred thousand.
constexpr size_t kMaxAnswerValues = 1000000;
constexpr std::array<std::string_view, 4> kDefaultTypes = {"currentwindow", "web.tab.current",
                                                           "afkstatus", "app.editor.activity"};
// Keeps day arithmetic far inside what a calendar field holds.
constexpr int64_t kMaxBackfillDays = 100'000'000;

// data.x when it is a string, else "".
std::string Str(const OrderedJson& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Time DaysBefore(Time t, int64_t days) {
  auto zone = tz::Local();
  tz::Civil c = zone->ToCivil(t);
  c.day -= static_cast<int>(std::clamp<int64_t>(days, 0, kMaxBackfillDays));
  return zone->FromCivil(c);
}

// The events in time order, each once, those cut at a read's bounds joined;
// without the rest of one that began before `from`, nor those that end
// before `settled` (when set), which were dealt with.
std::vector<Event> Unique(std::vector<Event> all, Time from, Time settled) {
  std::stable_sort(all.begin(), all.end(), [](const Event& x, const Event& y) {
    if (x.Timestamp != y.Timestamp) return x.Timestamp < y.Timestamp;
    return x.ID < y.ID;
  });
  // An event that two reads both returned counts once. A server that cuts
  // events at the bounds it was asked for gives an event that crosses a
  // bound as two pieces, the later starting where the earlier ends: they
  // make the event whole again.
  std::vector<Event> unique;
  for (auto& e : all) {
    // Such a server also gives an event that began before the first read
    // as its rest from the read's start on: that event was imported by the
    // pass that read its start (or began before the backfill), and its rest
    // would be stored again under a key of its own at every pass.
    if (e.Timestamp == from && !e.Unreadable) continue;
    if (!settled.IsZero() && !e.Unreadable && e.End().Before(settled)) continue;
    if (!unique.empty() && e.ID != 0 && unique.back().ID == e.ID) {
      Event& first = unique.back();
      if (!first.Unreadable && !e.Unreadable && !e.Timestamp.After(first.End()) &&
          e.End().After(first.End())) {
        first.Duration = std::chrono::duration<double>(e.End().Sub(first.Timestamp)).count();
      }
      continue;
    }
    unique.push_back(std::move(e));
  }
  return unique;
}

}  // namespace

Time Event::End() const {
  // Seconds times 10^9, cut to whole nanoseconds.
  return Timestamp.Add(qor::Duration(static_cast<int64_t>(Duration * 1e9)));
}

const std::string& ExtraSchema() {
  static const std::string kSchema = R"js({
  "type": "object",
  "required": ["aw_key", "bucket", "bucket_type", "duration_secs"],
  "properties": {
    "aw_key": {"type": "string", "description": "<bucket>/<event id>@<event start>: unique per imported event"},
    "bucket": {"type": "string", "description": "ActivityWatch bucket id, e.g. aw-watcher-window_myhost"},
    "bucket_type": {"type": "string", "description": "currentwindow, web.tab.current, afkstatus, app.editor.activity or another type"},
    "duration_secs": {"type": "number", "description": "how long the event lasted; the observation ts is its start"},
    "url": {"type": "string", "description": "web: the tab address, without query string and fragment unless keep_query is set"},
    "host": {"type": "string", "description": "web: host of the address"},
    "audible": {"type": "boolean", "description": "web: the tab was playing sound"},
    "afk": {"type": "boolean", "description": "afkstatus: true while the user was away"},
    "project": {"type": "string", "description": "editor: project directory"},
    "file": {"type": "string", "description": "editor: file being edited"},
    "language": {"type": "string", "description": "editor: language of the file"},
    "data": {"type": "object", "description": "the event's data as ActivityWatch stored it (types the connector does not map)"}
  }
})js";
  return kSchema;
}

Connector::Connector(log::Logger log, Clock now)
    : log_(std::move(log)),
      client_([] {
        http::ClientOptions o;
        o.timeout = std::chrono::seconds(30);
        return o;
      }()),
      now_(now ? std::move(now) : Clock(&Time::Now)) {}

std::unique_ptr<Connector> New(log::Logger log) {
  return std::make_unique<Connector>(log.With({{"connector", kSourceID}}), Clock(&Time::Now));
}

model::Source Connector::Describe() {
  model::Source s;
  s.ID = kSourceID;
  s.Title = "ActivityWatch";
  s.Description =
      "Events imported from a local ActivityWatch server (ts = event start, extra.duration_secs = "
      "its length). kind: window (app, title = window title), web (title = tab title, extra.url), "
      "editor (title = file), afk (the user was away) or active, event (other bucket types; "
      "extra.data as stored by ActivityWatch). host is the machine the ActivityWatch watcher ran "
      "on.";
  s.ExtraSchema = ExtraSchema();
  return s;
}

Status Connector::ValidateOptions(const connector::Options& options) {
  QOR_ASSIGN_OR_RETURN(Options decoded, internal::Decode(options));
  (void)decoded;
  return OK();
}

Status Connector::Run(const Context& ctx, const connector::RunOptions& opts,
                      const connector::Emit& emit) {
  auto decoded = internal::Decode(opts.Options);
  if (!decoded) return Fail(Wrap(decoded.error(), "options"));
  std::map<std::string, Time> cursors;
  Remembered remembered;
  std::string last_error;
  odd_event_warned_ = false;
  bad_time_warned_.Clear();
  skipped_.clear();
  KnownCheck known = internal::MakeKnownCheck(opts.Known, remembered, opts.KnownAt);
  connector::Emit remit = internal::RememberingEmit(emit, remembered, now_);
  // The interval's loop, not the one that reports outcomes: a failure is
  // logged here once per distinct text, where the loop would log it at every
  // pass; the outcome is reported here instead.
  connector::Loop(ctx, log_, opts.Interval, [&](const Context& c) -> Status {
    Status st = Collect(c, cursors, known, remit, *decoded);
    // The pass's answers are gone: their freed blocks go back too.
    http::GiveBackMemory();
    // A pass cut short by the stop failed for no fault of the server's.
    if (c.Done()) return OK();
    std::string text = st ? std::string() : st.error().Message();
    if (!text.empty() && text != last_error) {
      log_.Warn("ActivityWatch import failed", {{"url", decoded->URL}, {"err", text}});
    } else if (text.empty() && !last_error.empty()) {
      log_.Info("ActivityWatch import works again", {{"url", decoded->URL}});
    }
    last_error = std::move(text);
    // The runtime's record of the connector (the API, the doctor) shows the
    // pass as it ended, like every other importer's.
    if (opts.Outcome) opts.Outcome(st);
    return OK();
  });
  return OK();
}

Status Connector::Collect(const Context& ctx, std::map<std::string, Time>& cursors,
                          const KnownCheck& known, const connector::Emit& emit,
                          const Options& opts) {
  QOR_ASSIGN_OR_RETURN(std::vector<Bucket> list, Buckets(ctx, opts.URL));
  Time now = now_();
  std::vector<Error> noted;
  for (const Bucket& b : list) {
    if (!internal::Selected(b, opts.Buckets)) continue;
    auto it = cursors.find(b.ID);
    Time cursor = it != cursors.end() ? it->second : DaysBefore(now, opts.BackfillDays);
    auto next = ImportBucket(ctx, cursor.Add(-kLookBack), now, b, opts, known, emit);
    if (!next) {
      if (ctx.Done()) return ctx.Err();
      noted.push_back(Wrap(next.error(), "bucket {}", b.ID));
      continue;
    }
    if (next->After(cursor)) cursors[b.ID] = *next;
  }
  if (noted.empty()) return OK();
  if (noted.size() == 1) return Fail(noted[0]);
  // Said first, as a line that long is cut when it is logged.
  Error joined = Join(noted);
  return Fail(WrapText(joined, fmt::format("{} buckets failed:\n{}", noted.size(), joined.Message())));
}

Result<Time> Connector::ImportBucket(const Context& ctx, Time from, Time now, const Bucket& b,
                                     const Options& opts, const KnownCheck& known,
                                     const connector::Emit& emit) {
  // Skipped spans that end before this read are not read again.
  if (auto it = skipped_.find(b.ID); it != skipped_.end()) {
    std::erase_if(it->second, [&](const auto& span) { return span.second.Before(from); });
  }
  // What was read and not yet stored. Each read's events are stored once it
  // is over, so that a backfill of dense days holds one answer's events,
  // not the whole span's (some 1.2 KB an event: 725 MB for a week of one a
  // second). Held on are only those a later read may still change: an
  // event that reaches the read's end may come again, whole or as its rest
  // from there on, and one that ended less than the hold-back ago may still
  // grow; the pass's end deals with them as it always did.
  std::vector<Event> held;
  // Events that end before this were stored (or passed over) already: a
  // server that returns them again for a later read gives them once.
  Time settled;
  auto settle = [&](Time read_end) -> Status {
    Time until = std::min(read_end, now.Add(-kHoldBack));
    std::vector<Event> unique = Unique(std::move(held), from, settled);
    held.clear();
    std::vector<Event> ready;
    for (Event& e : unique) {
      if (!e.Unreadable && !e.End().Before(until)) {
        held.push_back(std::move(e));
      } else {
        ready.push_back(std::move(e));
      }
    }
    if (settled.IsZero() || until.After(settled)) settled = until;
    return store(ctx, b, opts, known, emit, ready);
  };
  int refused = 0;
  for (Time start = from; start.Before(now); start = start.Add(kWindow)) {
    Time end = std::min(start.Add(kWindow), now);
    QOR_RETURN_IF_ERROR(readSpan(ctx, opts.URL, b.ID, start, end, held, refused, settle));
  }
  std::vector<Event> unique = Unique(std::move(held), from, settled);

  Time next = now.Add(-kHoldBack);
  // Held back only while it may still grow: an end far ahead of now is a
  // clock glitch, and holding that event back would hold the cursor with it.
  if (!unique.empty() && now.Sub(unique.back().End()) < kHoldBack &&
      unique.back().End().Sub(now) < kHoldBack) {
    next = unique.back().Timestamp;
    unique.pop_back();
  }
  // The cursor never passes the pass's own now.
  if (next.After(now)) next = now;
  QOR_RETURN_IF_ERROR(store(ctx, b, opts, known, emit, unique));
  return next;
}

Status Connector::store(const Context& ctx, const Bucket& b, const Options& opts,
                        const KnownCheck& known, const connector::Emit& emit,
                        const std::vector<Event>& events) {
  std::vector<model::Observation> collected;
  std::vector<connector::ItemKey> keys;
  for (const Event& e : events) {
    if (e.Unreadable) {
      // Stored not at all rather than at a wrong time or length; told once
      // a Run, as it comes back with every pass while inside the look-back
      // (known by its id: it may have no time to key it by).
      std::string key = internal::FormerEventKey(b, e);
      if (key.empty()) key = b.ID + "/";
      if (bad_time_warned_.First(key)) {
        log_.Warn("event skipped", {{"bucket", b.ID}, {"event", e.ID}, {"err", *e.Unreadable}});
      }
      continue;
    }
    if (e.Duration < opts.MinDurationSecs) continue;
    auto o = internal::ToObservation(b, e, opts);
    if (!o) {
      log_.Warn("event skipped", {{"bucket", b.ID}, {"event", e.ID}, {"err", o.error()}});
      continue;
    }
    if (!*o) continue;
    collected.push_back(std::move(**o));
    keys.push_back({internal::EventKey(b, e), internal::FormerEventKey(b, e), e.Timestamp});
  }
  if (collected.empty()) return OK();

  auto seen = known(ctx, keys);
  if (!seen) return Fail(Wrap(seen.error(), "check imported events"));
  for (size_t i = 0; i < collected.size(); ++i) {
    model::Observation& o = collected[i];
    const std::string& key = keys[i].key;
    if (seen->contains(key)) continue;
    if (Status st = emit(ctx, std::move(o)); !st) {
      // Refused for its own content: passed over, or it would hold the
      // bucket's cursor back for good; a store that fails ends the bucket.
      if (!connector::IsRefusal(st.error())) return Fail(st.error());
      log_.Warn("event refused, skipped", {{"bucket", b.ID}, {"aw_key", key}, {"err", st.error()}});
    }
    seen->insert(key);
  }
  return OK();
}

Status Connector::readSpan(const Context& ctx, const std::string& base, const std::string& bucket_id,
                           Time start, Time end, std::vector<Event>& out, int& refused,
                           const std::function<Status(Time)>& done) {
  auto got = Events(ctx, base, bucket_id, start, end);
  if (got) {
    if (out.empty()) {
      out = std::move(*got);
    } else {
      out.insert(out.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    }
    return done(end);
  }
  if (!Is(got.error(), ErrAnswerTooLarge)) return Fail(got.error());
  // A busy day (a title that changes every second) holds more than one
  // answer may: its halves are read instead. They share their middle moment,
  // as the windows share theirs, so an event starting there or crossing it
  // is in one of them at least; the reads' duplicates count once.
  ++refused;
  if (end.Sub(start) >= 2 * kMinSpan && refused <= kMaxRefusedReads) {
    Time mid = start.Add(end.Sub(start) / 2);
    QOR_RETURN_IF_ERROR(readSpan(ctx, base, bucket_id, start, mid, out, refused, done));
    return readSpan(ctx, base, bucket_id, mid, end, out, refused, done);
  }
  // Skipped, so that the rest of the bucket is stored; told once for what
  // the look-back reads again.
  auto& spans = skipped_[bucket_id];
  bool told = std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
    return !span.first.After(end) && !start.After(span.second);
  });
  if (spans.size() >= connector::WarnedOnce::kMax) spans.clear();
  spans.emplace_back(start, end);
  if (!told) {
    log_.Warn("ActivityWatch events skipped",
              {{"bucket", bucket_id}, {"start", start}, {"end", end}, {"err", got.error()}});
  }
  return done(end);
}

Result<std::vector<Bucket>> Connector::Buckets(const Context& ctx, const std::string& base) {
  Json answer;
  QOR_RETURN_IF_ERROR(get(ctx, base + "/api/0/buckets/", answer));
  std::vector<Bucket> out;
  auto text = [](const Json& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (answer.is_object()) {
    for (const auto& [id, v] : answer.items()) {
      Bucket b;
      if (v.is_object()) {
        b.ID = text(v, "id");
        b.Type = text(v, "type");
        b.Client = text(v, "client");
        b.Hostname = text(v, "hostname");
      }
      if (b.ID.empty()) b.ID = id;
      out.push_back(std::move(b));
    }
  } else if (!answer.is_null()) {
    std::string path = http::ParseURL(base).value_or(http::URL{}).path;
    return Fail(
        Errorf("{}/api/0/buckets/: unexpected answer: json: cannot unmarshal {} into a "
               "map of buckets",
               path, JSONTypeName(answer)));
  }
  std::sort(out.begin(), out.end(), [](const Bucket& x, const Bucket& y) { return x.ID < y.ID; });
  return out;
}

Result<std::vector<Event>> Connector::Events(const Context& ctx, const std::string& base,
                                             const std::string& bucket_id, Time start, Time end) {
  std::string url =
      fmt::format("{}/api/0/buckets/{}/events?end={}&limit=-1&start={}", base,
                  http::PathSegmentEscape(bucket_id), http::QueryEscape(end.Format()),
                  http::QueryEscape(start.Format()));
  Json answer;
  QOR_RETURN_IF_ERROR(get(ctx, url, answer));
  std::string path = http::ParseURL(base).value_or(http::URL{}).path +
                     "/api/0/buckets/" + bucket_id + "/events";
  auto bad = [&](const std::string& why) {
    return Fail(Errorf("{}: unexpected answer: {}", path, why));
  };
  std::vector<Event> out;
  if (answer.is_null()) return out;
  if (!answer.is_array())
    return bad("json: cannot unmarshal " + JSONTypeName(answer) + " into a list of events");
  for (const Json& v : answer) {
    if (!v.is_object()) {
      // Passed over, so that one odd entry cannot stop its bucket; told once
      // a run, as it would come back with every pass.
      if (!odd_event_warned_) {
        odd_event_warned_ = true;
        log_.Warn("ActivityWatch event that is not an object skipped",
                  {{"bucket", bucket_id}, {"err", "json: cannot unmarshal " + JSONTypeName(v) + " into an event"}});
      }
      continue;
    }
    Event e;
    if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
      if (!it->is_number_integer())
        return bad("json: cannot unmarshal " + JSONTypeName(*it) +
                   " into field \"id\" of type int64");
      e.ID = it->get<int64_t>();
    }
    // The event's own time: one that does not read fails this event only.
    if (auto it = v.find("timestamp"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) {
        e.Unreadable = Errorf("json: cannot unmarshal {} into field \"timestamp\" of type time.Time",
                              JSONTypeName(*it));
      } else if (auto t = Time::ParseMoment(it->get<std::string>())) {
        e.Timestamp = *t;
      } else {
        e.Unreadable = t.error();
      }
    }
    if (auto it = v.find("duration"); it != v.end() && !it->is_null()) {
      if (!it->is_number()) {
        if (!e.Unreadable) {
          e.Unreadable = Errorf("json: cannot unmarshal {} into field \"duration\" of type float64",
                                JSONTypeName(*it));
        }
      } else {
        e.Duration = it->get<double>();
      }
    }
    if (auto it = v.find("data"); it != v.end() && !it->is_null())
      e.Data = DumpJSON(*it, -1, false);
    out.push_back(std::move(e));
  }
  return out;
}

Status Connector::get(const Context& ctx, const std::string& url, Json& out) {
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("Accept", "application/json");
  // One byte beyond the cap tells an answer that is too large from one that
  // just fits.
  req.max_response_bytes = kMaxAnswerBytes + 1;
  req.truncate_response = true;
  auto res = client_.Do(ctx, req);
  if (!res) {
    // Only a server that could not be reached is named so: one that
    // answered and broke off is running, and its own error says what broke.
    if (!Is(res.error(), http::ErrNoConnection)) return Fail(res.error());
    return Fail(Wrap(res.error(), "ActivityWatch is not reachable (is aw-server running?)"));
  }
  std::string path = http::ParseURL(url).value_or(http::URL{}).path;
  if (res->status != 200) {
    std::string_view body = res->body;
    std::string snippet(TrimSpace(body.substr(0, std::min(body.size(), kSnippetBytes))));
    return Fail(Errorf("{}: {} {} {}", path, res->status, http::StatusText(res->status), snippet));
  }
  if (res->body.size() > kMaxAnswerBytes) {
    return Fail(WrapText(ErrAnswerTooLarge,
                         fmt::format("{}: the answer is larger than {} bytes", path, kMaxAnswerBytes)));
  }
  if (JSONHasMoreValuesThan(res->body, kMaxAnswerValues)) {
    return Fail(WrapText(ErrAnswerTooLarge, fmt::format("{}: the answer holds more than {} JSON values",
                                                        path, kMaxAnswerValues)));
  }
  auto parsed = ParseOutsideJSON(std::move(res->body));
  if (!parsed) return Fail(Wrap(parsed.error(), "{}: unexpected answer", path));
  out = std::move(*parsed);
  return OK();
}

namespace internal {

Result<Options> Decode(const connector::Options& options) {
  Options o;
  JsonFields fields;
  fields.Field("url", &o.URL)
      .Field("buckets", &o.Buckets)
      .Field("exclude_hosts", &o.ExcludeHosts)
      .Field("keep_query", &o.KeepQuery)
      .Field("min_duration_secs", &o.MinDurationSecs)
      .Field("backfill_days", &o.BackfillDays);
  QOR_RETURN_IF_ERROR(connector::DecodeOptions(options, fields));
  if (TrimSpace(o.URL).empty()) o.URL = kDefaultURL;
  auto u = http::ParseURL(o.URL);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return Fail(Errorf("url {} is not a valid http(s) address", Quote(http::ShownURL(o.URL))));
  }
  while (EndsWith(o.URL, "/")) o.URL.pop_back();
  if (o.BackfillDays < 0) return Fail("backfill_days must not be negative");
  if (o.BackfillDays == 0) o.BackfillDays = kDefaultBackfillDays;
  if (o.MinDurationSecs < 0) return Fail("min_duration_secs must not be negative");
  for (const auto& b : o.Buckets) {
    if (TrimSpace(b).empty()) return Fail("buckets contains an empty name");
  }
  for (std::string& h : o.ExcludeHosts) {
    std::string lower = AsciiLower(TrimSpace(h));
    std::string_view t = lower;
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.empty()) return Fail("exclude_hosts contains an empty host");
    h = std::string(t);
  }
  return o;
}

bool Selected(const Bucket& b, const std::vector<std::string>& buckets) {
  if (buckets.empty()) {
    return std::find(kDefaultTypes.begin(), kDefaultTypes.end(), b.Type) != kDefaultTypes.end();
  }
  if (std::find(buckets.begin(), buckets.end(), b.ID) != buckets.end()) return true;
  return std::find(buckets.begin(), buckets.end(), b.Type) != buckets.end();
}

std::string EventKey(const Bucket& b, const Event& e) {
  if (e.ID != 0) return fmt::format("{}/{}@{}", b.ID, e.ID, e.Timestamp.Format());
  return b.ID + "/@" + e.Timestamp.Format();
}

std::string FormerEventKey(const Bucket& b, const Event& e) {
  if (e.ID != 0) return fmt::format("{}/{}", b.ID, e.ID);
  return {};
}

Result<std::optional<model::Observation>> ToObservation(const Bucket& b, const Event& e,
                                                        const Options& opts) {
  OrderedJson data = OrderedJson::object();
  std::string raw_data;
  if (!e.Data.empty()) {
    auto parsed = ParseOrderedJSON(e.Data);
    if (!parsed) return Fail(Wrap(parsed.error(), "data"));
    if (!parsed->is_null()) {
      if (!parsed->is_object()) {
        return Fail(Errorf("data: json: cannot unmarshal {} into a value of type object",
                           parsed->is_array()     ? "array"
                           : parsed->is_string()  ? "string"
                           : parsed->is_boolean() ? "bool"
                                                  : "number"));
      }
      data = std::move(*parsed);
      QOR_ASSIGN_OR_RETURN(raw_data, CompactJSON(e.Data));
    }
  }
  model::Observation o;
  o.TS = e.Timestamp;
  o.Host = b.Hostname;
  o.Source = kSourceID;
  OrderedJson extra = OrderedJson::object();
  extra["aw_key"] = EventKey(b, e);
  extra["bucket"] = b.ID;
  extra["bucket_type"] = b.Type;
  extra["duration_secs"] = e.Duration;
  bool has_data = false;
  if (b.Type == "afkstatus") {
    bool afk = Str(data, "status") == "afk";
    o.Kind = afk ? "afk" : "active";
    extra["afk"] = afk;
  } else if (b.Type == "currentwindow") {
    o.Kind = "window";
    o.App = Str(data, "app");
    o.Title = Str(data, "title");
  } else if (b.Type == "web.tab.current") {
    if (auto it = data.find("incognito"); it != data.end() && it->is_boolean() && it->get<bool>()) {
      return std::optional<model::Observation>();
    }
    auto u = http::ParseURL(Str(data, "url"));
    if (!u || (u->scheme != "http" && u->scheme != "https"))
      return std::optional<model::Observation>();
    std::string host = AsciiLower(u->Hostname());
    if (host.empty()) return std::optional<model::Observation>();
    for (const std::string& x : opts.ExcludeHosts) {
      if (host == x || EndsWith(host, "." + x)) return std::optional<model::Observation>();
    }
    o.Kind = "web";
    o.App = BrowserName(b);
    o.Title = Str(data, "title");
    extra["url"] = u->String(opts.KeepQuery);
    extra["host"] = host;
    if (auto it = data.find("audible"); it != data.end() && it->is_boolean())
      extra["audible"] = it->get<bool>();
  } else if (b.Type == "app.editor.activity") {
    o.Kind = "editor";
    o.App = EditorName(b);
    o.Title = Str(data, "file");
    for (const char* k : {"project", "file", "language"}) {
      if (std::string v = Str(data, k); !v.empty()) extra[k] = v;
    }
  } else {
    o.Kind = "event";
    o.App = b.Client;
    o.Title = Str(data, "title");
    if (!raw_data.empty()) {
      extra["data"] = RawJSON(raw_data);
      has_data = true;
    }
  }
  o.Extra = DumpJSON(extra);
  if (o.Extra.size() > kMaxExtra && has_data) {
    extra.erase("data");
    o.Extra = DumpJSON(extra);
  }
  return std::optional<model::Observation>(std::move(o));
}

std::string BrowserName(const Bucket& b) {
  std::string_view id = b.ID;
  if (StartsWith(id, "aw-watcher-web-"))
    id.remove_prefix(std::string_view("aw-watcher-web-").size());
  id = id.substr(0, id.find('_'));
  if (!id.empty() && id != b.ID) {
    std::string name(id);
    if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
  }
  return b.Client;
}

std::string EditorName(const Bucket& b) {
  std::string_view id = b.ID;
  if (StartsWith(id, "aw-watcher-")) id.remove_prefix(std::string_view("aw-watcher-").size());
  id = id.substr(0, id.find('_'));
  if (!id.empty()) return std::string(id);
  return b.Client;
}

KnownCheck MakeKnownCheck(const connector::KnownFunc& known, Remembered& remembered,
                          const connector::KnownAtFunc& known_at) {
  return [known, known_at, &remembered](const Context& ctx, const std::vector<connector::ItemKey>& candidates)
             -> Result<std::set<std::string>> {
    QOR_ASSIGN_OR_RETURN(std::set<std::string> out,
                         connector::StoredKeys(ctx, known, known_at, "aw_key", candidates));
    std::lock_guard lock(remembered.mu);
    for (const auto& c : candidates) {
      if (remembered.keys.contains(c.key)) out.insert(c.key);
    }
    return out;
  };
}

connector::Emit RememberingEmit(const connector::Emit& emit, Remembered& remembered, Clock now) {
  return [emit, &remembered, now](const Context& ctx, model::Observation o) -> Status {
    std::string key;
    if (auto extra = ParseJSON(o.Extra); extra && extra->is_object()) {
      if (auto it = extra->find("aw_key"); it != extra->end() && it->is_string())
        key = it->get<std::string>();
    }
    Time start = o.TS;
    QOR_RETURN_IF_ERROR(emit(ctx, std::move(o)));
    std::lock_guard lock(remembered.mu);
    auto [it, added] = remembered.keys.try_emplace(std::move(key), start);
    if (!added) {
      remembered.by_start.erase({it->second, it->first});
      it->second = start;
    }
    remembered.by_start.emplace(start, it->first);
    while (remembered.keys.size() > kRememberAbove) {
      auto oldest = remembered.by_start.begin();
      if (now().Sub(oldest->first) <= kRememberFor) break;
      auto entry = remembered.keys.find(oldest->second);
      remembered.by_start.erase(oldest);
      remembered.keys.erase(entry);
    }
    return OK();
  };
}

}  // namespace internal

}  // namespace qor::activitywatch
