/*
 * Builds the byte strings and JSON for creating a passkey and signing with one, on top of the
 * P-256 helpers. Creation makes a key pair, wraps the public half in authenticator data and then
 * in an attestation object, and stores the private half as base64url PKCS#8 text. Signing decodes
 * that text again and signs fresh authenticator data followed by the hash of the client data. Both
 * take client data JSON that is already built, and pass it on byte for byte. No state is kept
 * between calls; errors come back as short codes.
 */
#include "zu/pass/webauthn/authenticator.hpp"

#include <algorithm>

#include "otp/text.hpp"
#include "zu/unicode.hpp"
#include "webauthn/p256.hpp"
#include "zu/crypto.hpp"
#include "zu/json_value.hpp"
#include "zu/pass/itemtools/public_suffix.hpp"
#include "zu/random.hpp"

namespace zu::pass {
namespace {

constexpr std::size_t kCredentialIdBytes = 16;

// The prefix's size in bytes is what cuts the string, so the limit counts characters while no
// UTF-8 sequence is split.
std::string cut_chars(std::string_view s) {
  return std::string(s.substr(0, utf8_prefix(s, kMaxPasskeyNameChars).size()));
}

template <class Out>
void append(Out& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_text(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// Encodes into wiping memory: the text is a private key.
SecretString base64url_secret(std::span<const std::uint8_t> bytes) {
  std::string plain = base64url_encode(bytes);
  SecretString out(plain);
  secure_wipe(plain.data(), plain.size());
  return out;
}

}  // namespace

// With no rp_id, or one that is blank after trimming, the origin's host becomes the id. Either way
// the id must pass the host check, and the returned value is the normalised id, not the caller's
// spelling.
Result<std::string> check_rp_origin(std::string_view origin, std::optional<std::string_view> rp_id) {
  const auto parsed = url_host_lowercase(origin);
  if (!parsed) return fail("insecure_origin");
  std::string id = parsed->host;
  if (rp_id) {
    const std::string_view trimmed = unicode_trim(*rp_id);
    if (!trimmed.empty()) {
      auto normalised = normalize_domain_name(trimmed);
      if (!normalised) return fail("bad_rp_id");
      id = std::move(*normalised);
    }
  }
  if (!is_rp_id_valid_for_host(id, parsed->host)) return fail("rp_id_mismatch");
  return id;
}

// Members are written in a fixed order without spaces, since the signature covers a hash of these
// exact bytes. Strings go through the JSON writer for escaping; challenge bytes 01 02 03 appear as
// "AQID".
std::string build_client_data_json(std::string_view type, std::span<const std::uint8_t> challenge,
                                   std::string_view origin) {
  std::string out = "{\"type\":";
  json::write_string_to(out, type);
  out += ",\"challenge\":";
  json::write_string_to(out, base64url_encode(challenge));
  out += ",\"origin\":";
  json::write_string_to(out, origin);
  out += ",\"crossOrigin\":false}";
  return out;
}

// Lays out a 32-byte hash of the RP id, one flags byte and a 4-byte counter, 37 bytes in all. A
// credential adds 16 + 2 bytes, its id and its key: a 16-byte id and 77-byte key give 148.
std::vector<std::uint8_t> build_authenticator_data(std::string_view rp_id, std::uint8_t flags,
                                                   std::uint32_t counter,
                                                   std::optional<AttestedCredential> credential) {
  std::vector<std::uint8_t> out;
  out.reserve(37 + (credential ? 18 + credential->credential_id.size() + credential->cose_key.size() : 0));
  append(out, crypto::sha256(rp_id));
  out.push_back(flags);
  // Big-endian, so a counter of 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
  if (credential) {
    append(out, kAuthenticatorAaguid);
    // The clamp keeps the two-byte length equal to the number of id bytes copied below; a 16-byte
    // id is written as 00 10.
    const auto len = static_cast<std::uint16_t>(std::min<std::size_t>(credential->credential_id.size(), 0xFFFF));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len & 0xFF));
    append(out, credential->credential_id.first(len));
    append(out, credential->cose_key);
  }
  return out;
}

// The parts fill the array exactly: 10 + 32 + 3 + 32 = 77. Changing either header means changing
// the size in the return type too.
std::array<std::uint8_t, 77> cose_es256_public_key(const P256PublicKey& key) {
  std::array<std::uint8_t, 77> out{};
  constexpr std::uint8_t head[] = {0xA5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
  auto it = std::copy(std::begin(head), std::end(head), out.begin());
  it = std::copy(key.x.begin(), key.x.end(), it);
  *it++ = 0x22;
  *it++ = 0x58;
  *it++ = 0x20;
  std::copy(key.y.begin(), key.y.end(), it);
  return out;
}

std::vector<std::uint8_t> build_attestation_object(std::span<const std::uint8_t> authenticator_data) {
  std::vector<std::uint8_t> out;
  out.reserve(authenticator_data.size() + 40);
  out.push_back(0xA3);
  out.push_back(0x63);
  append_text(out, "fmt");
  out.push_back(0x64);
  append_text(out, "none");
  out.push_back(0x67);
  append_text(out, "attStmt");
  out.push_back(0xA0);
  out.push_back(0x68);
  append_text(out, "authData");
  // CBOR wants the shortest length form. The 148 bytes from passkey_create take the one-byte
  // branch, 58 94.
  const std::size_t n = authenticator_data.size();
  if (n <= 23) {
    out.push_back(static_cast<std::uint8_t>(0x40 + n));
  } else if (n < 256) {
    out.push_back(0x58);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x59);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x5A);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  append(out, authenticator_data);
  return out;
}

Result<PasskeyCreateResult> passkey_create(const PasskeyCreateRequest& request, std::string client_data_json,
                                           std::int64_t created_ms) {
  if (request.user_id.empty() || request.user_id.size() > kMaxUserIdBytes) return fail("bad_user_id");

  const SecretBytes d = p256::generate_private_scalar();
  // A view into d, which therefore has to stay alive until the PKCS#8 encoding is done.
  const std::span<const std::uint8_t, 32> scalar(d.data(), 32);
  const auto pub = p256::public_key_of(scalar);
  if (!pub) return fail("key");
  const SecretBytes pkcs8 = p256::encode_pkcs8(scalar, *pub);
  std::vector<std::uint8_t> spki = p256::encode_spki(*pub);
  if (pkcs8.size() != p256::kPkcs8Size || spki.size() != p256::kSpkiSize) return fail("key");

  const std::vector<std::uint8_t> credential_id = random_bytes(kCredentialIdBytes);
  const auto cose = cose_es256_public_key(P256PublicKey{pub->x, pub->y});
  // AttestedCredential refers to the id bytes rather than owning them, so credential_id must
  // outlive this call.
  std::vector<std::uint8_t> auth_data =
      build_authenticator_data(request.rp_id, kFlagsCreate, 0, AttestedCredential{credential_id, cose});

  PasskeyCreateResult result;
  Passkey& pk = result.passkey;
  pk.credential_id = base64url_encode(credential_id);
  pk.rp_id = request.rp_id;
  pk.rp_name = cut_chars(request.rp_name);
  pk.user_handle = base64url_encode(request.user_id);
  pk.user_name = cut_chars(request.user_name);
  pk.user_display_name = cut_chars(request.user_display_name);
  pk.alg = kCoseAlgEs256;
  pk.key = base64url_secret(pkcs8);
  pk.counter = 0;
  pk.discoverable = true;
  pk.created = created_ms;
  result.client_data_json = std::move(client_data_json);
  // Has to run before auth_data is moved from on the next line, or the object would wrap an empty
  // buffer.
  result.attestation_object = build_attestation_object(auth_data);
  result.authenticator_data = std::move(auth_data);
  result.public_key_spki = std::move(spki);
  return result;
}

// An undecodable key and a failed signature both give "key"; only a different algorithm is told
// apart.
Result<PasskeyAssertion> passkey_get(const Passkey& passkey, std::string client_data_json) {
  if (passkey.alg != kCoseAlgEs256) return fail("unsupported_alg");
  const auto der = decode_base64url_lenient_secret(passkey.key.view());
  if (!der) return fail("key");
  const auto d = p256::decode_pkcs8(*der);
  if (!d) return fail("key");

  PasskeyAssertion out;
  // The counter is sent as zero, the same value passkey_create puts in its authenticator data;
  // passkey.counter is not read.
  out.authenticator_data = build_authenticator_data(passkey.rp_id, kFlagsGet, 0, std::nullopt);
  std::vector<std::uint8_t> message = out.authenticator_data;
  // The hash is taken while client_data_json still holds its text; it is moved into the result
  // only after signing.
  append(message, crypto::sha256(client_data_json));
  const auto sig = p256::sign_rfc6979(std::span<const std::uint8_t, 32>(d->data(), 32), message);
  if (!sig) return fail("key");
  out.signature = p256::signature_der(*sig);
  out.client_data_json = std::move(client_data_json);
  return out;
}

}  // namespace zu::pass
