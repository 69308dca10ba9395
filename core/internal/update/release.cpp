/*
 * Finds the latest published release through the releases service's JSON API and downloads an
 * installer from it, checked against the release's SHA256SUMS. Latest fetches one capped document,
 * and DecodeRelease turns it into a Release with its asset map. Download picks the installer's
 * asset and has checksum read SHA256SUMS through fetchSmall, verifying its Ed25519 signature when
 * key() yields a key. It then streams the installer through get into a temporary file while
 * hashing it, and renames that file into place only when the hash matches. get follows redirects
 * itself so that Allowed checks every hop, and it builds a fresh transfer client on each call.
 */
#include "internal/update/release.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/http/response_writer.hpp"

#ifndef QOR_RELEASE_KEY
#define QOR_RELEASE_KEY ""
#endif
#ifndef QOR_RELEASES_API
#define QOR_RELEASES_API "https://api.github.com"
#endif
#ifndef QOR_RELEASES_REPO
#define QOR_RELEASES_REPO "qorvane/qorvane"
#endif

namespace qor::update {

namespace {

// The built-in key text goes through KeyFromText on each key() call, so a malformed text shows up
// as an error there rather than at build time.
constexpr std::string_view kEmbeddedKey = QOR_RELEASE_KEY;
constexpr std::string_view kDefaultAPI = QOR_RELEASES_API;
constexpr std::string_view kRepository = QOR_RELEASES_REPO;

// Cap on the latest-release document: 4 << 20 = 4194304 bytes.
constexpr size_t kMaxReleaseDocument = 4 << 20;
// Cap for SHA256SUMS and its signature, 1 MiB; get drops the bytes past it silently instead of
// reporting them.
constexpr size_t kMaxSmallFile = 1 << 20;
// A SHA256SUMS line longer than 65536 bytes ends the scan of the whole file, not just that line.
constexpr size_t kMaxLine = 64 << 10;
// Redirects get follows for one download; the eleventh is an error.
constexpr int kMaxRedirects = 10;
// Used only by the default client that Latest makes when HTTP is absent.
constexpr auto kLatestTimeout = std::chrono::seconds(30);
// Minimum gap between progress calls; the test is >, so a call exactly 200 ms later still waits.
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

// A status with its reason phrase for error messages, e.g. 404 gives "404 Not Found".
std::string StatusLine(int status) { return fmt::format("{} {}", status, http::ReasonPhrase(status)); }

// Lower-case hexadecimal, high nibble first: byte 0x3f gives "3f", so a 32-byte digest gives the
// 64 characters that checksum requires.
std::string Hex(const crypto::Sha256::Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// A member of the release document: absent and null read as not there, a
// value of another type is a decoding error.
template <class T>
Result<std::optional<T>> Member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<T>();
  bool fits;
  // Only booleans are read as bool, and every other use reads a string, so a number where a string
  // belongs ({"tag_name":5}) fails.
  if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else {
    fits = it->is_string();
  }
  if (!fits) return Fail(Errorf("json: {} has the wrong type", Quote(name)));
  return std::optional<T>(it->get<T>());
}

// Unknown members are ignored. A draft, a prerelease, or an empty or absent tag gives no release
// rather than an error. Every member and asset is read before that test, so a badly typed one
// fails even in a draft.
Result<std::optional<Release>> DecodeRelease(std::string_view body) {
  Result<Json> doc = ParseJSON(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Errorf("json: the release is not an object"));
  QOR_ASSIGN_OR_RETURN(auto tag, Member<std::string>(*doc, "tag_name"));
  QOR_ASSIGN_OR_RETURN(auto url, Member<std::string>(*doc, "html_url"));
  QOR_ASSIGN_OR_RETURN(auto notes, Member<std::string>(*doc, "body"));
  QOR_ASSIGN_OR_RETURN(auto draft, Member<bool>(*doc, "draft"));
  QOR_ASSIGN_OR_RETURN(auto prerelease, Member<bool>(*doc, "prerelease"));
  QOR_ASSIGN_OR_RETURN(auto published, Member<std::string>(*doc, "published_at"));
  Release r;
  // Absent or null assets leave the map empty; null entries in the list are skipped.
  if (auto it = doc->find("assets"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Errorf("json: \"assets\" is not a list"));
    for (const Json& a : *it) {
      if (a.is_null()) continue;
      if (!a.is_object()) return Fail(Errorf("json: an asset is not an object"));
      QOR_ASSIGN_OR_RETURN(auto name, Member<std::string>(a, "name"));
      QOR_ASSIGN_OR_RETURN(auto address, Member<std::string>(a, "browser_download_url"));
      // A later entry overwrites an earlier one of the same name; a missing name or address is
      // stored as an empty string.
      r.assets[name.value_or("")] = address.value_or("");
    }
  }
  if (draft.value_or(false) || prerelease.value_or(false) || tag.value_or("").empty()) {
    return std::optional<Release>();
  }
  r.Version = *tag;
  // Only one leading v is removed: "vv1.2.3" becomes "v1.2.3".
  if (!r.Version.empty() && r.Version.front() == 'v') r.Version.erase(0, 1);
  r.URL = url.value_or("");
  r.Notes = notes.value_or("");
  r.PublishedAt = published.value_or("");
  return std::optional<Release>(std::move(r));
}

// Where a redirect from current to location leads.
std::string Resolve(const std::string& current, const std::string& location) {
  auto scheme_end = current.find("://");
  if (location.find("://") != std::string::npos) return location;
  if (scheme_end == std::string::npos) return location;
  // Scheme-relative: current's scheme and its colon are kept, e.g. "http:" + "//h/x".
  if (StartsWith(location, "//")) return current.substr(0, scheme_end + 1) + location;
  auto path_start = current.find('/', scheme_end + 3);
  std::string origin = current.substr(0, path_start);
  if (StartsWith(location, "/")) return origin + location;
  // A current address with no path counts as "/"; the query and fragment are cut before its
  // directory is taken.
  std::string path = path_start == std::string::npos ? "/" : current.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// An address a download may use.
bool Allowed(std::string_view address, bool allow_http) {
  return StartsWith(address, "https://") || (allow_http && StartsWith(address, "http://127.0.0.1:"));
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of data; the loop resumes after the written bytes and retries on
  // EINTR.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OK();
}

// Counts what passes and tells progress at most every 200 ms, at once on
// the first piece, and at the end.
class ProgressCounter {
 public:
  // progress_ is held by reference, so the Progress passed in must outlive the counter; Download's
  // parameter does.
  ProgressCounter(int64_t total, const Progress& progress) : total_(total), progress_(progress) {}

  void Add(size_t n) {
    done_ += static_cast<int64_t>(n);
    // An empty Progress (Download may receive nullptr) leaves counting as the only work.
    if (!progress_) return;
    auto now = std::chrono::steady_clock::now();
    // The first Add always tells, since called_ starts false; later calls tell only once more than
    // 200 ms have passed since the last call.
    if (!called_ || now - last_ > kProgressEvery) Tell(now);
  }
  // Tells whenever a callback is set, even if the last Add just reported the same count.
  void End() {
    if (progress_) Tell(std::chrono::steady_clock::now());
  }

 private:
  void Tell(std::chrono::steady_clock::time_point now) {
    called_ = true;
    last_ = now;
    progress_(done_, total_);
  }

  int64_t done_ = 0;
  int64_t total_;
  const Progress& progress_;
  bool called_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

void to_json(OrderedJson& j, const Release& r) {
  // Keys are written in this fixed order; assets are left out.
  j = OrderedJson::object();
  j["version"] = r.Version;
  j["url"] = r.URL;
  if (!r.Notes.empty()) j["notes"] = r.Notes;
  j["published_at"] = r.PublishedAt;
}

Result<std::optional<std::string>> Client::key() const {
  // A set PublicKey is returned as it is, without the 32-byte check that the built-in text goes
  // through.
  if (PublicKey) return PublicKey;
  return internal::KeyFromText(kEmbeddedKey);
}

bool Client::Signed() const {
  // False both when no key is in force and when the built-in key text is malformed.
  auto k = key();
  return k && k->has_value();
}

Result<std::optional<Release>> Client::Latest(const Context& ctx) const {
  std::string base = BaseURL.empty() ? std::string(kDefaultAPI) : BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::ClientRequest req;
  req.url = fmt::format("{}/repos/{}/releases/latest", base, kRepository);
  req.headers.Set("Accept", "application/vnd.github+json");
  // Cut at the cap without an error: a cut document fails to decode.
  req.max_response_bytes = kMaxReleaseDocument;
  req.truncate_response = true;
  // made lives until the call ends, so client may refer into it.
  std::optional<http::Client> made;
  if (!HTTP) made.emplace(http::ClientOptions{.timeout = kLatestTimeout});
  const http::Client& client = HTTP ? *HTTP : *made;
  QOR_ASSIGN_OR_RETURN(http::Response resp, client.Do(ctx, req));
  // 404 means the repository has no published release, which is not an error.
  if (resp.status == 404) return std::optional<Release>();
  if (resp.status != 200) return Fail(Errorf("update: GitHub answered {}", StatusLine(resp.status)));
  auto r = DecodeRelease(resp.body);
  if (!r) return Fail(Wrap(r.error(), "update: release"));
  return r;
}

http::Client Client::Transfers() const {
  // Starts from HTTP's options so that its other settings carry over to transfers.
  http::ClientOptions opt = HTTP ? HTTP->Options() : http::ClientOptions{};
  // Only the caller's context bounds a transfer; hops are checked here.
  opt.timeout = Duration::zero();
  opt.follow_redirects = false;
  // An installer is streamed to a file, never held: no cap on its size.
  opt.max_response_bytes = 0;
  return http::Client(std::move(opt));
}

Status Client::get(const Context& ctx, const std::string& address, const Sink& sink,
                   size_t max_bytes) const {
  http::Client client = Transfers();
  std::string url = address;
  // Each pass makes one request to url. A redirect replaces url and loops, so every hop passes
  // Allowed before it is requested.
  for (int hop = 0;; ++hop) {
    if (!Allowed(url, AllowHTTP)) return Fail(Errorf("update: refusing a non-HTTPS download: {}", url));
    // ok, and kept below, are fresh for each hop; the callbacks capture them by reference and run
    // only inside client.Do.
    bool ok = false;
    http::ClientRequest req;
    req.url = url;
    req.on_head = [&](const http::Response& head) -> Status {
      // Only a 200 head reaches the sink; the bodies of redirects and errors are read and dropped.
      ok = head.status == 200;
      if (!ok) return OK();
      int64_t total = -1;
      std::string length = head.headers.Get("Content-Length");
      if (!length.empty()) {
        // Content-Length counts only when all of it parses as a number; "12x" or an absent header
        // gives -1.
        int64_t v = 0;
        auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), v);
        if (ec == std::errc() && p == length.data() + length.size()) total = v;
      }
      return sink.begin(total);
    };
    size_t kept = 0;
    req.on_body = [&](std::string_view chunk) -> Status {
      if (!ok) return OK();
      // max_bytes 0 means no cap. With a cap, the surplus is dropped without an error: with
      // 1048000 bytes kept under a 1048576 cap, a 1000-byte chunk passes 576 bytes and later
      // chunks pass none.
      if (max_bytes > 0) {
        if (kept >= max_bytes) return OK();
        chunk = chunk.substr(0, max_bytes - kept);
      }
      kept += chunk.size();
      return sink.write(chunk);
    };
    QOR_ASSIGN_OR_RETURN(http::Response resp, client.Do(ctx, req));
    // A 200 here means on_head has already called sink.begin.
    if (resp.status == 200) return OK();
    std::string location = resp.headers.Get("Location");
    bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 ||
                    resp.status == 307 || resp.status == 308;
    if (!redirect || location.empty()) {
      // Errors name the address first asked for, not the hop that failed.
      return Fail(Errorf("update: {}: {}", address, StatusLine(resp.status)));
    }
    // hop counts the redirects already followed. Hops 0 to 9 may redirect, so ten redirects are
    // followed and a redirect at hop 10 fails.
    if (hop + 1 > kMaxRedirects) return Fail(Errorf("update: {}: stopped after {} redirects", address, kMaxRedirects));
    url = Resolve(url, location);
  }
}

Result<std::string> Client::fetchSmall(const Context& ctx, const Release& release,
                                       const std::string& asset) const {
  // Asset names are matched exactly against the release's map.
  auto it = release.assets.find(asset);
  if (it == release.assets.end()) {
    return Fail(Errorf("update: release {} has no {}", release.Version, asset));
  }
  std::string body;
  Sink sink{.begin = [](int64_t) { return OK(); },
            .write = [&](std::string_view chunk) {
              body.append(chunk);
              return OK();
            }};
  // A file over 1 MiB is silently cut to its first 1 MiB.
  QOR_RETURN_IF_ERROR(get(ctx, it->second, sink, kMaxSmallFile));
  return body;
}

Result<std::string> Client::checksum(const Context& ctx, const Release& release,
                                     const std::string& asset) const {
  // SHA256SUMS is fetched before the key is looked at, so a malformed built-in key is reported
  // only after that fetch.
  QOR_ASSIGN_OR_RETURN(std::string sums, fetchSmall(ctx, release, "SHA256SUMS"));
  QOR_ASSIGN_OR_RETURN(std::optional<std::string> k, key());
  // With a key in force the signature is required; without one it is never fetched.
  if (k) {
    auto sig = fetchSmall(ctx, release, "SHA256SUMS.sig");
    if (!sig) return Fail(Wrap(sig.error(), "update: this build accepts only signed releases"));
    // White space around the signature text is trimmed before strict base64 decoding.
    auto raw = internal::DecodeBase64(TrimSpace(*sig));
    bool good = false;
    // Text that is not base64 leaves good false and ends in the same message as a wrong signature;
    // only an error from the verifier itself is passed on.
    if (raw) {
      auto verified = crypto::VerifyEd25519(*k, sums, *raw);
      if (!verified) return Fail(verified.error());
      good = *verified;
    }
    if (!good) return Fail(Errorf("update: SHA256SUMS is not signed by the release key"));
  }
  // Lines are split at each \n, and the first line that qualifies wins.
  std::string_view rest = sums;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A line over 64 KiB stops the whole scan, so the lines after it are never seen.
    if (line.size() > kMaxLine) break;
    // One trailing \r is dropped, so CRLF files match.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Splits on runs of space, tab, vertical tab, form feed and carriage return, so fields are
    // never empty.
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f' ||
                                 line[i] == '\r')) {
        ++i;
      }
      size_t start = i;
      while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f' ||
                                  line[i] == '\r')) {
        ++i;
      }
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    // A single leading * is removed, so "*name" matches but "**name" does not.
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    // The name compare is exact and case-sensitive. Only the hash's length is checked, not its
    // characters; a non-hex hash can never equal the computed digest.
    if (name != asset || fields[0].size() != 64) continue;
    // Lower-cased to compare with Hex's output, so upper-case sums are accepted.
    return AsciiLower(fields[0]);
  }
  return Fail(Errorf("update: SHA256SUMS has no line for {}", asset));
}

Result<std::string> Client::Download(const Context& ctx, const Release& release, std::string_view kind,
                                     std::string_view arch, const Progress& progress,
                                     const std::string& dir) const {
  // InstallerName gives an empty name for a kind that cannot install, and that case ends in the
  // same error below.
  std::string name = InstallerName(kind, release.Version, arch);
  auto asset = release.assets.find(name);
  if (name.empty() || asset == release.assets.end()) {
    return Fail(Errorf("update: release {} has no installer {}", release.Version, name));
  }
  // The installer's name becomes a file name here: one plain component.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(Errorf("update: release {} has no installer {}", release.Version, name));
  }
  // SHA256SUMS, and its signature when a key is in force, is read on every call before the reuse
  // test, so a reused file is checked against the current list.
  QOR_ASSIGN_OR_RETURN(std::string want, checksum(ctx, release, name));
  QOR_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  std::string target = JoinPath(dir, name);
  // A file already at target with the matching hash is returned without a transfer or any progress
  // call. Any FileSum error, such as a missing file, just leads on to the download.
  if (auto have = internal::FileSum(target); have && *have == want) return target;

  std::string tmp;
  // The temporary file is created in dir itself, so the final rename stays within one file system.
  QOR_ASSIGN_OR_RETURN(int raw_fd, CreateTemp(dir, ".download-", tmp, ""));
  UniqueFd fd(raw_fd);
  // Runs on every exit. After a successful rename the temporary name no longer exists, so the
  // unlink finds nothing.
  Defer remove_tmp([&] { ::unlink(tmp.c_str()); });
  // The hash is computed as the bytes are written, so the file is never read back.
  crypto::Sha256 hash;
  std::optional<ProgressCounter> counter;
  Sink sink{.begin =
                [&](int64_t total) {
                  // begin runs only for a 200 head, so counter exists before any write.
                  counter.emplace(total, progress);
                  return OK();
                },
            .write = [&](std::string_view chunk) -> Status {
              counter->Add(chunk.size());
              hash.Update(chunk);
              return WriteAll(fd.Get(), chunk, tmp);
            }};
  // 0 means no cap on the installer's size.
  Status copied = get(ctx, asset->second, sink, 0);
  if (!copied) {
    // Only a failure after the answer began is one of the copy.
    if (!counter) return Fail(copied.error());
    counter->End();
    return Fail(Wrap(copied.error(), "update: download"));
  }
  counter->End();
  // Close is checked before the hash because a late write error may show up only there.
  if (int e = fd.Close(); e != 0) return Fail(SysError("close", tmp, e));
  QOR_ASSIGN_OR_RETURN(auto digest, hash.Sum());
  std::string got = Hex(digest);
  if (got != want) {
    return Fail(Errorf("update: {}: checksum mismatch (got {}, SHA256SUMS says {})", name, got, want));
  }
  // The file becomes executable only after verification, and one rename then replaces any existing
  // target.
  if (::chmod(tmp.c_str(), 0755) != 0) return Fail(SysError("chmod", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Fail(SysError("rename", tmp + " " + target, errno));
  return target;
}

namespace internal {

std::string_view Repository() { return kRepository; }

Result<std::optional<std::string>> KeyFromText(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::optional<std::string>();
  auto raw = DecodeBase64(t);
  // A decoding failure and any length other than 32 both give the same error.
  if (!raw || raw->size() != 32) {
    return Fail(Errorf("update: the embedded release key is not a base64 Ed25519 public key"));
  }
  return std::optional<std::string>(std::move(*raw));
}

std::optional<std::string> DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padding is required, so every text is a multiple of four characters; an empty text decodes to
  // empty.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // Only the last quartet may end in "=": one "=" leaves two bytes, two leave one. An "="
    // anywhere else has no value below and fails.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padded positions count as zero. Every other character must be in the standard alphabet, so
      // "-" and "_" fail.
      int v = k >= 4 - static_cast<size_t>(pad) ? 0 : value(in[i + k]);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    // Unused bits must be zero, so one text decodes one way only.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) return std::nullopt;
    // "aGk=": pad 1, bits = 26<<18 | 6<<12 | 36<<6, low byte 0, so two bytes are added. In "aGl="
    // the low byte is 37<<6 & 0xff = 0x40, so it is refused.
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

Result<std::string> FileSum(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to child processes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path, errno));
  crypto::Sha256 hash;
  // Reading in 64 KiB pieces hashes a file of any size in bounded memory.
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  QOR_ASSIGN_OR_RETURN(auto digest, hash.Sum());
  return Hex(digest);
}

}  // namespace internal

}  // namespace qor::update
