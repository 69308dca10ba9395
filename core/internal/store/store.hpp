// The database: one SQLite file holding sources, observations,
// classifications and pauses, with every query the rest of the system needs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/embed.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/model/model.hpp"

struct sqlite3;

namespace qor::store {

class Conn;

// Returned by GetObservation and GetSource when no row has the id asked for.
inline const Error ErrNotFound = Error::Sentinel("not found");
// A read-only open of a file that does not exist.
inline const Error ErrNoDatabase =
    Error::Sentinel("no database yet: start `qor serve` or record something with `qor emit` first");

inline constexpr Duration kDefaultBusyTimeout = std::chrono::seconds(5);
inline constexpr Duration kOpenTimeout = std::chrono::seconds(30);
// The length of the write-ahead log, in frames (pages), past which a commit
// asks for a checkpoint: SQLite's own default.
inline constexpr int kCheckpointFrames = 1000;
// The length past which the checkpointer's pass holds the connection, so
// that the log starts over (StartCheckpointer).
inline constexpr int kHeldCheckpointFrames = 8 * kCheckpointFrames;

// The filter of ListObservations.
struct ObservationQuery {
  std::string Source;    // empty = every source
  Time From;             // zero = no lower bound; inclusive
  Time To;               // zero = no upper bound; exclusive
  int64_t BeforeID = 0;  // > 0: only what the listing's order puts after this observation
  int Limit = 0;         // < 1 means 50, > 1000 means 1000
  std::string Search;    // empty = no search
};

// One observation as the timelines see it, joined with its newest usable
// classification.
struct TimelineRow {
  int64_t ID = 0;
  Time TS;
  std::string Source;
  std::string Kind;
  std::string App;
  std::string Title;
  std::string Branch;
  bool Private = false;
  bool Classified = false;
  std::string Category;
  std::string Activity;
  std::string TaskID;
  double Confidence = 0;
};

// How many rows of one source fall in a slice of time, and how many of those
// are marked private.
struct RowCount {
  int64_t Rows = 0;
  int64_t Private = 0;

  bool operator==(const RowCount&) const = default;
};

// One part of a counting read over several parts at once
// (Store::FillTimelineRowsCountingParts): its slices, where its rows go and
// what follows its last row. place and done run on the part's own thread.
struct CountingPart {
  std::vector<Time> bounds;
  std::function<Result<TimelineRow*>(Time)> place;
  std::function<Status()> done;               // may be empty
  std::vector<std::vector<RowCount>> counts;  // filled before place is first called
};

// The sources whose observations carry a task's key and summary in extra.
inline const std::vector<std::string> kTaskSources{"jira", "youtrack"};

// One built report day as the day cache keeps it.
struct CachedDay {
  std::string Day;    // local date "YYYY-MM-DD"
  int64_t Stamp = 0;  // the versions of the UTC days it overlaps, added up, when it was built
  std::string Body;
};

// What the day cache holds for a range, read in one transaction.
struct DayCacheState {
  std::map<int64_t, int64_t> Versions;   // UTC day → version; days never written are absent (0)
  std::map<std::string, CachedDay> Days;  // by local date
};

// The UTC day of a moment: floor(Unix milliseconds / 86400000), as the
// versions of the day cache count them.
int64_t UTCDay(Time t);

// The migration files carried in the program, by file name.
const std::vector<embed::File>& Migrations();

// An upgrade of an existing database: the migrations due when it was
// opened read-write.
struct Upgrade {
  std::vector<std::string> Files;  // the due files, in order
  int64_t Rows = 0;                // the observations they upgrade
};
// "upgrading the database (8,000,000 rows), once": what a command shows
// while an upgrade runs.
std::string UpgradeLine(const Upgrade& u);

// What a read-write open tells its caller about an upgrade, on the opening
// thread while it holds the store's connection (so never calling into the
// store). A new database, or one with nothing due, is told nothing.
struct UpgradeHooks {
  // This process holds the write lock for the first due file and is about
  // to apply it: the work of an upgrade starts now.
  std::function<void(const Upgrade&)> Upgrading;
  // Every due file that this process found still due is applied.
  std::function<void(const Upgrade&, Duration took)> Upgraded;
  // Once per open, when a due file waits for another process's write lock
  // longer than the busy wait (WaitForUpgrade).
  std::function<void()> Waiting;
};

struct OpenOptions {
  bool ReadOnly = false;
  Duration Busy{};  // <= 0: 5 seconds
  // Read-write only.
  UpgradeHooks Hooks;
  // While another process holds the write lock that a due migration needs,
  // wait for it until ctx ends instead of failing with ErrUpgradeBusy after
  // the busy wait: the tracker waits for an upgrade that `qor emit` runs,
  // and then finds it applied.
  bool WaitForUpgrade = false;
  // Tests: other migration files (null: Migrations()), and another limit
  // for the settings and the ping.
  const std::vector<embed::File>* Files = nullptr;
  Duration Limit = kOpenTimeout;
};

// A due migration found another process holding the write lock past the
// busy wait: in practice another qor applying it.
inline const Error ErrUpgradeBusy =
    Error::Sentinel("another process is upgrading the database; try again when it is done");

// The last migration that failed on the database at db_path, as its open
// left it for a reader that cannot write (the doctor): kept beside the file
// until a later open applies every due migration.
struct MigrationFailure {
  std::string File;
  std::string Message;  // the error's text
};
std::string MigrationFailureFile(const std::string& db_path);
std::optional<MigrationFailure> LastMigrationFailure(const std::string& db_path);

// Threads. Every operation may be called from any thread, by several at
// once; the store starts no thread of its own but the checkpointer
// (StartCheckpointer). It has one SQLite connection,
// lent to one call at a time: a call waits for it (or for its context's end)
// and a running statement is interrupted when that context ends. ReadTx's and
// ForEachTimelineRow's fn run while their call holds the connection, so fn
// must not call into the same store: the inner call would wait for the
// connection until its context ends. FillTimelineRowsCountingParts starts
// threads of its own for the call and joins them before it returns. Close
// waits for the call holding the connection; every call after it fails.
//
// Locks. mu_ guards busy_, whether the connection is lent out; conn_ itself
// is used only by the call that set busy_, outside mu_. group_mu_ guards the
// queue of grouped inserts and may be taken while a call holds the
// connection; mu_ is never taken while group_mu_ is held.
//
// The checkpointer thread has a connection of its own; it takes the
// store's connection only for a pass that must not be overtaken (see
// StartCheckpointer), and never takes mu_ while it holds group_mu_ or the
// reverse. Close joins it before it waits for the connection.
//
// Lifetime. Open's caller owns the store and must keep it until every thread
// that uses it has been joined (the runtime closes it last).
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the connection and returns its error. Later operations fail.
  Status Close();

  // Moves the checkpoints of the write-ahead log off the writers' path; for
  // long-running processes (serve), while short ones keep SQLite's own and
  // start no thread. Until then the commit that leaves the log at
  // kCheckpointFrames or more checkpoints before it returns, holding the
  // connection, and so every writer waits through the checkpoint's two
  // fsyncs. From now on that commit only wakes a thread of the store's own,
  // which checkpoints in PASSIVE mode on a connection of its own, beside the
  // writers, once per kCheckpointFrames appended. The log starts over only
  // when a commit finds it copied whole, which steady writers rarely let a
  // pass finish in time for: a log that reaches kHeldCheckpointFrames gets
  // one pass holding the connection, with little left to copy, after which
  // the next commit starts it over. Close stops and joins the thread. Call
  // it once, before the store is shared; a read-only store has nothing to
  // checkpoint.
  Status StartCheckpointer();
  // The checkpointer's wake-ups so far, its passes, and those of them that
  // held the connection (tests, benchmarks).
  struct CheckpointCounts {
    int64_t wakeups = 0;
    int64_t passes = 0;
    int64_t held = 0;
  };
  CheckpointCounts Checkpoints() const;
  bool ReadOnly() const { return read_only_; }
  // A number no other Store of this process had or will have: what is
  // remembered about one store's rows is never taken for another's.
  uint64_t Instance() const { return instance_; }

  // Runs fn inside a read-only (deferred) transaction on the store's
  // connection, holding it for the whole call; the transaction is always
  // rolled back. For callers that run their own queries; fn must not keep
  // the handle. The context's end interrupts a running statement.
  Status ReadTx(const Context& ctx, const std::function<Status(sqlite3* db)>& fn);

  // Observations and sources.
  Status InsertObservation(const Context& ctx, model::Observation& o);
  // Stores o unless a stored pause covers its time; false when paused, with
  // nothing stored. The pause check and the insert are one savepoint inside
  // a transaction shared with the calls that wait for the connection
  // meanwhile (group commit): a bad row fails alone, and every call returns
  // after the commit that holds its row. A caller whose context ends before
  // its row is taken stores nothing.
  Result<bool> InsertObservationUnlessPaused(const Context& ctx, model::Observation& o);
  // How many of those calls wait for a transaction now (tests).
  size_t QueuedInserts();
  // The transactions those calls ran so far and the rows they held,
  // whose ratio is the size of a group (benchmarks).
  struct GroupCounts {
    int64_t groups = 0;
    int64_t rows = 0;
  };
  GroupCounts GroupCommits();
  Status UpsertSource(const Context& ctx, const model::Source& s);
  Result<model::Source> GetSource(const Context& ctx, const std::string& id);
  Result<std::vector<model::Source>> ListSources(const Context& ctx);
  Result<model::Observation> GetObservation(const Context& ctx, int64_t id);
  Result<int64_t> CountObservations(const Context& ctx);
  // The carried migration files that the database does not record as
  // applied, in order; also on a read-only store.
  Result<std::vector<std::string>> DueMigrations(const Context& ctx,
                                                 const std::vector<embed::File>& files = Migrations());
  Result<std::vector<model::Observation>> ListObservations(const Context& ctx, const ObservationQuery& q);
  Result<std::set<std::string>> KnownExtraValues(const Context& ctx, const std::string& source,
                                                 const std::string& field,
                                                 const std::vector<std::string>& values);
  // For each (value, time), whether an observation of source holds value as
  // the extra member field and has that time, to the millisecond as stored:
  // a value that keyed another item earlier (an id a recreated history gave
  // out again) does not count for this one. One flag per pair, in order.
  Result<std::vector<bool>> KnownExtraValuesAt(const Context& ctx, const std::string& source,
                                               const std::string& field,
                                               const std::vector<std::pair<std::string, Time>>& values);
  Result<std::vector<Time>> ObservationTimes(const Context& ctx, const std::string& source, Time from,
                                             Time to);
  Result<std::vector<model::Observation>> UnclassifiedScreenshots(const Context& ctx, Time from, Time to,
                                                                  int limit);
  Result<std::vector<model::Observation>> ObservationsAfter(const Context& ctx, int64_t mark, int limit);
  // (highest observation id, highest classification id), 0 for an empty table.
  Result<std::pair<int64_t, int64_t>> MaxIDs(const Context& ctx);

  // Classifications, timeline rows, tasks and pauses.
  Status InsertClassification(const Context& ctx, model::Classification& c);
  Result<std::map<int64_t, std::vector<model::Classification>>> ClassificationsFor(
      const Context& ctx, const std::vector<int64_t>& ids);
  Result<std::vector<model::Classification>> ClassificationsAfter(const Context& ctx, int64_t mark, int limit);
  Result<std::vector<TimelineRow>> TimelineRows(const Context& ctx, Time from, Time to);
  // The rows of TimelineRows from the same single query, one call of fn
  // each, in the same order, without keeping them. The row is fn's to change
  // or swap with one of its own; the next row is written over whatever it
  // holds then. fn's error ends the query and is returned. The connection is
  // held until the last call returns.
  Status ForEachTimelineRow(const Context& ctx, Time from, Time to,
                            const std::function<Status(TimelineRow&)>& fn);
  // The rows of ForEachTimelineRow over [bounds.front(), bounds.back()),
  // handed to fn the same way and in the same order, except those of the
  // counted sources: these are only counted, per slice [bounds[i],
  // bounds[i + 1]), into counts[c][i] for counted[c] (filled before the
  // first call of fn). Counts and rows come from one snapshot; each source is
  // read through its own index range, so a counted source's rows cost their
  // index entries, not a step each. bounds ascend.
  Status ForEachTimelineRowCounting(const Context& ctx, const std::vector<Time>& bounds,
                                    const std::vector<std::string>& counted,
                                    const std::function<Status(TimelineRow&)>& fn,
                                    std::vector<std::vector<RowCount>>& counts);
  // ForEachTimelineRowCounting that writes each row into the row place
  // gives for the row's time, before reading it, or passes over the row when
  // place gives null: a caller that keeps rows has them read once, into its
  // own buffers. Every field of the given row is written. place's error ends
  // the read and is returned.
  Status FillTimelineRowsCounting(const Context& ctx, const std::vector<Time>& bounds,
                                  const std::vector<std::string>& counted,
                                  const std::function<Result<TimelineRow*>(Time)>& place,
                                  std::vector<std::vector<RowCount>>& counts);
  // FillTimelineRowsCounting over each part's bounds, all in one snapshot,
  // each part read on a connection and a thread of its own, so that a long
  // range costs about its longest part. Parts may follow each other in time
  // or not; each part's place and done run on its thread, never two of one
  // part at once. The first error (a place's or done's, or the read's) ends
  // every part and is returned, after every thread has been joined. One
  // part, a read-only store (which may not take the write lock that lines
  // the snapshots up), or a write lock held elsewhere past the busy wait,
  // reads the parts one after another on the store's connection instead.
  Status FillTimelineRowsCountingParts(const Context& ctx, const std::vector<std::string>& counted,
                                       std::vector<CountingPart>& parts);
  // Called with i once the i-th part's reader has its snapshot, while the
  // write lock is held (tests).
  void OnReaderStartedForTest(std::function<void(size_t)> fn) { reader_started_for_test_ = std::move(fn); }
  Result<std::map<std::string, std::string>> TaskSummaries(const Context& ctx,
                                                           const std::vector<std::string>& keys);
  Status SyncPause(const Context& ctx, Time now, bool paused, std::optional<Time> until);
  Result<bool> PausedAt(const Context& ctx, Time t);

  // The day cache: every write with a time in a day bumps that UTC day's
  // version in its own transaction (triggers). ReadDayCache reads the
  // versions of the UTC days first_utc..last_utc and the days of key from
  // first_day to last_day in one snapshot. PutCachedDays stores days under
  // key and drops those of every other key, so old options and rules leave
  // nothing behind; a read-only store refuses it.
  Result<DayCacheState> ReadDayCache(const Context& ctx, const std::string& key, const std::string& first_day,
                                     const std::string& last_day, int64_t first_utc, int64_t last_utc);
  Status PutCachedDays(const Context& ctx, const std::string& key, const std::vector<CachedDay>& days);
  // ReadDayCache's days one at a time, in date order, for a caller that
  // drops each before the next: versions is filled first, then fn is
  // called for each day with a view of its body that holds during the
  // call; fn returns false to stop. fn runs while the connection is held,
  // so it must not call the store. Without bodies, only the dates and
  // stamps are read (an empty body), which reads no blob.
  Status ForEachCachedDay(const Context& ctx, const std::string& key, const std::string& first_day,
                          const std::string& last_day, int64_t first_utc, int64_t last_utc, bool bodies,
                          std::map<int64_t, int64_t>& versions,
                          const std::function<bool(const std::string& day, int64_t stamp, std::string_view body)>& fn);
  // The versions of ReadDayCache alone, for a caller that has the days.
  Result<std::map<int64_t, int64_t>> ReadDayVersions(const Context& ctx, int64_t first_utc, int64_t last_utc);

 private:
  friend Result<std::unique_ptr<Store>> Open(const Context&, const std::string&, const OpenOptions&);
  Store(std::unique_ptr<Conn> conn, bool read_only);

  // Waits for the connection (or the context's end), then runs fn on it with
  // the busy handler and interrupts tied to ctx. A failure after the context
  // ended is reported as the context's error.
  Status Use(const Context& ctx, const std::function<Status(Conn&)>& fn);
  // Use that waits for the connection under wait, and runs fn with the busy
  // handler and interrupts tied to run instead.
  Status Use(const Context& wait, const Context& run, const std::function<Status(Conn&)>& fn);

  // FillTimelineRowsCounting, calling filled (when set) with each row
  // written.
  Status CountingRead(const Context& ctx, const std::vector<Time>& bounds, const std::vector<std::string>& counted,
                      const std::function<Result<TimelineRow*>(Time)>& place,
                      const std::function<Status(TimelineRow&)>& filled,
                      std::vector<std::vector<RowCount>>& counts);

  // The parts of FillTimelineRowsCountingParts on the store's connection,
  // one after another in one transaction.
  Status CountingPartsInTurn(const Context& ctx, const std::vector<std::string>& counted,
                             std::vector<CountingPart>& parts);
  // n read connections to the store's file, each inside a read transaction
  // of the same snapshot.
  Result<std::vector<std::unique_ptr<Conn>>> StartReaders(const Context& ctx, size_t n);
  // Reads parts[i] on readers[i], each on a thread of its own.
  Status ReadParts(const Context& ctx, const std::vector<std::string>& counted, std::vector<CountingPart>& parts,
                   std::vector<std::unique_ptr<Conn>>& readers);
  std::function<void(size_t)> reader_started_for_test_;

  // One call of InsertObservationUnlessPaused waiting for a transaction.
  struct GroupInsert;
  // Takes the waiting inserts (at most kGroupMax) into one transaction on
  // c and writes each its outcome after the commit; the caller marks them
  // done once it has let go of the connection.
  std::vector<std::shared_ptr<GroupInsert>> RunGroup(Conn& c);
  static constexpr size_t kGroupMax = 64;

  // The checkpointer's thread, connection and wake-up (StartCheckpointer).
  struct Checkpointer;
  // After each commit on the store's connection, in place of SQLite's own
  // checkpoint there: wakes the checkpointer once the log is long enough.
  static int WalHook(void* checkpointer, sqlite3* db, const char* name, int frames);
  void RunCheckpointer(const Context& ctx, Checkpointer& cp);
  std::unique_ptr<Checkpointer> checkpointer_;

  std::unique_ptr<Conn> conn_;
  bool read_only_;
  uint64_t instance_;

  // The single connection is handed out one caller at a time; waiting for it
  // honours the caller's context.
  std::mutex mu_;
  std::condition_variable cv_;  // busy_ became false
  // Guarded by mu_:
  bool busy_ = false;

  // Lock order: mu_ is never taken while group_mu_ is held.
  std::mutex group_mu_;
  // Guarded by group_mu_:
  std::deque<std::shared_ptr<GroupInsert>> group_;
  bool group_leader_ = false;  // a call is taking the connection for the next group
  std::thread::id group_last_leader_;  // the thread of the call that led the last group
  size_t group_unclaimed_ = 0;  // calls given an outcome that have not yet taken it
  GroupCounts group_counts_;
};

// Opens the database at path (see the .cpp for the steps). The settings and
// the ping have 30 seconds; due migrations run to their end however long
// they take, each file in one transaction, unless ctx ends first.
Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path, const OpenOptions& o);
// busy <= 0 means 5 seconds.
Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path, bool read_only,
                                    Duration busy = Duration::zero());

// Open with another list of migration files and limit (tests).
Result<std::unique_ptr<Store>> OpenWithMigrations(const Context& ctx, const std::string& path, bool read_only,
                                                  Duration busy, const std::vector<embed::File>& migrations,
                                                  Duration limit = kOpenTimeout);

}  // namespace qor::store
