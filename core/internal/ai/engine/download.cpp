/*
 * Downloads a URL into a ".part" file beside the destination, then verifies it and renames it into
 * place. Fetch runs up to retries + 1 attempts with growing pauses. It stops at once on
 * cancellation, on errors marked permanent and on names that do not resolve. Each attempt first
 * checks what the ".part" already holds and asks for the rest with a Range header. Its on_head
 * callback then picks from the status whether to append to or truncate the file, and on_body
 * writes through a ProgressWriter that throttles progress reports. HashFile streams a file through
 * SHA-256 for the final check.
 */
#include "internal/ai/engine/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/http/response_writer.hpp"

namespace qor::engine::internal {

namespace {

// Minimum gap between throttled progress reports; the first write always reports because no
// earlier time is recorded.
constexpr auto kReportEvery = std::chrono::milliseconds(200);
// Read size for hashing, 1 MiB, so a large model file is never held in memory.
constexpr size_t kHashChunk = 1 << 20;

// The size of the file at path, or 0 when it is missing or unreadable.
int64_t PresentSize(const std::string& path) {
  struct stat st {};
  // Treating a missing file as size 0 makes the next attempt start from byte 0 without a Range.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// "404 Not Found", as the status line gives it.
std::string StatusLine(int status) {
  std::string_view text = http::StatusText(status);
  // An unknown code gives only the number, such as "599".
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

// Whether url can be sent at all: "http://" or "https://", a host, and no
// spaces or control characters. Anything else cannot get better by trying
// again.
bool SendableURL(std::string_view url) {
  for (char c : url) {
    // The unsigned cast keeps bytes 0x80 and above, so only ASCII controls, space and DEL are
    // refused.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string lower = AsciiLower(url.substr(0, 8));
  size_t skip = StartsWith(lower, "http://") ? 7 : StartsWith(lower, "https://") ? 8 : 0;
  if (skip == 0) return false;
  std::string_view rest = url.substr(skip);
  return !rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#';
}

// The declared body length, when the answer has one.
std::optional<int64_t> ContentLength(const http::Response& head) {
  if (!head.headers.Has("Content-Length")) return std::nullopt;
  std::string v = head.headers.Get("Content-Length");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Rejects trailing text ("12abc"), negative values and numbers that overflow int64.
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// The context's own error (a cancellation or deadline, unwrapped).
Status ContextError(const Context& ctx) {
  Status err = ctx.Err();
  // A failing context status is returned as is; otherwise ErrCanceled stands in, so callers always
  // get a failure.
  if (!err) return err;
  return Fail(ErrCanceled);
}

// The unlink result is ignored: a file that is already gone needs no removal.
void Remove(const std::string& path) { (void)::unlink(path.c_str()); }

Error ChecksumError(std::string_view what) {
  // Gives messages such as "checksum mismatch for f.bin: size 4096, want 4097" while keeping
  // Is(err, ErrChecksum) true.
  return Error::Wrapping(fmt::format("{}{}", ErrChecksum.Message(), what), {ErrChecksum});
}

}  // namespace

Error Permanent(const Error& err) {
  // The text stays the same and the original error is kept as a cause, so Is checks on it still
  // match.
  return Error::WithPayload(err.Message(), PermanentError{}, {err});
}

ProgressWriter::ProgressWriter(int fd, std::string path, int64_t done, int64_t total,
                               ProgressFunc report, Now now)
    : w_(fd),
      path_(std::move(path)),
      done_(done),
      total_(total),
      report_(std::move(report)),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

Status ProgressWriter::Write(std::string_view data) {
  int err = 0;
  while (!data.empty()) {
    // Loops on short writes until every byte is written or a non-EINTR error stops it.
    ssize_t n = ::write(w_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (report_) {
    SteadyTime t = now_();
    // Runs even after a failed write. For example, with writes at 0, 100, 199, 200, 399 and 450
    // ms, reports happen at 0, 200 and 450 ms.
    if (!last_ || t - *last_ >= kReportEvery) {
      last_ = t;
      report_(done_, total_);
    }
  }
  if (err != 0) return Fail(SysError("write", path_, err));
  return OK();
}

void ProgressWriter::Flush() const {
  // Ignores the throttle so the last count is always reported.
  if (report_) report_(done_, total_);
}

Downloader::Downloader(http::Client client, log::Logger log, int retries, Duration step)
    : client_(std::move(client)),
      log_(std::move(log)),
      retries_(retries),
      step_(step),
      pause_([](const Context& ctx, Duration d) { return ctx.SleepFor(d); }) {}

Status Downloader::Fetch(const Context& ctx, const std::string& url, const std::string& dest,
                         int64_t size, const ProgressFunc& progress,
                         std::string_view sha256) const {
  QOR_RETURN_IF_ERROR(MakeDirs(DirName(dest), 0700));
  const std::string part = dest + ".part";

  std::optional<Error> last;
  // A negative retry count still allows one attempt. With retries 3 and a 2 s step there are four
  // attempts, with pauses of 2, 4 and 6 s.
  for (int n = 0; n <= std::max(retries_, 0); ++n) {
    if (n > 0 && !pause_(ctx, n * step_)) return ContextError(ctx);
    Status st = attempt(ctx, url, part, size, progress);
    if (st) {
      last.reset();
      break;
    }
    // Checked before the permanent test, so a cancelled transfer returns the context's error
    // instead of the transfer's.
    if (ctx.Done()) return ContextError(ctx);
    // Permanent errors come back without the "download <url>:" prefix and without a warning in the
    // log.
    if (st.error().As<PermanentError>() != nullptr) return st;
    // A name that does not resolve is no interruption: this machine is
    // offline (or the mirror's name is wrong), and trying again changes
    // nothing; the offline bundle is the way to install here.
    if (Is(st.error(), http::ErrCannotResolve)) {
      return Fail(Error::Wrapping(
          fmt::format("download {}: {}: this machine cannot look up the server (is it offline?); "
                      "to install without internet, fill a folder with `qor ai bundle --out DIR` "
                      "on a machine that has it and point QOR_OFFLINE_DIR at that folder here",
                      url, st.error().Message()),
          {st.error()}));
    }
    log_.Warn("download interrupted, will resume",
              {{"url", url}, {"attempt", n + 1}, {"err", st.error()}});
    last = st.error();
  }
  // Only the last attempt's error is reported.
  if (last) return Fail(Wrap(*last, "download {}", url));

  const std::string name = BaseName(dest);
  // Checked on the whole ".part", including bytes kept from earlier calls.
  if (size > 0) {
    struct stat st {};
    if (::stat(part.c_str(), &st) != 0) return Fail(SysError("stat", part, errno));
    if (static_cast<int64_t>(st.st_size) != size) {
      Remove(part);
      return Fail(ChecksumError(fmt::format(" for {}: size {}, want {}", name, st.st_size, size)));
    }
  }
  if (!sha256.empty()) {
    QOR_ASSIGN_OR_RETURN(std::string got, HashFile(part));
    // Case-insensitive, so a catalogue hash written in upper-case hex still matches.
    if (!EqualFoldAscii(got, sha256)) {
      Remove(part);
      return Fail(ChecksumError(fmt::format(" for {}: sha256 {}, want {}", name, got, sha256)));
    }
  }
  // The ".part" sits in dest's directory, so rename replaces dest in a single step.
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    return Fail(SysError(fmt::format("rename {}", part), dest, errno));
  }
  return OK();
}

Status Downloader::attempt(const Context& ctx, const std::string& url, const std::string& part,
                           int64_t size, const ProgressFunc& progress) const {
  int64_t present = PresentSize(part);
  if (size > 0) {
    // A ".part" that is already complete succeeds without a request, reporting progress once.
    if (present == size) {
      if (progress) progress(present, size);
      return OK();
    }
    if (present > size) {
      Remove(part);
      present = 0;
    }
  }
  // Checked after the shortcut above, so a complete ".part" succeeds even with a bad URL.
  if (!SendableURL(url)) return Fail(Permanent(Errorf("malformed URL {}", Quote(url))));

  http::ClientRequest req;
  req.url = url;
  if (present > 0) req.headers.Set("Range", fmt::format("bytes={}-", present));

  // The file is opened once the answer's status says what to do with it.
  UniqueFd file;
  // Stays empty until on_head accepts the answer; after Do, this shows whether any body could have
  // been written.
  std::optional<ProgressWriter> writer;
  req.on_head = [&](const http::Response& head) -> Status {
    switch (head.status) {
      case 200:
        // A 200 carries the whole body, so counting restarts and the file is opened with O_TRUNC.
        present = 0;
        break;
      case 206: {
        std::string range = head.headers.Get("Content-Range");
        // After a request for "bytes=6000-", the answer must start "bytes 6000-". Deleting the
        // ".part" makes the retry start from 0.
        if (!StartsWith(range, fmt::format("bytes {}-", present))) {
          Remove(part);
          return Fail(
              Errorf("server resumed at an unexpected position (Content-Range {})", Quote(range)));
        }
        break;
      }
      case 401:
      case 403:
      case 404:
      case 410:
        // Permanent, and the ".part" is kept untouched.
        return Fail(Permanent(Errorf("server answered {}", StatusLine(head.status))));
      case 416:
        // Not permanent: the next attempt starts over without a Range.
        Remove(part);
        return Fail(Errorf("partial file rejected by the server, restarting"));
      default:
        // Other statuses, such as 500 or 429, are retried.
        return Fail(Errorf("server answered {}", StatusLine(head.status)));
    }
    // A known size bounds what may come: a longer declared body is refused
    // before a byte is written.
    if (size > 0) {
      // With size 10000, present 4000 and a declared length of 16000, 16000 > 6000 fails and
      // reports size 20000.
      if (auto declared = ContentLength(head); declared && *declared > size - present) {
        Remove(part);
        // Dropping the last 5 characters removes ".part" to name the destination file.
        return Fail(Permanent(ChecksumError(fmt::format(" for {}: size {}, want {}",
                                                        BaseName(part.substr(0, part.size() - 5)),
                                                        present + *declared, size))));
      }
    }
    // Appending continues a resumed file; truncation clears a ".part" that a 200 replaces.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (present > 0 ? O_APPEND : O_TRUNC);
    file.Reset(::open(part.c_str(), flags, 0600));
    if (!file) return Fail(Permanent(SysError("open", part, errno)));
    int64_t total = size;
    if (size <= 0) {
      // With no known size, total is the kept bytes plus the declared length, or stays at 0 or
      // less (unknown) without one.
      if (auto declared = ContentLength(head)) total = present + *declared;
    }
    writer.emplace(file.Get(), part, present, total, progress);
    return OK();
  };
  req.on_body = [&](std::string_view chunk) -> Status {
    // A body without a length (or a lying one) stops the moment it would
    // pass the size: a server sending for ever must not fill the disk.
    if (size > 0 && writer->Done() + static_cast<int64_t>(chunk.size()) > size) {
      Remove(part);
      return Fail(Permanent(
          ChecksumError(fmt::format(" for {}: size more than {}, want {}",
                                    BaseName(part.substr(0, part.size() - 5)), size, size))));
    }
    return writer->Write(chunk);
  };

  Result<http::Response> resp = client_.Do(ctx, req);
  // Without a writer nothing was opened, so either the request error or a bodyless answer is
  // reported.
  if (!writer) {
    if (!resp) return Fail(resp.error());
    return Fail(Errorf("server answered {} without a body", StatusLine(resp->status)));
  }
  // The file is closed before the final report. A close error counts only when the transfer itself
  // succeeded.
  int close_err = file.Close();
  writer->Flush();
  if (!resp) return Fail(resp.error());
  if (close_err != 0) return Fail(SysError("close", part, close_err));
  return OK();
}

http::Client DefaultDownloadClient() {
  http::ClientOptions opt;
  opt.connect_timeout = std::chrono::seconds(30);
  opt.response_header_timeout = std::chrono::seconds(60);
  // A transfer that stalls (under a byte a second for a minute) fails as
  // an interruption, and the next attempt resumes it.
  opt.low_speed_bytes = kLowSpeedBytes;
  opt.low_speed_time = kLowSpeedTime;
  // Redirects are followed, and the tests show the Range header going along to the new location.
  opt.follow_redirects = true;
  return http::Client(std::move(opt));
}

Downloader NewDownloader(const http::Client* client, log::Logger log, int retries, Duration step) {
  // A given client is used, and the caller keeps ownership of the pointer.
  return Downloader(client != nullptr ? *client : DefaultDownloadClient(), std::move(log), retries,
                    step);
}

Result<std::string> HashFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path, errno));
  crypto::Sha256 sum;
  std::string buf(kHashChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    sum.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  QOR_ASSIGN_OR_RETURN(crypto::Sha256::Digest digest, sum.Sum());
  std::string out;
  out.reserve(64);
  // Two lower-case hex digits per byte, giving 64 characters.
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace qor::engine::internal
