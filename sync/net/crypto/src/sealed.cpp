#include "zu/net/sealed.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "sodium_init.hpp"
#include "xchacha.hpp"
#include "zu/crypto.hpp"
#include "zu/ed25519.hpp"
#include "zu/random.hpp"

namespace zu::net {

namespace {

// Wipes a fixed buffer on every way out of a scope.
template <std::size_t N>
struct WipedArray {
  std::array<std::uint8_t, N> bytes{};
  ~WipedArray() { secure_wipe(bytes.data(), N); }
};

}  // namespace

namespace detail {

namespace {

constexpr std::string_view kSealFailed = "cifrar";
constexpr std::string_view kOpenFailed = "no se pudo descifrar";

// Fetched once: an explicit fetch spares OpenSSL a method lookup on every
// init. The object lives until the process ends.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// One context per message; freeing it clears the key schedule it holds.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// EVP counts in int, so long inputs go in pieces; the cipher is a stream, so
// the pieces change nothing. out null feeds associated data.
bool feed(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t n = std::min(kPiece, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &written, in.data() + done, static_cast<int>(n)) != 1) {
      return false;
    }
    if (out && static_cast<std::size_t>(written) != n) return false;
    done += n;
  }
  return true;
}

// Keys ctx with HChaCha20's subkey (wiped here) and the IETF nonce, and feeds
// the associated data.
Status start(const CipherCtx& c, int encrypt, std::span<const std::uint8_t, 32> key,
             std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> aad, std::string_view failed) {
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (cipher == nullptr) return fail("OpenSSL no ofrece ChaCha20-Poly1305");
  if (c.ctx == nullptr) return fail("OpenSSL no pudo crear un contexto de cifrado");
  WipedArray<32> subkey;
  crypto_core_hchacha20(subkey.bytes.data(), nonce.data(), key.data(), nullptr);
  std::array<std::uint8_t, 12> iv{};
  std::copy(nonce.begin() + 16, nonce.end(), iv.begin() + 4);
  if (EVP_CipherInit_ex2(c.ctx, cipher, subkey.bytes.data(), iv.data(), encrypt, nullptr) != 1 ||
      !feed(c.ctx, nullptr, aad)) {
    return fail(std::string(failed));
  }
  return {};
}

}  // namespace

Status xchacha_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                    std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kBlobTagBytes) return fail(std::string(kSealFailed));
  CipherCtx c;
  ZU_TRY(start(c, 1, key, nonce, aad, kSealFailed));
  std::uint8_t* tag = out.data() + plaintext.size();
  int tail = 0;
  if (!feed(c.ctx, out.data(), plaintext) || EVP_CipherFinal_ex(c.ctx, tag, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kBlobTagBytes), tag) != 1) {
    return fail(std::string(kSealFailed));
  }
  return {};
}

Status xchacha_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                    std::span<std::uint8_t> out) {
  auto run = [&]() -> Status {
    if (sealed.size() < kBlobTagBytes || out.size() != sealed.size() - kBlobTagBytes) {
      return fail(std::string(kOpenFailed));
    }
    std::array<std::uint8_t, kBlobTagBytes> tag{};
    std::copy(sealed.end() - kBlobTagBytes, sealed.end(), tag.begin());
    CipherCtx c;
    ZU_TRY(start(c, 0, key, nonce, aad, kOpenFailed));
    int tail = 0;
    // The final step compares the tag, in constant time.
    if (!feed(c.ctx, out.data(), sealed.first(out.size())) ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        EVP_CipherFinal_ex(c.ctx, out.data() + out.size(), &tail) != 1 || tail != 0) {
      return fail(std::string(kOpenFailed));
    }
    return {};
  };
  Status s = run();
  // What a forged blob decrypted to must not outlive the refusal.
  if (!s) secure_wipe(out.data(), out.size());
  return s;
}

}  // namespace detail

SecretBytes random_bytes_32() { return random_secret(32); }

Status seal_xchacha_blob_to(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  if (out.size() != kBlobNonceBytes + plaintext.size() + kBlobTagBytes) return fail("cifrar");
  random_fill(out.first(kBlobNonceBytes));
  return detail::xchacha_seal(key, out.first<kBlobNonceBytes>(), plaintext, aad, out.subspan(kBlobNonceBytes));
}

Result<std::vector<std::uint8_t>> seal_xchacha_blob(std::span<const std::uint8_t, 32> key,
                                                    std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> aad) {
  std::vector<std::uint8_t> out(kBlobNonceBytes + plaintext.size() + kBlobTagBytes);
  ZU_TRY(seal_xchacha_blob_to(key, plaintext, aad, out));
  return out;
}

Status open_xchacha_blob_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> blob,
                              std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  if (blob.size() < kBlobOverhead) return fail("cifrado corto");
  if (out.size() != blob.size() - kBlobOverhead) return fail("salida de descifrado de tamaño erróneo");
  return detail::xchacha_open(key, blob.first<kBlobNonceBytes>(), blob.subspan(kBlobNonceBytes), aad, out);
}

Result<SecretBytes> open_xchacha_blob(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> blob,
                                      std::span<const std::uint8_t> aad) {
  if (blob.size() < kBlobOverhead) return fail("cifrado corto");
  SecretBytes plain(blob.size() - kBlobOverhead);
  ZU_TRY(open_xchacha_blob_into(key, blob, aad, plain));
  return plain;
}

Result<SecretBytes> sealed_box_key(std::span<const std::uint8_t, 32> shared,
                                   std::span<const std::uint8_t, 32> ephemeral_public,
                                   std::span<const std::uint8_t, 32> recipient_public) {
  std::array<std::uint8_t, 64> salt{};
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
  SecretBytes key = crypto::hkdf_sha256(shared, salt, bytes_of(kSealedBoxInfo), 32);
  if (key.size() != 32) return fail("hkdf");
  return key;
}

Result<std::vector<std::uint8_t>> seal_box_to_key(std::span<const std::uint8_t, 32> recipient_public,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> aad) {
  detail::ensure_sodium();
  WipedArray<32> secret;
  random_fill(secret.bytes);
  std::array<std::uint8_t, 32> ephemeral_public{};
  crypto_scalarmult_curve25519_base(ephemeral_public.data(), secret.bytes.data());
  WipedArray<32> shared;
  // libsodium refuses exactly the all-zero result, that is a small-order key.
  if (crypto_scalarmult_curve25519(shared.bytes.data(), secret.bytes.data(), recipient_public.data()) != 0) {
    return fail("llave X25519 no válida");
  }
  SecretBytes box_key = ZU_TRY(sealed_box_key(shared.bytes, ephemeral_public, recipient_public));
  std::vector<std::uint8_t> blob =
      ZU_TRY(seal_xchacha_blob(std::span<const std::uint8_t, 32>(box_key.data(), 32), plaintext, aad));
  std::vector<std::uint8_t> out;
  out.reserve(32 + blob.size());
  out.insert(out.end(), ephemeral_public.begin(), ephemeral_public.end());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

Result<SecretBytes> open_sealed_box(std::span<const std::uint8_t, 32> own_secret, std::span<const std::uint8_t> box,
                                    std::span<const std::uint8_t> aad) {
  detail::ensure_sodium();
  if (box.size() <= 32) return fail("sobre corto");
  auto ephemeral = box.first<32>();
  WipedArray<32> shared;
  // The opener does not test for an all-zero secret: such a box was never
  // sealed by us, and the blob will not open.
  if (crypto_scalarmult_curve25519(shared.bytes.data(), own_secret.data(), ephemeral.data()) != 0) {
    // libsodium still wrote the (all-zero) result; go on with it.
  }
  std::array<std::uint8_t, 32> own_public{};
  crypto_scalarmult_curve25519_base(own_public.data(), own_secret.data());
  SecretBytes box_key = ZU_TRY(sealed_box_key(shared.bytes, ephemeral, own_public));
  return open_xchacha_blob(std::span<const std::uint8_t, 32>(box_key.data(), 32), box.subspan(32), aad);
}

Status verify_ed25519_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> signature) {
  // The key is judged before the signature's length.
  if (public_key.size() != 32 || !crypto::ed25519_point_decodes(public_key)) return fail("llave pública no válida");
  if (signature.size() != 64) return fail("firma de longitud errónea");
  switch (crypto::ed25519_verify(public_key, message, signature)) {
    case crypto::Ed25519Check::Ok:
      return {};
    case crypto::Ed25519Check::BadKey:
      return fail("llave pública no válida");
    case crypto::Ed25519Check::BadLength:
      return fail("firma de longitud errónea");
    case crypto::Ed25519Check::BadSignature:
      break;
  }
  return fail("firma no válida");
}

SecretBytes wrap_stored_key(std::span<const std::uint8_t> key) {
  // Sized once and filled in place: g++ 12 -O3 warns falsely on the inserts.
  SecretBytes out(kKeyFileMagic.size() + 1 + key.size(), 0);
  std::copy(kKeyFileMagic.begin(), kKeyFileMagic.end(), out.begin());
  std::copy(key.begin(), key.end(), out.begin() + static_cast<std::ptrdiff_t>(kKeyFileMagic.size() + 1));
  return out;
}

Result<SecretBytes> unwrap_stored_key(std::span<const std::uint8_t> file) {
  const auto magic = bytes_of(kKeyFileMagic);
  if (file.size() <= magic.size() || !std::equal(magic.begin(), magic.end(), file.begin())) {
    return SecretBytes(file.begin(), file.end());
  }
  const std::uint8_t mode = file[magic.size()];
  if (mode == 0) return SecretBytes(file.begin() + magic.size() + 1, file.end());
  if (mode == 1) return fail("la llave está protegida y no hay protector registrado");
  return fail("formato de llave desconocido " + std::to_string(mode));
}

}  // namespace zu::net
