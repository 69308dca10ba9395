// A stand-in for llama.cpp's llama-server, for tests: it takes the command
// line the engine supervisor builds, serves the OpenAI-compatible routes on
// our own HTTP server, and answers as its environment scripts it
// (script.hpp). With --external it plays a user's own server and needs no
// model files; otherwise -m and --mmproj must name files, as for the real
// one.
//
// It first prints its numbered start-up lines on standard error, then, once
// listening, "fake llama-server listening on http://<host>:<port>" on
// standard output (--port 0 picks a free port). SIGTERM or SIGINT stops it
// with exit status 0. FAKE_LLAMA_MODE makes it misbehave as a real server
// may: exit at once, never get ready, ignore SIGTERM, die once ready.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/http/listener.hpp"
#include "internal/http/server.hpp"
#include "testing/fake_llama/routes.hpp"
#include "testing/fake_llama/script.hpp"

namespace qor::fakellama {
namespace {

struct Args {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string api_key;
  std::string model;
  std::string mmproj;
  bool external = false;
};

// Flags of the real server that the supervisor passes and the fake only
// accepts: those with a value, and those without.
const std::set<std::string> kValueFlags = {
    "-c", "-np", "-rea", "--cache-ram", "--image-max-tokens", "--sleep-idle-seconds"};
const std::set<std::string> kSwitches = {"--no-webui"};

Result<Args> ParseArgs(int argc, char** argv) {
  Args a;
  std::string key_file;
  std::map<std::string, std::string*> strings = {{"--host", &a.host},
                                                 {"--api-key", &a.api_key},
                                                 {"--api-key-file", &key_file},
                                                 {"-m", &a.model},
                                                 {"--mmproj", &a.mmproj}};
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--external") {
      a.external = true;
      continue;
    }
    if (kSwitches.contains(flag)) continue;
    bool takes_value = flag == "--port" || strings.contains(flag) || kValueFlags.contains(flag);
    if (!takes_value) return Fail(Errorf("invalid argument: {}", flag));
    if (i + 1 >= argc) return Fail(Errorf("{} needs a value", flag));
    std::string value = argv[++i];
    if (flag == "--port") {
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return Fail(Errorf("bad port: {}", value));
      a.port = static_cast<int>(p);
    } else if (auto it = strings.find(flag); it != strings.end()) {
      *it->second = value;
    }
  }
  if (!key_file.empty()) {
    // As the real server reads it: one key a line; the first one is ours.
    auto text = ReadFileLimited(key_file, 4096);
    if (!text) return Fail(Errorf("--api-key-file: {}", text.error().Message()));
    std::string_view first = *text;
    first = first.substr(0, first.find('\n'));
    a.api_key = std::string(TrimSpace(first));
    if (a.api_key.empty()) return Fail(Errorf("--api-key-file {}: no key", key_file));
  }
  return a;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int Run(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr, "error: %s\n", args.error().Message().c_str());
    return 1;
  }
  if (!args->external) {
    for (const auto& [flag, path] :
         {std::pair{"-m", args->model}, std::pair{"--mmproj", args->mmproj}}) {
      if (!IsFile(path)) {
        std::fprintf(stderr, "error: %s: no such model file: '%s'\n", flag, path.c_str());
        return 1;
      }
    }
  }
  auto script = ScriptFromEnv([](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  });
  if (!script) {
    std::fprintf(stderr, "error: %s\n", script.error().Message().c_str());
    return 2;
  }

  for (int i = 1; i <= script->StartupLines; ++i) {
    std::fprintf(stderr, "fake llama-server: start-up line %d of %d\r\n", i, script->StartupLines);
  }
  std::fflush(stderr);
  if (script->Mode == ProcessMode::kExitNow) return 1;

  // Blocked before the server starts its threads, so only sigwait sees
  // them. SIGUSR1 is the server's own word that it has become ready
  // (die-after-ready).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  if (script->Mode == ProcessMode::kIgnoreTerm) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    sigaddset(&stop, SIGTERM);
  }
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Setup setup;
  setup.APIKey = args->api_key;
  if (!args->model.empty()) setup.ModelName = BaseName(args->model);
  if (script->Mode == ProcessMode::kDieAfterReady)
    setup.OnReady = [] { ::kill(::getpid(), SIGUSR1); };
  Routes routes(std::move(*script), setup);
  http::ServerOptions options;
  // Screenshots travel inside the body as base64.
  options.max_body_bytes = 64 << 20;
  http::Server server(routes.AsHandler(), options);
  auto listener = http::ListenTCP(args->host, args->port);
  if (!listener) {
    std::fprintf(stderr, "error: %s\n", listener.error().Message().c_str());
    return 1;
  }
  int port = listener->Port();
  if (Status st = server.Serve(std::move(*listener)); !st) {
    std::fprintf(stderr, "error: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("fake llama-server listening on http://%s:%d\n", args->host.c_str(), port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  // The health answer that made it ready still goes out before it dies.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  (void)server.Shutdown(ctx);  // cut whatever is left after the grace
  cancel();
  return sig == SIGUSR1 ? 1 : 0;
}

}  // namespace
}  // namespace qor::fakellama

int main(int argc, char** argv) { return qor::fakellama::Run(argc, argv); }
