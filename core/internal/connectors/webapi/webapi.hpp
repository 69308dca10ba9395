// The common base of the connectors that read a web service's API with a
// personal token: the account options, the rules for a base URL, one
// JSON-over-HTTP client per account and the polling frame that turns a
// service's recent items into observations exactly once. The connector
// that runs a service from its description is in service.hpp.
//
// Nothing here keeps state on disk; a Client and the mark of Poll belong to
// one Run of one connector and are touched by its thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/http/client.hpp"

namespace qor::tz {
class Zone;
}

namespace qor::webapi {

inline constexpr int kDefaultBackfillDays = 14;
inline constexpr Duration kClientTimeout = std::chrono::seconds(30);
// Answers above this many bytes are refused; one byte more is read to tell.
inline constexpr size_t kMaxAnswerBytes = 16777216;
// Answers holding more JSON values (member names counted) are refused
// before they are parsed: the byte cap alone lets 16 MiB of "{}," become
// hundreds of megabytes of tree (some 80 bytes a value, twice over where a
// service keeps a copy of its items' payloads). A page of any service's
// items holds tens of thousands. An answer that is not paged grows with the
// service's activity (a Jira issue holds its whole change log) and is read
// through an AnswerShape instead.
inline constexpr size_t kMaxAnswerValues = 500000;
// An answer refused for its size (bytes, or values kept), wrapped by the
// error that names the request.
inline const qor::Error ErrAnswerTooLarge = qor::Error::Sentinel("the answer is too large");
inline constexpr size_t kMaxErrorBodyBytes = 300;
inline constexpr size_t kMaxTitleBytes = 300;
// The limit of comment and work-log texts kept in extra records.
inline constexpr size_t kMaxBodyBytes = 2000;
inline constexpr std::string_view kUserAgent = "qorvane (local time tracker)";

// The account options every web connector accepts; its keys stand at the top
// level of the connector's options beside the connector's own.
struct Account {
  std::string URL;
  std::string Token;
  std::string TokenEnv;
  int64_t BackfillDays = 0;

  // Adds the four keys to a connector's strict options decoder.
  void AddFields(JsonFields& fields);

  // Normalises URL (scheme added, the default when empty) and backfill_days,
  // and checks the rest; the first problem is returned.
  Status Check(std::string_view default_url);
  // The token to send; "url is required" when there is no URL.
  Result<std::string> Ready() const;
  // The token from token_env or token, trimmed.
  Result<std::string> Secret() const;
};

// A base URL split by our own RFC 3986 reading. Path is kept decoded and is
// escaped again whenever a request URL is written.
struct URL {
  std::string Scheme;  // lower case
  bool HasUser = false;
  std::string Host;  // without brackets for IPv6
  std::string Port;  // digits, may be empty
  std::string Path;  // decoded
  bool HasQuery = false;
  std::string RawQuery;
  bool HasFragment = false;

  // "scheme://host[:port]" with brackets around an IPv6 host.
  std::string Origin() const;
};

// "https://" before a text that names no scheme; trimmed otherwise.
std::string WithScheme(std::string_view text);
// An https URL, or an http one to this computer, without credentials, query
// or fragment; trailing "/" cut from the path. Its errors name the text as
// http::ShownURL gives it.
Result<URL> ParseBaseURL(std::string_view text);

// Query values: names in sorted order when encoded; values of one name keep
// their order.
using Values = std::map<std::string, std::vector<std::string>>;

// Reads a decoded answer into the caller's records; an error fails the
// request as "<method> /<path>: <error>".
using Decoder = std::function<Status(const Json& answer)>;

// How one request's answer is read when it is not a page of a paged list
// (one record that grows with outside activity, such as a Jira issue with
// its whole change log): only the members its decoder reads are built
// (Keep: member names, at any depth), and the values kept are capped at
// MaxValues instead of the answer's values at kMaxAnswerValues.
struct AnswerShape {
  std::function<bool(std::string_view name)> Keep;
  size_t MaxValues = kMaxAnswerValues;
};

// Adds authentication headers to each outgoing request (and may replace the
// fixed ones).
using AuthFunc = std::function<void(http::ClientRequest& req)>;

// An answer whose status lies outside 200 to 299; carried as the payload of
// the Error whose text is Error(). Find it with As<StatusError>(err).
struct StatusError {
  std::string Method;
  std::string Path;  // "/" and the path relative to the base URL, no query
  int Status = 0;
  std::string Body;  // trimmed, cut to 300 bytes

  std::string Error() const;
};

// Whether err is or wraps a StatusError with one of the codes.
bool IsStatus(const qor::Error& err, std::initializer_list<int> codes);

// The client of one account. It never follows a redirect: a header that
// carries the token would travel along to wherever the answer points. Nor
// does an error carry the token: where an answer's body echoes it (some
// gateways write the request's Authorization into their 401), the secret,
// and the credentials of an Authorization header the auth function set
// (the Basic form of e-mail and token), read "…" in the error's body.
class Client {
 public:
  // base_url is parsed by ParseBaseURL; no http client means a new one with
  // the 30 s time-out and proxies from the environment; secret (the
  // account's token) is kept out of error texts.
  static Result<Client> New(std::string_view base_url, std::optional<http::Client> http = std::nullopt,
                            AuthFunc auth = nullptr, std::string secret = "");

  // into may be empty: then the body is not decoded.
  Result<http::Headers> Get(const Context& ctx, std::string_view path, const Values& query = {},
                            const Decoder& into = nullptr, const AnswerShape* shape = nullptr) const;
  Result<http::Headers> Post(const Context& ctx, std::string_view path, const Json& body,
                             const Decoder& into = nullptr) const;

  const URL& Base() const { return base_; }

 private:
  Client(URL base, http::Client http, AuthFunc auth, std::string secret)
      : base_(std::move(base)), http_(std::move(http)), auth_(std::move(auth)),
        secret_(std::move(secret)) {}
  Result<http::Headers> Do(const Context& ctx, std::string_view method, std::string_view path,
                           const Values& query, const Json* body, const Decoder& into,
                           const AnswerShape* shape) const;

  URL base_;
  http::Client http_;
  AuthFunc auth_;
  std::string secret_;
};

// One item of a service as a connector's fetch returns it.
struct Event {
  std::string UID;
  Time TS;
  std::string Kind;
  std::string App;
  std::string Title;
  std::map<std::string, Json> Extra;
  // Why the item's time does not read (no time of the service's forms, or
  // one outside what a Time holds), when it does not: Report passes the
  // item over with a warning naming it, and the pass goes on.
  std::optional<Error> Unreadable;
};

// The order a service's feed is read in, which decides where the pass after
// a capped one begins.
enum class Feed {
  // Newest first: a capped pass read the newest items, and the next one
  // starts from this pass's start like any other. Keeping the mark would
  // return the same newest pages every pass for the rest of the Run.
  kNewestFirst,
  // Oldest first: a capped pass read the oldest items only, and the next
  // one goes on from the newest moment it read (Batch::Resume).
  kOldestFirst,
};

// What one fetch found. Capped: the fetch stopped at its paging limit with
// more items possibly left; Resume: the newest moment a capped fetch of an
// oldest-first feed read.
// Skipped: what the fetch passed over whole (an item whose own answer
// could not be read), each named by a log attribute (Attr=Name) in the one
// warning Poll writes for it a Run; the pass goes on.
struct Skip {
  std::string Attr, Name;
  Error Err;
};
struct Batch {
  std::vector<Event> Events;
  bool Capped = false;
  std::optional<Time> Resume;  // with Capped only
  std::vector<Skip> Skipped;
};

using Fetch = std::function<Result<Batch>(const Context& ctx, Time since)>;

struct PollOptions {
  std::string SourceID;
  int64_t BackfillDays = kDefaultBackfillDays;
  Duration Overlap{};
  Clock Now;  // empty: the wall clock
  Feed Order = Feed::kNewestFirst;
};

// Runs the collection loop until ctx ends: each pass fetches from the last
// good pass's start minus the overlap (backfill_days back before the first
// success), reports what came and only then moves the mark, never past the
// pass's own start.
void Poll(const Context& ctx, const log::Logger& logger, const connector::RunOptions& run,
          const PollOptions& opts, const Fetch& fetch, const connector::Emit& emit);

// The uids of items passed over for their own content (refused by the
// pipeline, or a time that does not read), so that each is warned about once
// per Run.
using Refused = connector::WarnedOnce;

// Emits each event whose uid this source has not stored yet, earliest first.
// An item whose time does not read, or that the pipeline refuses for its own
// content (too large, invalid), is skipped with a warning naming it, once per
// refused (every time without); any other emit error ends the call.
Status Report(const Context& ctx, const log::Logger& logger, const std::string& source_id,
              std::vector<Event> events, const connector::KnownFunc& known,
              const connector::Emit& emit, Refused* refused = nullptr);

// The UTC calendar date of the day before t's, "2024-05-09": what a
// service's exclusive "after" date wants to include t's own day.
std::string UTCDayBefore(Time t);

// The first line that is not blank, trimmed; "" when there is none.
std::string FirstLine(std::string_view text);
// At most n bytes: cut on a character boundary and ended with "…".
std::string Truncate(std::string_view text, size_t n);

namespace internal {
// "/" + the base path + "/" + ref, the query sorted, escaped for the wire.
Result<std::string> RequestURL(const URL& base, std::string_view path, const Values& query,
                               std::string* ref_path);
// url.Values encoding: names sorted, '+' for a space.
std::string EncodeQuery(const Values& query);
// text with every occurrence of each non-empty secret replaced by "…", the
// longer secrets first.
std::string MaskSecrets(std::string text, std::vector<std::string> secrets);
// Since of the first pass: now moved back by days calendar days in the zone
// (the local one in Poll), the wall-clock time kept.
Time Backfill(Time now, int64_t days, const tz::Zone& zone);
}  // namespace internal

}  // namespace qor::webapi
