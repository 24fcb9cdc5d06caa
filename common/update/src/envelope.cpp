/*
 * Verifies a signed envelope and hands back its decoded payload. Cheap checks on size and shape
 * come before any Base64 or curve work, and nothing is returned until the signature has passed.
 */
#include "zu/update/envelope.hpp"

#include <cstdint>
#include <vector>

#include "zu/ed25519.hpp"
#include "zu/encoding.hpp"

namespace zu::update {

namespace {

// Absent or not text counts as empty, which decodes to nothing.
Result<std::vector<std::uint8_t>> decode_member(const json::Value& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::vector<std::uint8_t>{};
  return base64_decode(it->get_ref<const std::string&>());
}

}  // namespace

Result<OpenedEnvelope> open_signed_envelope(std::string_view body, const EnvelopeRules& rules) {
  if (body.size() > rules.max_bytes) return fail("canal demasiado grande");
  auto doc = ZU_TRY(json::parse(body));
  if (!doc.is_object() || json::get_i64(doc.value("format", json::Value())) != 1) return fail("sobre desconocido");
  const auto key_it = doc.find("key");
  if (key_it == doc.end() || !key_it->is_string()) return fail("sin llave");
  // This refers into `doc`, so the document must stay in place until the last use of the
  // identifier.
  const auto& key_id = key_it->get_ref<const std::string&>();
  const UpdateKey* key = nullptr;
  // The loop runs to the end, so of two keys with the same identifier the later one is used.
  for (const auto& k : rules.keys)
    if (k.id == key_id) key = &k;
  if (key == nullptr) return fail("llave " + key_id + " desconocida");
  auto payload = ZU_TRY(decode_member(doc, "payload"));
  const auto signature = ZU_TRY(decode_member(doc, "signature"));
  const auto public_key = ZU_TRY(base64_decode(key->public_key_base64));
  if (public_key.size() != 32) return fail("llave");
  if (!crypto::ed25519_point_decodes(public_key)) return fail("ed25519: la llave no es un punto de la curva");
  if (signature.size() != 64) return fail("firma");
  // Rebuilds the exact bytes that were signed. The decoded payload is used as it came, since
  // parsing and writing the JSON again could change spacing or order and break the signature.
  std::string message(rules.first_line);
  message.push_back('\n');
  message.append(payload.begin(), payload.end());
  if (crypto::ed25519_verify(public_key, message, signature) != crypto::Ed25519Check::Ok)
    return fail("FIRMA NO VÁLIDA");
  OpenedEnvelope out;
  out.envelope = std::move(doc);
  out.payload.assign(payload.begin(), payload.end());
  return out;
}

}  // namespace zu::update
