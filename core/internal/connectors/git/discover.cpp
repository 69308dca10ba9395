// Finding the repositories of the repos option: paths as configured, and
// the repositories up to three levels below a folder that is none itself.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/git/git.hpp"

namespace qor::git {
namespace {

// Skips every name that starts with a dot, which covers ".git" itself and hidden folders, and also
// "node_modules" and "vendor", so the walk never descends into them.
bool skippedName(std::string_view name) {
  return StartsWith(name, ".") || name == "node_modules" || name == "vendor";
}

// Returns the folder's entries without "." and "..", sorted by byte order, so repositories are
// reported in name order at each level; a folder that cannot be opened fails with its path in the
// error.
Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError("open", dir, errno));
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

namespace internal {

// A ".git" folder marks an ordinary repository, and a ".git" regular file marks a worktree or
// submodule; stat follows links, so a ".git" link to either also counts.
bool IsRepo(const std::string& path) {
  struct stat st {};
  if (::stat(JoinPath(path, ".git").c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

// Depth counts levels of listing: 1 looks only at dir's own children, 2 also at their children,
// and 0 or less finds nothing. Only a failure to list dir itself is returned.
Status Walk(const std::string& dir, int depth,
            const std::function<void(const std::string&)>& take) {
  if (depth <= 0) return OK();
  QOR_ASSIGN_OR_RETURN(std::vector<std::string> names, listNames(dir));
  for (const auto& name : names) {
    if (skippedName(name)) continue;
    std::string path = JoinPath(dir, name);
    struct stat st {};
    // lstat: a link to a folder is not followed, so no loop and no folder
    // outside the configured tree.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A repository is taken whole and not searched further, so a repository nested inside another
    // is never reported.
    if (IsRepo(path)) {
      take(path);
      continue;
    }
    // A folder that cannot be listed ends only its own branch.
    (void)Walk(path, depth - 1, take);
  }
  return OK();
}

// Trims spaces, replaces a leading "~" with $HOME, and makes a relative path absolute from the
// working folder, then cleans it. For example, "~/src/../code/" with HOME "/home/someone" gives
// "/home/someone/code", while "~other/src" stays relative.
Result<std::string> Expand(std::string_view configured) {
  std::string p(TrimSpace(configured));
  if (p == "~" || StartsWith(p, "~/") || StartsWith(p, "~\\")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
    p = p.size() == 1 ? std::string(home) : JoinPath(home, p.substr(1));
  }
  if (p.empty() || p.front() != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Fail(SysError("getwd", errno));
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    p = JoinPath(cwd, p);
  }
  return CleanPath(p);
}

}  // namespace internal

// Each entry is expanded, then taken if it is a repository itself, or searched kSearchDepth levels
// down otherwise. Paths are deduplicated by their cleaned text and kept in first-found order. Bad
// entries are logged and skipped, and never end the search.
std::vector<std::string> Connector::discover(const std::vector<std::string>& repos) {
  std::vector<std::string> found;
  std::set<std::string> seen;
  auto take = [&](const std::string& path) {
    if (seen.insert(path).second) found.push_back(path);
  };
  for (const auto& entry : repos) {
    auto path = internal::Expand(entry);
    if (!path) {
      log_.Warn("bad repository path", {{"path", entry}, {"err", path.error()}});
      continue;
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      log_.Warn("repository path is not a directory",
                {{"path", *path}, {"err", SysError("stat", *path, errno)}});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      log_.Warn("repository path is not a directory", {{"path", *path}, {"err", OK()}});
      continue;
    }
    if (internal::IsRepo(*path)) {
      take(*path);
    } else {
      (void)internal::Walk(*path, kSearchDepth, take);
    }
  }
  return found;
}

}  // namespace qor::git
