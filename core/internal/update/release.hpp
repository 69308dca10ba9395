// The release client: the latest published release from the releases
// service, version comparison, and the installer for the way the program was
// installed, downloaded into a folder of our own and verified against the
// release's SHA256SUMS (and that file's Ed25519 signature when a
// release-signing key is in force) before anyone may install it.
//
// A Client keeps no state between calls and has no lock: calls may run on
// several threads at once, each on its own request and files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/http/client.hpp"

namespace qor::update {

// How the running program was installed, which decides the installer it
// needs: "dmg", "deb", "rpm", "nsis", "appimage"; empty when it cannot
// install itself.
using Kind = std::string;

inline constexpr std::string_view kKindDmg = "dmg";
inline constexpr std::string_view kKindDeb = "deb";
inline constexpr std::string_view kKindRpm = "rpm";
inline constexpr std::string_view kKindNsis = "nsis";
inline constexpr std::string_view kKindAppImage = "appimage";

// The installer's file name for kind, the release version (without a
// leading "v") and the architecture; empty for a kind that cannot install.
std::string InstallerName(std::string_view kind, std::string_view version, std::string_view arch);

// The processor architecture the program was built for ("amd64", "arm64").
std::string_view BuildArch();

// The kind of the running program.
Kind DetectKind();

struct Release {
  std::string Version;  // the tag less one leading "v"
  std::string URL;
  std::string Notes;
  std::string PublishedAt;  // RFC 3339
  // Asset name → download address; the later of two of one name wins. Not
  // part of the JSON.
  std::map<std::string, std::string> assets;
};

// {"version", "url", "notes" (left out when empty), "published_at"}.
void to_json(OrderedJson& j, const Release& r);

// Bytes done and bytes total (-1 when the server announced no length).
using Progress = std::function<void(int64_t done, int64_t total)>;

// A parsed version text.
struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;
};

// "v1.2.3-rc.1+b7": white space trimmed, one leading "v" removed, the
// prerelease after the first "-", build metadata cut at the first "+" of
// what comes before it, then exactly three decimal numbers. nullopt for
// anything else; the runtime's test for a release build.
std::optional<Version> Parse(std::string_view text);

// Whether version a is newer than version b; false when either is not a
// version. Prereleases compare in byte order (rc.10 is older than rc.9).
bool Newer(std::string_view a, std::string_view b);

class Client {
 public:
  // The HTTP client to use; a default one when absent.
  std::optional<http::Client> HTTP;
  // Base address of the releases service; empty = the built-in one.
  std::string BaseURL;
  // A 32-byte Ed25519 public key that replaces the built-in one.
  std::optional<std::string> PublicKey;
  // Allows plain-HTTP downloads from 127.0.0.1, for local test servers.
  bool AllowHTTP = false;

  // The release-signing key in force: PublicKey, else the built-in one;
  // none when neither is set. A built-in key that is not base64 of 32 bytes
  // is an error.
  Result<std::optional<std::string>> key() const;
  bool Signed() const;

  // The latest published release; none when the service has none (404) or
  // it is a draft or a prerelease.
  Result<std::optional<Release>> Latest(const Context& ctx) const;

  // Downloads the installer for kind and arch of release into dir (made
  // 0700 when missing) and returns its path once its SHA-256 matches
  // SHA256SUMS. An installer already there with that hash is returned
  // without a download. A file that fails is removed and never takes the
  // installer's name. progress runs on this thread, at most every 200 ms
  // and at the end.
  Result<std::string> Download(const Context& ctx, const Release& release, std::string_view kind,
                               std::string_view arch, const Progress& progress,
                               const std::string& dir) const;

 private:
  // Receives a 200 answer's body as it arrives.
  struct Sink {
    // The announced length, -1 when none.
    std::function<Status(int64_t total)> begin;
    std::function<Status(std::string_view chunk)> write;
  };

  Result<std::string> checksum(const Context& ctx, const Release& release,
                               const std::string& asset) const;
  Result<std::string> fetchSmall(const Context& ctx, const Release& release,
                                 const std::string& asset) const;
  // GET of address, every hop of it https (or loopback http with
  // AllowHTTP), limited only by ctx; a 200 answer's body goes to sink.
  Status get(const Context& ctx, const std::string& address, const Sink& sink,
             size_t max_bytes) const;
  http::Client Transfers() const;
};

namespace internal {

// "owner/name" of the repository that publishes the releases.
std::string_view Repository();

// The rule behind DetectKind for the build's operating system name
// ("darwin", "windows", "linux"), the executable's path, and a test for
// whether a path exists.
Kind KindOf(std::string_view os, std::string_view exe,
            const std::function<bool(const std::string&)>& exists);

// The key from the built-in text: none when it is empty after trimming,
// else standard base64 of exactly 32 bytes.
Result<std::optional<std::string>> KeyFromText(std::string_view text);

// Strict standard base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view in);

// The lower-case hexadecimal SHA-256 of the file at path.
Result<std::string> FileSum(const std::string& path);

}  // namespace internal

}  // namespace qor::update
