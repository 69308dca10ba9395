#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/defer.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/webapi/webapi.hpp"
#include "internal/http/server.hpp"
#include "internal/tz/zone.hpp"

namespace qor::webapi {

namespace internal {

Time Backfill(Time now, int64_t days, const tz::Zone& zone) {
  tz::Civil c = zone.ToCivil(now);
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) - days,
                y, m, d);
  c.year = y;
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  return zone.FromCivil(c);
}

}  // namespace internal

void Poll(const Context& ctx, const log::Logger& logger, const connector::RunOptions& run,
          const PollOptions& opts, const Fetch& fetch, const connector::Emit& emit) {
  const Clock now_of = opts.Now ? opts.Now : Clock(&Time::Now);
  // The start of the last pass that reported everything it fetched.
  std::optional<Time> mark;
  Refused refused;
  connector::Loop(ctx, logger, run, [&](const Context& pass_ctx) -> Status {
    // Made first, so it runs once the pass's answers and events are gone:
    // a pass over large pages would otherwise leave their freed blocks
    // resident until the next one.
    Defer give_back([] { http::GiveBackMemory(); });
    const Time now = now_of();
    const Time since =
        mark ? mark->Add(-opts.Overlap) : internal::Backfill(now, opts.BackfillDays, *tz::Local());
    QOR_ASSIGN_OR_RETURN(Batch batch, fetch(pass_ctx, since));
    for (const Skip& s : batch.Skipped) {
      if (refused.First(s.Attr + "=" + s.Name)) logger.Warn("item skipped", {{s.Attr, s.Name}, {"err", s.Err}});
    }
    QOR_RETURN_IF_ERROR(
        Report(pass_ctx, logger, opts.SourceID, std::move(batch.Events), run.Known, emit, &refused));
    if (opts.Order == Feed::kOldestFirst && batch.Capped) {
      // The next since is the resume moment itself, but never later than
      // now: an item dated in the future (a clock glitch) must not carry
      // the mark past everything that comes until then.
      if (batch.Resume) mark = std::min(batch.Resume->Add(opts.Overlap), now);
    } else {
      mark = now;
    }
    return OK();
  });
}

Status Report(const Context& ctx, const log::Logger& logger, const std::string& source_id,
              std::vector<Event> events, const connector::KnownFunc& known,
              const connector::Emit& emit, Refused* refused) {
  if (events.empty()) return OK();
  std::set<std::string> seen;
  if (known) {
    std::vector<std::string> uids;
    uids.reserve(events.size());
    for (const auto& e : events) uids.push_back(e.UID);
    auto found = known(ctx, "uid", uids);
    if (!found) return Fail(Wrap(found.error(), "check reported events"));
    seen = std::move(*found);
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.TS < b.TS; });
  for (auto& e : events) {
    if (e.UID.empty() || seen.contains(e.UID)) continue;
    if (e.Unreadable) {
      // Stored at no time rather than at a wrong one; the others go on.
      if (refused == nullptr || refused->First(e.UID)) {
        logger.Warn("item skipped", {{"uid", e.UID}, {"err", *e.Unreadable}});
      }
      continue;
    }
    Json extra = Json::object();  // a sorted map: members in key order
    for (auto& [k, v] : e.Extra) extra[k] = std::move(v);
    extra["uid"] = e.UID;
    model::Observation o;
    o.TS = e.TS;
    o.Source = source_id;
    o.Kind = e.Kind;
    o.App = e.App;
    // Cleaned before the cut, so the stored title keeps to the limit.
    o.Title = Truncate(CleanText(e.Title), kMaxTitleBytes);
    o.Extra = DumpJSON(extra);
    if (auto st = emit(ctx, std::move(o)); !st) {
      // One item too large or invalid to store must not hold back every
      // later one: it is passed over, and read (and refused) again only
      // while it stays inside the overlap.
      if (!connector::IsRefusal(st.error())) return st;
      if (refused == nullptr || refused->First(e.UID)) {
        logger.Warn("item refused", {{"uid", e.UID}, {"err", st.error()}});
      }
      continue;
    }
    seen.insert(e.UID);
  }
  return OK();
}

std::string UTCDayBefore(Time t) {
  int64_t days = t.Unix() / 86400;
  if (t.Unix() % 86400 < 0) --days;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days - 1, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string FirstLine(std::string_view text) {
  for (const std::string& line : Split(text, "\n")) {
    std::string_view t = TrimSpace(line);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string Truncate(std::string_view text, size_t n) { return CutBytes(text, n); }

}  // namespace qor::webapi
