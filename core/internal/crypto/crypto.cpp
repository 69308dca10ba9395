/*
 * Opens OpenSSL's libcrypto at run time and binds the functions it needs into an Api table of
 * function pointers. Load opens the library once per process and shares the result with every
 * caller. RandomBytes, VerifyEd25519 and Sha256 each call Load first, and turn OpenSSL failures
 * into errors carrying the reason string from OpenSSL's error queue. Sha256 keeps one digest
 * context through its Update calls until Sum; any failure is kept in err_ and returned by the
 * later calls.
 */
#include "internal/crypto/crypto.hpp"

#include "internal/base/dynlib.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <climits>
#include <mutex>
#include <optional>

namespace qor::crypto {

namespace {

constexpr const char* kLoadFailed = "cannot load OpenSSL's libcrypto (package libssl3)";

// Pairs a symbol name with the Api member it fills; S casts that member's address to void** so one
// loop can assign every pointer.
struct Slot {
  const char* name;
  void** target;
};

template <class Fn>
Slot S(const char* name, Fn& fn) {
  return {name, reinterpret_cast<void**>(&fn)};
}

}  // namespace

// When any symbol is missing, the library is closed and the error names that symbol. On success
// the handle stays open, because the Api's pointers point into it.
Result<Api> Open(const char* soname) {
  Result<void*> opened = OpenLibrary(soname);
  if (!opened) return Fail(Errorf("{}: {}", kLoadFailed, opened.error().Message()));
  void* lib = *opened;
  Api api{};
  const Slot slots[] = {
      S("EVP_CIPHER_CTX_new", api.cipher_ctx_new),
      S("EVP_CIPHER_CTX_free", api.cipher_ctx_free),
      S("EVP_CIPHER_CTX_ctrl", api.cipher_ctx_ctrl),
      S("EVP_aes_256_gcm", api.aes_256_gcm),
      S("EVP_EncryptInit_ex", api.encrypt_init_ex),
      S("EVP_EncryptUpdate", api.encrypt_update),
      S("EVP_EncryptFinal_ex", api.encrypt_final_ex),
      S("EVP_DecryptInit_ex", api.decrypt_init_ex),
      S("EVP_DecryptUpdate", api.decrypt_update),
      S("EVP_DecryptFinal_ex", api.decrypt_final_ex),
      S("RAND_bytes", api.rand_bytes),
      S("CRYPTO_memcmp", api.memcmp),
      S("ERR_get_error", api.err_get_error),
      S("ERR_reason_error_string", api.err_reason_error_string),
      S("EVP_MD_CTX_new", api.md_ctx_new),
      S("EVP_MD_CTX_free", api.md_ctx_free),
      S("EVP_sha256", api.sha256),
      S("EVP_DigestInit_ex", api.digest_init_ex),
      S("EVP_DigestUpdate", api.digest_update),
      S("EVP_DigestFinal_ex", api.digest_final_ex),
      S("EVP_PKEY_new_raw_public_key", api.pkey_new_raw_public_key),
      S("EVP_PKEY_free", api.pkey_free),
      S("EVP_DigestVerifyInit", api.digest_verify_init),
      S("EVP_DigestVerify", api.digest_verify),
  };
  for (const Slot& s : slots) {
    Result<void*> sym = LibrarySymbol(lib, s.name);
    if (!sym) {
      Error e = Errorf("{}: {}", kLoadFailed, sym.error().Message());
      ::dlclose(lib);
      return Fail(std::move(e));
    }
    *s.target = *sym;
  }
  return api;
}

// call_once stores the first result, failures included, so a library that failed to load is never
// retried and every caller gets the same error. The returned pointer stays valid because api is
// static.
Result<const Api*> Load() {
  static std::once_flag once;
  static std::optional<Result<Api>> api;
  std::call_once(once, [] { api = Open(kSoname); });
  if (!*api) return Fail(api->error());
  return &**api;
}

// rand_bytes takes an int count, so n is split into chunks of at most INT_MAX; e.g. INT_MAX + 5
// bytes take two calls, of INT_MAX and then 5. With n = 0 the library is still loaded but
// rand_bytes is never called.
Status RandomBytes(void* buf, size_t n) {
  QOR_ASSIGN_OR_RETURN(const Api* c, Load());
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (c->rand_bytes(p, chunk) != 1) {
      const char* reason = c->err_reason_error_string(c->err_get_error());
      return Fail(Errorf("random source: {}", reason ? reason : "failure"));
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return OK();
}

namespace {

Error DigestError(const Api& c, std::string_view step) {
  const char* reason = c.err_reason_error_string(c.err_get_error());
  return Errorf("sha256 {}: {}", step, reason ? reason : "failure");
}

}  // namespace

// A key or signature of the wrong length (32 and 64 bytes for Ed25519) gives false, not an error.
// Ed25519 uses no separate digest, hence the null digest arguments.
Result<bool> VerifyEd25519(std::string_view public_key, std::string_view message,
                           std::string_view sig) {
  QOR_ASSIGN_OR_RETURN(const Api* c, Load());
  if (public_key.size() != 32 || sig.size() != 64) return false;
  PKey* key = c->pkey_new_raw_public_key(
      kPKeyEd25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size());
  if (key == nullptr) {
    const char* reason = c->err_reason_error_string(c->err_get_error());
    return Fail(Errorf("ed25519 key: {}", reason ? reason : "failure"));
  }
  MdCtx* ctx = c->md_ctx_new();
  // A context that cannot be allocated also yields false rather than an error.
  bool ok = ctx != nullptr && c->digest_verify_init(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            c->digest_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (ctx != nullptr) c->md_ctx_free(ctx);
  c->pkey_free(key);
  // A refused signature leaves its reason queued; it is no error of ours.
  while (c->err_get_error() != 0) {
  }
  return ok;
}

// Failures are recorded in err_ rather than thrown; Update and Sum check err_ first.
Sha256::Sha256() {
  Result<const Api*> loaded = Load();
  if (!loaded) {
    err_ = loaded.error();
    return;
  }
  api_ = *loaded;
  ctx_ = api_->md_ctx_new();
  if (ctx_ == nullptr || api_->digest_init_ex(ctx_, api_->sha256(), nullptr) != 1) {
    err_ = DigestError(*api_, "init");
  }
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) api_->md_ctx_free(ctx_);
}

void Sha256::Update(std::string_view data) {
  // Empty data skips the OpenSSL call.
  if (err_ || data.empty()) return;
  if (api_->digest_update(ctx_, data.data(), data.size()) != 1) err_ = DigestError(*api_, "update");
}

Result<Sha256::Digest> Sha256::Sum() {
  if (err_) return Fail(*err_);
  Digest out{};
  unsigned int len = 0;
  if (api_->digest_final_ex(ctx_, out.data(), &len) != 1 || len != out.size()) {
    err_ = DigestError(*api_, "final");
    return Fail(*err_);
  }
  // The digest can be taken only once: a second Sum returns this error, and later Updates are
  // ignored.
  err_ = Errorf("sha256: digest already taken");
  return out;
}

}  // namespace qor::crypto
