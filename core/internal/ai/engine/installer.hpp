// The installer of the built-in engine: it turns the ai.bundled settings and
// the machine into a Plan (which llama.cpp build or own program, which model
// or own files, and where they live), tells whether that plan is installed
// and how much is still to fetch, and installs what is missing: verified
// downloads, unpacking into a staging folder, a swap into place and an
// installed.json manifest in every engine and model folder.
//
// Plan, DownloadSize and Installed only read the catalogue and the disk:
// nothing is downloaded unless Install is called, and any thread may call
// them, also beside a running Install. Install holds mu_ for its whole run,
// so the installs of one Installer follow each other; across processes an
// install takes data/engine/.install.lock without waiting and fails at once
// when another process holds it, so two processes never install into one
// data folder at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/ai/engine/catalog.hpp"
#include "internal/ai/engine/hardware.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/log.hpp"
#include "internal/config/config.hpp"
#include "internal/http/client.hpp"
#include "internal/paths/paths.hpp"

namespace qor::engine {

namespace internal {
struct InstallRun;
}  // namespace internal

// Wrapped by the error of an install while another process installs into
// the same data folder.
inline const Error ErrInstallBusy =
    Error::Sentinel("another process is installing the built-in AI into this data folder");

// Wrapped by the refusal to plan a download whose checksum or revision in
// the catalogue is the all-zero placeholder: such a file can never verify.
inline const Error ErrNotAvailable =
    Error::Sentinel("the built-in AI is not available in this build");

// The paths of a usable setup, as the supervisor runs them.
struct Installed {
  std::string Binary;  // llama-server
  std::string GGUF;
  std::string MMProj;
  std::string ModelID;        // the catalogue id, or "custom"
  std::string EngineTag;      // empty with an own program
  std::string EngineVariant;  // empty with an own program

  bool operator==(const Installed&) const = default;
};

// {"binary", "gguf", "mmproj", "model_id", "engine_tag", "engine_variant"},
// the last three left out when empty.
OrderedJson ToJSON(const Installed& in);

// One progress report of an install. Done and Total count one file.
struct Progress {
  std::string Phase;  // "engine" or "model"
  std::string File;   // the archive or model file name
  int64_t Done = 0;
  int64_t Total = 0;  // 0 or less when unknown

  bool operator==(const Progress&) const = default;
};

// {"phase", "file", "done", "total"}.
OrderedJson ToJSON(const Progress& p);

// What to install and run. Exactly one of Engine and CustomBinary is set,
// and exactly one of Model and the custom pair.
struct Plan {
  engine::Hardware Hardware;
  std::optional<engine::Engine> Engine;  // none with an own program
  std::string EngineDir;                 // data/engine/<tag>-<os>-<arch>-<variant>
  std::string CustomBinary;              // ai.bundled.engine_path for engine "path"
  std::optional<engine::Model> Model;    // none for custom files
  std::string ModelDir;                  // data/models/<id>
  std::string CustomGGUF;
  std::string CustomMMProj;

  bool operator==(const Plan&) const = default;
};

// Receives each progress report of an install, on the installing thread.
using InstallProgressFunc = std::function<void(const Progress&)>;

class Installer {
 public:
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Set by NewInstaller; change them only before the first call.
  paths::Dirs Dirs;  // only Data is used
  engine::Catalog Catalog;
  std::optional<http::Client> HTTP;  // absent: each install makes its own
  log::Logger Log;
  int Retries = 3;                       // download retries after the first attempt
  std::vector<std::string> OfflineDirs;  // offline bundle folders, searched in order
  std::string EngineBaseURL;             // where the llama.cpp archives are
  std::string HFBaseURL;                 // the model hub

  // The plan for these settings on hw, or the catalogue's error when no
  // build fits, or "unknown model %q (available: %s, auto, custom)".
  Result<engine::Plan> Plan(const config::Bundled& settings, const engine::Hardware& hw) const;
  // Bytes of what is missing: the build's archives when no usable build is
  // found, the model's two files when no usable model is found.
  int64_t DownloadSize(const engine::Plan& plan) const;
  // ErrNotAvailable, naming the file, when something the plan still has to
  // download carries a placeholder checksum or revision; none otherwise.
  // Looks only at the catalogue and the disk.
  std::optional<Error> Unavailable(const engine::Plan& plan) const;
  // The paths when everything the plan needs is present, else none.
  std::optional<engine::Installed> Installed(const engine::Plan& plan) const;
  // Downloads, verifies and unpacks what is missing; refuses with
  // Unavailable's error before any request. Errors are wrapped in
  // "install engine: " or "install model: "; a cancelled ctx comes back as
  // its cancellation error inside that wrapping. progress may be empty.
  Result<engine::Installed> Install(const Context& ctx, const InstallProgressFunc& progress,
                                    const engine::Plan& plan);

 private:
  friend std::unique_ptr<Installer> NewInstaller(paths::Dirs dirs, engine::Catalog catalog,
                                                 log::Logger log);
  Installer() = default;

  // engine folder name of e: "<tag>-<os>-<arch>-<variant>".
  std::string engineDirName(const engine::Engine& e) const;
  // The program of a usable build in folder, if any.
  std::optional<std::string> engineIn(const std::string& folder, const engine::Engine& e) const;
  std::optional<std::string> engineInstalled(const engine::Plan& plan) const;
  // The gguf and mmproj paths of a usable model in folder, if any.
  std::optional<std::pair<std::string, std::string>> modelIn(const std::string& folder,
                                                             const engine::Model& m) const;
  std::optional<std::pair<std::string, std::string>> modelInstalled(const engine::Plan& plan) const;

  // Offline bundles.
  bool hasEngine(bool with_data, const engine::Engine& e) const;
  std::optional<engine::Engine> offlineEngine(const engine::Hardware& hw,
                                              const engine::Engine& chosen) const;
  std::optional<engine::Model> offlineModel(const engine::Hardware& hw,
                                            const engine::Model& chosen) const;

  // Install without the lock: what is missing, under the process lock.
  Status installSteps(const Context& ctx, const InstallProgressFunc& progress,
                      const engine::Plan& plan);
  Status installEngine(const internal::InstallRun& run, const engine::Plan& plan) const;
  // Unpacks the downloaded archives into staging and writes its manifest.
  Status unpackEngine(const engine::Engine& e, const std::vector<std::string>& archives,
                      const std::string& staging) const;
  Status installModel(const internal::InstallRun& run, const engine::Plan& plan) const;

  std::mutex mu_;  // held for the whole of every Install
};

// An installer over dirs' data directory and catalog (the caller owns it);
// log may discard. OfflineDirs = DefaultOfflineDirs(); EngineBaseURL and
// HFBaseURL from the catalogue and the hub's default endpoint, or from
// QOR_ENGINE_MIRROR and HF_ENDPOINT when set (trailing "/" removed).
std::unique_ptr<Installer> NewInstaller(paths::Dirs dirs, engine::Catalog catalog,
                                        log::Logger log = log::Logger::Discard());

}  // namespace qor::engine
