/*
 * Decides which llama.cpp build and which model to use from the settings and the Hardware, finds
 * out whether each is already present, and installs whatever is missing. Plan fills an
 * engine::Plan; Installed, DownloadSize and Unavailable then judge each part by a JSON manifest in
 * its folder, looking first in the installer's own folders and then in the OfflineDirs. Install
 * refuses catalogue entries that have placeholder checksums, holds mu_ and an exclusive flock on a
 * lock file in the engine folder, and downloads only the parts still missing. The engine is
 * unpacked into a ".tmp" staging folder and renamed into place; model files go straight into the
 * model folder. In each case the manifest is written last, so a half-finished part is never taken
 * as installed.
 */
#include "internal/ai/engine/installer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/ai/engine/bundle.hpp"
#include "internal/ai/engine/download.hpp"
#include "internal/ai/engine/extract.hpp"
#include "internal/ai/engine/installer_internal.hpp"
#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/base/unique_fd.hpp"

namespace qor::engine {

namespace {

// Used unless HF_ENDPOINT is set and not empty.
constexpr std::string_view kDefaultHFEndpoint = "https://huggingface.co";
// 1 MiB; a manifest larger than this makes ReadFileLimited fail, and the folder then counts as not
// installed.
constexpr size_t kManifestLimit = 1 << 20;

// The variable's value without trailing "/", or def when it is unset or empty.
std::string EndpointFromEnv(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  std::string out = (v != nullptr && *v != '\0') ? std::string(v) : std::string(def);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Whether path exists (as anything, a link to something included).
bool Exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as not existing.
  return ::stat(path.c_str(), &st) == 0;
}

// The size of a plain file at path, when it is one.
std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  // Directories, devices and missing paths all give nullopt, so comparing the result with an
  // expected size fails for them.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // Removing a path that does not exist is not an error, so callers may clear a staging folder
  // unconditionally.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(SysError("remove", path, ec.value()));
  return OK();
}

}  // namespace

namespace internal {

std::string ManifestJSON(const Manifest& m) {
  // Keys are written in a fixed order. Empty strings and an empty file list are left out, while
  // installed_at is always written.
  OrderedJson j = OrderedJson::object();
  if (!m.Tag.empty()) j["tag"] = m.Tag;
  if (!m.Variant.empty()) j["variant"] = m.Variant;
  if (!m.ModelID.empty()) j["model_id"] = m.ModelID;
  if (!m.Binary.empty()) j["binary"] = m.Binary;
  if (!m.Files.empty()) {
    OrderedJson files = OrderedJson::array();
    for (const File& f : m.Files) {
      OrderedJson o = OrderedJson::object();
      o["name"] = f.Name;
      o["size"] = f.Size;
      o["sha256"] = f.SHA256;
      files.push_back(std::move(o));
    }
    j["files"] = std::move(files);
  }
  j["installed_at"] = m.InstalledAt;
  return DumpJSON(j, 2);
}

Result<Manifest> ParseManifest(std::string_view text) {
  QOR_ASSIGN_OR_RETURN(Json j, ParseJSON(text));
  if (!j.is_object()) return Fail(JSONTypeError(j, "installed.json", "object"));
  Manifest m;
  // Lenient: unknown keys are skipped, a known key of the wrong type is an
  // error (the file then counts as not installed).
  auto text_of = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    // A null value is treated the same as a missing key.
    if (it == j.end() || it->is_null()) return OK();
    if (!it->is_string()) return Fail(JSONTypeError(*it, key, "string"));
    out = it->get<std::string>();
    return OK();
  };
  QOR_RETURN_IF_ERROR(text_of("tag", m.Tag));
  QOR_RETURN_IF_ERROR(text_of("variant", m.Variant));
  QOR_RETURN_IF_ERROR(text_of("model_id", m.ModelID));
  QOR_RETURN_IF_ERROR(text_of("binary", m.Binary));
  QOR_RETURN_IF_ERROR(text_of("installed_at", m.InstalledAt));
  // Each entry's name, size and sha256 are optional. A missing field keeps File's default, so that
  // entry will then not match a catalogue file in modelIn.
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(JSONTypeError(*it, "files", "array"));
    for (const Json& f : *it) {
      if (!f.is_object()) return Fail(JSONTypeError(f, "files", "object"));
      File out;
      auto name = f.find("name");
      auto size = f.find("size");
      auto sha = f.find("sha256");
      if (name != f.end() && !name->is_null()) {
        if (!name->is_string()) return Fail(JSONTypeError(*name, "name", "string"));
        out.Name = name->get<std::string>();
      }
      if (size != f.end() && !size->is_null()) {
        // Only JSON integers are accepted; 1.0 or "12" is a type error.
        if (!size->is_number_integer()) return Fail(JSONTypeError(*size, "size", "integer"));
        out.Size = size->get<int64_t>();
      }
      if (sha != f.end() && !sha->is_null()) {
        if (!sha->is_string()) return Fail(JSONTypeError(*sha, "sha256", "string"));
        out.SHA256 = sha->get<std::string>();
      }
      m.Files.push_back(std::move(out));
    }
  }
  return m;
}

Status WriteManifest(const std::string& folder, Manifest m) {
  // The caller's InstalledAt is always replaced with the current time.
  m.InstalledAt = Time::Now().Format();
  std::string data = ManifestJSON(m);
  QOR_RETURN_IF_ERROR(MakeDirs(folder, 0700));
  const std::string path = JoinPath(folder, kManifestName);
  QOR_RETURN_IF_ERROR(WriteFile(path, data, 0600));
  // WriteFile keeps the mode of a file that was already there.
  if (::chmod(path.c_str(), 0600) != 0) return Fail(SysError("chmod", path, errno));
  return OK();
}

Result<Manifest> ReadManifest(const std::string& folder) {
  const std::string path = JoinPath(folder, kManifestName);
  // A read error is returned as it is, while a parse error is wrapped with the file's path.
  QOR_ASSIGN_OR_RETURN(std::string data, ReadFileLimited(path, kManifestLimit));
  auto m = ParseManifest(data);
  if (!m) return Fail(Wrap(m.error(), "{}", path));
  return m;
}

}  // namespace internal

OrderedJson ToJSON(const Installed& in) {
  OrderedJson j = OrderedJson::object();
  j["binary"] = in.Binary;
  j["gguf"] = in.GGUF;
  j["mmproj"] = in.MMProj;
  if (!in.ModelID.empty()) j["model_id"] = in.ModelID;
  if (!in.EngineTag.empty()) j["engine_tag"] = in.EngineTag;
  if (!in.EngineVariant.empty()) j["engine_variant"] = in.EngineVariant;
  return j;
}

OrderedJson ToJSON(const Progress& p) {
  OrderedJson j = OrderedJson::object();
  j["phase"] = p.Phase;
  j["file"] = p.File;
  j["done"] = p.Done;
  j["total"] = p.Total;
  return j;
}

// EngineBaseURL is read from catalog before catalog is moved into the Installer below; swapping
// those two lines would read from a moved-from value.
std::unique_ptr<Installer> NewInstaller(paths::Dirs dirs, engine::Catalog catalog,
                                        log::Logger log) {
  std::unique_ptr<Installer> in(new Installer());
  in->Dirs = std::move(dirs);
  in->Log = std::move(log);
  in->OfflineDirs = DefaultOfflineDirs();
  // Passed on to the downloader that each install run creates.
  in->Retries = 3;
  in->EngineBaseURL = EndpointFromEnv("QOR_ENGINE_MIRROR", catalog.EngineBaseURL);
  in->HFBaseURL = EndpointFromEnv("HF_ENDPOINT", kDefaultHFEndpoint);
  in->Catalog = std::move(catalog);
  return in;
}

std::string Installer::engineDirName(const engine::Engine& e) const {
  // For example, EngineTag T on linux amd64 with variant V gives "T-linux-amd64-V". The offline
  // lookup uses this same name under <dir>/engine.
  return fmt::format("{}-{}-{}-{}", Catalog.EngineTag, e.OS, e.Arch, e.Variant);
}

std::optional<std::string> Installer::engineIn(const std::string& folder,
                                               const engine::Engine& e) const {
  auto m = internal::ReadManifest(folder);
  // A folder from another tag or variant counts as absent, so changing the catalogue's tag leads
  // to a fresh install.
  if (!m || m->Tag != Catalog.EngineTag || m->Variant != e.Variant || m->Binary.empty()) {
    return std::nullopt;
  }
  // Only a clean relative path inside the folder: a manifest must not send
  // the supervisor to a program elsewhere.
  auto path = JoinUnder(folder, m->Binary);
  if (!path) return std::nullopt;
  struct stat st {};
  // Anything that is not a directory is accepted, including a link to a file.
  if (::stat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return *path;
}

std::optional<std::string> Installer::engineInstalled(const engine::Plan& plan) const {
  if (!plan.Engine) return std::nullopt;
  // The installer's own folder takes priority; after it, the offline folders are tried in list
  // order.
  if (auto p = engineIn(plan.EngineDir, *plan.Engine)) return p;
  const std::string name = engineDirName(*plan.Engine);
  for (const std::string& dir : OfflineDirs) {
    if (auto p = engineIn(JoinPath(JoinPath(dir, "engine"), name), *plan.Engine)) return p;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> Installer::modelIn(
    const std::string& folder, const engine::Model& m) const {
  auto man = internal::ReadManifest(folder);
  if (!man || man->ModelID != m.ID) return std::nullopt;
  // Both the GGUF and the MMProj must be listed with the catalogue's exact name, size and
  // checksum, and each file on disk must have that size. The hash is not recomputed here, so this
  // check stays cheap.
  for (const File* want : {&m.GGUF, &m.MMProj}) {
    bool listed = false;
    for (const File& f : man->Files) {
      if (f.Name == want->Name && f.SHA256 == want->SHA256 && f.Size == want->Size) listed = true;
    }
    if (!listed) return std::nullopt;
    // When the file is missing, FileSize is nullopt, which never equals a size, so the model
    // counts as absent.
    if (FileSize(JoinPath(folder, want->Name)) != want->Size) return std::nullopt;
  }
  return std::make_pair(JoinPath(folder, m.GGUF.Name), JoinPath(folder, m.MMProj.Name));
}

std::optional<std::pair<std::string, std::string>> Installer::modelInstalled(
    const engine::Plan& plan) const {
  if (!plan.Model) return std::nullopt;
  if (auto p = modelIn(plan.ModelDir, *plan.Model)) return p;
  for (const std::string& dir : OfflineDirs) {
    // Offline models are laid out as <dir>/models/<model ID>.
    if (auto p = modelIn(JoinPath(JoinPath(dir, "models"), plan.Model->ID), *plan.Model)) return p;
  }
  return std::nullopt;
}

Result<engine::Plan> Installer::Plan(const config::Bundled& settings,
                                     const engine::Hardware& hw) const {
  engine::Plan plan;
  plan.Hardware = hw;
  // With "path" there is no catalogue Engine and no EngineDir; Installed then only checks that
  // EnginePath exists.
  if (settings.Engine == "path") {
    plan.CustomBinary = settings.EnginePath;
  } else {
    QOR_ASSIGN_OR_RETURN(engine::Engine e, Catalog.ResolveEngine(settings.Engine, hw));
    if (settings.Engine.empty() || settings.Engine == "auto") {
      // An offline build may replace the resolved one only in auto mode; an engine the user named
      // explicitly is kept.
      if (auto other = offlineEngine(hw, e)) e = std::move(*other);
    }
    plan.EngineDir = JoinPath(Dirs.EngineDir(), engineDirName(e));
    plan.Engine = std::move(e);
  }
  if (settings.Model.empty() || settings.Model == "auto") {
    engine::Model m = Catalog.Recommend(hw);
    // As with the engine, only "auto" lets an offline model replace the recommendation.
    if (auto other = offlineModel(hw, m)) m = std::move(*other);
    plan.Model = std::move(m);
  } else if (settings.Model == "custom") {
    plan.CustomGGUF = settings.CustomGGUF;
    plan.CustomMMProj = settings.CustomMMProj;
  } else {
    auto m = Catalog.Model(settings.Model);
    if (!m) {
      std::vector<std::string> ids;
      for (const engine::Model& c : Catalog.Models) ids.push_back(c.ID);
      // The message lists every catalogue ID followed by the two keywords that are always
      // accepted.
      return Fail(fmt::format("unknown model {} (available: {}, auto, custom)",
                              Quote(settings.Model), JoinStrings(ids, ", ")));
    }
    plan.Model = std::move(*m);
  }
  // Custom models have no ModelDir, so modelInstalled and installModel are never reached for them.
  if (plan.Model) plan.ModelDir = JoinPath(Dirs.ModelsDir(), plan.Model->ID);
  return plan;
}

int64_t Installer::DownloadSize(const engine::Plan& plan) const {
  int64_t n = 0;
  // A part that is already installed, or a custom part, adds nothing. A missing part adds its
  // whole catalogue size.
  if (plan.Engine && !engineInstalled(plan)) n += plan.Engine->TotalSize();
  if (plan.Model && !modelInstalled(plan)) n += plan.Model->TotalSize();
  return n;
}

std::optional<Error> Installer::Unavailable(const engine::Plan& plan) const {
  std::string file;
  // Only parts that still need downloading are checked, so an installed part with a placeholder
  // checksum does not block anything.
  if (plan.Engine && !engineInstalled(plan)) {
    for (const EngineAsset& a : plan.Engine->Assets()) {
      // The file.empty() test keeps the first placeholder found, in asset order.
      if (file.empty() && IsPlaceholder(a.SHA256)) file = a.Asset;
    }
  }
  if (file.empty() && plan.Model && !modelInstalled(plan)) {
    const engine::Model& m = *plan.Model;
    // A placeholder revision names the model ID, since the revision is part of every file's
    // download URL.
    if (IsPlaceholder(m.Revision)) file = m.ID;
    for (const File* f : {&m.GGUF, &m.MMProj}) {
      if (file.empty() && IsPlaceholder(f->SHA256)) file = f->Name;
    }
  }
  if (file.empty()) return std::nullopt;
  // ErrNotAvailable is wrapped so that callers can recognise this case and not just read the text.
  return Error::Wrapping(
      fmt::format("{}: its download catalogue holds no published checksum for {} yet, so nothing "
                  "is downloaded; use your own OpenAI-compatible server (ai.provider = "
                  "\"external\" with ai.external.base_url and ai.external.model) or turn the AI "
                  "off (ai.provider = \"off\")",
                  ErrNotAvailable.Message(), file),
      {ErrNotAvailable});
}

std::optional<engine::Installed> Installer::Installed(const engine::Plan& plan) const {
  engine::Installed out;
  if (plan.Engine) {
    auto bin = engineInstalled(plan);
    if (!bin) return std::nullopt;
    out.Binary = *bin;
    out.EngineTag = Catalog.EngineTag;
    out.EngineVariant = plan.Engine->Variant;
  } else {
    // A custom binary only has to exist; no manifest is involved.
    if (plan.CustomBinary.empty() || !Exists(plan.CustomBinary)) return std::nullopt;
    out.Binary = plan.CustomBinary;
  }
  if (plan.Model) {
    auto files = modelInstalled(plan);
    if (!files) return std::nullopt;
    out.GGUF = files->first;
    out.MMProj = files->second;
    out.ModelID = plan.Model->ID;
  } else {
    if (plan.CustomGGUF.empty() || plan.CustomMMProj.empty() || !Exists(plan.CustomGGUF) ||
        !Exists(plan.CustomMMProj)) {
      return std::nullopt;
    }
    out.GGUF = plan.CustomGGUF;
    out.MMProj = plan.CustomMMProj;
    // "custom" stands in for the model ID, since custom files have no catalogue entry.
    out.ModelID = "custom";
  }
  return out;
}

Result<engine::Installed> Installer::Install(const Context& ctx,
                                             const InstallProgressFunc& progress,
                                             const engine::Plan& plan) {
  // A placeholder can never verify: refused before a single request, so
  // nothing is downloaded only to fail as if it had been tampered with.
  if (auto why = Unavailable(plan)) return Fail(*why);
  // mu_ serialises installs within this process, and the flock taken in installSteps does the same
  // between processes.
  std::lock_guard lock(mu_);
  QOR_RETURN_IF_ERROR(installSteps(ctx, progress, plan));
  // The check is repeated after the steps because installSteps never touches custom paths; a
  // missing custom file only shows up here.
  auto done = Installed(plan);
  if (!done) {
    return Fail(
        "installation finished but the files are not usable (check ai.bundled.engine_path / "
        "custom_gguf / custom_mmproj)");
  }
  return *done;
}

Status Installer::installSteps(const Context& ctx, const InstallProgressFunc& progress,
                               const engine::Plan& plan) {
  // These are lambdas so that each call looks at the disk again: once before the lock is taken and
  // once after.
  auto need_engine = [&] { return plan.Engine && !engineInstalled(plan); };
  auto need_model = [&] { return plan.Model && !modelInstalled(plan); };
  // When everything is present, no lock file or folder is created.
  if (!need_engine() && !need_model()) return OK();

  // The flock lasts as long as held, that is, until installSteps returns.
  QOR_ASSIGN_OR_RETURN(UniqueFd held, internal::LockInstall(Dirs.EngineDir()));
  internal::InstallRun run{
      .ctx = ctx,
      .dl = internal::NewDownloader(HTTP ? &*HTTP : nullptr, Log, Retries, internal::kBackoffStep),
      .progress = progress,
  };
  // Checked again under the lock: another process may have just finished.
  if (need_engine()) {
    // The engine comes first; if it fails, the model is not attempted.
    Status st = installEngine(run, plan);
    if (!st) return Fail(Wrap(st.error(), "install engine"));
  }
  if (need_model()) {
    Status st = installModel(run, plan);
    if (!st) return Fail(Wrap(st.error(), "install model"));
  }
  return OK();
}

Status Installer::installEngine(const internal::InstallRun& run, const engine::Plan& plan) const {
  const engine::Engine& e = *plan.Engine;
  const std::string downloads = JoinPath(Dirs.EngineDir(), ".downloads");
  std::vector<std::string> archives;
  for (const EngineAsset& a : e.Assets()) {
    // For example, EngineBaseURL, EngineTag and asset A give "<base>/<tag>/A".
    const std::string url = fmt::format("{}/{}/{}", EngineBaseURL, Catalog.EngineTag, a.Asset);
    const std::string dest = JoinPath(downloads, a.Asset);
    Log.Info("downloading llama.cpp", {{"asset", a.Asset}, {"url", url}});
    auto report = [&](int64_t done, int64_t total) {
      if (run.progress) run.progress(Progress{"engine", a.Asset, done, total});
    };
    // Only ".part" files resume: a finished archive of an earlier run may
    // belong to a build that was replaced since.
    (void)::unlink(dest.c_str());
    // Fetch is given the catalogue's size and SHA-256 for the asset.
    QOR_RETURN_IF_ERROR(run.dl.Fetch(run.ctx, url, dest, a.Size, report, a.SHA256));
    archives.push_back(dest);
  }

  // The archives go however the unpacking ends: a CUDA build's are most of
  // a gigabyte, and the next install would download them again anyway.
  Defer drop_archives([&archives] {
    for (const std::string& a : archives) (void)::unlink(a.c_str());
  });
  // The staging folder sits next to the final one so that the rename below stays within the same
  // parent. It is cleared first so that files left by an earlier run cannot mix in.
  const std::string staging = plan.EngineDir + ".tmp";
  QOR_RETURN_IF_ERROR(RemoveAll(staging));
  Status st = unpackEngine(e, archives, staging);
  if (!st) {
    (void)RemoveAll(staging);
    return st;
  }
  // Any older build is removed so that the rename can take its place.
  QOR_RETURN_IF_ERROR(RemoveAll(plan.EngineDir));
  if (::rename(staging.c_str(), plan.EngineDir.c_str()) != 0) {
    return Fail(SysError(fmt::format("rename {}", staging), plan.EngineDir, errno));
  }
  return OK();
}

Status Installer::unpackEngine(const engine::Engine& e, const std::vector<std::string>& archives,
                               const std::string& staging) const {
  // The first archive holds the binary; any further archives are extras merged in after it.
  if (Status st = Extract(archives.at(0), staging); !st) {
    return Fail(Wrap(st.error(), "unpack {}", e.Asset));
  }
  QOR_ASSIGN_OR_RETURN(std::string binary, FindBinary(staging));
  (void)::chmod(binary.c_str(), 0755);
  const std::string bin_dir = DirName(binary);
  // Archive k is unpacked into ".extra-(k-1)": archive 1 goes to ".extra-0" and is then merged
  // into the binary's own folder.
  for (size_t k = 1; k < archives.size(); ++k) {
    const std::string extra = JoinPath(staging, fmt::format(".extra-{}", k - 1));
    Status st = Extract(archives[k], extra);
    if (st) st = internal::MergeInto(extra, bin_dir, staging);
    if (!st) return Fail(Wrap(st.error(), "unpack {}", BaseName(archives[k])));
  }
  const std::string prefix = staging + "/";
  if (!StartsWith(binary, prefix)) {
    return Fail(Errorf("{} is not inside {}", binary, staging));
  }
  internal::Manifest m;
  m.Tag = Catalog.EngineTag;
  m.Variant = e.Variant;
  // The path is stored relative to the folder. For example, staging "/e.tmp" with binary
  // "/e.tmp/a/b" gives "a/b", which engineIn later resolves with JoinUnder after the rename.
  m.Binary = binary.substr(prefix.size());
  // The manifest is written inside staging, so it only appears in EngineDir together with a
  // complete unpacked build.
  return internal::WriteManifest(staging, std::move(m));
}

Status Installer::installModel(const internal::InstallRun& run, const engine::Plan& plan) const {
  const engine::Model& m = *plan.Model;
  for (const File* f : {&m.GGUF, &m.MMProj}) {
    const std::string dest = JoinPath(plan.ModelDir, f->Name);
    // A file already on disk with the right size and hash is kept, and its progress is reported as
    // complete.
    if (FileSize(dest) == f->Size) {
      auto sum = internal::HashFile(dest);
      if (sum && *sum == f->SHA256) {
        if (run.progress) run.progress(Progress{"model", f->Name, f->Size, f->Size});
        continue;
      }
    }
    const std::string url =
        fmt::format("{}/{}/resolve/{}/{}", HFBaseURL, m.Repo, m.Revision, f->Name);
    Log.Info("downloading model file", {{"model", m.ID}, {"file", f->Name}, {"url", url}});
    auto report = [&](int64_t done, int64_t total) {
      if (run.progress) run.progress(Progress{"model", f->Name, done, total});
    };
    QOR_RETURN_IF_ERROR(run.dl.Fetch(run.ctx, url, dest, f->Size, report, f->SHA256));
  }
  // The manifest is written only after both files are in place; modelIn requires it, so an
  // interrupted download is never taken as installed.
  internal::Manifest man;
  man.ModelID = m.ID;
  man.Files = {m.GGUF, m.MMProj};
  return internal::WriteManifest(plan.ModelDir, std::move(man));
}

namespace internal {

Result<UniqueFd> LockInstall(const std::string& engine_dir) {
  QOR_RETURN_IF_ERROR(MakeDirs(engine_dir, 0700));
  const std::string path = JoinPath(engine_dir, kLockName);
  // The lock file is created if needed and left behind afterwards; the flock on it, not the file
  // itself, is what marks an install in progress.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(SysError("open", path, errno));
  // LOCK_NB makes a second installer fail at once with ErrInstallBusy instead of waiting; an
  // interrupted call is simply retried.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Fail(Error::Wrapping(
          fmt::format("{} ({})", ErrInstallBusy.Message(), DirName(engine_dir)), {ErrInstallBusy}));
    }
    return Fail(SysError("flock", path, errno));
  }
  return fd;
}

}  // namespace internal

}  // namespace qor::engine
