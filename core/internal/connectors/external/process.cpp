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

std::string TypeName(const OrderedJson& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error NotObservation(const std::string& why) { return Errorf("not a JSON observation: {}", why); }

// The line's output record: seven optional members, nothing else.
struct Line {
  Time ts;
  std::string source, kind, app, title, id;
  std::string extra;  // as written, compact; empty when missing or null
};

Result<Line> DecodeLine(std::string_view text) {
  OrderedJson j;
  // A stream read stops after the first value: what follows it on the line
  // is ignored.
  std::istringstream in{std::string(text)};
  try {
    in >> j;
  } catch (const std::exception& e) {
    return Fail(NotObservation(e.what()));
  }
  if (!j.is_object()) {
    return Fail(NotObservation(
        fmt::format("json: cannot unmarshal {} into a value of type object", TypeName(j))));
  }
  static const std::array<std::string_view, 7> kNames = {"ts",    "source", "kind", "app",
                                                         "title", "extra",  "id"};
  Line l;
  for (const auto& [key, value] : j.items()) {
    auto it = std::find(kNames.begin(), kNames.end(), key);
    if (it == kNames.end()) {
      it = std::find_if(kNames.begin(), kNames.end(),
                        [&](std::string_view n) { return EqualFoldAscii(n, key); });
    }
    if (it == kNames.end())
      return Fail(NotObservation(fmt::format("json: unknown field \"{}\"", key)));
    std::string_view name = *it;
    if (value.is_null()) continue;
    if (name == "extra") {
      l.extra = DumpJSON(value, -1, false);
      continue;
    }
    if (!value.is_string()) {
      return Fail(
          NotObservation(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                                     TypeName(value), key, name == "ts" ? "time.Time" : "string")));
    }
    const std::string& s = value.get_ref<const std::string&>();
    if (name == "ts") {
      auto t = Time::Parse(s);
      if (!t) return Fail(NotObservation(t.error().Message()));
      l.ts = *t;
    } else if (name == "source") {
      l.source = s;
    } else if (name == "kind") {
      l.kind = s;
    } else if (name == "app") {
      l.app = s;
    } else if (name == "title") {
      l.title = s;
    } else {
      l.id = s;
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
    connector::Loop(ctx, log_, opts.Interval, run);
    return OK();
  }
  SteadyClock steady;
  internal::daemonLoop(ctx, log_, clock_ ? *clock_ : steady, run);
  return OK();
}

Status Connector::runOnce(const Context& ctx, const connector::RunOptions& opts,
                          const connector::Emit& emit) {
  const std::string& program = manifest_.Command.front();
  std::string path;
  if (StartsWith(program, "/")) {
    path = program;
  } else if (program.find_first_of("/\\") != std::string::npos) {
    path = JoinPath(dir_, program);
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

  Stopper stopper(ctx, proc, grace_, wake_w.Get());
  std::jthread errors([&] {
    (void)internal::readLines(proc.StderrFd(), wake_r.Get(), kMaxErrLine,
                              [&](std::string_view line, bool) {
                                log_.Info("connector stderr", {{"line", std::string(line)}});
                              });
  });

  int64_t number = 0;
  Status read = internal::readLines(
      proc.StdoutFd(), wake_r.Get(), kMaxLine, [&](std::string_view line, bool too_long) {
        ++number;
        if (too_long) {
          log_.Warn("connector line is too long, skipped",
                    {{"line", number}, {"limit", static_cast<int64_t>(kMaxLine)}});
          return;
        }
        if (TrimSpace(line).empty()) return;
        Status st = handle(ctx, line, opts, emit);
        if (st || ctx.Done()) return;
        log_.Warn("connector line rejected",
                  {{"line", number},
                   {"err", st.error()},
                   {"text", line.size() <= kPreviewBytes ? std::string(line)
                                                         : CutRawBytes(line, kPreviewBytes)}});
      });
  errors.join();
  childproc::ExitStatus status = proc.Wait(stopper.Hard());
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

void daemonLoop(const Context& ctx, const log::Logger& log, connector::LoopClock& clock,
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

Status readLines(int fd, int stop_fd, size_t limit,
                 const std::function<void(std::string_view line, bool too_long)>& take) {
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
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, stop_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return OK();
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
