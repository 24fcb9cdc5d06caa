/*
 * Agrees on a session key with a peer and encrypts secrets under it. The private half from
 * dh_generate goes into dh_session_key with the peer's public value, and the 16-byte result is the
 * key for both AES functions. Failures of OpenSSL itself while computing or sealing are fatal,
 * while unusable input from the peer comes back as an empty optional.
 */
#include "secret_transfer.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "zu/crypto.hpp"
#include "zu/error.hpp"
#include "zu/random.hpp"

namespace zu::pass::keystore_detail {
namespace {

// RFC 2409, 6.2: the Second Oakley Group, generator 2.
constexpr const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
// 1024 bits; the fixed width of public and shared values.
constexpr std::size_t kPrimeBytes = 128;

// Wipes the number before freeing it, as some hold private exponents or shared values.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn prime() {
  // A null pointer makes BN_hex2bn allocate the number, which the returned Bn then owns.
  BIGNUM* p = nullptr;
  if (BN_hex2bn(&p, kPrimeHex) == 0) fatal("DH prime");
  return Bn(p);
}

Bn from_bytes(std::span<const std::uint8_t> b) {
  return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// g^x mod p as exactly kPrimeBytes big-endian bytes.
template <class Out>
Out mod_exp(const BIGNUM* base, const BIGNUM* x) {
  auto p = prime();
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  Bn r(BN_secure_new());
  if (!ctx || !r || BN_mod_exp(r.get(), base, x, p.get(), ctx.get()) != 1) fatal("DH");
  Out out(kPrimeBytes);
  // Pads on the left with zeros. A shared value that starts with a zero byte would otherwise be
  // shorter, and the key derived from it would differ from the peer's.
  if (BN_bn2binpad(r.get(), out.data(), static_cast<int>(out.size())) < 0) fatal("DH");
  return out;
}

}  // namespace

DhKeyPair dh_generate() {
  DhKeyPair k;
  k.private_key = random_secret(kPrimeBytes);
  // With the top bit clear and the next one set, the exponent lies from 2^1022 up to just under
  // 2^1023: a first byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k.private_key[0] &= 0x7f;  // below the prime
  k.private_key[0] |= 0x40;
  auto x = from_bytes(k.private_key);
  // Has to be set before the exponentiation, where it selects the constant-time path for the
  // private exponent.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  Bn g(BN_new());
  BN_set_word(g.get(), 2);
  k.public_key = mod_exp<std::vector<std::uint8_t>>(g.get(), x.get());
  return k;
}

std::optional<SecretBytes> dh_session_key(const SecretBytes& private_key, std::span<const std::uint8_t> peer) {
  // Shorter values are accepted, as a number may come without its leading zero bytes.
  if (peer.empty() || peer.size() > kPrimeBytes) return std::nullopt;
  auto y = from_bytes(peer);
  auto p = prime();
  Bn p1(BN_dup(p.get()));
  BN_sub_word(p1.get(), 1);
  // 1 < y < p - 1: anything else would fix the shared value.
  if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), p1.get()) >= 0) return std::nullopt;
  auto x = from_bytes(private_key);
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  SecretBytes shared = mod_exp<SecretBytes>(y.get(), x.get());
  return crypto::hkdf_sha256(shared, {}, {}, 16);
}

// The key must hold 16 bytes: OpenSSL reads that many from the pointer.
SealedSecret aes128cbc_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain) {
  SealedSecret s;
  s.iv = random_bytes(16);
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 16 bytes, so 16 bytes of input give 32 and 5 give 16; the buffer is cut to
  // the real length afterwards.
  s.value.resize(plain.size() + 16);
  int n1 = 0, n2 = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(), s.iv.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), s.value.data(), &n1, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), s.value.data() + n1, &n2) != 1)
    fatal("AES-128-CBC");
  s.value.resize(static_cast<std::size_t>(n1 + n2));
  return s;
}

std::optional<SecretBytes> aes128cbc_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> value) {
  if (iv.size() != 16 || key.size() != 16 || value.empty() || value.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  // One block more than the input, the room OpenSSL asks for when decrypting with padding.
  SecretBytes out(value.size() + 16);
  int n1 = 0, n2 = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(c.get(), out.data(), &n1, value.data(), static_cast<int>(value.size())) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + n1, &n2) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace zu::pass::keystore_detail
