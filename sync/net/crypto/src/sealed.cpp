/*
 * Seals and opens byte blobs with XChaCha20-Poly1305, and builds on that a box that needs just the
 * recipient's X25519 public key to seal. A blob is nonce, ciphertext, tag; a box puts the sender's
 * one-time public key in front of a blob. Both ends of a box agree on a secret by scalar
 * multiplication and pass it through sealed_box_key, so that derivation must stay identical for
 * sealer and opener. Ed25519 signature checks and the envelope of a stored key file stand apart
 * from the boxes.
 */
#include "zu/net/sealed.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>

#include "sodium_init.hpp"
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

SecretBytes random_bytes_32() { return random_secret(32); }

// Fills out as nonce, ciphertext, tag. It must be exactly that long: with a 24-byte nonce and a
// 16-byte tag, 5 bytes of plaintext need 45.
Status seal_xchacha_blob_to(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  if (out.size() != kBlobNonceBytes + plaintext.size() + kBlobTagBytes) return fail("cifrar");
  // The nonce goes straight to its place in the blob and the cipher reads it from there, so this
  // must run before the encryption. A fresh one for each call keeps a key from meeting the same
  // nonce twice.
  random_fill(out.first(kBlobNonceBytes));
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kBlobNonceBytes, &written, plaintext.data(),
                                                 plaintext.size(), aad.data(), aad.size(), nullptr, out.data(),
                                                 key.data()) != 0 ||
      written != plaintext.size() + kBlobTagBytes) {
    return fail("cifrar");
  }
  return {};
}

Result<std::vector<std::uint8_t>> seal_xchacha_blob(std::span<const std::uint8_t, 32> key,
                                                    std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> aad) {
  std::vector<std::uint8_t> out(kBlobNonceBytes + plaintext.size() + kBlobTagBytes);
  ZU_TRY(seal_xchacha_blob_to(key, plaintext, aad, out));
  return out;
}

Result<SecretBytes> open_xchacha_blob(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> blob,
                                      std::span<const std::uint8_t> aad) {
  detail::ensure_sodium();
  // Guards the unsigned subtraction below, which would wrap on a shorter blob. A blob of exactly
  // the overhead passes and holds an empty plaintext.
  if (blob.size() < kBlobOverhead) return fail("cifrado corto");
  SecretBytes plain(blob.size() - kBlobOverhead);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, blob.data() + kBlobNonceBytes,
                                                 blob.size() - kBlobNonceBytes, aad.data(), aad.size(), blob.data(),
                                                 key.data()) != 0) {
    return fail("no se pudo descifrar");
  }
  plain.resize(written);
  return plain;
}

Status open_xchacha_blob_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> blob,
                              std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  if (blob.size() < kBlobOverhead) return fail("cifrado corto");
  unsigned long long written = 0;
  // The size test comes first, so an out of the wrong size never reaches the cipher. It is wiped
  // and reported with the same text as a failed tag; a short blob returns above with out
  // untouched.
  if (out.size() != blob.size() - kBlobOverhead ||
      crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, blob.data() + kBlobNonceBytes,
                                                 blob.size() - kBlobNonceBytes, aad.data(), aad.size(), blob.data(),
                                                 key.data()) != 0 ||
      written != out.size()) {
    secure_wipe(out.data(), out.size());
    return fail("no se pudo descifrar");
  }
  return {};
}

// The HKDF salt binds the key to both public keys, ephemeral first. Swapping the halves on one
// side alone would give another key and boxes that do not open.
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
  // The recipient needs just the public half, which travels in the box, so the secret can go when
  // the scope ends. libsodium clamps the scalar, so any 32 random bytes will do.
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
  // 5 bytes of plaintext make a box of 32 + 45 = 77 bytes.
  out.reserve(32 + blob.size());
  out.insert(out.end(), ephemeral_public.begin(), ephemeral_public.end());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

Result<SecretBytes> open_sealed_box(std::span<const std::uint8_t, 32> own_secret, std::span<const std::uint8_t> box,
                                    std::span<const std::uint8_t> aad) {
  detail::ensure_sodium();
  // first<32>() needs at least 32 bytes. A box of 33 passes here and is refused by
  // open_xchacha_blob as too short.
  if (box.size() <= 32) return fail("sobre corto");
  auto ephemeral = box.first<32>();
  WipedArray<32> shared;
  // The opener does not test for an all-zero secret: such a box was never
  // sealed by us, and the blob will not open.
  if (crypto_scalarmult_curve25519(shared.bytes.data(), own_secret.data(), ephemeral.data()) != 0) {
    // libsodium still wrote the (all-zero) result; go on with it.
  }
  std::array<std::uint8_t, 32> own_public{};
  // The salt needs the recipient's public key, which is recomputed from the secret instead of
  // asked from the caller.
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
    // Leaves the switch for the failure below it, as would a value outside the enum.
    case crypto::Ed25519Check::BadSignature:
      break;
  }
  return fail("firma no válida");
}

// Layout: magic, a mode byte, key. Mode 0 marks a key stored as is, which unwrap_stored_key hands
// back.
SecretBytes wrap_stored_key(std::span<const std::uint8_t> key) {
  // Sized once and filled in place: g++ 12 -O3 warns falsely on the inserts.
  SecretBytes out(kKeyFileMagic.size() + 1 + key.size(), 0);
  std::copy(kKeyFileMagic.begin(), kKeyFileMagic.end(), out.begin());
  // The byte skipped here keeps the 0 from the constructor and is the mode.
  std::copy(key.begin(), key.end(), out.begin() + static_cast<std::ptrdiff_t>(kKeyFileMagic.size() + 1));
  return out;
}

Result<SecretBytes> unwrap_stored_key(std::span<const std::uint8_t> file) {
  const auto magic = bytes_of(kKeyFileMagic);
  // A file without the magic, or with nothing after it, is taken whole as a bare key. Magic and
  // mode 0 alone give an empty key.
  if (file.size() <= magic.size() || !std::equal(magic.begin(), magic.end(), file.begin())) {
    return SecretBytes(file.begin(), file.end());
  }
  const std::uint8_t mode = file[magic.size()];
  if (mode == 0) return SecretBytes(file.begin() + magic.size() + 1, file.end());
  if (mode == 1) return fail("la llave está protegida y no hay protector registrado");
  return fail("formato de llave desconocido " + std::to_string(mode));
}

}  // namespace zu::net
