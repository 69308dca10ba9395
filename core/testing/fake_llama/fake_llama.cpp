/*
 * Launches the fake server as a child process and turns its output and request log back into data
 * for a test. Start makes a private temporary folder holding the request log and an image folder,
 * hands their paths over through FAKE_LLAMA_LOG and FAKE_LLAMA_IMAGES, then reads the first stdout
 * line to learn the port. On a failed start it kills the child and reports the first stderr line
 * that is not a numbered start-up line. Requests rereads the whole log on each call, so it sees
 * what was logged up to that moment.
 */
#include "testing/fake_llama/fake_llama.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace qor::fakellama {

namespace {

// Must match the line the fake prints on stdout once it listens; the port is read from after the
// last colon.
constexpr std::string_view kListening = "fake llama-server listening on http://";
// Prefix of the numbered lines the fake writes to stderr before listening; skipped when looking
// for why a start failed.
constexpr std::string_view kStartupLine = "fake llama-server: start-up line ";

}  // namespace

std::string BinaryPath() { return QOR_FAKE_LLAMA_BINARY; }

Result<std::unique_ptr<FakeLlama>> FakeLlama::Start(Options options) {
  std::unique_ptr<FakeLlama> f(new FakeLlama());
  f->log_path_ = f->dir_.Join("requests.jsonl");
  f->images_dir_ = f->dir_.Join("images");
  // The folder has to exist before the child runs, because the fake writes images into it with a
  // plain file open, which creates no folders.
  if (::mkdir(f->images_dir_.c_str(), 0700) != 0) return Fail(Errorf("mkdir {}", f->images_dir_));

  childproc::Command cmd{.path = BinaryPath()};
  // Port 0 lets the fake's listener pick a free port, which its stdout line then reports.
  cmd.args = {"--host", "127.0.0.1", "--port", "0"};
  if (!options.APIKey.empty()) {
    cmd.args.push_back("--api-key");
    cmd.args.push_back(options.APIKey);
  }
  if (options.External) cmd.args.push_back("--external");
  for (auto& a : options.EngineArgs) cmd.args.push_back(a);
  cmd.env = {"FAKE_LLAMA_LOG=" + f->log_path_, "FAKE_LLAMA_IMAGES=" + f->images_dir_};
  if (!options.Replies.empty()) cmd.env.push_back("FAKE_LLAMA_REPLIES=" + options.Replies);
  for (auto& e : options.Env) cmd.env.push_back(e);

  QOR_ASSIGN_OR_RETURN(f->proc_,
                       childproc::Start(cmd, childproc::Stdio::Null(), childproc::Stdio::Pipe(),
                                        childproc::Stdio::Pipe()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  childproc::LineReader lines(f->proc_->StdoutFd());
  auto line = lines.Next(ctx);
  cancel();
  // An error or timeout, the end of output, or any other first line all count as a failed start.
  if (!line || !*line || !StartsWith(**line, kListening)) {
    (void)f->proc_->Kill();
    // Reaps the killed child before its stderr is read.
    f->proc_->Wait(Context::Background());
    childproc::LineReader errors(f->proc_->StderrFd());
    auto [ectx, ecancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
    auto why = errors.Next(ectx);
    while (why && *why && StartsWith(**why, kStartupLine)) why = errors.Next(ectx);
    ecancel();
    return Fail(Errorf("fake llama-server did not start: {}",
                       why && *why ? **why : std::string("no output")));
  }
  std::string addr = line->value().substr(kListening.size());
  f->port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  return f;
}

FakeLlama::~FakeLlama() {
  // proc_ is null when Start failed before the child was launched.
  if (!proc_) return;
  (void)proc_->Signal(SIGTERM);
  // Wait kills it when the grace runs out.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  proc_->Wait(ctx);
  cancel();
}

std::string FakeLlama::BaseURL() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

std::vector<LoggedRequest> FakeLlama::Requests() const {
  std::vector<LoggedRequest> out;
  auto text = ReadFile(log_path_);
  if (!text) return out;
  for (const auto& line : Split(*text, "\n")) {
    if (line.empty()) continue;
    auto j = ParseJSON(line);
    // Empty or unparsable lines are skipped rather than failing the whole read.
    if (!j) continue;
    LoggedRequest r;
    r.Method = j->value("method", "");
    r.Path = j->value("path", "");
    r.Body = j->value("body", "");
    const Json headers = j->value("headers", Json::object());
    // The fake joins repeated headers into one value with ", ", so each name comes back once.
    for (const auto& [k, v] : headers.items()) {
      r.Headers.Add(k, v.get<std::string>());
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qor::fakellama
