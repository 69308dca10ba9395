#include "internal/ai/engine/supervisor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "internal/ai/engine/supervisor_internal.hpp"
#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/http/client.hpp"
#include "internal/http/listener.hpp"

namespace qor::engine {

namespace {

// How long the output copier may go on after the server ended: a child of
// the server's own could hold the pipe open for ever.
constexpr Duration kOutputGrace = std::chrono::seconds(2);

// A program named by a relative path is made absolute: the server starts
// in the program's folder, where the relative path would name another file.
std::string ProgramPath(const std::string& binary) {
  return binary.find('/') == std::string::npos ? binary : AbsPath(binary);
}

// Copies the server's output into its tail until the pipe's end, or until
// woken once the server has ended.
void CopyOutput(int fd, int wake_fd, internal::TailBuffer& tail) {
  char buf[8192];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (void)tail.Write(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;  // the end of the output, or a read error
    }
    if (p[1].revents != 0) return;
  }
}

// The key file of a server that has ended (or never started), with the
// temporary folder made for it.
void RemoveKeyFile(const std::string& file, const std::string& dir) {
  if (!file.empty()) (void)::unlink(file.c_str());
  if (!dir.empty()) (void)::rmdir(dir.c_str());
}

// Ready when /health answers 200; the API key is not sent.
bool probe(const Context& ctx, const http::Client& client, const std::string& url) {
  auto res = client.Get(ctx, url);
  return res.has_value() && res->status == 200;
}

}  // namespace

std::string_view StateText(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kStarting:
      return "starting";
    case State::kReady:
      return "ready";
    case State::kFailed:
      return "failed";
  }
  return "stopped";
}

// One started server.
struct Supervisor::Process {
  std::unique_ptr<childproc::Process> cmd;
  pid_t pid = 0;
  std::shared_ptr<internal::TailBuffer> tail;
  UniqueFd out;          // the read end of the server's stdout and stderr
  std::string key_file;  // removed once the server is ready or ends
  std::string key_dir;   // a temporary folder of the key file, or empty
  Pipe wake;             // written to stop the copier

  std::mutex copy_mu;
  std::condition_variable copy_cv;
  bool copied = false;  // guarded by copy_mu

  // Guarded by the supervisor's mu_:
  bool exited = false;  // set once, by the waiter, after exit_err
  std::optional<Error> exit_err;
  bool stopping = false;  // the supervisor itself ends the process

  std::jthread copy_thread;
  std::jthread wait_thread;  // declared last, so joined first; it joins copy_thread
};

Supervisor::Supervisor(SupervisorConfig cfg)
    : cfg_(std::move(cfg)), since_(Time::Now()), tail_(std::make_shared<internal::TailBuffer>()) {}

Supervisor::~Supervisor() { Stop(); }

std::unique_ptr<Supervisor> NewSupervisor(SupervisorConfig cfg) {
  return std::make_unique<Supervisor>(std::move(cfg));
}

void Supervisor::setStateLocked(State s) {
  state_ = s;
  since_ = Time::Now();
}

Error Supervisor::fail(Error err) {
  std::lock_guard l(mu_);
  err_msg_ = err.Message();
  setStateLocked(State::kFailed);
  return err;
}

Result<Endpoint> Supervisor::Ensure(const Context& ctx) {
  // Stop cancels this context, so it never waits behind a loading model.
  auto [sctx, cancel_start] = WithCancel(ctx);
  const CancelFunc cancel = cancel_start;
  uint64_t id;
  {
    std::lock_guard l(mu_);
    id = next_start_++;
    starts_.emplace(id, cancel);
  }
  Defer forget([this, id, cancel] {
    {
      std::lock_guard l(mu_);
      starts_.erase(id);
    }
    cancel();
  });

  std::lock_guard start_lock(start_mu_);
  {
    std::lock_guard l(mu_);
    if (state_ == State::kReady && proc_ && !proc_->exited) return endpoint_;
  }
  // Cancelled while it waited for the start lock: start nothing.
  if (auto err = sctx.Err(); !err) return Fail(err.error());
  stopLocked();
  return start(sctx);
}

void Supervisor::Stop() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, c] : starts_) cancels.push_back(c);
  }
  // Called without the state lock: a start's wake-up takes it.
  for (auto& c : cancels) c();
  std::lock_guard start_lock(start_mu_);
  stopLocked();
}

SupervisorStatus Supervisor::Status() const {
  std::lock_guard l(mu_);
  SupervisorStatus s;
  s.State = state_;
  s.Error = err_msg_;
  s.Since = since_;
  if (proc_ && !proc_->exited) s.PID = proc_->pid;
  if (state_ == State::kStarting || state_ == State::kFailed) s.Log = tail_->Lines();
  return s;
}

Result<Endpoint> Supervisor::start(const Context& ctx) {
  const std::string program = ProgramPath(cfg_.Binary);
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return Fail(fail(Wrap(SysError("stat", program, errno), "llama-server is missing")));
  }
  auto port = internal::FreePort();
  if (!port) return Fail(fail(port.error()));
  auto key = internal::RandomKey();
  if (!key) return Fail(fail(key.error()));

  const pid_t self = ::getpid();
  internal::ReapStale(cfg_.StateDir, program, self, cfg_.Log);
  // Stopped while leftovers were reaped: start nothing.
  if (auto err = ctx.Err(); !err) return Fail(err.error());

  auto p = std::make_shared<Process>();
  p->tail = std::make_shared<internal::TailBuffer>(internal::kTailLines, cfg_.Log);
  std::string key_dir;
  auto key_file = internal::WriteKeyFile(cfg_.StateDir, self, *key, key_dir);
  if (!key_file) return Fail(fail(Wrap(key_file.error(), "start llama-server")));
  p->key_file = *key_file;
  p->key_dir = key_dir;
  // Until a waiter owns the file, a failed start removes it here.
  Defer drop_key([&p] {
    if (!p->cmd) RemoveKeyFile(p->key_file, p->key_dir);
  });
  childproc::Command cmd{.path = program,
                         .args = internal::BuildArgs(cfg_, *port, *key_file),
                         .dir = DirName(program)};
  internal::ApplyProcAttrHook(cmd);
  // stdout and stderr share one pipe, so the tail has them in the order written.
  auto out = MakePipe();
  if (!out) return Fail(fail(Wrap(out.error(), "start llama-server")));
  auto wake = MakePipe(/*non_blocking=*/true);
  if (!wake) return Fail(fail(Wrap(wake.error(), "start llama-server")));
  auto started =
      childproc::Start(cmd, childproc::Stdio::Null(), childproc::Stdio::Fd(out->write.Get()),
                       childproc::Stdio::Fd(out->write.Get()));
  out->write.Reset();  // the child has its own; the copier sees the end when it exits
  if (!started) return Fail(fail(Wrap(started.error(), "start llama-server")));
  p->cmd = std::move(*started);
  p->pid = p->cmd->Pid();
  p->out = std::move(out->read);
  p->wake = std::move(*wake);
  p->copy_thread = std::jthread([p = p.get()] {
    CopyOutput(p->out.Get(), p->wake.read.Get(), *p->tail);
    {
      std::lock_guard l(p->copy_mu);
      p->copied = true;
    }
    p->copy_cv.notify_all();
  });

  if (auto bound = internal::BindToParent(*p->cmd); !bound) {
    cfg_.Log.Warn("llama-server is not tied to this process: it may outlive a crash",
                  {{"err", bound.error()}});
  }
  internal::WritePIDFile(cfg_.StateDir, self, p->pid);

  Endpoint ep{fmt::format("http://127.0.0.1:{}/v1", *port), *key};
  {
    std::lock_guard l(mu_);
    proc_ = p;
    tail_ = p->tail;
    endpoint_ = ep;
    err_msg_.clear();
    setStateLocked(State::kStarting);
  }
  cfg_.Log.Info("llama-server starting",
                {{"pid", p->pid}, {"port", *port}, {"model", BaseName(cfg_.GGUF)}});
  p->wait_thread = std::jthread([this, p = p.get()] { waiter(p); });

  return awaitReady(ctx, p, *port, std::move(ep));
}

Result<Endpoint> Supervisor::awaitReady(const Context& ctx, const std::shared_ptr<Process>& p,
                                        int port, Endpoint ep) {
  const Duration timeout =
      cfg_.StartTimeout > Duration::zero() ? cfg_.StartTimeout : internal::kDefaultStartTimeout;
  const std::string health = fmt::format("http://127.0.0.1:{}/health", port);
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(2)});
  const SteadyTime deadline = internal::StartClock() + timeout;
  SteadyTime next_probe = std::chrono::steady_clock::now() + internal::kProbeInterval;
  for (;;) {
    {
      std::unique_lock l(mu_);
      WaitUntil(ctx, l, exited_cv_, std::min(next_probe, deadline), [&] { return p->exited; });
      if (p->exited) {
        Error err =
            WrapText(*p->exit_err, fmt::format("llama-server exited during startup ({}):\n{}",
                                               p->exit_err->Message(), p->tail->String()));
        err_msg_ = err.Message();
        setStateLocked(State::kFailed);
        return Fail(err);
      }
    }
    if (ctx.Done()) {
      abortStart(p);
      return Fail(ctx.Err().error());
    }
    SteadyTime now = std::chrono::steady_clock::now();
    if (internal::StartClock() >= deadline) {
      abortStart(p);
      return Fail(fail(Errorf("llama-server did not become ready within {}:\n{}",
                              FormatDuration(timeout), p->tail->String())));
    }
    if (now < next_probe) continue;
    next_probe = now + internal::kProbeInterval;
    if (!probe(ctx, client, health)) continue;
    bool ready = false;
    {
      std::lock_guard l(mu_);
      if (proc_ == p && !p->exited) {
        setStateLocked(State::kReady);
        ready = true;
      }
    }
    // The server read its key at start-up: the file need not outlive that.
    RemoveKeyFile(p->key_file, "");
    if (ready) cfg_.Log.Info("llama-server ready", {{"port", port}});
    return ep;
  }
}

void Supervisor::waiter(Process* p) {
  // What the server started in its group ends with it, whether it was
  // stopped or died: nothing of it may run on unsupervised.
  childproc::ExitStatus status = p->cmd->WaitGroup(Context::Background(), internal::kStopGrace);
  {
    std::unique_lock l(p->copy_mu);
    if (!p->copy_cv.wait_for(l, kOutputGrace, [p] { return p->copied; })) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(p->wake.write.Get(), &b, 1);
    }
  }
  p->copy_thread.join();
  RemoveKeyFile(p->key_file, p->key_dir);
  internal::RemovePIDFile(cfg_.StateDir, ::getpid(), p->pid);
  Error err = Error::WithPayload(status.String(), status);
  std::lock_guard l(mu_);
  p->exit_err = err;
  p->exited = true;
  exited_cv_.notify_all();
  if (proc_.get() == p && !p->stopping) {
    err_msg_ = "llama-server exited unexpectedly: " + err.Message();
    setStateLocked(State::kFailed);
  }
}

void Supervisor::abortStart(const std::shared_ptr<Process>& p) {
  {
    std::lock_guard l(mu_);
    p->stopping = true;
  }
  (void)p->cmd->Kill();  // fails only when it has ended already
  std::unique_lock l(mu_);
  exited_cv_.wait(l, [&] { return p->exited; });
  if (proc_ == p) {
    proc_.reset();
    setStateLocked(State::kStopped);
  }
}

void Supervisor::stopLocked() {
  std::shared_ptr<Process> p;
  bool ended = false;
  {
    std::lock_guard l(mu_);
    if (!proc_) return;
    p = proc_;
    p->stopping = true;
    ended = p->exited;
  }
  if (!ended) {
    (void)internal::Terminate(*p->cmd);
    std::unique_lock l(mu_);
    if (!exited_cv_.wait_for(l, internal::kStopGrace, [&] { return p->exited; })) {
      l.unlock();
      (void)p->cmd->Kill();
      l.lock();
      exited_cv_.wait(l, [&] { return p->exited; });
    }
  }
  std::lock_guard l(mu_);
  if (proc_ == p) {
    proc_.reset();
    err_msg_.clear();
    setStateLocked(State::kStopped);
  }
}

namespace internal {

std::vector<std::string> BuildArgs(const SupervisorConfig& cfg, int port,
                                   std::string_view key_file) {
  // Flag and value pairs, one a line.
  // clang-format off
  std::vector<std::string> args = {
      "--host", "127.0.0.1",
      "--port", std::to_string(port),
      "--api-key-file", std::string(key_file),
      "-m", cfg.GGUF,
      "--mmproj", cfg.MMProj,
      "-c", std::to_string(cfg.CtxSize > 0 ? cfg.CtxSize : 4096),
      "-np", "1",
      "-rea", "off",
      "--no-webui",
      "--cache-ram", "256"};
  // clang-format on
  if (cfg.ImageMaxTokens > 0) {
    args.push_back("--image-max-tokens");
    args.push_back(std::to_string(cfg.ImageMaxTokens));
  }
  if (cfg.IdleUnloadSecs > 0) {
    args.push_back("--sleep-idle-seconds");
    args.push_back(std::to_string(cfg.IdleUnloadSecs));
  }
  args.insert(args.end(), cfg.ExtraArgs.begin(), cfg.ExtraArgs.end());
  return args;
}

Result<std::string> WriteKeyFile(const std::string& folder, pid_t owner, std::string_view key,
                                 std::string& dir_made) {
  dir_made.clear();
  std::string dir = folder;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "qor-engine-XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) return Fail(SysError("mkdtemp", templ, errno));
    dir = dir_made = templ;
  } else {
    QOR_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  }
  std::string path = JoinPath(dir, fmt::format("engine-{}.key", owner));
  (void)::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(SysError("open", path, errno));
  std::string line = std::string(key) + "\n";
  if (::write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    int err = errno;
    (void)::unlink(path.c_str());
    return Fail(SysError("write", path, err));
  }
  return path;
}

Result<int> FreePort() {
  QOR_ASSIGN_OR_RETURN(http::Listener l, http::ListenTCP("127.0.0.1", 0));
  int port = l.Port();
  l.Close();
  return port;
}

Result<std::string> RandomKey() {
  unsigned char b[16];
  QOR_RETURN_IF_ERROR(crypto::RandomBytes(b, sizeof b));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char c : b) {
    key.push_back(kHex[c >> 4]);
    key.push_back(kHex[c & 0xF]);
  }
  return key;
}

TailBuffer::TailBuffer(size_t max, log::Logger log) : max_(max), log_(std::move(log)) {}

size_t TailBuffer::Write(std::string_view data) {
  const size_t size = data.size();
  std::vector<std::string> finished;
  const bool logging = log_.Enabled(log::Level::kDebug);
  {
    std::lock_guard l(mu_);
    // Only the first kMaxTailLine bytes of a line are kept: a program that
    // writes without line feeds must not grow the tail without bound.
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (part_.size() < kMaxTailLine) {
        part_.append(piece.substr(0, kMaxTailLine - part_.size()));
      }
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      std::string line = std::move(part_);
      part_.clear();
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (logging) finished.push_back(line);
      lines_.push_back(std::move(line));
      if (lines_.size() > max_) lines_.pop_front();
    }
  }
  for (const auto& line : finished) log_.Debug("llama-server", {{"line", line}});
  return size;
}

std::vector<std::string> TailBuffer::Lines() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out(lines_.begin(), lines_.end());
  if (!part_.empty()) out.push_back(part_);
  return out;
}

std::string TailBuffer::String() const {
  std::vector<std::string> lines = Lines();
  size_t from = lines.size() > 15 ? lines.size() - 15 : 0;
  return JoinStrings(
      std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()),
      "\n");
}

}  // namespace internal

}  // namespace qor::engine
