/*
 * Implements P-256 key generation, PKCS#8 and SPKI encoding, key decoding and deterministic ECDSA
 * on top of OpenSSL big numbers and curve points. Scalars enter and leave as 32 big-endian bytes,
 * become BIGNUMs inside, and are checked against the curve order before they are used for a
 * multiplication or a signature. Unusable keys are reported as an empty optional, while failing
 * OpenSSL primitives end in zu::fatal. Each public operation builds its own curve context, so
 * calls share no state.
 */
#include "webauthn/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "zu/crypto.hpp"
#include "zu/error.hpp"
#include "zu/random.hpp"

namespace zu::pass::p256 {
namespace {

// The clearing variant wipes the number before freeing it, which matters because the same Bn type
// holds private scalars and nonces.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Failures here come from allocation, not from input.
template <class T>
T checked(T p) {
  if (!p) zu::fatal("OpenSSL allocation failed");
  return p;
}
// Expects exactly 1, OpenSSL's success value; a pointer test passed as a bool fits too, since true
// converts to 1.
void ok(int rc) {
  if (rc != 1) zu::fatal("OpenSSL EC operation failed");
}

// The flag makes BIGNUM routines that look at it take their constant-time paths, so timing depends
// less on the secret value.
Bn secret_bn() {
  Bn b(checked(BN_secure_new()));
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}
Bn bn() { return Bn(checked(BN_new())); }

Bn bn_from(std::span<const std::uint8_t> bytes, bool secret) {
  Bn b = secret ? secret_bn() : bn();
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b.get()) == nullptr) zu::fatal("BN_bin2bn failed");
  return b;
}

// Pads on the left to a fixed width: the value 1 becomes 31 zero bytes and then 01. A value wider
// than 32 bytes is fatal.
void to_bytes(const BIGNUM* b, std::span<std::uint8_t, 32> out) {
  if (BN_bn2binpad(b, out.data(), 32) != 32) zu::fatal("BN_bn2binpad failed");
}

// order is borrowed from group and must not be freed or outlive it. Moving a Curve keeps it valid,
// as the group object itself stays where it is on the heap.
struct Curve {
  Group group;
  BnCtx ctx;
  const BIGNUM* order;
};

Curve curve() {
  Curve c{Group(checked(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1))), BnCtx(checked(BN_CTX_secure_new())),
          nullptr};
  c.order = EC_GROUP_get0_order(c.group.get());
  return c;
}

// Accepts 1 to n - 1, where n is the group order.
bool in_range(const Curve& c, const BIGNUM* k) { return !BN_is_zero(k) && BN_cmp(k, c.order) < 0; }

std::optional<PublicKey> multiply_base(const Curve& c, const BIGNUM* k) {
  Point p(checked(EC_POINT_new(c.group.get())));
  ok(EC_POINT_mul(c.group.get(), p.get(), k, nullptr, nullptr, c.ctx.get()));
  Bn x = bn(), y = bn();
  // The point at infinity has no affine coordinates and ends up here. A scalar that passed
  // in_range cannot produce it, as the order is prime.
  if (EC_POINT_get_affine_coordinates(c.group.get(), p.get(), x.get(), y.get(), c.ctx.get()) != 1) {
    return std::nullopt;
  }
  PublicKey pub;
  to_bytes(x.get(), pub.x);
  to_bytes(y.get(), pub.y);
  return pub;
}

constexpr std::uint8_t kEcAlgorithmId[] = {
    0x30, 0x13,                                            // AlgorithmIdentifier
    0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,  // id-ecPublicKey
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07,  // prime256v1
};

template <class Out>
void append(Out& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class Out>
void append_point(Out& out, const PublicKey& pub) {
  out.push_back(0x04);
  append(out, pub.x);
  append(out, pub.y);
}

// dst = HMAC-SHA-256 under key of the concatenated parts. Every copy of the
// result is wiped: the last V is the nonce.
void hmac_into(SecretBytes& dst, std::span<const std::uint8_t> key,
               std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The message is gathered and the MAC finished in locals before dst is written, so dst may also
  // be the key or one of the parts, as in hmac_into(K, K, {V, zero}).
  SecretBytes data;
  for (auto p : parts) append(data, p);
  std::array<std::uint8_t, 32> mac = crypto::hmac_sha256(key, data);
  dst.assign(mac.begin(), mac.end());
  secure_wipe(mac.data(), mac.size());
}

}  // namespace

bool valid_private_scalar(std::span<const std::uint8_t, 32> d) {
  const Curve c = curve();
  const Bn k = bn_from(d, true);
  return in_range(c, k.get());
}

// Out-of-range draws are thrown away rather than reduced modulo n, which would favour small
// values. A retry is needed about once in 2^32 draws.
SecretBytes generate_private_scalar() {
  SecretBytes d(32);
  do {
    random_fill(d);
  } while (!valid_private_scalar(std::span<const std::uint8_t, 32>(d.data(), 32)));
  return d;
}

std::optional<PublicKey> public_key_of(std::span<const std::uint8_t, 32> d) {
  const Curve c = curve();
  const Bn k = bn_from(d, true);
  if (!in_range(c, k.get())) return std::nullopt;
  return multiply_base(c, k.get());
}

// Every length is fixed, so the offsets are too: 6 + 21 + 9 = 36 bytes come before the scalar,
// which ends at 68; 5 + 1 more bytes lead to x at 74 and y at 106, for 138 in total. decode_pkcs8
// relies on these offsets.
SecretBytes encode_pkcs8(std::span<const std::uint8_t, 32> d, const PublicKey& pub) {
  SecretBytes out;
  out.reserve(kPkcs8Size);
  const std::uint8_t head[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00};  // PrivateKeyInfo, version 0
  append(out, head);
  append(out, kEcAlgorithmId);
  const std::uint8_t inner[] = {
      0x04, 0x6D,              // OCTET STRING holding
      0x30, 0x6B,              // ECPrivateKey
      0x02, 0x01, 0x01,        // version 1
      0x04, 0x20,              // privateKey
  };
  append(out, inner);
  append(out, d);
  const std::uint8_t pub_head[] = {0xA1, 0x44, 0x03, 0x42, 0x00};  // [1] BIT STRING
  append(out, pub_head);
  append_point(out, pub);
  return out;
}

// The total is 2 + 21 + 3 + 65 = 91 bytes; the 0x59 in the head counts the 89 that follow it.
std::vector<std::uint8_t> encode_spki(const PublicKey& pub) {
  std::vector<std::uint8_t> out;
  out.reserve(kSpkiSize);
  const std::uint8_t head[] = {0x30, 0x59};
  append(out, head);
  append(out, kEcAlgorithmId);
  const std::uint8_t bits[] = {0x03, 0x42, 0x00};
  append(out, bits);
  append_point(out, pub);
  return out;
}

std::optional<SecretBytes> decode_pkcs8(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > 4096) return std::nullopt;
  // Our own layout is read directly: OpenSSL's generic decoder costs about ten
  // times a signature. The stored point must be the scalar's, as OpenSSL's
  // reader would at least require it to lie on the curve.
  if (der.size() == kPkcs8Size) {
    // Placeholders only: the comparison skips the scalar and point positions, so just the constant
    // bytes of the template matter.
    Scalar zero{};
    PublicKey none;
    const SecretBytes templ = encode_pkcs8(zero, none);
    const bool head_same = std::equal(templ.begin(), templ.begin() + 36, der.begin());
    const bool mid_same = std::equal(templ.begin() + 68, templ.begin() + 74, der.begin() + 68);
    if (head_same && mid_same) {
      const std::span<const std::uint8_t, 32> d(der.data() + 36, 32);
      const auto pub = public_key_of(d);
      // A mismatch rejects the key outright instead of falling through to the generic decoder,
      // which might accept it.
      if (!pub || !std::equal(pub->x.begin(), pub->x.end(), der.begin() + 74) ||
          !std::equal(pub->y.begin(), pub->y.end(), der.begin() + 106)) {
        return std::nullopt;
      }
      return SecretBytes(d.begin(), d.end());
    }
  }
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it consumed, so this also refuses input with bytes trailing the
  // structure.
  if (!info || p != der.data() + der.size()) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKCS82PKEY(info.get()));
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return std::nullopt;
  char group[64] = {};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    return std::nullopt;
  }
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1 || raw == nullptr) return std::nullopt;
  // The getter allocated raw, and ownership passes to d here, so the early return below still
  // clears and frees it.
  const Bn d(raw);
  const Curve c = curve();
  if (!in_range(c, d.get())) return std::nullopt;
  SecretBytes out(32);
  to_bytes(d.get(), std::span<std::uint8_t, 32>(out.data(), 32));
  return out;
}

// Takes the message itself, not its digest, and hashes it here. The same key and message give the
// same signature, because the nonce is derived from both by HMAC and not drawn at random.
std::optional<Signature> sign_rfc6979(std::span<const std::uint8_t, 32> d_bytes,
                                      std::span<const std::uint8_t> message) {
  const Curve c = curve();
  const Bn d = bn_from(d_bytes, true);
  if (!in_range(c, d.get())) return std::nullopt;

  // h1, and bits2octets(h1) = h1 mod n (qlen = hlen = 256, so bits2int is plain).
  const auto h1 = crypto::sha256(message);
  const Bn e = bn_from(h1, false);
  Bn e_mod = bn();
  ok(BN_nnmod(e_mod.get(), e.get(), c.order, c.ctx.get()));
  Scalar h_octets;
  to_bytes(e_mod.get(), h_octets);

  // Starting values set by RFC 6979. The four updates below must keep their order, each using the
  // K or V just produced, or the nonces would differ from the standard's.
  SecretBytes V(32, 0x01), K(32, 0x00);
  const std::uint8_t zero[] = {0x00}, one[] = {0x01};
  hmac_into(K, K, {V, zero, d_bytes, h_octets});
  hmac_into(V, K, {V});
  hmac_into(K, K, {V, one, d_bytes, h_octets});
  hmac_into(V, K, {V});

  Bn k = secret_bn(), r = bn(), s = secret_bn(), tmp = secret_bn();
  Bn n_minus_2 = bn();
  // For a prime n, k^(n-2) is the inverse of k modulo n, so this exponent serves every round.
  ok(BN_copy(n_minus_2.get(), c.order) != nullptr);
  ok(BN_sub_word(n_minus_2.get(), 2));
  for (;;) {
    hmac_into(V, K, {V});  // tlen = qlen: one block gives T
    if (BN_bin2bn(V.data(), 32, k.get()) == nullptr) zu::fatal("BN_bin2bn failed");
    if (in_range(c, k.get())) {
      const auto point = multiply_base(c, k.get());
      if (!point) zu::fatal("EC point at infinity");
      const Bn rx = bn_from(point->x, false);
      // The x coordinate is reduced modulo the field prime, which is larger than n, so it may
      // still need reducing by n.
      ok(BN_nnmod(r.get(), rx.get(), c.order, c.ctx.get()));
      if (!BN_is_zero(r.get())) {
        // s = k^-1 (e + r d) mod n, with the inverse by Fermat in constant time.
        Bn k_inv = secret_bn();
        ok(BN_mod_exp_mont_consttime(k_inv.get(), k.get(), n_minus_2.get(), c.order, c.ctx.get(), nullptr));
        ok(BN_mod_mul(tmp.get(), r.get(), d.get(), c.order, c.ctx.get()));
        ok(BN_mod_add(tmp.get(), tmp.get(), e_mod.get(), c.order, c.ctx.get()));
        ok(BN_mod_mul(s.get(), tmp.get(), k_inv.get(), c.order, c.ctx.get()));
        if (!BN_is_zero(s.get())) break;
      }
    }
    // Reached when k is out of range or r or s came out zero. K and V must both advance, so that
    // the next candidate follows the standard's sequence.
    hmac_into(K, K, {V, zero});
    hmac_into(V, K, {V});
  }
  Signature sig;
  to_bytes(r.get(), sig.r);
  to_bytes(s.get(), sig.s);
  return sig;
}

// DER integers are signed and minimal, so the length varies: a leading byte of 0x80 or more gains
// a zero byte in front, and leading zeros are dropped. Two 33-byte integers give the maximum, 2 +
// 35 + 35 = 72 bytes.
std::vector<std::uint8_t> signature_der(const Signature& sig) {
  std::unique_ptr<ECDSA_SIG, SigFree> es(checked(ECDSA_SIG_new()));
  BIGNUM* r = checked(BN_bin2bn(sig.r.data(), 32, nullptr));
  BIGNUM* s = checked(BN_bin2bn(sig.s.data(), 32, nullptr));
  // On success es owns r and s, which is why they are raw pointers and are not freed here.
  ok(ECDSA_SIG_set0(es.get(), r, s));
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself; it has to go back through
  // OPENSSL_free once copied.
  const int len = i2d_ECDSA_SIG(es.get(), &der);
  if (len <= 0) zu::fatal("i2d_ECDSA_SIG failed");
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace zu::pass::p256
