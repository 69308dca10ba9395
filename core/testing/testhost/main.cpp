// qor-testhost VERSION INSTALLED-FILE: the runtime with its local API on a
// free loopback port (printed as "port N"), no connectors, until its
// standard input closes. Its start-at-login entry is "dev.qorvane.testhost"
// running this program; its install hook appends "KIND PATH" to
// INSTALLED-FILE and succeeds. The directories come from the environment, as
// for qor.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/http/server.hpp"
#include "internal/paths/paths.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace qor;

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Status appendLine(const std::string& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", file, std::strerror(errno)));
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return Fail(Errorf("write {}", file));
  return OK();
}

Status run(const std::string& version, const std::string& installed) {
  QOR_ASSIGN_OR_RETURN(paths::Dirs dirs, paths::Default());
  runtime::RuntimeOptions o;
  o.Dirs = dirs;
  o.Log = log::Logger::Stderr(log::Level::kInfo);
  o.Version = version;
  o.Lock = true;
  o.Connectors = std::vector<std::shared_ptr<connector::Connector>>{};
  o.Autostart = runtime::Autostart{.ID = "dev.qorvane.testhost",
                                   .Name = "Qor Test Host",
                                   .Exec = {selfPath(), version, installed}};
  o.Install = [installed](const std::string& path, const std::string& kind) {
    return appendLine(installed, kind + " " + path + "\n");
  };
  QOR_ASSIGN_OR_RETURN(auto rt, runtime::Runtime::New(std::move(o)));
  QOR_RETURN_IF_ERROR(rt->Start(Context::Background()));
  QOR_ASSIGN_OR_RETURN(http::Listener l, api::ListenLoopback("127.0.0.1:0"));
  std::string banner = fmt::format("port {}\n", l.Port());
  http::Server srv(rt->Handler());
  QOR_RETURN_IF_ERROR(srv.Serve(std::move(l)));
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  srv.Close();
  return rt->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qor-testhost VERSION INSTALLED-FILE\n");
    return 2;
  }
  if (Status st = run(argv[1], argv[2]); !st) {
    std::fprintf(stderr, "qor-testhost: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
