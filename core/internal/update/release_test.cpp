// The release client against a releases service on 127.0.0.1: version
// rules, the latest-release document, SHA256SUMS lines, signatures with a
// key pair made here, downloads verified while written, refused addresses,
// and the install kind.
#include "internal/update/release.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/update/testutil_test.hpp"
#include "testing/temp_dir.hpp"

namespace qor::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::DebName;
using testutil::FakeReleases;
using testutil::KeyPair;
using testutil::ListDir;
using testutil::Sha256Hex;

// Each row gives a text, whether Parse accepts it, and the fields expected. "1.2.3+b-5" shows the
// order: the prerelease is what follows the first "-" ("5"), then "+b" is cut from what precedes
// it, leaving 1.2.3. INT64_MAX is the largest major accepted; one more overflows and is refused.
// The leading zero in "02" reads as 2.
TEST(VersionTest, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    int64_t major, minor, patch;
    const char* prerelease;
  };
  const std::vector<Case> cases = {
      {"v1.4.0", true, 1, 4, 0, ""},
      {" 1.4.0\n", true, 1, 4, 0, ""},
      {"1.4.0-rc.1", true, 1, 4, 0, "rc.1"},
      {"1.2.3-beta+build", true, 1, 2, 3, "beta+build"},
      {"1.2.3+b-5", true, 1, 2, 3, "5"},
      {"1.2.3-rc.1+b7", true, 1, 2, 3, "rc.1+b7"},
      {"1.2.3+meta", true, 1, 2, 3, ""},
      {"1.02.3", true, 1, 2, 3, ""},
      {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
      {"vv1.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"+1.2.3", false},
      {"1..3", false},
      {"1.2.x", false},
      {"9223372036854775808.0.0", false},
      {"dev", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    // A wrong accept or refuse stops the row before its fields are compared.
    ASSERT_EQ(v.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->prerelease, c.prerelease);
  }
}

TEST(VersionTest, NewerTable) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Rows ask whether a is newer than b. A release outranks its own prerelease. Prereleases compare
  // as bytes, so "rc.10" sorts before "rc.9" because '1' < '9'. Build metadata is ignored, so
  // "+b2" against "+b1" is equal, not newer. An unparsable side makes the answer false either way.
  const std::vector<Case> cases = {
      {"1.4.0", "1.3.9", true},
      {"1.3.9", "1.4.0", false},
      {"1.4.0", "1.4.0-rc.1", true},
      {"1.4.0-rc.1", "1.4.0", false},
      {"1.4.0-rc.2", "1.4.0-rc.1", true},
      {"1.4.0", "1.4.0", false},
      {"v1.4.0", "1.4.0", false},
      {"1.4.0-rc.1", "1.4.0-rc.1", false},
      {"1.4.0-rc.10", "1.4.0-rc.9", false},  // byte order, not dot-wise
      {"2.0.0", "1.99.99", true},
      {"1.10.0", "1.9.0", true},  // numbers, not text
      {"1.4.1", "1.4.0", true},
      {"1.4.0", "dev", false},
      {"dev", "1.4.0", false},
      {"1.4.0+b2", "1.4.0+b1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Newer(c.a, c.b), c.want);
  }
}

// KindOf receives a fake existence test, so the rule runs without touching the file system.
TEST(KindTest, KindOfTable) {
  struct Case {
    const char* os;
    const char* exe;
    std::vector<std::string> existing;
    const char* want;
  };
  // The rows expect dmg only inside an app bundle's Contents/MacOS and nsis only beside an
  // uninstaller. On linux, /usr/bin gives deb when the package's dpkg list exists and rpm
  // otherwise, /usr/local/bin gives nothing even with that list, and other systems give nothing.
  const std::vector<Case> cases = {
      {"darwin", "/Applications/Qorvane.app/Contents/MacOS/qor", {}, "dmg"},
      {"darwin", "/usr/local/bin/qor", {}, ""},
      {"darwin", "/Applications/Qorvane.app/Contents/qor", {}, ""},
      {"windows", "C:/Program Files/Qorvane/qor.exe", {"C:/Program Files/Qorvane/uninstall.exe"}, "nsis"},
      {"windows", "C:/Tools/qor.exe", {}, ""},
      {"linux", "/usr/bin/qor", {"/var/lib/dpkg/info/qorvane.list"}, "deb"},
      {"linux", "/usr/bin/qor", {}, "rpm"},
      {"linux", "/usr/local/bin/qor", {"/var/lib/dpkg/info/qorvane.list"}, ""},
      {"linux", "/home/u/bin/qor", {}, ""},
      {"freebsd", "/usr/bin/qor", {"/var/lib/dpkg/info/qorvane.list"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + c.exe);
    // True only for the paths the row lists.
    auto exists = [&](const std::string& p) {
      return std::find(c.existing.begin(), c.existing.end(), p) != c.existing.end();
    };
    EXPECT_EQ(internal::KindOf(c.os, c.exe, exists), c.want);
  }
}

// The disk image ignores the architecture; an empty or unknown kind gives an empty name.
TEST(KindTest, InstallerNames) {
  EXPECT_EQ(InstallerName("dmg", "1.4.0", "amd64"), "qorvane_1.4.0_macos_universal.dmg");
  EXPECT_EQ(InstallerName("deb", "1.4.0", "amd64"), "qorvane_1.4.0_linux_amd64.deb");
  EXPECT_EQ(InstallerName("rpm", "1.4.0", "arm64"), "qorvane_1.4.0_linux_arm64.rpm");
  EXPECT_EQ(InstallerName("nsis", "1.4.0", "amd64"), "qorvane_1.4.0_windows_amd64_setup.exe");
  EXPECT_EQ(InstallerName("appimage", "1.4.0", "amd64"), "qorvane_1.4.0_linux_amd64.AppImage");
  EXPECT_EQ(InstallerName("", "1.4.0", "amd64"), "");
  EXPECT_EQ(InstallerName("snap", "1.4.0", "amd64"), "");
}

TEST(KindTest, DetectKindTakesAppImageFirst) {
  const char* old = std::getenv("APPIMAGE");
  // The value is copied because the setenv calls below may overwrite the memory getenv returned.
  std::string saved = old ? old : "";
  ::setenv("APPIMAGE", "/tmp/Qorvane.AppImage", 1);
  // A set APPIMAGE wins over every other rule.
  EXPECT_EQ(DetectKind(), "appimage");
  ::setenv("APPIMAGE", "", 1);
  // The test binary lives in the build folder: no install kind.
  EXPECT_EQ(DetectKind(), "");
  // Restores the environment as it was so that later tests see it unchanged.
  if (old) {
    ::setenv("APPIMAGE", saved.c_str(), 1);
  } else {
    ::unsetenv("APPIMAGE");
  }
}

TEST(KeyTest, BuiltInKeyText) {
  const std::string raw(32, '\x07');
  // raw is a fixed 32-byte key, and good is its base64 text.
  const std::string good = testutil::Base64(raw);
  struct Case {
    std::string text;
    bool ok;
    bool has_key;
  };
  // Blank text means no key. Texts of 31 or 33 bytes, a missing pad character, or a character
  // outside the alphabet are errors.
  const std::vector<Case> cases = {
      {"", true, false},
      {" \n\t", true, false},
      {good, true, true},
      {"  " + good + "\n", true, true},
      {testutil::Base64(std::string(31, 'x')), false, false},
      {testutil::Base64(std::string(33, 'x')), false, false},
      {good.substr(0, good.size() - 1), false, false},  // padding missing
      {"!" + good.substr(1), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = internal::KeyFromText(c.text);
    ASSERT_EQ(k.has_value(), c.ok);
    if (!c.ok) {
      // Every malformed text yields this one message.
      EXPECT_EQ(k.error().Message(), "update: the embedded release key is not a base64 Ed25519 public key");
      continue;
    }
    EXPECT_EQ(k->has_value(), c.has_key);
    if (c.has_key) {
      EXPECT_EQ(**k, raw);
    }
  }
}

TEST(KeyTest, StrictBase64) {
  EXPECT_EQ(internal::DecodeBase64("aGk="), "hi");
  EXPECT_EQ(internal::DecodeBase64("aGkh"), "hi!");
  EXPECT_EQ(internal::DecodeBase64("aA=="), "h");
  EXPECT_EQ(internal::DecodeBase64(""), "");
  // Bits past the end that are not zero, padding inside, white space,
  // lengths that are not a multiple of four, the URL alphabet.
  for (const char* bad : {"aGl=", "aB==", "aG=k", "aGk", "aG k", "aGk-", "a===", "aGk=aGk="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(internal::DecodeBase64(bad));
  }
}

TEST(KeyTest, PublicKeyReplacesTheBuiltInOne) {
  Client c;
  // PublicKey takes the place of the built-in text, so Signed becomes true.
  c.PublicKey = std::string(32, 'k');
  auto k = c.key();
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->has_value());
  EXPECT_EQ(**k, std::string(32, 'k'));
  EXPECT_TRUE(c.Signed());
}

class LatestTest : public ::testing::Test {
 protected:
  // A fake releases service on loopback, fresh for each test.
  FakeReleases fake_;
  Context ctx_;
};

TEST_F(LatestTest, ReadsTheDocument) {
  // The document mixes every known member with an unknown one and three assets, two of them named
  // a.deb.
  Json doc = {{"tag_name", "v1.4.0"},
              {"html_url", "https://example.invalid/r/1.4.0"},
              {"body", "Fixes."},
              {"draft", false},
              {"prerelease", false},
              {"published_at", "2026-03-01T10:00:00Z"},
              {"unknown", {{"x", 1}}},
              {"assets",
               {{{"name", "a.deb"}, {"browser_download_url", "https://h/1"}},
                {{"name", "b.rpm"}, {"browser_download_url", "https://h/2"}},
                {{"name", "a.deb"}, {"browser_download_url", "https://h/3"}}}}};
  fake_.srv->Put(fake_.LatestPath(), doc.dump());
  Client c = fake_.MakeClient();
  // Latest must trim the doubled trailing slash.
  c.BaseURL += "//";  // trailing slashes are dropped
  auto r = c.Latest(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  const Release& rel = **r;
  EXPECT_EQ(rel.Version, "1.4.0");
  EXPECT_EQ(rel.URL, "https://example.invalid/r/1.4.0");
  EXPECT_EQ(rel.Notes, "Fixes.");
  EXPECT_EQ(rel.PublishedAt, "2026-03-01T10:00:00Z");
  // The later a.deb entry, h/3, replaces the earlier one.
  EXPECT_EQ(rel.assets, (std::map<std::string, std::string>{{"a.deb", "https://h/3"}, {"b.rpm", "https://h/2"}}));
  auto reqs = fake_.srv->Requests(fake_.LatestPath());
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Headers.Get("Accept"), "application/vnd.github+json");
  // to_json keeps this key order and carries no assets.
  EXPECT_EQ(DumpJSON(OrderedJson(rel)),
            R"({"version":"1.4.0","url":"https://example.invalid/r/1.4.0","notes":"Fixes.","published_at":"2026-03-01T10:00:00Z"})");
}

TEST_F(LatestTest, NoReleaseAndErrors) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool ok;  // no release, no error
    std::string error_prefix;
  };
  // Each row gives a body and a status. ok rows expect success with no release; the others expect
  // an error with the given prefix. Latest decodes only a 200 body, so a status of 0 must leave
  // the fake answering 200. The cut document is invalid JSON, as a capped body would be.
  const std::vector<Case> cases = {
      {"404", "", 404, true, ""},
      {"draft", R"({"tag_name":"v2.0.0","draft":true})", 0, true, ""},
      {"prerelease", R"({"tag_name":"v2.0.0","prerelease":true})", 0, true, ""},
      {"empty tag", R"({"tag_name":"","html_url":"x"})", 0, true, ""},
      {"500", "", 500, false, "update: GitHub answered 500 Internal Server Error"},
      {"not JSON", "<html>", 0, false, "update: release: "},
      {"cut document", R"({"tag_name":"v1.0.0")", 0, false, "update: release: "},
      {"wrong type", R"({"tag_name":5})", 0, false, "update: release: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.srv->Put(fake_.LatestPath(), c.body, {.Status = c.status});
    Client client = fake_.MakeClient();
    auto r = client.Latest(ctx_);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), StartsWith(c.error_prefix));
    }
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  // Reads the latest release, then downloads its deb for the test architecture into dir_, logging
  // every progress call.
  Result<std::string> Fetch(const Client& c, std::string_view version = "1.4.0") {
    auto rel = c.Latest(ctx_);
    EXPECT_TRUE(rel && rel->has_value());
    if (!rel || !rel->has_value()) return Fail(Errorf("no release"));
    // Cleared so that each Fetch's calls can be checked on their own.
    progress_.clear();
    return c.Download(ctx_, **rel, kKindDeb, testutil::kArch,
                      [&](int64_t done, int64_t total) { progress_.emplace_back(done, total); }, dir_);
  }

  FakeReleases fake_;
  Context ctx_;
  qor::testutil::TempDir tmp_;
  // A nested folder that Download must create.
  std::string dir_ = tmp_.Join("data/updates");
  std::vector<std::pair<int64_t, int64_t>> progress_;
  // 300003 bytes, large enough to arrive in several pieces.
  const std::string body_ = std::string(300000, 'q') + "end";
};

TEST_F(DownloadTest, UnsignedDownloadIsVerifiedAndKept) {
  fake_.Publish("1.4.0", body_);
  Client c = fake_.MakeClient();
  // No key is in force for the fake's default client.
  ASSERT_FALSE(c.Signed());
  auto path = Fetch(c);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir_ + "/" + DebName("1.4.0"));
  EXPECT_EQ(ReadFile(*path).value_or(""), body_);
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The verified installer is made executable.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The download folder is created private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the installer remains, so the temporary file is gone.
  EXPECT_THAT(ListDir(dir_), ElementsAre(DebName("1.4.0")));
  ASSERT_FALSE(progress_.empty());
  const auto total = static_cast<int64_t>(body_.size());
  // The last call reports the whole body against the announced length.
  EXPECT_EQ(progress_.back(), std::make_pair(total, total));
  // With no key in force the signature is never asked for.
  EXPECT_THAT(fake_.srv->Requests(fake_.AssetPath("SHA256SUMS.sig")), IsEmpty());
}

// A body that comes in many small pieces is told at most every 200 ms
// (plus the first piece and the end), in order, ending with the whole.
TEST_F(DownloadTest, ProgressIsThrottled) {
  fake_.Publish("1.4.0", body_);
  // The fake pauses 5 ms after each 5000 bytes, so the body arrives in many pieces over a few
  // hundred milliseconds.
  fake_.srv->Put(fake_.AssetPath(DebName("1.4.0")), body_,
                 {.ThrottleBytes = 5000, .ThrottlePause = std::chrono::milliseconds(5)});
  auto start = std::chrono::steady_clock::now();
  auto path = Fetch(fake_.MakeClient());
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(path) << path.error().Message();
  const auto total = static_cast<int64_t>(body_.size());
  ASSERT_GE(progress_.size(), 2u);
  // One call per full 200 ms elapsed, plus the first piece and the end.
  EXPECT_LE(progress_.size(), static_cast<size_t>(elapsed / std::chrono::milliseconds(200)) + 2);
  // The first call comes after the first piece is counted, so it is never zero.
  EXPECT_GT(progress_.front().first, 0);
  for (size_t i = 1; i < progress_.size(); ++i) EXPECT_GE(progress_[i].first, progress_[i - 1].first);
  // Every call carries the announced length.
  for (const auto& p : progress_) EXPECT_EQ(p.second, total);
  EXPECT_EQ(progress_.back().first, total);
}

TEST_F(DownloadTest, ExistingInstallerReusedOnlyWithTheRightHash) {
  fake_.Publish("1.4.0", body_);
  Client c = fake_.MakeClient();
  const std::string asset = fake_.AssetPath(DebName("1.4.0"));
  ASSERT_TRUE(MakeDirs(dir_));
  // An installer with the right bytes is placed there before the download.
  ASSERT_TRUE(WriteFile(dir_ + "/" + DebName("1.4.0"), body_, 0755));
  auto path = Fetch(c);
  ASSERT_TRUE(path) << path.error().Message();
  // The file is reused, with no asset request and no progress.
  EXPECT_THAT(fake_.srv->Requests(asset), IsEmpty());
  EXPECT_THAT(progress_, IsEmpty());
  // SHA256SUMS is read every time, also when the file is reused.
  EXPECT_EQ(fake_.srv->Requests(fake_.AssetPath("SHA256SUMS")).size(), 1u);

  // A file with the wrong content is replaced by a fresh download.
  ASSERT_TRUE(WriteFile(*path, "stale", 0755));
  path = Fetch(c);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(fake_.srv->Requests(asset).size(), 1u);
  EXPECT_EQ(ReadFile(*path).value_or(""), body_);
}

TEST_F(DownloadTest, ChecksumMismatchLeavesNothingAndKeepsTheOldFile) {
  fake_.Publish("1.4.0", body_);
  const std::string name = DebName("1.4.0");
  const std::string wrong = Sha256Hex("something else");
  // SHA256SUMS now carries the hash of other text, so the download's hash cannot match.
  fake_.srv->Put(fake_.AssetPath("SHA256SUMS"), wrong + "  " + name + "\n");
  Client c = fake_.MakeClient();
  auto path = Fetch(c);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), fmt::format("update: {}: checksum mismatch (got {}, SHA256SUMS says {})", name,
                                                Sha256Hex(body_), wrong));
  // The temporary file was removed, and nothing took the installer's name.
  EXPECT_THAT(ListDir(dir_), IsEmpty());

  // An installer already there that does not match stays as it was.
  ASSERT_TRUE(WriteFile(dir_ + "/" + name, "old", 0755));
  // A failed download leaves the existing file untouched.
  ASSERT_FALSE(Fetch(c));
  EXPECT_THAT(ListDir(dir_), ElementsAre(name));
  EXPECT_EQ(ReadFile(dir_ + "/" + name).value_or(""), "old");
}

TEST_F(DownloadTest, CutTransferIsACopyErrorAndLeavesNothing) {
  fake_.Publish("1.4.0", body_);
  // The fake stops after 1000 bytes, after sending the 200 head.
  fake_.srv->Put(fake_.AssetPath(DebName("1.4.0")), body_, {.CutAfter = 1000});
  auto path = Fetch(fake_.MakeClient());
  ASSERT_FALSE(path);
  // Once the answer has begun, the error is wrapped as a copy error.
  EXPECT_THAT(path.error().Message(), StartsWith("update: download: "));
  EXPECT_THAT(ListDir(dir_), IsEmpty());
}

TEST_F(DownloadTest, Sha256SumsLines) {
  const std::string name = DebName("1.4.0");
  const std::string sum = Sha256Hex(body_);
  std::string upper = sum;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string sums;
    bool ok;
  };
  // Accepted rows: two blanks, the star marker, mixed tabs, upper case, CRLF, and a match after
  // lines for other names or a 63-character hash. Refused rows: a third field, a name that differs
  // in case, two stars, an empty file, and any line after one longer than 64 KiB (70000 bytes
  // here).
  const std::vector<Case> cases = {
      {"two blanks", sum + "  " + name + "\n", true},
      {"star", sum + " *" + name + "\n", true},
      {"tabs and blanks", sum + " \t \t" + name, true},
      {"upper case", upper + "  " + name + "\n", true},
      {"CRLF", sum + "  " + name + "\r\n", true},
      {"other lines first", "abc  other.deb\n" + sum + "  other.deb\n" + sum + "  " + name + "\n", true},
      {"short hash passed over", sum.substr(1) + "  " + name + "\n" + sum + "  " + name + "\n", true},
      {"three fields", sum + "  " + name + " extra\n", false},
      {"name differs in case", sum + "  Q" + name.substr(1) + "\n", false},
      {"two stars", sum + " **" + name + "\n", false},
      {"line past 64 KiB ends the reading", std::string(70000, 'x') + "\n" + sum + "  " + name + "\n", false},
      {"empty", "", false},
  };
  // One client serves every row; each row republishes the release and replaces SHA256SUMS.
  Client c = fake_.MakeClient();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    fake_.Publish("1.4.0", body_);
    fake_.srv->Put(fake_.AssetPath("SHA256SUMS"), cs.sums);
    auto path = Fetch(c);
    if (cs.ok) {
      EXPECT_TRUE(path) << path.error().Message();
      // Removing the installer makes the next row download again instead of reusing it.
      ASSERT_EQ(::unlink((dir_ + "/" + name).c_str()), 0);
    } else {
      ASSERT_FALSE(path);
      // Every refused row ends in this one message.
      EXPECT_EQ(path.error().Message(), "update: SHA256SUMS has no line for " + name);
    }
  }
}

TEST_F(DownloadTest, SignatureCases) {
  KeyPair key;
  // key is the one in force; other signs with a key the client does not trust.
  KeyPair other;
  const std::string name = DebName("1.4.0");
  struct Case {
    const char* what;
    // What the release serves as SHA256SUMS.sig; nullopt = not listed.
    std::function<void()> serve_sig;
    std::string error_prefix;  // empty = the download succeeds
  };
  // Makes the signature asset serve text, with an optional status.
  auto put_sig = [&](std::string text, int status = 0) {
    fake_.srv->Put(fake_.AssetPath("SHA256SUMS.sig"), std::move(text), {.Status = status});
  };
  const std::string sums = Sha256Hex(body_) + "  " + name + "\n";
  // The rows are: the right signature wrapped in white space; the right bytes signed by the other
  // key; other bytes signed by the right key; text that is not base64; a signature cut to 63
  // bytes; and a 404 for the signature file, whose error gets the signed-only wrapper.
  const std::vector<Case> cases = {
      {"good", [&] { put_sig("  " + testutil::Base64(key.Sign(sums)) + "\n"); }, ""},
      {"other key", [&] { put_sig(testutil::Base64(other.Sign(sums))); },
       "update: SHA256SUMS is not signed by the release key"},
      {"other bytes", [&] { put_sig(testutil::Base64(key.Sign(sums + "\n"))); },
       "update: SHA256SUMS is not signed by the release key"},
      {"not base64", [&] { put_sig("not a signature"); }, "update: SHA256SUMS is not signed by the release key"},
      {"short", [&] { put_sig(testutil::Base64(key.Sign(sums).substr(0, 63))); },
       "update: SHA256SUMS is not signed by the release key"},
      {"answered 404", [&] { put_sig("", 404); },
       fmt::format("update: this build accepts only signed releases: update: {}: 404 Not Found",
                   fake_.AssetURL("SHA256SUMS.sig"))},
  };
  // A client that trusts key, so Signed is true and the signature is required.
  Client c = fake_.MakeClient(&key);
  ASSERT_TRUE(c.Signed());
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    fake_.Publish("1.4.0", body_, &key);
    // Replaces what the signature asset serves for this row.
    cs.serve_sig();
    auto path = Fetch(c);
    if (cs.error_prefix.empty()) {
      ASSERT_TRUE(path) << path.error().Message();
      ASSERT_EQ(::unlink(path->c_str()), 0);
    } else {
      ASSERT_FALSE(path);
      EXPECT_THAT(path.error().Message(), StartsWith(cs.error_prefix));
      // A refused signature stops before the installer is written.
      EXPECT_THAT(ListDir(dir_), IsEmpty());
    }
  }

  // A release that lists no signature at all.
  fake_.Publish("1.4.0", body_);
  // The log is cleared so that the check below sees only this Fetch's requests.
  fake_.srv->ClearLog();
  auto path = Fetch(c);
  ASSERT_FALSE(path);
  // Published without the key, the release lists no signature asset, and that missing asset gets
  // the signed-only wrapper.
  EXPECT_EQ(path.error().Message(),
            "update: this build accepts only signed releases: update: release 1.4.0 has no SHA256SUMS.sig");
  // The installer is never requested when the signature is missing.
  EXPECT_THAT(fake_.srv->Requests(fake_.AssetPath(name)), IsEmpty());
}

TEST_F(DownloadTest, RefusedAddressesMakeNoRequest) {
  const std::string name = DebName("1.4.0");
  struct Case {
    const char* what;
    std::string address;
    bool allow_http;
  };
  // Refused: plain http to another host, loopback by name, ftp, and loopback http without
  // AllowHTTP.
  const std::vector<Case> cases = {
      {"plain http elsewhere", "http://example.invalid/x.deb", true},
      {"loopback by name", fmt::format("http://localhost:{}/dl/{}", fake_.srv->Port(), name), true},
      {"loopback without AllowHTTP", fake_.AssetURL(name), false},
      {"ftp", "ftp://127.0.0.1:21/x.deb", true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    // The release maps the installer's name to the row's address.
    fake_.Publish("1.4.0", body_, nullptr, {{name, cs.address}});
    fake_.srv->ClearLog();
    Client c = fake_.MakeClient();
    c.AllowHTTP = cs.allow_http;
    auto rel = c.Latest(ctx_);
    ASSERT_TRUE(rel && rel->has_value());
    // Without AllowHTTP already SHA256SUMS, the first download, is refused.
    auto path = c.Download(ctx_, **rel, kKindDeb, testutil::kArch, nullptr, dir_);
    ASSERT_FALSE(path);
    // With AllowHTTP, SHA256SUMS on loopback passes, and the installer's own address is the one
    // refused.
    if (cs.allow_http) {
      EXPECT_EQ(path.error().Message(), "update: refusing a non-HTTPS download: " + cs.address);
    } else {
      EXPECT_EQ(path.error().Message(),
                "update: refusing a non-HTTPS download: " + fake_.AssetURL("SHA256SUMS"));
    }
    // No request ever reaches the installer's path.
    EXPECT_THAT(fake_.srv->Requests(fake_.AssetPath(name)), IsEmpty());
  }
}

TEST_F(DownloadTest, EveryRedirectHopIsChecked) {
  const std::string name = DebName("1.4.0");
  fake_.Publish("1.4.0", body_);
  Client c = fake_.MakeClient();
  // A relative hop on loopback is followed.
  fake_.srv->Put("/moved/" + name, body_);
  // The asset answers with a relative redirect, which Resolve turns into a loopback address.
  fake_.srv->Put(fake_.AssetPath(name), "", {.RedirectTo = "/moved/" + name});
  auto path = Fetch(c);
  ASSERT_TRUE(path) << path.error().Message();
  ASSERT_EQ(::unlink(path->c_str()), 0);

  // A status after a hop is told with the address that was asked for.
  fake_.srv->Put("/moved/" + name, "", {.Status = 403});
  path = Fetch(c);
  ASSERT_FALSE(path);
  // The error names the asset's address, the first one asked for.
  EXPECT_EQ(path.error().Message(), fmt::format("update: {}: 403 Forbidden", fake_.AssetURL(name)));

  // A hop that leaves for plain http elsewhere is refused before it is made.
  fake_.srv->Put(fake_.AssetPath(name), "", {.RedirectTo = "http://example.invalid/" + name});
  // The redirect now points to plain http on another host.
  path = Fetch(c);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "update: refusing a non-HTTPS download: http://example.invalid/" + name);
  // None of these failures leaves a file behind.
  EXPECT_THAT(ListDir(dir_), IsEmpty());
}

TEST_F(DownloadTest, NoInstallerAndHttpStatus) {
  fake_.Publish("1.4.0", body_);
  Client c = fake_.MakeClient();
  auto rel = c.Latest(ctx_);
  ASSERT_TRUE(rel && rel->has_value());
  // The release lists only a deb, so the rpm installer is missing.
  auto path = c.Download(ctx_, **rel, kKindRpm, testutil::kArch, nullptr, dir_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(),
            fmt::format("update: release 1.4.0 has no installer {}", InstallerName(kKindRpm, "1.4.0", testutil::kArch)));
  // An empty kind yields an empty name, and the same error with nothing after it.
  path = c.Download(ctx_, **rel, "", testutil::kArch, nullptr, dir_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "update: release 1.4.0 has no installer ");

  // A 500 from the asset never reaches the sink, so the error is the plain status without the copy
  // wrapper.
  fake_.srv->Put(fake_.AssetPath(DebName("1.4.0")), body_, {.Status = 500});
  path = Fetch(c);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(),
            fmt::format("update: {}: 500 Internal Server Error", fake_.AssetURL(DebName("1.4.0"))));
  EXPECT_THAT(ListDir(dir_), IsEmpty());
}

TEST_F(DownloadTest, InstallerNameMustBeOnePathComponent) {
  // A tag that would put the installer outside the download folder.
  Release rel{.Version = "1.4.0/../../x", .URL = "", .Notes = "", .PublishedAt = "", .assets = {}};
  // The version puts a / inside the installer's name.
  const std::string name = DebName(rel.Version);
  rel.assets[name] = fake_.AssetURL("x");
  rel.assets["SHA256SUMS"] = fake_.AssetURL("SHA256SUMS");
  fake_.srv->Put(fake_.AssetPath("SHA256SUMS"), Sha256Hex("x") + "  " + name + "\n");
  auto path = fake_.MakeClient().Download(ctx_, rel, kKindDeb, testutil::kArch, nullptr, dir_);
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().Message(), HasSubstr("has no installer"));
  // The name check runs before SHA256SUMS is fetched, so no request is made at all.
  EXPECT_THAT(fake_.srv->Requests(), IsEmpty());
}

}  // namespace
}  // namespace qor::update
