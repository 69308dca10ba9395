// libcrypto (OpenSSL 3) as the program sees it: loaded with dlopen on first
// use rather than linked. Linked, it is relocated at the start of every qor
// command, while only sealing screenshots and making or checking tokens need
// it.
//
// Only the C ABI of the few calls made is declared here, with opaque types of
// our own; every declaration and constant is checked against the real
// headers by a test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.hpp"

namespace qor::crypto {

inline constexpr const char* kSoname = "libcrypto.so.3";

// Opaque to us; only ever handled by pointer.
struct CipherCtx;  // EVP_CIPHER_CTX
struct Cipher;     // EVP_CIPHER
struct Engine;     // ENGINE
struct MdCtx;      // EVP_MD_CTX
struct Md;         // EVP_MD
struct PKey;       // EVP_PKEY
struct PKeyCtx;    // EVP_PKEY_CTX

// EVP_CIPHER_CTX_ctrl commands of GCM.
inline constexpr int kCtrlGcmSetIvLen = 0x9;
inline constexpr int kCtrlGcmGetTag = 0x10;
inline constexpr int kCtrlGcmSetTag = 0x11;
// EVP_PKEY_ED25519 (NID_ED25519).
inline constexpr int kPKeyEd25519 = 1087;

// The resolved calls, named after the library's without their prefix.
// Every one returns 1 on success where it returns an int, as the library's.
struct Api {
  CipherCtx* (*cipher_ctx_new)();
  void (*cipher_ctx_free)(CipherCtx*);
  int (*cipher_ctx_ctrl)(CipherCtx*, int type, int arg, void* ptr);
  const Cipher* (*aes_256_gcm)();
  int (*encrypt_init_ex)(CipherCtx*, const Cipher*, Engine*, const unsigned char* key, const unsigned char* iv);
  int (*encrypt_update)(CipherCtx*, unsigned char* out, int* out_len, const unsigned char* in, int in_len);
  int (*encrypt_final_ex)(CipherCtx*, unsigned char* out, int* out_len);
  int (*decrypt_init_ex)(CipherCtx*, const Cipher*, Engine*, const unsigned char* key, const unsigned char* iv);
  int (*decrypt_update)(CipherCtx*, unsigned char* out, int* out_len, const unsigned char* in, int in_len);
  int (*decrypt_final_ex)(CipherCtx*, unsigned char* out, int* out_len);
  int (*rand_bytes)(unsigned char* buf, int num);
  // CRYPTO_memcmp: 0 when equal, in time independent of where they differ.
  int (*memcmp)(const void* a, const void* b, size_t len);
  unsigned long (*err_get_error)();
  const char* (*err_reason_error_string)(unsigned long code);
  MdCtx* (*md_ctx_new)();
  void (*md_ctx_free)(MdCtx*);
  const Md* (*sha256)();
  int (*digest_init_ex)(MdCtx*, const Md*, Engine*);
  int (*digest_update)(MdCtx*, const void* data, size_t len);
  int (*digest_final_ex)(MdCtx*, unsigned char* out, unsigned int* len);
  PKey* (*pkey_new_raw_public_key)(int type, Engine*, const unsigned char* key, size_t key_len);
  void (*pkey_free)(PKey*);
  int (*digest_verify_init)(MdCtx*, PKeyCtx** pctx, const Md*, Engine*, PKey*);
  int (*digest_verify)(MdCtx*, const unsigned char* sig, size_t sig_len, const unsigned char* tbs,
                       size_t tbs_len);
};

// Loads the library named soname and resolves every call of Api. The error
// names the library and what is missing.
Result<Api> Open(const char* soname);

// The process's table, loaded from kSoname once, on the first call; a load
// failure is every call's answer. Safe from any thread.
Result<const Api*> Load();

// Fills buf with n bytes from the library's random source. Errors:
// "random source: <reason>", or the load failure.
Status RandomBytes(void* buf, size_t n);

// Whether sig is a valid plain Ed25519 signature (RFC 8032, no context)
// of message under the 32-byte public key. A wrong length of key or
// signature is false; an error is only the library's load failure or a key
// it cannot take.
Result<bool> VerifyEd25519(std::string_view public_key, std::string_view message,
                           std::string_view sig);

// SHA-256 over data given in pieces. Owned by one thread. A failure (the
// library cannot be loaded, or a step fails) is kept and returned by Sum.
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything given; the object is spent afterwards.
  Result<Digest> Sum();

 private:
  const Api* api_ = nullptr;
  MdCtx* ctx_ = nullptr;
  std::optional<Error> err_;
};

}  // namespace qor::crypto
