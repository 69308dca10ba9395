// A releases service on 127.0.0.1 for the client and manager tests: the
// latest-release document, SHA256SUMS (signed when the test made a key) and
// the installers, all served by the ranged file server so faults and the
// request log come with it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <dirent.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/update/release.hpp"
#include "testing/ranged_server/ranged_server.hpp"

namespace qor::update::testutil {

// Lower-case hex of the 32-byte digest: two characters per byte, 64 in all.
inline std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// EVP_EncodeBlock writes 4 padded characters per started group of 3 bytes, adds no line breaks,
// then writes a NUL. The buffer holds that NUL and the resize drops it. For 5 bytes: 4*((5+2)/3)+1
// = 9 slots and n = 8.
inline std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An Ed25519 key pair made by libcrypto for one test.
class KeyPair {
 public:
  // Failures are non-fatal EXPECTs, so the test goes on, and key_ can then stay null.
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key_), 1);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key_); }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  std::string Public() const {
    // A raw Ed25519 public key is 32 bytes and a signature is 64 bytes, so both buffers are sized
    // up front.
    std::string out(32, '\0');
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &len), 1);
    return out;
  }
  std::string Sign(std::string_view message) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 is signed one-shot, so the digest argument is null and there is no update step.
    EXPECT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_), 1);
    EXPECT_EQ(EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    EVP_MD_CTX_free(md);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Built once, when the program loads, from BuildArch().
inline const std::string kArch(BuildArch());

// The deb installer's name for version.
inline std::string DebName(std::string_view version) {
  return InstallerName(kKindDeb, version, kArch);
}

class FakeReleases {
 public:
  FakeReleases() {
    // Each FakeReleases starts its own server, so tests do not share published files or request
    // logs.
    auto s = rangedserver::RangedServer::Start();
    EXPECT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
  }

  std::string LatestPath() const { return fmt::format("/repos/{}/releases/latest", internal::Repository()); }
  std::string AssetPath(std::string_view name) const { return fmt::format("/dl/{}", name); }
  std::string AssetURL(std::string_view name) const { return srv->URL(AssetPath(name)); }

  // Publishes version (tag "v" + version) with the deb installer holding
  // body, SHA256SUMS listing it, and SHA256SUMS.sig when key is given.
  // extra assets are listed too (name → address).
  void Publish(std::string_view version, const std::string& body, const KeyPair* key = nullptr,
               std::map<std::string, std::string> extra = {}) {
    // Every Publish rewrites SHA256SUMS, so it lists only the installer of the version published
    // last.
    std::string name = DebName(version);
    srv->Put(AssetPath(name), body);
    // The sums line is the hex digest, two spaces, the name and a newline. The signature below
    // covers exactly these bytes, newline included.
    std::string sums = Sha256Hex(body) + "  " + name + "\n";
    srv->Put(AssetPath("SHA256SUMS"), sums);
    std::map<std::string, std::string> assets = {{name, AssetURL(name)},
                                                 {"SHA256SUMS", AssetURL("SHA256SUMS")}};
    if (key != nullptr) {
      // The signature file is the base64 of the 64 raw bytes, followed by a newline.
      srv->Put(AssetPath("SHA256SUMS.sig"), Base64(key->Sign(sums)) + "\n");
      assets["SHA256SUMS.sig"] = AssetURL("SHA256SUMS.sig");
    }
    // The extra entries are applied last, so one with the same name replaces the default address
    // of that asset.
    for (auto& [k, v] : extra) assets[k] = v;
    PutLatest(version, assets);
  }

  // Writes the latest-release JSON. The asset list comes out in std::map key order, sorted by
  // name.
  void PutLatest(std::string_view version, const std::map<std::string, std::string>& assets) {
    Json doc = {{"tag_name", fmt::format("v{}", version)},
                {"html_url", "https://example.invalid/releases/v" + std::string(version)},
                {"body", "notes"},
                {"draft", false},
                {"prerelease", false},
                {"published_at", "2026-03-01T10:00:00Z"}};
    Json list = Json::array();
    for (const auto& [k, v] : assets) list.push_back({{"name", k}, {"browser_download_url", v}});
    doc["assets"] = list;
    srv->Put(LatestPath(), doc.dump());
  }

  // AllowHTTP is needed because the test server speaks plain http on loopback. PublicKey is left
  // unset when no key is given.
  Client MakeClient(const KeyPair* key = nullptr) const {
    Client c;
    c.BaseURL = srv->URL("/");
    c.AllowHTTP = true;
    if (key != nullptr) c.PublicKey = key->Public();
    return c;
  }

  std::unique_ptr<rangedserver::RangedServer> srv;
};

// The names in dir, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  // A missing or unreadable directory gives an empty list rather than an error.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  // readdir returns names in no set order, so the result is sorted to make comparisons stable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qor::update::testutil
