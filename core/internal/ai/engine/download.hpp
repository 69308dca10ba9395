// The one downloader of the built-in engine's files: it writes into a
// ".part" file beside the destination, resumes an interrupted transfer with
// a Range request of its own, retries what may get better with a growing
// pause, gives up at once on what cannot, reports progress at most every
// 200 ms and moves the file into place only after its size and SHA-256
// match the catalogue's.
//
// A downloader is made for one install and used by one thread; the progress
// callback runs on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/http/client.hpp"

namespace qor::engine {

// Wrapped by every size or SHA-256 mismatch of a finished download.
inline const Error ErrChecksum = Error::Sentinel("checksum mismatch");

namespace internal {

// The pause before attempt n is n times this.
inline constexpr Duration kBackoffStep = std::chrono::seconds(2);
// Below kLowSpeedBytes a second for kLowSpeedTime, a transfer has stalled.
inline constexpr long kLowSpeedBytes = 1;
inline constexpr Duration kLowSpeedTime = std::chrono::seconds(60);

// (bytes done, bytes expected in all; 0 or less when unknown).
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// Marks an error as not worth retrying (the payload of such errors; the text
// and the causes are the wrapped error's). Test with As<PermanentError>.
struct PermanentError {};
Error Permanent(const Error& err);

// Passes the bytes of one transfer to the ".part" file, counting them and
// reporting at most once per 200 ms (the first write always reports).
class ProgressWriter {
 public:
  using Now = std::function<SteadyTime()>;

  // fd is the open ".part" file at path, written, not owned. now is the
  // clock (tests pin it); empty = the steady clock.
  ProgressWriter(int fd, std::string path, int64_t done, int64_t total, ProgressFunc report,
                 Now now = {});

  // Writes all of data (or fails part way: done counts what was written).
  Status Write(std::string_view data);
  // Reports (done, total) once more, whatever happened before.
  void Flush() const;

  int64_t Done() const { return done_; }

 private:
  int w_;
  std::string path_;  // for the error of a failed write
  int64_t done_;
  int64_t total_;
  ProgressFunc report_;
  Now now_;
  std::optional<SteadyTime> last_;  // absent: never reported
};

class Downloader {
 public:
  // Waits d between attempts; false when ctx ended first.
  using PauseFunc = std::function<bool(const Context& ctx, Duration d)>;

  Downloader(http::Client client, log::Logger log, int retries, Duration step);

  // Downloads url into dest (through dest + ".part"), resuming a ".part"
  // left by an earlier call. size <= 0 and an empty sha256 skip their
  // checks. On success dest holds exactly the verified file and no ".part"
  // is left; a failed or cancelled transfer keeps its ".part", a failed
  // check deletes it (ErrChecksum) and leaves dest alone. With a size, an
  // answer that declares or sends more than size in all fails the same way
  // at once, without retries.
  Status Fetch(const Context& ctx, const std::string& url, const std::string& dest, int64_t size,
               const ProgressFunc& progress, std::string_view sha256) const;

  // Replaces the pause (tests record it instead of sleeping).
  void SetPause(PauseFunc pause) { pause_ = std::move(pause); }

 private:
  // One HTTP request into part.
  Status attempt(const Context& ctx, const std::string& url, const std::string& part, int64_t size,
                 const ProgressFunc& progress) const;

  http::Client client_;
  log::Logger log_;
  int retries_;
  Duration step_;
  PauseFunc pause_;
};

// The client made when the installer has none: proxy from the environment,
// 30 s to connect (TLS handshake included), 60 s for the answer's headers,
// a stall of 60 s below a byte a second ends the attempt,
// redirects followed (http and https only, never https to http), no overall
// time-out: the caller's context bounds a long transfer.
http::Client DefaultDownloadClient();

// A downloader over client (or DefaultDownloadClient when null), logging to
// log, with retries after the first attempt and pauses of n * step before
// attempt n.
Downloader NewDownloader(const http::Client* client, log::Logger log, int retries, Duration step);

// The lower-case hexadecimal SHA-256 of the file's content, read in pieces.
Result<std::string> HashFile(const std::string& path);

}  // namespace internal
}  // namespace qor::engine
