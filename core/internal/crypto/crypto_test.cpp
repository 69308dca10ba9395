// The run-time loading of libcrypto: our declarations against its own
// headers, what a library that cannot be loaded turns into, and a known
// answer through the table, which catches two slots of one type swapped.
#include "internal/crypto/crypto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/gio/same_abi_test.hpp"

// Pairs each opaque type of ours with the library type it stands for, so that the call checks
// below can compare our declarations with the library's own.
QOR_THEIRS(qor::crypto::CipherCtx, EVP_CIPHER_CTX);
QOR_THEIRS(qor::crypto::Cipher, EVP_CIPHER);
QOR_THEIRS(qor::crypto::Engine, ENGINE);
QOR_THEIRS(qor::crypto::MdCtx, EVP_MD_CTX);
QOR_THEIRS(qor::crypto::Md, EVP_MD);
QOR_THEIRS(qor::crypto::PKey, EVP_PKEY);
QOR_THEIRS(qor::crypto::PKeyCtx, EVP_PKEY_CTX);

namespace qor::crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A wrong parameter or result here would pass the wrong bits without any
// error at run time, so it fails the build instead.
QOR_SAME_CALL(Api, cipher_ctx_new, EVP_CIPHER_CTX_new);
QOR_SAME_CALL(Api, cipher_ctx_free, EVP_CIPHER_CTX_free);
QOR_SAME_CALL(Api, cipher_ctx_ctrl, EVP_CIPHER_CTX_ctrl);
QOR_SAME_CALL(Api, aes_256_gcm, EVP_aes_256_gcm);
QOR_SAME_CALL(Api, encrypt_init_ex, EVP_EncryptInit_ex);
QOR_SAME_CALL(Api, encrypt_update, EVP_EncryptUpdate);
QOR_SAME_CALL(Api, encrypt_final_ex, EVP_EncryptFinal_ex);
QOR_SAME_CALL(Api, decrypt_init_ex, EVP_DecryptInit_ex);
QOR_SAME_CALL(Api, decrypt_update, EVP_DecryptUpdate);
QOR_SAME_CALL(Api, decrypt_final_ex, EVP_DecryptFinal_ex);
QOR_SAME_CALL(Api, rand_bytes, RAND_bytes);
QOR_SAME_CALL(Api, memcmp, CRYPTO_memcmp);
QOR_SAME_CALL(Api, err_get_error, ERR_get_error);
QOR_SAME_CALL(Api, err_reason_error_string, ERR_reason_error_string);
QOR_SAME_CALL(Api, md_ctx_new, EVP_MD_CTX_new);
QOR_SAME_CALL(Api, md_ctx_free, EVP_MD_CTX_free);
QOR_SAME_CALL(Api, sha256, EVP_sha256);
QOR_SAME_CALL(Api, digest_init_ex, EVP_DigestInit_ex);
QOR_SAME_CALL(Api, digest_update, EVP_DigestUpdate);
QOR_SAME_CALL(Api, digest_final_ex, EVP_DigestFinal_ex);
QOR_SAME_CALL(Api, pkey_new_raw_public_key, EVP_PKEY_new_raw_public_key);
QOR_SAME_CALL(Api, pkey_free, EVP_PKEY_free);
QOR_SAME_CALL(Api, digest_verify_init, EVP_DigestVerifyInit);
QOR_SAME_CALL(Api, digest_verify, EVP_DigestVerify);
// The constants are passed to the library as bare numbers, so a wrong value would only show as a
// refused call or wrong output; checking them against the headers turns that into a build failure.
static_assert(kPKeyEd25519 == EVP_PKEY_ED25519);
static_assert(kCtrlGcmSetIvLen == EVP_CTRL_GCM_SET_IVLEN);
static_assert(kCtrlGcmGetTag == EVP_CTRL_GCM_GET_TAG);
static_assert(kCtrlGcmSetTag == EVP_CTRL_GCM_SET_TAG);
// This ties the headers this test is built against to the library name the program loads at run
// time.
static_assert(OPENSSL_SHLIB_VERSION == 3, "kSoname names libcrypto.so.3");

// Turns pairs of hex digits into bytes; an odd trailing digit is dropped, so "cafe1" gives the two
// bytes 0xca, 0xfe.
std::vector<unsigned char> Hex(std::string_view s) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(LoadTest, FailuresNameTheLibraryAndWhatIsMissing) {
  struct Case {
    const char* soname;
    std::string want;
  };
  // The first case fails in the loader itself. The second case names a library that loads but
  // holds none of the calls, so the message must name the first one Open resolves.
  const std::vector<Case> cases = {
      {"libqor-no-such-library.so.9", "libqor-no-such-library.so.9: cannot open shared object file"},
      // A library that loads but is not libcrypto: the first call is missing.
      {"libm.so.6", "undefined symbol: EVP_CIPHER_CTX_new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto api = Open(c.soname);
    ASSERT_FALSE(api);
    // Every failure carries this prefix, followed by the loader's own text.
    EXPECT_THAT(api.error().Message(), StartsWith("cannot load OpenSSL's libcrypto (package libssl3): "));
    EXPECT_THAT(api.error().Message(), HasSubstr(c.want));
  }
}

// AES-256-GCM test case 16 of the GCM specification (with associated data).
TEST(LoadTest, TableSealsAndOpensTheKnownAnswer) {
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const Api& c = **loaded;
  auto key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto iv = Hex("cafebabefacedbaddecaf888");
  auto plain = Hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b1"
      "6aedf5aa0de657ba637b39");
  auto aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto want_cipher = Hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682883"
      "8c5f61e6393ba7a0abcc9f662");
  auto want_tag = Hex("76fc6ece0f4e1768cddf8853bb2d551b");
  // This deleter lets the unique_ptr free the context on each early return that a failed ASSERT
  // makes.
  auto free_ctx = [&](CipherCtx* p) { c.cipher_ctx_free(p); };
  int len = 0;

  std::vector<unsigned char> out(plain.size()), tag(16);
  {
    std::unique_ptr<CipherCtx, decltype(free_ctx)> ctx(c.cipher_ctx_new(), free_ctx);
    ASSERT_TRUE(ctx);
    // The GCM setup takes two init calls. The first picks the cipher with no key. The IV length is
    // then set from the 12-byte IV, which must happen before the second init supplies the key and
    // IV.
    ASSERT_EQ(c.encrypt_init_ex(ctx.get(), c.aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(c.cipher_ctx_ctrl(ctx.get(), kCtrlGcmSetIvLen, static_cast<int>(iv.size()), nullptr), 1);
    ASSERT_EQ(c.encrypt_init_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()), 1);
    // A null output buffer makes the update take the associated data: it is authenticated but not
    // encrypted and gives no output.
    ASSERT_EQ(c.encrypt_update(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
    ASSERT_EQ(c.encrypt_update(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
    // The 60-byte text is not a multiple of 16, so the partial last block is checked too. The
    // final call appends after what the update wrote.
    ASSERT_EQ(c.encrypt_final_ex(ctx.get(), out.data() + len, &len), 1);
    // The tag is only available after the final step.
    ASSERT_EQ(c.cipher_ctx_ctrl(ctx.get(), kCtrlGcmGetTag, 16, tag.data()), 1);
  }
  EXPECT_EQ(out, want_cipher);
  EXPECT_EQ(tag, want_tag);

  // Opening checks the tag: the right one gives the text back, a changed one
  // is refused at the final step.
  for (bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "tampered tag" : "right tag");
    // The tag is copied so that flipping a bit never touches want_tag, which the right-tag pass
    // also uses.
    std::vector<unsigned char> t = want_tag, back(want_cipher.size());
    if (tampered) t[0] ^= 1;
    std::unique_ptr<CipherCtx, decltype(free_ctx)> ctx(c.cipher_ctx_new(), free_ctx);
    ASSERT_EQ(c.decrypt_init_ex(ctx.get(), c.aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(c.cipher_ctx_ctrl(ctx.get(), kCtrlGcmSetIvLen, static_cast<int>(iv.size()), nullptr), 1);
    ASSERT_EQ(c.decrypt_init_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(c.decrypt_update(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
    ASSERT_EQ(c.decrypt_update(ctx.get(), back.data(), &len, want_cipher.data(),
                               static_cast<int>(want_cipher.size())),
              1);
    // The expected tag must be set before the final step, because that is where it is compared.
    ASSERT_EQ(c.cipher_ctx_ctrl(ctx.get(), kCtrlGcmSetTag, 16, t.data()), 1);
    // GCM's final step writes no bytes here, but it still needs a place to write them.
    unsigned char scratch[16];
    EXPECT_EQ(c.decrypt_final_ex(ctx.get(), scratch, &len), tampered ? 0 : 1);
    // The text is compared only when the tag is accepted; with a refused tag, back holds output
    // that was never authenticated.
    if (!tampered) EXPECT_EQ(back, plain);
  }
}

TEST(LoadTest, RandomBytesAndCompare) {
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const Api& c = **loaded;
  std::string a(32, '\0'), b(32, '\0');
  ASSERT_TRUE(RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(RandomBytes(b.data(), b.size()));
  // Thirty-two random bytes are all zero with chance 2^-256, so a match means the buffer was not
  // filled.
  EXPECT_NE(a, std::string(32, '\0'));
  EXPECT_NE(a, b);
  // A zero-length request with a null buffer must succeed rather than fail or dereference the
  // pointer.
  EXPECT_TRUE(RandomBytes(nullptr, 0));
  EXPECT_EQ(c.memcmp(a.data(), a.data(), a.size()), 0);
  std::string d = a;
  // Only the last byte differs, so a nonzero result shows that the compare reads the whole length.
  d.back() ^= 1;
  EXPECT_NE(c.memcmp(a.data(), d.data(), a.size()), 0);
}

// Lowercase, two digits per byte, matching the published digests.
std::string HexOf(const Sha256::Digest& d) {
  std::string out;
  for (uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Known answers of FIPS 180-2, whole and in pieces: pieces that split a
// 64-byte block must give the same digest as one call.
TEST(Sha256Test, KnownAnswersWholeAndInPieces) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The inputs are empty, one block, 56 bytes (whose padding spills into a second block), and a
  // million bytes.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    Sha256 whole;
    whole.Update(c.input);
    auto sum = whole.Sum();
    ASSERT_TRUE(sum) << sum.error().Message();
    EXPECT_EQ(HexOf(*sum), c.want);

    Sha256 pieces;
    // Pieces of 7 bytes straddle the 64-byte block edges, and substr clamps the last piece. For
    // the empty input the loop never runs, so Sum is also tried with no Update at all.
    for (size_t i = 0; i < c.input.size(); i += 7) pieces.Update(std::string_view(c.input).substr(i, 7));
    auto again = pieces.Sum();
    ASSERT_TRUE(again);
    EXPECT_EQ(HexOf(*again), c.want);
    // A second Sum is refused rather than answering a digest of nothing.
    EXPECT_FALSE(pieces.Sum());
  }
}

// RFC 8032 section 7.1, tests 1 and 2, and what must be refused: a changed
// message, signature or key, and keys or signatures of the wrong length.
TEST(Ed25519Test, VerifiesKnownAnswersAndRefusesChanges) {
  auto str = [](std::string_view hex) {
    auto b = Hex(hex);
    return std::string(b.begin(), b.end());
  };
  // Ed25519 keys are 32 bytes and signatures 64 bytes.
  const std::string key1 = str("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = str(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  const std::string key2 = str("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig2 = str(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
      "2aeeb00d291612bb0c00");
  std::string bad_sig = sig2;
  // Byte 10 falls in the signature's first 32 bytes, the R half, so this changes R, not S.
  bad_sig[10] ^= 1;
  struct Case {
    const char* name;
    std::string key, message, sig;
    bool want;
  };
  // "other key" pairs test 2's message and signature with test 1's key. The short cases are one
  // byte under length.
  const std::vector<Case> cases = {
      {"test 1", key1, "", sig1, true},
      {"test 2", key2, "\x72", sig2, true},
      {"other message", key2, "\x73", sig2, false},
      {"changed signature", key2, "\x72", bad_sig, false},
      {"other key", key1, "\x72", sig2, false},
      {"short key", key2.substr(0, 31), "\x72", sig2, false},
      {"short signature", key2, "\x72", sig2.substr(0, 63), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = VerifyEd25519(c.key, c.message, c.sig);
    // Every case must give an answer, never an error, because wrong lengths are specified to be
    // false.
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(*ok, c.want);
  }
}

}  // namespace
}  // namespace qor::crypto
