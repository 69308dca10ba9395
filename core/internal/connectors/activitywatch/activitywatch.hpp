// The ActivityWatch importer: the events a local ActivityWatch server
// recorded (windows, browser tabs, editor files, away time and any other
// bucket), read over its REST API and handed on once each, keyed by aw_key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/http/client.hpp"
#include "internal/model/model.hpp"

namespace qor::activitywatch {

inline constexpr const char* kSourceID = "activitywatch";
inline constexpr const char* kDefaultURL = "http://127.0.0.1:5600";
inline constexpr int64_t kDefaultBackfillDays = 7;
// Each pass reads this much before a bucket's cursor again.
inline constexpr Duration kLookBack = std::chrono::hours(2);
inline constexpr Duration kWindow = std::chrono::hours(24);
// The newest event of a bucket that ended less than this ago may still grow.
inline constexpr Duration kHoldBack = std::chrono::seconds(180);
inline constexpr size_t kRememberAbove = 1000;
inline constexpr Duration kRememberFor = std::chrono::seconds(93780);  // 26 h 3 min
inline constexpr size_t kMaxExtra = 65536;
// A read whose answer is refused for its size is read again in halves, as
// long as the halves are no shorter than this; a shorter one is skipped.
inline constexpr Duration kMinSpan = std::chrono::minutes(1);
// Nor is a span split once this many answers of one import were refused: a
// server that ignores the bounds it is asked for would otherwise be asked
// thousands of times for its largest answer.
inline constexpr int kMaxRefusedReads = 64;

// What an answer refused for its size (bytes or JSON values) wraps.
inline const Error ErrAnswerTooLarge = Error::Sentinel("answer too large");

// [connectors.activitywatch.options], decoded strictly.
struct Options {
  std::string URL;
  std::vector<std::string> Buckets;
  std::vector<std::string> ExcludeHosts;
  bool KeepQuery = false;
  double MinDurationSecs = 0;
  int64_t BackfillDays = 0;
};

struct Bucket {
  std::string ID;
  std::string Type;
  std::string Client;
  std::string Hostname;
};

struct Event {
  int64_t ID = 0;
  Time Timestamp;
  double Duration = 0;  // seconds
  std::string Data;     // the data object as raw JSON; "" when none
  // Why the event does not read, when it does not (a timestamp that is no
  // RFC 3339 time or lies outside what a Time holds, a duration that is no
  // number): the event is passed over, the others of its bucket are
  // imported.
  std::optional<Error> Unreadable;

  Time End() const;
};

// The keys emitted during one Run, with the start of their event.
struct Remembered {
  std::mutex mu;
  // Guarded by mu:
  std::map<std::string, Time, std::less<>> keys;
  // The same entries by their start, oldest first (the views name the keys
  // above): pruning takes the oldest and stops at the first too young to
  // go. Visiting every entry at each emit cost 7.7 ms an event once a busy
  // day (an event a second) kept some 90,000 entries young.
  std::set<std::pair<Time, std::string_view>> by_start;
};

// Which of the candidates' aw_keys are stored or were emitted in this Run.
using KnownCheck = std::function<Result<std::set<std::string>>(
    const Context&, const std::vector<connector::ItemKey>& candidates)>;

const std::string& ExtraSchema();

class Connector final : public connector::Connector, public connector::OptionsValidator {
 public:
  Connector(log::Logger log, Clock now);

  std::string ID() override { return kSourceID; }
  model::Source Describe() override;
  Status ValidateOptions(const connector::Options& options) override;
  Status Run(const Context& ctx, const connector::RunOptions& opts,
             const connector::Emit& emit) override;

  // One pass over every selected bucket, moving their cursors on.
  Status Collect(const Context& ctx, std::map<std::string, Time>& cursors, const KnownCheck& known,
                 const connector::Emit& emit, const Options& opts);
  // The bucket's events from `from` to now, stored read by read: the next
  // cursor, or the error (those of the reads before it stay stored, and are
  // known when read again).
  Result<Time> ImportBucket(const Context& ctx, Time from, Time now, const Bucket& b,
                            const Options& opts, const KnownCheck& known,
                            const connector::Emit& emit);
  Result<std::vector<Bucket>> Buckets(const Context& ctx, const std::string& base);
  Result<std::vector<Event>> Events(const Context& ctx, const std::string& base,
                                    const std::string& bucket_id, Time start, Time end);

 private:
  Status get(const Context& ctx, const std::string& url, Json& out);
  // The bucket's events from start to end appended to out, done called with
  // the end of each read as it is over (read or skipped as too dense);
  // refused reads counted in refused.
  Status readSpan(const Context& ctx, const std::string& base, const std::string& bucket_id,
                  Time start, Time end, std::vector<Event>& out, int& refused,
                  const std::function<Status(Time)>& done);
  // The events' observations handed to emit, but for those known.
  Status store(const Context& ctx, const Bucket& b, const Options& opts, const KnownCheck& known,
               const connector::Emit& emit, const std::vector<Event>& events);

  const log::Logger log_;
  http::Client client_;
  const Clock now_;
  // Set once an event that is not an object was warned about in this Run,
  // and the keys of events whose time did not read, warned about once a
  // Run each; Run is called by one thread at a time, which alone touches
  // them.
  bool odd_event_warned_ = false;
  connector::WarnedOnce bad_time_warned_;
  // The spans skipped as too dense, by bucket, so that a pass that reads
  // them again (the look-back) does not warn again; the same thread alone.
  std::map<std::string, std::vector<std::pair<Time, Time>>> skipped_;
};

std::unique_ptr<Connector> New(log::Logger log = log::Logger::Discard());

namespace internal {

Result<Options> Decode(const connector::Options& options);
bool Selected(const Bucket& b, const std::vector<std::string>& buckets);
// "<bucket>/<id>@<start>", or "<bucket>/@<start>" for an event without an
// id: a server installed again numbers its events from 1 again.
std::string EventKey(const Bucket& b, const Event& e);
// The key rows stored before the start was part of it carry: "<bucket>/<id>";
// empty for an event without an id, whose key always held its start.
std::string FormerEventKey(const Bucket& b, const Event& e);
// The observation of the event, or nothing when the event is declined.
Result<std::optional<model::Observation>> ToObservation(const Bucket& b, const Event& e,
                                                        const Options& opts);
std::string BrowserName(const Bucket& b);
std::string EditorName(const Bucket& b);
// The known-key check and the remembering emit of one Run.
KnownCheck MakeKnownCheck(const connector::KnownFunc& known, Remembered& remembered,
                          const connector::KnownAtFunc& known_at = {});
connector::Emit RememberingEmit(const connector::Emit& emit, Remembered& remembered, Clock now);

}  // namespace internal

}  // namespace qor::activitywatch
