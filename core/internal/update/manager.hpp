// The update manager: the state machine of self-update for one running
// program. It asks the release client whether a newer release exists,
// downloads and verifies the installer for the install kind in a task of
// its own, and hands the verified file to the host, which installs it. It
// starts nothing by itself.
//
//   idle → checking → available → downloading → ready → installing
//
// Thread-safe: callers come from request threads, the update loop and the
// download task. One lock guards the status, the latest release and the
// download's cancel function; it is never held during network or file work.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/update/release.hpp"

namespace qor::update {

// "idle", "checking", "available", "downloading", "ready", "installing".
using State = std::string;

inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateChecking = "checking";
inline constexpr std::string_view kStateAvailable = "available";
inline constexpr std::string_view kStateDownloading = "downloading";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateInstalling = "installing";

struct Status {
  std::string Current;
  update::State State;
  std::optional<Release> Latest;
  std::string CheckedAt;  // RFC 3339; empty = never
  std::string Error;
  update::Kind Kind;
  bool CanInstall = false;
  // Only signed checksum files are accepted; fixed when the manager is made.
  bool Signed = false;
  int64_t Done = 0;
  int64_t Total = 0;  // -1 when the server announced no length
  std::string Path;
};

// {"current", "state", "latest", "checked_at", "error", "kind",
// "can_install", "signed", "done", "total", "path"}, the optional ones left
// out when empty or 0.
void to_json(OrderedJson& j, const Status& s);

class Manager {
 public:
  // A manager in "idle" for the running version current, installing kind
  // from installers downloaded into dir. The architecture is the build's.
  Manager(Client client, std::string current, Kind kind, std::string dir);
  // Cancels a running download and waits for its task.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the status, the latest release included.
  update::Status Status() const;

  // One check, bounded by ctx; refused (status unchanged, no request) while
  // a check, download or installation runs.
  update::Status Check(const Context& ctx);

  // Starts the background download of the latest release and returns at
  // once. Errors: "an update is being downloaded or installed", "there is
  // no update to install here"; in "ready" nothing is downloaded again.
  std::pair<update::Status, qor::Status> Download();

  // Hands the downloaded installer's path and the kind to the caller and
  // moves to "installing"; "the update is not downloaded yet" otherwise.
  Result<std::pair<std::string, Kind>> BeginInstall();

  // Records a failed installation: back to "ready" with err's text.
  void Fail(const qor::Error& err);

  // Cancels a running download, which then ends as a failure ("available"
  // with the cancellation's text). Calling it again does nothing more.
  void Close();

 private:
  void RunDownload(Context ctx, CancelFunc cancel, Release release);
  update::Status StatusLocked() const;

  const Client client_;
  const std::string current_;
  const Kind kind_;
  const std::string arch_;
  const std::string dir_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  update::Status st_;
  std::optional<Release> latest_;
  CancelFunc cancel_;

  // Only Download (under mu_) starts it; it is joined before the next one
  // starts and by the destructor.
  std::jthread task_;
};

// A manager in "idle" (see Manager's constructor); the caller owns it.
std::unique_ptr<Manager> NewManager(Client client, std::string current, Kind kind, std::string dir);

}  // namespace qor::update
