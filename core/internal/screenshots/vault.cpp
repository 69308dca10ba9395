/*
 * Encrypts screenshots at rest with AES-256-GCM under a 32-byte key and deletes old ones. A sealed
 * file is kMagic, a 12-byte random nonce, the ciphertext and a 16-byte tag, with the magic also
 * fed in as authenticated data. Vault loads or creates the key on first use, possibly moving it
 * into a SecretStore, and caches it; Seal and Open pass bytes through unchanged when encryption is
 * off or the bytes carry no magic. SealAll seals plain image files in place, keeping their
 * modification times, and Sweep deletes images older than a cut-off; the two are serialized by one
 * process-wide mutex. Janitor runs Sweep on a timer with a cut-off counted in local calendar days.
 */
#include "internal/screenshots/vault.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/keychain/keychain.hpp"

namespace qor::screenshots {

namespace {

// The GCM nonce length, set explicitly on each context before the key and nonce are given.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// Used only when the bytes end before the nonce does; every later failure is reported as
// kUndecryptable, since a wrong key and damaged bytes both fail the same tag check.
const char* kTruncated = "the encrypted screenshot is truncated";
const char* kUndecryptable =
    "the screenshot cannot be decrypted: the key file does not match or the file is damaged";

using Key = std::array<unsigned char, 32>;

// Deleter that frees the context through the same loaded API, so every early return in SealWith
// and OpenWith releases it.
struct CtxFree {
  const crypto::Api* api;
  void operator()(crypto::CipherCtx* c) const { api->cipher_ctx_free(c); }
};
using CipherCtx = std::unique_ptr<crypto::CipherCtx, CtxFree>;

// High nibble first, lowercase: byte 0x3c gives "3c", so 32 key bytes give 64 digits.
std::string HexLower(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Accepts either case; an odd length or any non-hex character fails. "A5" gives one byte, 165.
bool DecodeHex(std::string_view s, std::string& out) {
  if (s.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Compares the text from the last dot onward, case-insensitively: "x.PNG" is an image,
// ".shot-ab.tmp" and a name with no dot are not.
bool IsImageName(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = AsciiLower(name.substr(dot));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

// The output is sized up front and the ciphertext written in place after the header, with the tag
// right behind it. Each call draws a fresh nonce, so sealing the same image twice gives different
// bytes.
Result<std::string> SealWith(const Key& key, std::string_view image) {
  std::string out(kMagic);
  unsigned char nonce[kNonceLen];
  QOR_ASSIGN_OR_RETURN(const crypto::Api* c, crypto::Load());
  QOR_RETURN_IF_ERROR(crypto::RandomBytes(nonce, kNonceLen));
  out.append(reinterpret_cast<const char*>(nonce), kNonceLen);
  CipherCtx ctx(c->cipher_ctx_new(), CtxFree{c});
  int len = 0;
  size_t start = out.size();
  out.resize(start + image.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  // The magic goes in as authenticated data only (null output), so a changed header fails the tag
  // check on opening.
  if (!ctx || c->encrypt_init_ex(ctx.get(), c->aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      c->cipher_ctx_ctrl(ctx.get(), crypto::kCtrlGcmSetIvLen, kNonceLen, nullptr) != 1 ||
      c->encrypt_init_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      c->encrypt_update(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1) {
    return Fail("seal screenshot: cipher setup failed");
  }
  // The cipher takes an int length, so larger images cannot be passed in one update.
  if (image.size() > static_cast<size_t>(INT_MAX)) return Fail("seal screenshot: image too large");
  // An empty image skips the update; the result is still magic, nonce and a 16-byte tag covering
  // the magic.
  if (!image.empty() &&
      c->encrypt_update(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(image.data()),
                        static_cast<int>(image.size())) != 1) {
    return Fail("seal screenshot: encryption failed");
  }
  int fin = 0;
  // GCM produces no bytes at finalization, so the tag can then be taken into the space reserved
  // after the ciphertext.
  if (c->encrypt_final_ex(ctx.get(), dst + image.size(), &fin) != 1 ||
      c->cipher_ctx_ctrl(ctx.get(), crypto::kCtrlGcmGetTag, kTagLen, dst + image.size()) != 1) {
    return Fail("seal screenshot: encryption failed");
  }
  return out;
}

// Callers pass only bytes for which Sealed holds, so the magic can be skipped without a length
// check.
Result<std::string> OpenWith(const Key& key, std::string_view sealed) {
  std::string_view rest = sealed.substr(kMagic.size());
  if (rest.size() < kNonceLen) return Fail(kTruncated);
  auto nonce = reinterpret_cast<const unsigned char*>(rest.data());
  rest.remove_prefix(kNonceLen);
  // Fewer than 16 bytes after the nonce cannot hold a tag.
  if (rest.size() < kTagLen) return Fail(kUndecryptable);
  size_t n = rest.size() - kTagLen;
  std::string out(n, '\0');
  QOR_ASSIGN_OR_RETURN(const crypto::Api* c, crypto::Load());
  CipherCtx ctx(c->cipher_ctx_new(), CtxFree{c});
  int len = 0;
  if (!ctx || c->decrypt_init_ex(ctx.get(), c->aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      c->cipher_ctx_ctrl(ctx.get(), crypto::kCtrlGcmSetIvLen, kNonceLen, nullptr) != 1 ||
      c->decrypt_init_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      c->decrypt_update(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1) {
    return Fail(kUndecryptable);
  }
  if (n > static_cast<size_t>(INT_MAX)) return Fail(kUndecryptable);
  if (n > 0 && c->decrypt_update(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                 reinterpret_cast<const unsigned char*>(rest.data()),
                                 static_cast<int>(n)) != 1) {
    return Fail(kUndecryptable);
  }
  // Copied because the tag control call takes a writable pointer.
  std::string tag(rest.substr(n));
  if (c->cipher_ctx_ctrl(ctx.get(), crypto::kCtrlGcmSetTag, kTagLen, tag.data()) != 1) {
    return Fail(kUndecryptable);
  }
  int fin = 0;
  unsigned char scratch[16];
  // The tag is verified here; the decrypted bytes are returned only when it matches. scratch just
  // gives finalization somewhere to write.
  if (c->decrypt_final_ex(ctx.get(), scratch, &fin) != 1) return Fail(kUndecryptable);
  return out;
}

// Lexical walk with lstat: links are reported as non-directories and never
// followed. visit(path, st, is_root) returns false to end the walk.
Status Walk(const Context& ctx, const std::string& root,
            const std::function<Status(const std::string&, const struct stat&)>& visit) {
  // A root that does not exist is an empty walk, not an error; any non-OK Status from visit or a
  // cancelled context stops the walk and is returned.
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return OK();
    return Fail(SysError("lstat", root, errno));
  }
  // Checked before every entry, so cancellation ends even a long walk promptly.
  QOR_RETURN_IF_ERROR(ctx.Err());
  QOR_RETURN_IF_ERROR(visit(root, st));
  if (!S_ISDIR(st.st_mode)) return OK();
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    if (errno == ENOENT) return OK();
    return Fail(SysError("open", root, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // Sorted so entries are visited in the same order whatever readdir returns; a directory is
  // visited before its contents.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) QOR_RETURN_IF_ERROR(Walk(ctx, JoinPath(root, n), visit));
  return OK();
}

}  // namespace

namespace {
class SystemStore : public SecretStore {
 public:
  Result<std::string> Get(const std::string& scope, const std::string& name) override {
    return keychain::Get(scope, name);
  }
  Status Set(const std::string& scope, const std::string& name, const std::string& value) override {
    return keychain::Set(scope, name, value);
  }
};
}  // namespace

std::shared_ptr<SecretStore> SystemKeychain() { return std::make_shared<SystemStore>(); }

// Bytes shorter than the magic are never sealed.
bool Sealed(std::string_view b) { return b.size() >= kMagic.size() && b.substr(0, kMagic.size()) == kMagic; }

Vault::Vault(std::string key_file, std::function<bool()> enabled, std::shared_ptr<SecretStore> keychain)
    : key_file_(std::move(key_file)), enabled_(std::move(enabled)), keychain_(std::move(keychain)) {}

// A missing enabled function means encryption is off.
bool Vault::Enabled() const { return enabled_ && enabled_(); }

// Cleaned like the configuration's scope, so "./cfg" and "cfg" name one item.
std::string Vault::keychainScope() const { return AbsPath(key_file_); }

// With encryption off the image comes back unchanged; otherwise the key is created if there is
// none yet.
Result<std::string> Vault::Seal(std::string_view image) {
  if (!Enabled()) return std::string(image);
  QOR_ASSIGN_OR_RETURN(Key k, key(true));
  return SealWith(k, image);
}

// Plain bytes are returned whether or not encryption is on, so files written before it was turned
// on stay readable; opening never creates a key.
Result<std::string> Vault::Open(std::string_view bytes) {
  if (!Sealed(bytes)) return std::string(bytes);
  QOR_ASSIGN_OR_RETURN(Key k, key(false));
  return OpenWith(k, bytes);
}

Result<std::string> Vault::ReadFile(const std::string& path) {
  QOR_ASSIGN_OR_RETURN(std::string bytes, qor::ReadFile(path));
  return Open(bytes);
}

Status Vault::WriteFile(const std::string& path, std::string_view image) {
  QOR_ASSIGN_OR_RETURN(std::string bytes, Seal(image));
  return WriteAtomic(path, bytes);
}

// A successful key is cached under mu_ for the Vault's lifetime; failures are not cached, so the
// next call tries again. The file holds either 64 hex digits or kKeychainMarker, in which case the
// digits come from the SecretStore.
Result<Key> Vault::key(bool create) {
  std::lock_guard g(mu_);
  if (aead_) return *aead_;
  auto content = qor::ReadFile(key_file_);
  // Only a missing file is created, and only when asked; the new key's text then takes the place
  // of the file contents.
  if (!content && Is(content.error(), ErrNotExist) && create) content = createKey();
  if (!content) {
    if (Is(content.error(), ErrNotExist)) return Fail(ErrKeyMissing);
    return Fail(Wrap(content.error(), "screenshot key"));
  }
  std::string text(TrimSpace(*content));
  bool from_keychain = false;
  if (text == kKeychainMarker) {
    Result<std::string> v = keychain_ ? keychain_->Get(keychainScope(), std::string(kKeychainName))
                                      : Result<std::string>(Fail("the OS keychain is not available"));
    if (!v) {
      return Fail(Error::Wrapping(
          fmt::format("{}: it is kept in the OS keychain, which cannot be read here ({})",
                      ErrKeyMissing.Message(), v.error().Message()),
          {ErrKeyMissing, v.error()}));
    }
    text = *v;
    from_keychain = true;
  }
  std::string raw;
  // Surrounding whitespace was trimmed above, so "<64 hex digits>\n" passes; any other length
  // fails.
  if (!DecodeHex(text, raw) || raw.size() != 32) {
    return Fail(fmt::format("{} is not a screenshot key (64 hex digits)", key_file_));
  }
  // A key read from the file is offered to the keychain; whatever happens there, this key is used.
  if (!from_keychain) moveToKeychain(text);
  Key k;
  std::copy(raw.begin(), raw.end(), k.begin());
  aead_ = k;
  return k;
}

// Written to a temporary file, synced, then linked into place: link fails on an existing name, so
// a key file that appeared meanwhile is never overwritten and its contents are returned instead.
Result<std::string> Vault::createKey() {
  unsigned char raw[32];
  QOR_RETURN_IF_ERROR(crypto::RandomBytes(raw, sizeof raw));
  std::string text = HexLower(raw, sizeof raw) + "\n";
  std::string dir = DirName(key_file_);
  QOR_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  std::string tmp;
  QOR_ASSIGN_OR_RETURN(int fd, CreateTemp(dir, ".screenshots-key-", tmp));
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmp};
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(SysError("write", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  int sync_rc = ::fsync(fd);
  // errno is saved at once, since close may change it.
  int sync_err = errno;
  // A failed sync is reported ahead of a failed close.
  if (::close(fd) != 0 && sync_rc == 0) return Fail(SysError("close", tmp, errno));
  if (sync_rc != 0) return Fail(SysError("sync", tmp, sync_err));
  int rc;
  do {
    rc = ::link(tmp.c_str(), key_file_.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EEXIST) return qor::ReadFile(key_file_);
    return Fail(SysError("link", tmp + " " + key_file_, errno));
  }
  (void)SyncDir(dir);
  return text;
}

// The file is replaced by the marker only after the keychain returns exactly the stored digits;
// any failure leaves the digits in the file.
void Vault::moveToKeychain(const std::string& hex) {
  if (!keychain_) return;
  std::string scope = keychainScope();
  std::string name(kKeychainName);
  if (!keychain_->Set(scope, name, hex)) return;
  auto back = keychain_->Get(scope, name);
  if (!back || *back != hex) return;
  (void)WriteAtomic(key_file_, std::string(kKeychainMarker) + "\n");
}

namespace {

// SealAll and Sweep never run at once: a sealing pass that read a plain file
// must not write it back after the sweep deleted it, nor the sweep judge a
// file by the moment between the seal's rename and its restored time.
std::mutex& PassMu() {
  static std::mutex mu;
  return mu;
}

// Holds an optional hook called with the path just before ReplaceSealed checks the file's
// identity; guarded by hook_mu and owned through the raw pointer.
std::mutex hook_mu;
std::function<void(const std::string&)>* before_replace = nullptr;

void BeforeReplace(const std::string& path) {
  std::lock_guard g(hook_mu);
  if (before_replace) (*before_replace)(path);
}

// The same file as when it was read: not replaced, not rewritten since.
bool SameFile(const struct stat& a, const struct stat& b) {
  // Device and inode catch a replacement, size and nanosecond modification time a rewrite.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Up to n bytes from the start of the file; fewer at its end.
Result<std::string> ReadAt(int fd, size_t n, off_t at, const std::string& path) {
  // Reads from offset at, retrying interrupted and short reads; the result is shortened if the
  // file ends early.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("read", path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Writes sealed over path only while path is still the file that was read
// (was): a file deleted or replaced meanwhile stays as it now is. The copy
// carries the old modification time before it takes the name, so expiry
// keeps counting from the capture. Returns whether the file was replaced.
Result<bool> ReplaceSealed(const std::string& path, const struct stat& was, std::string_view sealed) {
  // The temporary file sits in the same directory so the rename stays on one file system.
  const std::string dir = DirName(path);
  std::string tmp;
  QOR_ASSIGN_OR_RETURN(int raw, CreateTemp(dir, ".shot-", tmp, ".tmp"));
  UniqueFd fd(raw);
  Defer remove_tmp([&] { ::unlink(tmp.c_str()); });
  size_t off = 0;
  while (off < sealed.size()) {
    ssize_t n = ::write(fd.Get(), sealed.data() + off, sealed.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", tmp, errno));
    off += static_cast<size_t>(n);
  }
  // Both access and modification time are set to the original modification time; a failure here is
  // ignored.
  const struct timespec times[2] = {was.st_mtim, was.st_mtim};
  (void)::futimens(fd.Get(), times);
  if (::fsync(fd.Get()) != 0) return Fail(SysError("sync", tmp, errno));
  if (int e = fd.Close(); e != 0) return Fail(SysError("close", tmp, e));
  BeforeReplace(path);
  struct stat now{};
  // A file that is gone or changed is not an error: the result is false and the temporary file is
  // removed.
  if (::lstat(path.c_str(), &now) != 0 || !SameFile(was, now)) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(SysError("rename", tmp + " " + path, errno));
  // After the rename the temporary name no longer exists, so nothing is left to remove.
  remove_tmp.Cancel();
  (void)SyncDir(dir);
  return true;
}

}  // namespace

namespace internal {
// An empty function clears the hook; any previous hook is deleted.
void SetBeforeReplaceHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard g(hook_mu);
  delete before_replace;
  before_replace = hook ? new std::function<void(const std::string&)>(std::move(hook)) : nullptr;
}
}  // namespace internal

// Counts only files actually replaced. The key is loaded at the first plain file, so a tree that
// is already sealed never causes a key to be created.
Result<int> Vault::SealAll(const Context& ctx, const std::string& dir) {
  if (!Enabled()) return 0;
  std::lock_guard pass(PassMu());
  int count = 0;
  std::optional<Key> k;  // loaded at the first plain file
  Status st = Walk(ctx, dir, [&](const std::string& path, const struct stat& st) -> Status {
    if (!S_ISREG(st.st_mode) || !IsImageName(BaseName(path))) return OK();
    // Nearly every file is sealed already: its magic is all there is to read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // Files that cannot be opened, links among them through O_NOFOLLOW, are skipped silently.
    if (!fd) return OK();
    auto head = ReadAt(fd.Get(), kMagic.size(), 0, path);
    // A file shorter than the magic reads as plain and is sealed.
    if (!head || Sealed(*head)) return OK();
    // A plain one is read whole, through the descriptor whose identity the
    // replacement checks.
    struct stat was{};
    // The identity is taken from the open descriptor, so it belongs to the bytes read through it.
    if (::fstat(fd.Get(), &was) != 0 || !S_ISREG(was.st_mode)) return OK();
    auto bytes = ReadAt(fd.Get(), static_cast<size_t>(was.st_size), 0, path);
    if (!bytes) return OK();
    fd.Reset();
    // Encryption may be turned off while the pass runs: Seal would then hand
    // the plain bytes back, to be written over the file and counted as
    // sealed. The rest of the pass leaves its files as they are.
    if (!Enabled()) return OK();
    if (!k) {
      // A key failure ends the whole pass, unlike read failures on single files.
      QOR_ASSIGN_OR_RETURN(k, key(true));
    }
    QOR_ASSIGN_OR_RETURN(std::string sealed, SealWith(*k, *bytes));
    QOR_ASSIGN_OR_RETURN(bool replaced, ReplaceSealed(path, was, sealed));
    if (replaced) ++count;
    return OK();
  });
  if (!st) return Fail(st.error());
  return count;
}

// With no Vault, plain bytes still come back; only sealed ones fail with ErrKeyMissing.
Result<std::string> Open(Vault* v, std::string_view bytes) {
  if (!Sealed(bytes)) return std::string(bytes);
  if (!v) return Fail(ErrKeyMissing);
  return v->Open(bytes);
}

Result<std::string> ReadFile(Vault* v, const std::string& path) {
  QOR_ASSIGN_OR_RETURN(std::string bytes, qor::ReadFile(path));
  return Open(v, bytes);
}

// With no Vault the image is written plain.
Status WriteFile(Vault* v, const std::string& path, std::string_view image) {
  if (!v) return WriteAtomic(path, image);
  return v->WriteFile(path, image);
}

// An unreadable or missing file counts as not in the keychain.
bool KeyInKeychain(const std::string& path) {
  auto c = qor::ReadFile(path);
  return c && TrimSpace(*c) == kKeychainMarker;
}

Status WriteAtomic(const std::string& path, std::string_view bytes) {
  QOR_RETURN_IF_ERROR(MakeDirs(DirName(path), 0700));
  // On disk before the rename (a sealed copy replaces the only plain one);
  // ".shot-" temporaries carry no image extension, so walks pass them over.
  return WriteFileAtomic(path, bytes, 0600, ".shot-", ".tmp");
}

// Removes images whose modification time is strictly before cutoff, then any subdirectories left
// empty; dir itself is never removed. Failed deletions are neither counted nor reported.
SweepResult Sweep(const Context& ctx, const std::string& dir, Time cutoff) {
  std::lock_guard pass(PassMu());
  SweepResult r;
  std::vector<std::string> dirs;
  const int64_t cut_s = cutoff.Unix();
  // The sub-second part of cutoff: 1700000000.25 s gives cut_s 1700000000 and cut_ns 250000000.
  const int64_t cut_ns = cutoff.UnixNano() - cut_s * 1'000'000'000;
  r.err = Walk(ctx, dir, [&](const std::string& path, const struct stat& st) -> Status {
    if (S_ISDIR(st.st_mode)) {
      // Collected in walk order, parents before children.
      if (path != dir) dirs.push_back(path);
      return OK();
    }
    if (!S_ISREG(st.st_mode) || !IsImageName(BaseName(path))) return OK();
    // Seconds first: a file dated centuries away has no nanosecond count.
    const bool older = st.st_mtim.tv_sec < cut_s || (st.st_mtim.tv_sec == cut_s && st.st_mtim.tv_nsec < cut_ns);
    if (older && ::unlink(path.c_str()) == 0) {
      ++r.files;
      r.bytes += st.st_size;
    }
    return OK();
  });
  // Removed deepest first; rmdir fails on a directory that still holds anything, and that failure
  // is ignored.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  return r;
}

// Goes back whole local calendar days, keeping the wall-clock time across daylight-saving changes;
// nullopt when the result cannot be represented.
std::optional<Time> LocalDaysBefore(Time t, int64_t days) {
  // Time holds about 292 years either side of 1970, so a span longer than
  // 600 years from now always lands before it; the check also keeps the day
  // count within the calendar's int.
  constexpr int64_t kMaxDays = 600 * 366;
  // kMaxDays is 219600.
  if (days > kMaxDays || days < -kMaxDays) return std::nullopt;
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm{};
  localtime_r(&secs, &tm);
  // mktime normalizes the day: 15 January minus 20 days gives tm_mday -5, which becomes 26
  // December of the year before. tm_isdst -1 lets it choose the offset for that date.
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_isdst = -1;
  errno = 0;
  time_t back = mktime(&tm);
  // -1 is also a real time, one second before 1970, so it counts as failure only when errno was
  // set.
  if (back == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  // The sub-second nanoseconds of t, carried over unchanged.
  int64_t frac = t.UnixNano() - t.Unix() * 1'000'000'000;
  auto moved = Time::FromUnix(static_cast<int64_t>(back), frac);
  if (!moved) return std::nullopt;
  return *moved;
}

// Runs one pass at once, then one per interval until SleepUntil returns false; a TTL below one day
// turns deletion off for that pass.
void Janitor(const Context& ctx, const std::string& dir, const std::function<int64_t()>& ttl_days,
             Duration interval, const log::Logger& logger, Clock clock) {
  auto pass = [&] {
    const int64_t ttl = ttl_days();
    if (ttl < 1) return;
    Time now = clock ? clock() : Time::Now();
    // A cut-off before any moment we can name: nothing is that old.
    const std::optional<Time> cutoff = LocalDaysBefore(now, ttl);
    if (!cutoff) return;
    SweepResult r = Sweep(ctx, dir, *cutoff);
    // Failures are logged only when the context has not finished.
    if (!r.err && !ctx.Done()) {
      logger.Warn("screenshot cleanup failed", {{"err", r.err.error()}});
    }
    if (r.files > 0) {
      logger.Info("old screenshots deleted", {{"files", r.files}, {"bytes", r.bytes}, {"ttl_days", ttl}});
    }
  };
  pass();
  auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  // A zero or negative interval becomes one hour.
  if (step <= step.zero()) step = std::chrono::hours(1);
  auto next = std::chrono::steady_clock::now() + step;
  while (ctx.SleepUntil(next)) {
    // Deadlines advance from the previous deadline, not from when the pass ended, so time spent in
    // passes does not push the schedule later.
    next += step;
    pass();
  }
}

}  // namespace qor::screenshots
