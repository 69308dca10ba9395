// Running a connector program: its command line and environment, the two
// pipes it writes to, stopping its process group, and the daemon's restarts.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/connectors/external/external.hpp"

namespace qor::external {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kPreviewBytes = 200;

class SteadyClock final : public connector::LoopClock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const Context& ctx, SteadyTime t) override { return ctx.SleepUntil(t); }
};

Error NotObservation(const std::string& why) { return Errorf("not a JSON observation: {}", why); }

// The line's output record: seven optional members, nothing else.
struct Line {
  Time ts;
  std::string source, kind, app, title, id;
  std::string extra;  // as written, compact; empty when missing or null
};

// The end of the JSON value that starts at pos (white space before it
// skipped), found without recursion and without checking it: the caller
// validates the span. Unbalanced text runs to the end.
size_t ValueEnd(std::string_view s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
  size_t depth = 0;
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '"') {
      for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
        if (s[pos] == '\\') ++pos;
      }
      if (pos < s.size()) ++pos;
      if (depth == 0) return pos;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return pos;
      if (--depth == 0) return pos + 1;
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':')) {
      return pos;
    }
    ++pos;
  }
  return pos;
}

// The JSON type of a valid compact value, by its first byte.
std::string_view TypeOf(std::string_view value) {
  switch (value.empty() ? 'n' : value[0]) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// Decodes the line's first JSON value. The value is checked and compacted by
// the iterative scanner, with its depth bound, and `extra` is kept as that
// text: parsing it into a tree would recurse once per level (a line of
// nested brackets far under the line cap overflowed the stack) and would
// rewrite big numbers, number text and duplicate members.
Result<Line> DecodeLine(std::string_view text) {
  // The line's own object is one level more than its extra may nest.
  auto compact = CompactJSON(text.substr(0, ValueEnd(text, 0)), model::kMaxExtraDepth + 1);
  if (!compact && Is(compact.error(), ErrJSONTooDeep)) {
    // Counted as the store's guard and `qor emit` count an extra's levels.
    return Fail(WrapText(compact.error(),
                         fmt::format("not a JSON observation: exceeded max depth: nesting is deeper "
                                     "than {} levels",
                                     model::kMaxExtraDepth)));
  }
  if (!compact) return Fail(WrapText(compact.error(), "not a JSON observation: " + compact.error().Message()));
  std::string_view j = *compact;
  if (j[0] != '{') {
    return Fail(NotObservation(
        fmt::format("json: cannot unmarshal {} into a value of type object", TypeOf(j))));
  }
  Line l;
  size_t pos = 1;
  while (j[pos] != '}') {
    size_t key_end = ValueEnd(j, pos);
    auto key_json = ParseJSON(j.substr(pos, key_end - pos));
    if (!key_json || !key_json->is_string()) return Fail(NotObservation("invalid member name"));
    const std::string key = key_json->get<std::string>();
    size_t value_end = ValueEnd(j, key_end + 1);
    std::string_view value = j.substr(key_end + 1, value_end - key_end - 1);
    pos = j[value_end] == ',' ? value_end + 1 : value_end;
    static const std::array<std::string_view, 7> kNames = {"ts",    "source", "kind", "app",
                                                           "title", "extra",  "id"};
    // Names are matched exactly: "Title" is another member, not this one.
    if (std::find(kNames.begin(), kNames.end(), key) == kNames.end()) {
      return Fail(NotObservation(fmt::format("json: unknown field \"{}\"", key)));
    }
    if (value == "null") continue;
    if (key == "extra") {
      l.extra = std::string(value);
      continue;
    }
    if (value[0] != '"') {
      return Fail(
          NotObservation(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                                     TypeOf(value), key, key == "ts" ? "time.Time" : "string")));
    }
    auto decoded = ParseJSON(value);
    if (!decoded) return Fail(NotObservation(decoded.error().Message()));
    std::string s = decoded->get<std::string>();
    if (key == "ts") {
      auto t = Time::ParseMoment(s);
      if (!t) return Fail(NotObservation(t.error().Message()));
      l.ts = *t;
    } else if (key == "source") {
      l.source = std::move(s);
    } else if (key == "kind") {
      l.kind = std::move(s);
    } else if (key == "app") {
      l.app = std::move(s);
    } else if (key == "title") {
      l.title = std::move(s);
    } else {
      l.id = std::move(s);
    }
  }
  return l;
}

// The stop of one process run: SIGTERM to the group when the run's context
// ends, and when the program has not exited after the grace, SIGKILL to the
// group and an end to reading (a grandchild may still hold the pipes).
class Stopper {
 public:
  Stopper(const Context& ctx, childproc::Process& proc, Duration grace, int wake_fd)
      : thread_([this, ctx, &proc, grace, wake_fd] {
          std::unique_lock lock(mu_);
          WaitUntil(ctx, lock, cv_, std::nullopt, [this] { return finished_; });
          if (finished_) return;
          lock.unlock();
          (void)proc.SignalGroup(SIGTERM);
          lock.lock();
          if (cv_.wait_for(lock, grace, [this] { return finished_; })) return;
          lock.unlock();
          (void)proc.Kill();
          cancel_hard_();
          char b = 1;
          (void)!::write(wake_fd, &b, 1);
        }) {}
  ~Stopper() { Finish(); }

  // Ends when the grace is over: Wait under it kills the group.
  const Context& Hard() const { return hard_; }
  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::pair<Context, CancelFunc> hard_pair_ = WithCancel(Context::Background());
  Context hard_ = hard_pair_.first;
  CancelFunc cancel_hard_ = hard_pair_.second;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace

Status Connector::Run(const Context& ctx, const connector::RunOptions& opts,
                      const connector::Emit& emit) {
  auto run = [&](const Context& c) { return runOnce(c, opts, emit); };
  if (manifest_.Mode == "interval") {
    connector::Loop(ctx, log_, opts, run);
    return OK();
  }
  SteadyClock steady;
  internal::DaemonLoop(ctx, log_, clock_ ? *clock_ : steady, [&](const Context& c) {
    Status st = run(c);
    // A daemon's pass is one process run; it ends when the program exits.
    if (opts.Outcome && !c.Done()) opts.Outcome(st);
    return st;
  });
  return OK();
}

Status Connector::runOnce(const Context& ctx, const connector::RunOptions& opts,
                          const connector::Emit& emit) {
  const std::string& program = manifest_.Command.front();
  std::string path;
  if (StartsWith(program, "/")) {
    path = program;
  } else if (program.find_first_of("/\\") != std::string::npos) {
    // Cleaned, so that a start error names the file and not "bin/../x".
    path = CleanPath(JoinPath(dir_, program));
  } else {
    auto found = childproc::LookPath(program);
    if (!found) return Fail(Wrap(found.error(), "start {}", program));
    path = std::move(*found);
  }
  std::string options = "{}";
  if (opts.Options.is_object()) options = DumpJSON(opts.Options);
  QOR_RETURN_IF_ERROR(MakeDirs(state_dir_, 0700));

  childproc::Command cmd;
  cmd.path = path;
  cmd.args.assign(manifest_.Command.begin() + 1, manifest_.Command.end());
  cmd.dir = dir_;
  // Laid over the inherited environment, replacing variables of the same
  // name: a duplicate would be read as the first one by most programs.
  cmd.env = {"QOR_CONNECTOR_ID=" + manifest_.ID, "QOR_OPTIONS=" + options,
             fmt::format("QOR_INTERVAL_SECS={}",
                         std::chrono::duration_cast<std::chrono::seconds>(opts.Interval).count()),
             "QOR_STATE_DIR=" + state_dir_};
  cmd.process_group = true;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd wake_r(wake[0]), wake_w(wake[1]);

  auto started = childproc::Start(cmd, childproc::Stdio::Null(), childproc::Stdio::Pipe(),
                                  childproc::Stdio::Pipe());
  if (!started) return Fail(Wrap(started.error(), "start {}", path));
  childproc::Process& proc = **started;
  log_.Info("connector process started", {{"pid", static_cast<int64_t>(proc.Pid())}});
  // A tracker that is killed cannot stop the group itself: the guard does.
  if (auto tied = childproc::BindToParent(proc); !tied) {
    log_.Warn("connector process is not tied to this process: it may outlive a crash",
              {{"err", tied.error()}});
  }

  Stopper stopper(ctx, proc, grace_, wake_w.Get());
  // Without it (an old kernel) a child left holding a pipe keeps the run
  // reading until the tracker stops it.
  UniqueFd exited(proc.OpenExitFd().value_or(-1));
  bool err_held = false, out_held = false;
  std::jthread errors([&] {
    (void)internal::ReadLines(
        proc.StderrFd(), wake_r.Get(), kMaxErrLine,
        [&](std::string_view line, bool) { log_.Info("connector stderr", {{"line", std::string(line)}}); },
        exited.Get(), &err_held);
  });

  int64_t number = 0;
  // A daemon runs for good: the first line it hands on shows that this run
  // works, which a failure of an earlier run must no longer hide.
  bool healthy_told = manifest_.Mode == "interval" || !opts.Outcome;
  Status read = internal::ReadLines(
      proc.StdoutFd(), wake_r.Get(), kMaxLine, [&](std::string_view line, bool too_long) {
        ++number;
        if (too_long) {
          log_.Warn("connector line is too long, skipped",
                    {{"line", number}, {"limit", static_cast<int64_t>(kMaxLine)}});
          return;
        }
        if (TrimSpace(line).empty()) return;
        Status st = handle(ctx, line, opts, emit);
        if (st && !healthy_told && !ctx.Done()) {
          healthy_told = true;
          opts.Outcome(OK());
        }
        if (st || ctx.Done()) return;
        log_.Warn("connector line rejected",
                  {{"line", number},
                   {"err", st.error()},
                   {"text", line.size() <= kPreviewBytes ? std::string(line)
                                                         : CutRawBytes(line, kPreviewBytes)}});
      },
      exited.Get(), &out_held);
  // The program has exited but what it left behind holds a pipe: stop it
  // (the group still bears the program's id, which stays unreaped until
  // Wait) and stop reading, so that the next run can start.
  if (out_held) {
    (void)proc.Kill();
    char b = 1;
    (void)!::write(wake_w.Get(), &b, 1);
  }
  errors.join();
  if (err_held) (void)proc.Kill();
  // What the program left running in its group (a job sent to the
  // background with its output elsewhere) ends with the run, stopped as a
  // stopped program is: one left behind each run would pile up by the day.
  childproc::ExitStatus status = proc.WaitGroup(stopper.Hard(), grace_);
  stopper.Finish();
  if (ctx.Done()) return OK();
  if (!read && status.Success()) return Fail(Wrap(read.error(), "read output"));
  if (status.Success()) return OK();
  return Fail(Wrap(status.Err().error(), "connector process"));
}

Status Connector::handle(const Context& ctx, std::string_view text,
                         const connector::RunOptions& opts, const connector::Emit& emit) {
  QOR_ASSIGN_OR_RETURN(Line l, DecodeLine(text));
  if (!l.source.empty() && l.source != manifest_.ID) {
    return Fail(Errorf("source {}: a connector reports only as its own id {}", Quote(l.source),
                       Quote(manifest_.ID)));
  }
  model::Observation o;
  o.TS = l.ts;
  o.Source = manifest_.ID;
  o.Kind = l.kind;
  o.App = l.app;
  o.Title = l.title;
  o.Extra = l.extra;
  if (!l.id.empty()) {
    if (opts.Known) {
      QOR_ASSIGN_OR_RETURN(auto known, opts.Known(ctx, "event_id", {l.id}));
      if (known.contains(l.id)) return OK();
    }
    QOR_ASSIGN_OR_RETURN(std::string extra, model::NormalizeExtra(o.Extra));
    QOR_ASSIGN_OR_RETURN(Json members, ParseJSON(extra));
    members["event_id"] = l.id;
    o.Extra = DumpJSON(members);
  }
  return emit(ctx, std::move(o));
}

namespace internal {

void DaemonLoop(const Context& ctx, const log::Logger& log, connector::LoopClock& clock,
                const std::function<Status(const Context&)>& run) {
  Duration backoff = std::chrono::seconds(1);
  for (;;) {
    SteadyTime start = clock.Now();
    Status st = run(ctx);
    if (ctx.Done()) return;
    Duration delay = clock.Now() - start >= kLongRun ? Duration(std::chrono::seconds(1)) : backoff;
    log::Attrs attrs;
    if (!st) attrs.push_back({"err", st.error()});
    attrs.push_back({"in", delay});
    log.Warn("connector process exited, restarting", attrs);
    if (!clock.SleepUntil(ctx, clock.Now() + delay)) return;
    backoff = std::min<Duration>(delay * 2, kMaxBackoff);
  }
}

Status ReadLines(int fd, int stop_fd, size_t limit,
                 const std::function<void(std::string_view line, bool too_long)>& take,
                 int exit_fd, bool* held) {
  std::optional<SteadyTime> linger_end;  // set once the program has exited
  std::vector<char> buf(kReadBuffer);
  std::string line;      // up to limit + 1 bytes of the current line
  size_t total = 0;      // bytes of the current line so far
  bool last_cr = false;  // the line's last byte so far is "\r"
  auto finish = [&](bool ended_by_newline) {
    if (ended_by_newline && last_cr) {
      if (line.size() == total) line.pop_back();
      --total;
    }
    bool too_long = total > limit;
    if (line.size() > limit) line.resize(limit);
    take(line, too_long);
    line.clear();
    total = 0;
    last_cr = false;
  };
  for (;;) {
    // Unused entries have fd -1, which poll passes over.
    pollfd p[3] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {linger_end ? -1 : exit_fd, POLLIN, 0}};
    int timeout = -1;
    if (linger_end) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*linger_end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (held) *held = true;
        return OK();
      }
      timeout = static_cast<int>(left.count());
    }
    int n = ::poll(p, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    if (p[1].revents & POLLIN) return OK();
    if (p[2].revents != 0) linger_end = std::chrono::steady_clock::now() + kPipeLinger;
    if (p[0].revents == 0) continue;
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(SysError("read", errno));
    }
    if (got == 0) {
      if (total > 0) finish(false);
      return OK();
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!part.empty()) {
        if (line.size() <= limit) line.append(part.substr(0, limit + 1 - line.size()));
        total += part.size();
        last_cr = part.back() == '\r';
      }
      if (nl == std::string_view::npos) break;
      finish(true);
      chunk.remove_prefix(nl + 1);
    }
  }
}

}  // namespace internal

}  // namespace qor::external
