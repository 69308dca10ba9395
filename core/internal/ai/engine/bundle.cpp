/*
 * Collects the folders to search for offline bundles and lets the installer take engine builds and
 * models from them in place. DefaultOfflineDirs builds the search list from QOR_OFFLINE_DIR and
 * the executable's resolved folder, in that order. The Installer helpers check the data folder
 * first and then each bundle folder in list order; offlineModel keeps only models that
 * Catalog::Recommend would accept on this hardware. MakeBundleReadable sets modes after an install
 * into a bundle folder, looking at each entry with lstat so links are never followed or changed.
 */
#include "internal/ai/engine/bundle.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/base/file.hpp"

namespace qor::engine {

namespace {

// This executable's path as the system reports it.
std::optional<std::string> ExecutablePath() {
  // readlink does not add a terminating NUL, so the string is built from the n bytes it reports; a
  // failed or empty read gives no path, and only systems with /proc/self/exe give one.
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Whether m passes Recommend's test on hw: Recommend over m and one more
// model picks m exactly when m fits (the other one is only the fallback).
bool Fits(const Model& m, const Hardware& hw) {
  Catalog probe;
  probe.Models = {m, Model{.ID = m.ID + "\x01"}};
  return probe.Recommend(hw).ID == m.ID;
}

// Gives path the bundle mode by its kind, unless it is a link.
Status SetMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  // The entry is read with lstat and links return early because chmod follows a link and would
  // change the mode of whatever it points at.
  if (S_ISLNK(st.st_mode)) return OK();
  // Folders and files the owner may execute get 0755 (a server binary, for example); every other
  // file, such as a shared library or installed.json, gets 0644.
  mode_t mode = (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0) ? 0755 : 0644;
  if (::chmod(path.c_str(), mode) != 0) return Fail(SysError("chmod", path, errno));
  return OK();
}

// SetMode over root and everything below it, links neither followed nor
// changed. A root that is missing or a link is left alone.
Status SetModesBelow(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    // A plan folder that was never created is not an error: there is nothing in it to open up.
    if (errno == ENOENT) return OK();
    return Fail(SysError("lstat", root, errno));
  }
  if (S_ISLNK(st.st_mode)) return OK();
  QOR_RETURN_IF_ERROR(SetMode(root));
  if (!S_ISDIR(st.st_mode)) return OK();
  std::error_code ec;
  // Without follow_directory_symlink the walk never enters a link.
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  if (ec) return Fail(SysError("open", root, ec.value()));
  // The non-throwing increment puts any read error in ec, and the next check stops the walk with
  // the entry's path.
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(SysError("read", it->path().string(), ec.value()));
    QOR_RETURN_IF_ERROR(SetMode(it->path().string()));
  }
  if (ec) return Fail(SysError("read", root, ec.value()));
  return OK();
}

}  // namespace

namespace internal {

std::vector<std::string> OfflineDirsFor(const std::string& env,
                                        const std::optional<std::string>& exe) {
  std::vector<std::string> out;
  // The variable's folder, when given, comes first, so it is searched before the folders beside
  // the program.
  if (!env.empty()) out.push_back(env);
  if (!exe || exe->empty()) return out;
  std::string path = AbsPath(*exe);
  // realpath resolves links, so a link at /tmp/x/qor to /tmp/x/app/bin/qor searches
  // /tmp/x/app/bin; if it fails, the absolute path is kept as it is.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  const std::string dir = DirName(path);
  out.push_back(JoinPath(dir, "offline"));
  // For /opt/qor/qor this gives /opt/Resources/offline; inside a macOS bundle, Contents/MacOS/x
  // gives Contents/Resources/offline.
  out.push_back(CleanPath(JoinPath(dir, "../Resources/offline")));
  return out;
}

}  // namespace internal

std::vector<std::string> DefaultOfflineDirs() {
  const char* env = std::getenv("QOR_OFFLINE_DIR");
  // An unset variable becomes an empty string, which OfflineDirsFor leaves out of the list.
  return internal::OfflineDirsFor(env != nullptr ? env : "", ExecutablePath());
}

// with_data also checks the data folder's engine folder, ahead of the bundles; each bundle is
// searched as <dir>/engine/<name>.
bool Installer::hasEngine(bool with_data, const engine::Engine& e) const {
  const std::string name = engineDirName(e);
  if (with_data && engineIn(JoinPath(Dirs.EngineDir(), name), e)) return true;
  for (const std::string& dir : OfflineDirs) {
    if (engineIn(JoinPath(JoinPath(dir, "engine"), name), e)) return true;
  }
  return false;
}

std::optional<engine::Engine> Installer::offlineEngine(const engine::Hardware& hw,
                                                       const engine::Engine& chosen) const {
  // A bundle build is offered only when the chosen build is found nowhere, not even in a bundle;
  // the candidates are then the catalog builds for this OS and architecture found in a bundle,
  // taken in catalog order.
  if (hasEngine(true, chosen) || OfflineDirs.empty()) return std::nullopt;
  for (const engine::Engine& e : Catalog.Engines) {
    if (e.OS == hw.OS && e.Arch == hw.Arch && hasEngine(false, e)) return e;
  }
  return std::nullopt;
}

std::optional<engine::Model> Installer::offlineModel(const engine::Hardware& hw,
                                                     const engine::Model& chosen) const {
  if (OfflineDirs.empty()) return std::nullopt;
  // A chosen model already in the data folder is kept; bundles are looked at only when it would
  // have to be downloaded.
  if (modelIn(JoinPath(Dirs.ModelsDir(), chosen.ID), chosen)) return std::nullopt;
  for (const engine::Model& m : Catalog.Models) {
    // Models that would not fit this hardware are skipped even when a bundle holds them; the first
    // fitting catalog model found in any bundle is returned.
    if (!Fits(m, hw)) continue;
    for (const std::string& dir : OfflineDirs) {
      if (modelIn(JoinPath(JoinPath(dir, "models"), m.ID), m)) return m;
    }
  }
  return std::nullopt;
}

Status MakeBundleReadable(const Plan& plan, const std::vector<std::string>& created) {
  for (const std::string& dir : created) {
    struct stat st {};
    // A created folder that no longer exists is skipped; any other lstat failure ends the call.
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(SysError("lstat", dir, errno));
    }
    // Only the created folder itself changes mode, not its contents, so older entries under out
    // keep theirs.
    QOR_RETURN_IF_ERROR(SetMode(dir));
  }
  // The plan's engine and model folders are set throughout, every entry below them included.
  if (!plan.EngineDir.empty()) QOR_RETURN_IF_ERROR(SetModesBelow(plan.EngineDir));
  if (!plan.ModelDir.empty()) QOR_RETURN_IF_ERROR(SetModesBelow(plan.ModelDir));
  return OK();
}

}  // namespace qor::engine
