/*
 * Derives keys from passwords and encrypts, decrypts and hashes vault data on top of OpenSSL,
 * libargon2 and ICU. A password is brought to one Unicode form, then run through Argon2id with the
 * salt and costs of a KdfParams to give a 32-byte key, the size the AES-256-GCM functions need.
 * Sealed data is the ciphertext followed by its 16-byte tag, with the nonce kept apart. Broken
 * preconditions and library failures mostly go to fatal, while data that does not authenticate or
 * decode is reported to the caller. KdfParams that were read rather than made here should pass
 * check_kdf_params before a key is derived.
 */
#include "zu/pass/vault/crypto.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <limits>
#include <memory>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/random.hpp"

namespace zu::pass {

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// HKDF can give at most 255 blocks of its hash, which for SHA-256 is 255 * 32 = 8160 bytes.
constexpr std::size_t kHkdfMax = 255 * 32;

// Lets every early return release the context; EVP_CIPHER_CTX_free also clears the key material it
// holds.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL takes int lengths; the vault never comes near 2 GiB (files stop at 64 MiB).
int int_len(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) fatal("encrypt");
  return static_cast<int>(n);
}

using WideBuffer = std::vector<UChar, SecretAllocator<UChar>>;

// UTF-8 to UTF-16 into wiping memory, bad bytes as U+FFFD.
WideBuffer to_utf16(std::string_view text) {
  // Never more UTF-16 units than UTF-8 bytes.
  WideBuffer out(text.size() + 1);
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) fatal("utf-16");
  // len leaves out the terminator, so after this size() is the number of real units, which
  // normalize_password passes on as the source length.
  out.resize(static_cast<std::size_t>(len));
  return out;
}

SecretString to_utf8(const UChar* s, int32_t len) {
  // At most three UTF-8 bytes per UTF-16 unit.
  SecretString out;
  // The worst case is a character such as U+20AC, one unit and three bytes. A surrogate pair needs
  // only four bytes for its two units. The extra byte leaves room for a terminator.
  out.resize(static_cast<std::size_t>(len) * 3 + 1);
  int32_t n = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, s, len, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) fatal("utf-8");
  SecretString exact(std::string_view(out.data(), static_cast<std::size_t>(n)));
  return exact;
}

}  // namespace

SecretBytes hkdf_sha256(ByteSpan ikm, ByteSpan salt, ByteSpan info, std::size_t length) {
  if (length > kHkdfMax) fatal("hkdf length");
  return crypto::hkdf_sha256(ikm, salt, info, length);
}

// The result is 16 bytes longer than the plaintext: 100 bytes give 116, and an empty plaintext
// gives just the tag. The nonce is not part of it, so the caller must keep it, and must never use
// it twice with the same key.
std::vector<std::uint8_t> aes256gcm_seal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext, ByteSpan aad) {
  if (key.size() != kKeyLen) fatal("AES-256 key required");
  if (nonce.size() != kNonceLen) fatal("96-bit nonce required");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("encrypt");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) fatal("key");
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) fatal("key");
  int n = 0;
  // A null output buffer marks the input as associated data: covered by the tag but not encrypted.
  // It has to go in before any plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int_len(aad.size())) != 1) {
    fatal("encrypt");
  }
  std::vector<std::uint8_t> out(plaintext.size() + kTagLen);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), int_len(plaintext.size())) != 1) {
      fatal("encrypt");
    }
    written = n;
  }
  // GCM adds no bytes here, but this call completes the tag, so it must come before the tag is
  // fetched.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &n) != 1) fatal("encrypt");
  written += n;
  if (static_cast<std::size_t>(written) != plaintext.size()) fatal("encrypt");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + written) != 1) {
    fatal("encrypt");
  }
  return out;
}

// Returns nullopt alike for wrong sizes, a wrong key and altered data, so callers cannot tell them
// apart.
std::optional<SecretBytes> aes256gcm_open(ByteSpan key, ByteSpan nonce, ByteSpan sealed, ByteSpan aad) {
  if (key.size() != kKeyLen || nonce.size() != kNonceLen || sealed.size() < kTagLen) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("decrypt");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) fatal("key");
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) fatal("key");
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int_len(aad.size())) != 1) {
    return std::nullopt;
  }
  // Splits off the tag: 116 sealed bytes are 100 of ciphertext and 16 of tag. The size check above
  // keeps this from wrapping below zero.
  const std::size_t ct_len = sealed.size() - kTagLen;
  SecretBytes out(ct_len);
  int written = 0;
  if (ct_len > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), int_len(ct_len)) != 1) return std::nullopt;
    written = n;
  }
  // OpenSSL takes a non-const tag pointer but only reads it.
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(ct_len), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1) return std::nullopt;
  // The tag is compared here. Until this succeeds the bytes in out are unverified, so they must
  // not be returned or used earlier.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &n) != 1) return std::nullopt;
  return out;
}

// The key is set up once, without a nonce; each open then supplies only its nonce, which saves
// repeating the key setup for many items. The context is changed by every open, so one opener must
// not be used by two threads at once.
AesGcmOpener::AesGcmOpener(ByteSpan key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (key.size() != kKeyLen) fatal("key length");
  if (!ctx_) fatal("decrypt");
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) fatal("key");
}

// The algorithm is fetched once and kept with the context, so digest need not look it up on each
// call.
Sha256Hasher::Sha256Hasher() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
  if (!md_ || !ctx_) fatal("sha256");
}

Sha256Hasher::~Sha256Hasher() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
  EVP_MD_free(static_cast<EVP_MD*>(md_));
}

// Hashes a followed directly by b, with no mark between them: "ab" with "c" gives the same digest
// as "a" with "bc". Initialising again resets the context, so calls do not affect each other.
std::array<std::uint8_t, 32> Sha256Hasher::digest(ByteSpan a, ByteSpan b) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(ctx, static_cast<EVP_MD*>(md_), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size()) {
    fatal("sha256");
  }
  return out;
}

AesGcmOpener::~AesGcmOpener() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Does the work of aes256gcm_open with the stored key, into a buffer the caller can reuse. On
// every false return out is empty, so unverified plaintext never reaches the caller.
bool AesGcmOpener::open(ByteSpan nonce, ByteSpan sealed, ByteSpan aad, SecretBytes& out) {
  out.clear();
  if (nonce.size() != kNonceLen || sealed.size() < kTagLen) return false;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // A new nonce keeps the key schedule.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) fatal("nonce");
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), int_len(aad.size())) != 1) return false;
  const std::size_t ct_len = sealed.size() - kTagLen;
  out.resize(ct_len);
  int written = 0;
  if (ct_len > 0) {
    if (EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), int_len(ct_len)) != 1) {
      out.clear();
      return false;
    }
    written = n;
  }
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(ct_len), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + written, &n) != 1) {
    out.clear();
    return false;
  }
  return true;
}

// Draws a fresh 12-byte nonce for each message; opening it later takes both parts of the result
// and the same aad.
NonceAndSealed aes256gcm_seal_random(ByteSpan key, ByteSpan plaintext, ByteSpan aad) {
  NonceAndSealed out;
  out.nonce = random_bytes(kNonceLen);
  out.sealed = aes256gcm_seal(key, out.nonce, plaintext, aad);
  return out;
}

SecretBytes argon2id_derive(ByteSpan password, ByteSpan salt, std::uint32_t t, std::uint32_t m,
                            std::uint32_t p, std::size_t out_len, std::optional<ByteSpan> secret,
                            std::optional<ByteSpan> ad) {
  if (ad && ad->size() > 32) fatal("ad");
  // Argon2 needs at least 8 memory blocks per lane, so p = 4 requires m of 32 or more. The product
  // with p = 0 is 0 and would pass, hence the separate test.
  if (m < 8 || static_cast<std::uint64_t>(m) < 8ull * p || t == 0 || p == 0 || p > 16777215 ||
      out_len < 4 || out_len > std::numeric_limits<std::uint32_t>::max()) {
    fatal("argon2 params");
  }
  if (secret && secret->size() > std::numeric_limits<std::uint32_t>::max()) fatal("secret");
  if (password.size() > std::numeric_limits<std::uint32_t>::max() ||
      salt.size() > std::numeric_limits<std::uint32_t>::max()) {
    fatal("argon2");
  }
  SecretBytes out(out_len);
  // Zeroing matters: without a secret or ad, their pointers stay null with length 0, and the null
  // allocator callbacks make libargon2 use its own.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out_len);
  // libargon2 only reads these; without ARGON2_FLAG_CLEAR_* it never writes them.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  if (secret) {
    ctx.secret = const_cast<std::uint8_t*>(secret->data());
    ctx.secretlen = static_cast<std::uint32_t>(secret->size());
  }
  if (ad) {
    ctx.ad = const_cast<std::uint8_t*>(ad->data());
    ctx.adlen = static_cast<std::uint32_t>(ad->size());
  }
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  // The threads setting does not affect the result, but lanes does, so only p belongs to the
  // stored parameters.
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) fatal("argon2");
  return out;
}

// The same password can arrive composed or decomposed: U+00E9, or e followed by U+0301. Both leave
// here as the bytes C3 A9 and so derive the same key. Changing this step would change the keys of
// such passwords.
SecretString normalize_password(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) fatal("nfc");
  WideBuffer src = to_utf16(text);
  // NFC grows a text at most threefold; with that room ICU writes straight into
  // our wiping buffer and never reallocates behind our back.
  WideBuffer dst(src.size() * 3 + 8);
  int32_t len = unorm2_normalize(nfc, src.data(), static_cast<int32_t>(src.size()), dst.data(),
                                 static_cast<int32_t>(dst.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU functions return at once when given a failed status, so it must be reset before the
    // retry. len now holds the size ICU asked for.
    status = U_ZERO_ERROR;
    dst.assign(static_cast<std::size_t>(len) + 1, 0);
    len = unorm2_normalize(nfc, src.data(), static_cast<int32_t>(src.size()), dst.data(),
                           static_cast<int32_t>(dst.size()), &status);
  }
  if (U_FAILURE(status)) fatal("nfc");
  return to_utf8(dst.data(), len);
}

SecretBytes derive_password_key(std::string_view password, const KdfParams& kdf) {
  SecretString normal = normalize_password(password);
  SecretBytes salt;
  // A salt that does not decode stays empty. libargon2 refuses salts under 8 bytes, so the
  // derivation then ends in fatal rather than in an error the caller could handle.
  if (auto decoded = decode_vault_base64_secret(kdf.salt)) salt = std::move(*decoded);
  return argon2id_derive(bytes_of(normal.view()), salt, kdf.t, kdf.m, kdf.p, 32);
}

KdfParams new_kdf_params(std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  KdfParams k;
  k.alg = "argon2id";
  // 19 is 0x13, the value of ARGON2_VERSION_13 that argon2id_derive uses; check_kdf_params accepts
  // no other.
  k.v = 19;
  k.m = m;
  k.t = t;
  k.p = p;
  k.salt = base64_encode(random_bytes(16));
  return k;
}

// Turns unusable parameters into an error before any derivation. The upper limits also bound the
// memory and time that a stored record can demand.
VaultResult<> check_kdf_params(const KdfParams& kdf) {
  if (kdf.alg != "argon2id" || kdf.v != 19) {
    return vault_fail(VaultError::unsupported("kdf " + kdf.alg + " v" + std::to_string(kdf.v)));
  }
  if (kdf.m < kKdfMinM || kdf.m > kKdfMaxM || kdf.t < 1 || kdf.t > kKdfMaxT || kdf.p < 1 || kdf.p > kKdfMaxP) {
    return vault_fail(VaultError::unsupported("kdf params"));
  }
  // The minimum applies to decoded bytes, not base64 characters; new_kdf_params makes exactly 16.
  auto salt = base64_decode(kdf.salt);
  if (!salt || salt->size() < 16) return vault_fail(VaultError::unsupported("salt"));
  return {};
}

std::array<std::uint8_t, 32> sha256_digest(ByteSpan bytes) { return crypto::sha256(bytes); }

std::expected<std::vector<std::uint8_t>, AuthError> decode_vault_base64(std::string_view text) {
  auto r = base64_decode(text);
  if (!r) return std::unexpected(AuthError{});
  return std::move(*r);
}

// Differs from decode_vault_base64 in returning SecretBytes, for texts whose decoded content is
// itself secret. Both drop the reason for a failure and report a plain AuthError.
std::expected<SecretBytes, AuthError> decode_vault_base64_secret(std::string_view text) {
  auto r = base64_decode_secret(text);
  if (!r) return std::unexpected(AuthError{});
  return std::move(*r);
}

}  // namespace zu::pass
