// `qor serve`: the tracker with its UI on a loopback address, the single
// instance for its data directory, until interrupted.
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/qor/root.hpp"
#include "internal/ai/manager.hpp"
#include "internal/api/api.hpp"
#include "internal/base/defer.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/config/config.hpp"
#include "internal/config/unknown.hpp"
#include "internal/http/addr.hpp"
#include "internal/http/listener.hpp"
#include "internal/http/server.hpp"
#include "internal/paths/paths.hpp"
#include "internal/store/store.hpp"
#include "runtime/runtime.hpp"

namespace qor::cmd {

namespace {

// The usual soft limit of 1024 open files is a few hundred silent
// connections away from a tracker that can open no database, socket or
// power watch; the hard limit is ours to take.
void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

// libcurl's LDAP and RTMP libraries bring in GnuTLS, whose constructor sets
// it up as soon as it is loaded: about half a megabyte of a resting serve.
// qor's transfers speak only http and https, over OpenSSL, so nothing in
// this process uses GnuTLS (the LDAP and RTMP code would start it
// themselves).
// setenv comes before the runtime's threads (the signal watcher reads no
// environment), and children, which may rely on GnuTLS starting itself, do
// not see the variable.
void SkipUnusedTlsStart() {
  constexpr const char* kName = "GNUTLS_NO_IMPLICIT_INIT";
  if (std::getenv(kName) != nullptr) return;
  ::setenv(kName, "1", 0);
  childproc::KeepFromChildren(kName);
}

// The guard takes only the Host forms of 127.0.0.1, localhost and [::1], so
// a listener on any other loopback address (127.0.0.2) is out of reach of
// every client. bound is the listener's own address ("localhost" listens on
// 127.0.0.1).
void WarnWhenUnreachable(const log::Logger& log, const std::string& bound) {
  auto hp = http::SplitHostPort(bound);
  if (!hp || hp->host == "127.0.0.1" || hp->host == "::1") return;
  log.Warn("only 127.0.0.1, localhost and [::1] can reach the UI and API; no client reaches this address",
           {{"addr", bound}});
}

// Keys of config.toml that loading ignored, once at the start: a misspelt
// table or connector id would otherwise leave its setting off unseen.
void warnUnknownKeys(const log::Logger& log, const std::string& path, runtime::Runtime& r) {
  std::set<std::string> ids;
  for (const api::ConnectorInfo& c : r.Connectors()) ids.insert(c.ID);
  auto unknown = config::UnknownKeys(path, ids);
  if (!unknown || unknown->empty()) return;
  log.Warn("config.toml has keys qor does not know; they are ignored",
           {{"file", path}, {"keys", JoinStrings(*unknown, ", ")}});
}

// The banner's AI line: the provider, and for a built-in AI that this build
// cannot install, what to use instead (the status only looks at the disk).
std::string aiLine(const Context& ctx, const ai::Manager& m, const std::string& provider) {
  if (provider != "bundled") return provider;
  ai::Status st = m.Status(ctx);
  if (!st.Bundled || st.Bundled->Available) return provider;
  return provider +
         " (not available in this build: use your own server with ai.provider = \"external\", or "
         "\"off\")";
}

}  // namespace

void NewServeCmd(Tree& t) {
  struct Flags {
    std::string addr, provider;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = t.Root().add_subcommand("serve", "Run the tracker and serve its UI in your browser");
  cmd->footer(
      "Runs the tracker without the desktop app: connectors that are enabled in config.toml collect "
      "data, and the UI is served on a loopback address, protected by a token. Only one qor (this or "
      "the desktop app) can run per data directory.");
  cmd->add_option("--addr", f->addr,
                  "listen address, loopback only (default from config: 127.0.0.1:7777; port 0 picks a free one)");
  cmd->add_option("--provider", f->provider, "AI provider for this run only: bundled | external | off");
  Globals* g = &t.G();
  t.SetAction(cmd, [f, g](const Context& ctx) -> Status {
    RaiseOpenFileLimit();
    // Before the runtime starts its threads, or their arenas are not bounded.
    http::BoundMalloc();
    SkipUnusedTlsStart();
    QOR_ASSIGN_OR_RETURN(auto dirs, g->dirs());
    paths::Dirs d{dirs.first, dirs.second};
    QOR_ASSIGN_OR_RETURN(config::FileSettings file, config::ReadFileSettings(d.ConfigFile()));
    QOR_ASSIGN_OR_RETURN(config::Config cfg, config::Effective(file.Settings, config::ProcessEnv()));
    // For this run only: the runtime keeps them, and the environment's
    // overrides, out of config.toml.
    if (!f->provider.empty()) cfg.AI.Provider = f->provider;
    if (!f->addr.empty()) cfg.Server.Addr = f->addr;
    QOR_RETURN_IF_ERROR(cfg.Validate());
    runtime::RuntimeOptions o;
    o.Dirs = d;
    o.Config = cfg;
    o.File = std::move(file);
    o.Log = g->logger(log::Level::kInfo);
    log::Logger serve_log = o.Log;
    o.Version = VersionString();
    o.Lock = true;
    o.Ctx = ctx;
    // Before the work, which may take minutes on a large database: shown
    // where the banner comes once it is done.
    o.Upgrading = [](const store::Upgrade& u) {
      std::string line = store::UpgradeLine(u) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
    auto rt = runtime::Runtime::New(std::move(o));
    if (!rt) {
      if (Is(rt.error(), runtime::ErrAlreadyRunning)) {
        return Fail(fmt::format("another qor is already running for {} (the desktop app, or another `qor serve`)",
                                d.Data));
      }
      return Fail(rt.error());
    }
    // The runtime closes last, after the server and its handlers stopped.
    Defer close_runtime([&rt] { (void)(*rt)->Close(); });
    runtime::Runtime& r = **rt;
    warnUnknownKeys(serve_log, d.ConfigFile(), r);
    QOR_RETURN_IF_ERROR(r.Start(ctx));
    QOR_ASSIGN_OR_RETURN(std::string token, api::LoadOrCreateToken(d.TokenFile()));
    auto listened = api::ListenLoopback(cfg.Server.Addr);
    if (!listened && Is(listened.error(), http::ErrAddrInUse)) {
      return Fail(WrapText(listened.error(),
                           listened.error().Message() +
                               ": another program (perhaps another qor) uses this port; choose "
                               "another with --addr (port 0 picks a free one) or server.addr in "
                               "config.toml"));
    }
    QOR_ASSIGN_OR_RETURN(http::Listener l, std::move(listened));
    WarnWhenUnreachable(serve_log, l.Addr());
    std::string port = std::to_string(l.Port());
    // The serving thread's result, a queue of one that never blocks it.
    std::mutex serve_mu;
    std::condition_variable serve_cv;
    std::optional<Error> serve_err;
    http::ServerOptions so;
    so.read_header_timeout = std::chrono::seconds(10);
    so.oversized_to_handler = true;
    so.on_error = [&](const Error& e) {
      {
        std::lock_guard lk(serve_mu);
        if (!serve_err) serve_err = e;
      }
      serve_cv.notify_all();
    };
    // The guard also runs on each request's head, so a refused request is
    // answered before its body is read.
    http::Handler guarded = api::Secure(api::New(r), api::SecureOptions{token, port}, so);
    http::Server srv(std::move(guarded), so);
    // The link names the address the listener is on: 127.0.0.1 (also for
    // localhost, which listens there) or, on [::1], the IPv6 loopback, a Host
    // form the guard allows.
    auto bound = http::SplitHostPort(l.Addr());
    std::string ui_host = bound && bound->host == "::1" ? "[::1]" : "127.0.0.1";
    std::string banner = fmt::format(
        "qor is running\n  UI:   http://{}:{}/?token={}\n  data: {}\n  AI:   {}\nPress Ctrl+C to stop.\n", ui_host,
        port, token, d.Data, aiLine(ctx, r.AI(), cfg.AI.Provider));
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
    QOR_RETURN_IF_ERROR(srv.Serve(std::move(l)));
    {
      std::unique_lock lk(serve_mu);
      WaitUntil(ctx, lk, serve_cv, std::nullopt, [&] { return serve_err.has_value(); });
      if (serve_err) return Fail(*serve_err);
    }
    auto [sctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    Status st = srv.Shutdown(sctx);
    cancel();
    return st;
  });
}

}  // namespace qor::cmd
