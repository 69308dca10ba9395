// `qor emit` start-up beside its floor: one sqlite3 CLI insert into the same
// database, with emit's synchronous setting, run in alternating pairs so
// that both see the same machine load. Reports the median of the paired
// ratios (wall time) and, when valgrind is there, the instruction counts of
// one run of each, which do not depend on the load at all. Then `qor mcp` up
// to its tool list (an AI client's initialize, initialized and tools/list on
// standard input, which then ends) beside `qor version`, the least a command
// costs, the same way.
//
// QOR_BENCH_PAIRS sets the number of pairs (default 300).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  int status = -1;
  double ms = 0;
};

// Runs argv with stdin read from in_file, stdout and stderr sent to the
// given files ("/dev/null" when unused) and waits for it.
Run Spawn(const std::vector<std::string>& argv, const std::string& err_file = "/dev/null",
          const std::string& in_file = "/dev/null", const std::string& out_file = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Run r;
  pid_t pid = -1;
  auto start = Clock::now();
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  r.status = status;
  return r;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

Run MustSpawn(const std::vector<std::string>& argv, const std::string& in_file = "/dev/null") {
  Run r = Spawn(argv, "/dev/null", in_file);
  if (r.status != 0) {
    std::fprintf(stderr, "emit_startup_bench: %s failed (status %d)\n", argv[0].c_str(), r.status);
    std::exit(1);
  }
  return r;
}

// Instructions of one run under callgrind (user space, the dynamic loader
// included), or nothing when valgrind cannot run.
std::optional<double> Instructions(const std::vector<std::string>& argv, const std::string& log,
                                   const std::string& in_file = "/dev/null") {
  std::vector<std::string> full{"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"};
  full.insert(full.end(), argv.begin(), argv.end());
  if (Spawn(full, log, in_file).status != 0) return std::nullopt;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("Collected :");
    if (at != std::string::npos) return std::stod(line.substr(at + 11));
  }
  return std::nullopt;
}

// Runs a and b in alternating pairs (a with its input from a_in), so that
// neither always gets the warmer turn and both see the same machine load,
// and prints the medians of each and of the paired ratios beside target.
void PrintPairs(const char* title, const std::vector<std::string>& a, const char* a_name,
                const std::vector<std::string>& b, const char* b_name, int pairs, double target,
                const std::string& a_in = "/dev/null") {
  std::vector<double> ratios, a_ms, b_ms;
  for (int i = 0; i < pairs; i++) {
    Run ra, rb;
    if (i % 2 == 0) {
      ra = MustSpawn(a, a_in);
      rb = MustSpawn(b);
    } else {
      rb = MustSpawn(b);
      ra = MustSpawn(a, a_in);
    }
    a_ms.push_back(ra.ms);
    b_ms.push_back(rb.ms);
    ratios.push_back(ra.ms / rb.ms);
  }
  std::printf("%s, %d pairs\n", title, pairs);
  std::printf("  %-16s median %.2f ms\n", a_name, Quantile(a_ms, 0.5));
  std::printf("  %-16s median %.2f ms\n", b_name, Quantile(b_ms, 0.5));
  std::printf("  ratio (median of paired ratios) %.2f  [p25 %.2f, p75 %.2f]  target <= %.2f\n",
              Quantile(ratios, 0.5), Quantile(ratios, 0.25), Quantile(ratios, 0.75), target);
}

// `qor mcp` answering an AI client's first requests, beside `qor version`,
// in alternating pairs; the database is the one emit made.
void McpBeside(qor::bench::TempDir& dir, int pairs) {
  const std::string session = dir.Join("mcp-session.jsonl");
  {
    std::ofstream f(session);
    f << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      << "\n"
      << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
      << R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" << "\n";
  }
  const std::vector<std::string> mcp{QOR_BIN, "mcp"};
  const std::vector<std::string> version{QOR_BIN, "version"};
  // It must really answer the tool list, or the figure means nothing.
  const std::string answers = dir.Join("mcp-answers.jsonl");
  if (Spawn(mcp, "/dev/null", session, answers).status != 0) {
    std::fprintf(stderr, "emit_startup_bench: qor mcp failed\n");
    std::exit(1);
  }
  std::ifstream got(answers);
  std::string text((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  if (text.find(R"("id":2,"result":{"tools":[)") == std::string::npos) {
    std::fprintf(stderr, "emit_startup_bench: qor mcp gave no tool list:\n%s\n", text.c_str());
    std::exit(1);
  }
  for (int i = 0; i < 10; i++) {
    MustSpawn(mcp, session);
    MustSpawn(version);
  }
  PrintPairs("qor mcp up to its tool list against qor version", mcp, "qor mcp", version, "qor version", pairs, 2.0,
             session);
  auto mi = Instructions(mcp, dir.Join("callgrind-mcp.log"), session);
  auto vi = Instructions(version, dir.Join("callgrind-version.log"));
  if (mi && vi) {
    std::printf("  instructions (callgrind): qor mcp %.2f M, qor version %.2f M, ratio %.2f\n", *mi / 1e6,
                *vi / 1e6, *mi / *vi);
  } else {
    std::printf("  instructions: valgrind not available\n");
  }
}

}  // namespace

int main() {
  qor::bench::TempDir dir;
  // Neither program may read the user's own files (~/.sqliterc, config).
  ::setenv("HOME", dir.Join("").c_str(), 1);
  ::setenv("QOR_CONFIG_DIR", dir.Join("config").c_str(), 1);
  ::setenv("QOR_DATA_DIR", dir.Join("data").c_str(), 1);
  int pairs = 300;
  if (const char* p = std::getenv("QOR_BENCH_PAIRS"); p != nullptr && std::atoi(p) > 0) pairs = std::atoi(p);

  const std::string db = dir.Join("data/qor.db");
  const std::vector<std::string> emit{QOR_BIN, "emit", "--source", "bench", "--kind", "ping", "--title", "hello",
                                      "--field", "n=1"};
  // The same durability as emit's own connection: in WAL mode, synchronous
  // NORMAL syncs at checkpoints, not at every commit as the CLI's FULL would.
  const std::vector<std::string> cli{
      "sqlite3", db,
      "PRAGMA synchronous = NORMAL; "
      "INSERT INTO observations (ts, host, source, kind, title, extra) "
      "VALUES (unixepoch() * 1000, 'host', 'bench', 'ping', 'hello', '{\"n\":\"1\"}')"};

  // The first emit makes the database; a few more of each warm the caches.
  for (int i = 0; i < 10; i++) {
    MustSpawn(emit);
    MustSpawn(cli);
  }
  PrintPairs("qor emit start-up against one sqlite3 CLI insert into the same database", emit, "qor emit", cli,
             "sqlite3 insert", pairs, 1.5);

  auto ei = Instructions(emit, dir.Join("callgrind-emit.log"));
  auto ci = Instructions(cli, dir.Join("callgrind-cli.log"));
  if (ei && ci) {
    std::printf("  instructions (callgrind): qor emit %.2f M, sqlite3 insert %.2f M, ratio %.2f\n", *ei / 1e6,
                *ci / 1e6, *ei / *ci);
  } else {
    std::printf("  instructions: valgrind not available\n");
  }
  McpBeside(dir, pairs);
  return 0;
}
