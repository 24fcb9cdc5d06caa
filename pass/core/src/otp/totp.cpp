#include "zu/pass/otp/totp.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "otp/text.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"
#include "zu/error.hpp"

namespace zu::pass {
namespace {

bool all_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// --- HMAC (RFC 2104) over pre-fetched digests: codes are computed for every
// item once a second, and OpenSSL's one-shot HMAC fetches its digest each call.

struct HashKind {
  const EVP_MD* md;
  // HMAC fills the key up to this length.
  std::size_t block;  // bytes
  std::size_t size;   // bytes of the digest
};

// The statics in hash_for hold the result until the process ends, so it isn't freed.
const EVP_MD* fetch_md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) zu::fatal("digest not available");
  return md;
}

// Expects an upper-case name and falls back to SHA1 for an unknown one. The first call fetches all
// three digests, whichever is asked for.
const HashKind& hash_for(std::string_view upper_algorithm) {
  static const HashKind sha1{fetch_md("SHA1"), 64, 20};
  static const HashKind sha256{fetch_md("SHA256"), 64, 32};
  static const HashKind sha512{fetch_md("SHA512"), 128, 64};
  if (upper_algorithm == "SHA256") return sha256;
  if (upper_algorithm == "SHA512") return sha512;
  return sha1;
}

// As hash_for, comparing ASCII text without regard to case.
const HashKind& hash_for_ascii(std::string_view algorithm) {
  if (text::ascii_iequals(algorithm, "SHA256")) return hash_for("SHA256");
  if (text::ascii_iequals(algorithm, "SHA512")) return hash_for("SHA512");
  return hash_for("SHA1");
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One context per thread, so digest needs neither a lock nor an allocation per call. Only one
// digest may be in progress on it at a time.
EVP_MD_CTX* thread_md_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) zu::fatal("out of memory");
  return ctx.get();
}

// Hashes the parts as if they were one joined text. out must have room for h.size bytes.
void digest(const HashKind& h, std::initializer_list<std::span<const std::uint8_t>> parts,
            std::uint8_t* out) {
  EVP_MD_CTX* ctx = thread_md_ctx();
  if (EVP_DigestInit_ex2(ctx, h.md, nullptr) != 1) zu::fatal("digest init failed");
  for (auto part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) {
      zu::fatal("digest update failed");
    }
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) zu::fatal("digest final failed");
}

// Returns the MAC in out (h.size bytes).
void hmac(const HashKind& h, std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg,
          std::uint8_t* out) {
  // Sized for the largest block, that of SHA512. The zero fill matters: it is the padding HMAC
  // wants behind a short key.
  std::array<std::uint8_t, 128> k0{};
  // A key longer than the block is replaced by its digest; a key of exactly the block length is
  // used as it is.
  if (key.size() > h.block) {
    digest(h, {key}, k0.data());
  } else if (!key.empty()) {
    std::memcpy(k0.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, 128> pad;
  for (std::size_t i = 0; i < h.block; ++i) pad[i] = static_cast<std::uint8_t>(k0[i] ^ 0x36);
  std::array<std::uint8_t, 64> inner;
  digest(h, {std::span(pad.data(), h.block), msg}, inner.data());
  // Starts from k0 again, as pad still holds the inner mask; k0 can be wiped only after this.
  for (std::size_t i = 0; i < h.block; ++i) pad[i] = static_cast<std::uint8_t>(k0[i] ^ 0x5c);
  digest(h, {std::span(pad.data(), h.block), std::span(inner.data(), h.size)}, out);
  secure_wipe(k0.data(), h.block);
  secure_wipe(pad.data(), h.block);
  secure_wipe(inner.data(), h.size);
}

// --- Setting parser.

int base32_value(char c) noexcept {
  // Knows upper case only, so callers convert first. "A" is 0, "Z" 25, "2" 26 and "7" 31.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// An unsigned 32-bit decimal: an optional "+", then one or more digits.
std::optional<std::uint32_t> parse_u32(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v can't overflow however long the text is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Rounds down where the C++ division rounds towards zero, so times before 1970 get proper
// counters: -1 by 30 gives -1, not 0, and floor_mod gives 29.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept { return a - floor_div(a, b) * b; }

// A period of 0 would make the callers divide by zero.
std::uint32_t usable_period(const TotpParams& p) noexcept { return p.period == 0 ? 30 : p.period; }

struct QueryParams {
  bool any = false;
  // An unset optional means the parameter was absent, which differs from one given with an empty
  // value.
  std::optional<SecretString> secret, issuer, algorithm, digits, period, encoder;
};

// The decoded component: `raw` itself when it holds no escape and is ASCII
// (the common case, decoded without a copy), else decoded into `scratch`.
std::string_view component(std::string_view raw, std::optional<SecretString>& scratch) {
  // The result points into raw or into scratch, so both have to outlive it.
  if (raw.find('%') == std::string_view::npos && all_ascii(raw)) return raw;
  scratch = decode_otp_uri_component(raw);
  return scratch->view();
}

// Splits at the first "=" and decodes each side afterwards, so an escaped "=" or "&" inside a
// value doesn't split it. A piece without "=" is ignored.
void collect_param(QueryParams& q, std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return;
  q.any = true;
  std::optional<SecretString> key_scratch;
  const std::string_view key = component(piece.substr(0, eq), key_scratch);
  // No character outside ASCII lower-cases (fully) to a text of ASCII letters
  // without a "k", so a key with one matches none of the names below.
  if (!all_ascii(key)) return;
  std::optional<SecretString>* slot = nullptr;
  if (text::ascii_iequals(key, "secret")) slot = &q.secret;
  else if (text::ascii_iequals(key, "issuer")) slot = &q.issuer;
  else if (text::ascii_iequals(key, "algorithm")) slot = &q.algorithm;
  else if (text::ascii_iequals(key, "digits")) slot = &q.digits;
  else if (text::ascii_iequals(key, "period")) slot = &q.period;
  else if (text::ascii_iequals(key, "encoder")) slot = &q.encoder;
  if (slot == nullptr) return;
  std::optional<SecretString> value_scratch;
  const std::string_view value = component(piece.substr(eq + 1), value_scratch);
  slot->emplace(value);  // a later occurrence wins
}

std::optional<TotpParams> parse_uri_form(std::string_view rest) {
  const auto slash = rest.find('/');
  if (!text::ascii_iequals(rest.substr(0, slash), "totp")) return std::nullopt;
  const std::string_view after = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  const auto question = after.find('?');
  const std::string_view label_raw = after.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : after.substr(question + 1);

  QueryParams q;
  std::size_t start = 0;
  // The "<=" lets an empty query or a trailing "&" run once with an empty piece, which
  // collect_param ignores.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const auto end = amp == std::string_view::npos ? query.size() : amp;
    collect_param(q, query.substr(start, end - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!q.any || !q.secret) return std::nullopt;

  // Built in place: moving a TotpParams would wipe its texts twice more.
  std::optional<TotpParams> out(std::in_place);
  TotpParams& p = *out;
  auto secret = decode_base32_secret(q.secret->view());
  if (!secret || secret->empty()) return std::nullopt;
  p.secret = std::move(*secret);

  std::optional<SecretString> label_scratch;
  // Decoded before the colon is looked for, so "ACME%3Abob" also splits into issuer "ACME" and
  // account "bob".
  const std::string_view label = component(label_raw, label_scratch);
  std::string_view label_issuer;
  if (const auto colon = label.find(':'); colon != std::string_view::npos) {
    label_issuer = unicode_trim(label.substr(0, colon));
    p.account.assign(unicode_trim(label.substr(colon + 1)));
  } else {
    p.account.assign(unicode_trim(label));
  }
  const std::string_view issuer_param = q.issuer ? unicode_trim(q.issuer->view()) : std::string_view{};
  // The issuer parameter wins over the one in the label unless it is missing or blank.
  p.issuer.assign(issuer_param.empty() ? label_issuer : issuer_param);

  // An unknown algorithm, a digit count outside 6 to 10 or a period outside 1 to 300 doesn't fail
  // the parse; the default of TotpParams stays in place.
  if (q.algorithm) {
    const SecretString upper = unicode_upper(q.algorithm->view());
    if (upper == "SHA1" || upper == "SHA256" || upper == "SHA512") p.algorithm = std::string(upper.view());
  }
  if (q.digits) {
    const auto d = parse_u32(q.digits->view());
    if (d && *d >= 6 && *d <= 10) p.digits = *d;
  }
  if (q.period) {
    const auto s = parse_u32(q.period->view());
    if (s && *s >= 1 && *s <= 300) p.period = *s;
  }
  // Both the issuer and the encoder have to say steam. The fixed length of 5 then replaces a
  // digits parameter, so this has to follow the parsing of digits.
  if (text::ascii_iequals(p.issuer.view(), "steam") && q.encoder &&
      text::ascii_iequals(q.encoder->view(), "steam")) {
    p.steam = true;
    p.digits = 5;
  }
  return out;
}

}  // namespace

// Skips separators and padding at any position and returns nothing for another foreign character
// or a text without Base32 characters. "MZXW6" holds 25 bits: three bytes, "foo", and one
// left-over bit that is dropped.
std::optional<SecretBytes> decode_base32_secret(std::string_view text) {
  // ASCII needs no copy: its full upper-case mapping is the ASCII one.
  std::optional<SecretString> upper_copy;
  std::string_view upper = text;
  if (!all_ascii(text)) {
    upper_copy = unicode_upper(text);
    upper = upper_copy->view();
  }
  SecretBytes out;
  // Room for the largest possible result, so the buffer doesn't grow while it fills.
  out.reserve(upper.size() * 5 / 8 + 1);
  std::uint32_t buffer = 0;
  int bits = 0;
  bool any = false;
  for (char c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '\t' || c == '\n' || c == ' ' || c == '-' || c == '=') continue;
    const int v = base32_value(c);
    if (v < 0) return std::nullopt;
    any = true;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Keeps only the bits not yet written, at most 7, so the next shift by 5 can't overflow the
      // buffer.
      buffer &= (1u << bits) - 1;
    }
  }
  secure_wipe(&buffer, sizeof buffer);
  if (!any) return std::nullopt;
  return out;
}

// Decodes percent escapes only: "+" stays a plus sign, and a malformed escape such as the end of
// "100%" is kept as it stands. Bytes that don't form valid UTF-8 are repaired at the end.
SecretString decode_otp_uri_component(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  SecretString bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  if (utf8_valid(bytes.view())) return bytes;
  SecretString out;
  out.reserve(bytes.size() + 8);
  append_utf8_repaired(out, bytes.view(), Utf8Repair::EachSubpart);
  return out;
}

// The prefixes are tried first; the rest must be Base32 as a whole, so a text with another scheme
// fails at its colon.
std::optional<TotpParams> parse_otp_uri(std::string_view setting) {
  const std::string_view trimmed = unicode_trim(setting);
  if (trimmed.empty()) return std::nullopt;
  if (text::ascii_istarts_with(trimmed, "steam://")) {
    auto secret = decode_base32_secret(trimmed.substr(8));
    if (!secret) return std::nullopt;
    std::optional<TotpParams> out(std::in_place);
    out->secret = std::move(*secret);
    out->issuer.assign("Steam");
    out->digits = 5;
    out->steam = true;
    return out;
  }
  if (text::ascii_istarts_with(trimmed, "otpauth://")) return parse_uri_form(trimmed.substr(10));
  auto secret = decode_base32_secret(trimmed);
  // A single character such as "A" is valid Base32 but has only 5 bits and gives no byte.
  if (!secret || secret->empty()) return std::nullopt;
  std::optional<TotpParams> out(std::in_place);
  // A bare secret carries no other settings, so the defaults of TotpParams apply.
  out->secret = std::move(*secret);
  return out;
}

// Follows the HOTP scheme: MAC over the counter, four bytes picked from it, then the digits or
// Steam characters.
SecretString totp_code(const TotpParams& params, std::int64_t counter) {
  // A name outside ASCII can still upper-case to a known one, as the long s becomes "S", so it
  // takes the Unicode path.
  const HashKind& h = all_ascii(params.algorithm) ? hash_for_ascii(params.algorithm)
                                                  : hash_for(unicode_upper(params.algorithm).view());
  std::array<std::uint8_t, 8> msg{};
  const auto c = static_cast<std::uint64_t>(counter);
  // The counter goes in with its highest byte first: 1 becomes seven zero bytes and a 1.
  for (int i = 0; i < 8; ++i) msg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c >> (56 - 8 * i));
  std::array<std::uint8_t, 64> mac;
  hmac(h, params.secret, msg, mac.data());
  // The low four bits of the last byte give 0 to 15, so offset + 3 is at most 18 and fits even the
  // 20 bytes of SHA1.
  const std::size_t offset = mac[h.size - 1] & 0x0F;
  // The top bit is masked off, which leaves a 31-bit number of at most 2147483647.
  std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                        (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                        (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                        static_cast<std::uint32_t>(mac[offset + 3]);
  secure_wipe(mac.data(), h.size);

  SecretString code;
  if (params.steam) {
    // Takes the lowest base-26 digit first, so the characters come out in reverse order of weight.
    for (int i = 0; i < 5; ++i) {
      code.push_back(kSteamAlphabet[value % 26]);
      value /= 26;
    }
    return code;
  }
  // A 31-bit value has at most ten digits, so longer codes are cut to ten, and ten need no
  // reduction.
  const std::uint32_t digits = params.digits > 10 ? 10 : params.digits;
  std::uint64_t reduced = value;
  if (digits < 10) {
    std::uint64_t power = 1;
    for (std::uint32_t i = 0; i < digits; ++i) power *= 10;
    reduced %= power;
  }
  char buf[24];
  int n = 0;
  // Runs at least once, so a value of 0 still gives a digit.
  do {
    buf[n++] = static_cast<char>('0' + reduced % 10);
    reduced /= 10;
  } while (reduced != 0);
  // Restores the leading zeros: 1000042 with six digits is reduced to 42 and becomes "000042".
  for (std::uint32_t i = static_cast<std::uint32_t>(n); i < digits; ++i) code.push_back('0');
  while (n > 0) code.push_back(buf[--n]);
  return code;
}

// With a period of 30, 59999 ms are 59 s and give counter 1; 60000 ms give counter 2.
SecretString totp_code_at_millis(const TotpParams& params, std::int64_t unix_ms) {
  const std::int64_t seconds = unix_ms / 1000;
  return totp_code(params, floor_div(seconds, usable_period(params)));
}

// Parses the setting anew on each call. Empty for an item without a login or with a setting that
// can't be read.
std::optional<TotpEntry> totp_code_now_from_setting(const VaultItem& item, std::int64_t now_ms) {
  if (!item.login) return std::nullopt;
  const auto params = parse_otp_uri(item.login->totp.view());
  if (!params) return std::nullopt;
  const std::int64_t seconds = now_ms / 1000;
  const std::int64_t period = usable_period(*params);
  TotpEntry entry;
  entry.id = item.id;
  entry.name = item.name;
  entry.account = item.login->username;
  entry.code = totp_code(*params, floor_div(seconds, period));
  // Runs from the full period down to 1 and doesn't reach 0: with a period of 30, second 60 leaves
  // 30 and second 89 leaves 1.
  entry.remaining = static_cast<std::uint32_t>(period - floor_mod(seconds, period));
  entry.period = static_cast<std::uint32_t>(period);
  return entry;
}

// Texts are copied by length into SecretStdString, so the code and account stay in secret-typed
// strings inside the JSON value too.
json::SecretValue totp_entry_to_value(const TotpEntry& entry) {
  json::SecretValue v = json::SecretValue::object();
  v["id"] = SecretStdString(entry.id.data(), entry.id.size());
  v["name"] = SecretStdString(entry.name.view().data(), entry.name.size());
  v["account"] = SecretStdString(entry.account.view().data(), entry.account.size());
  v["code"] = SecretStdString(entry.code.view().data(), entry.code.size());
  v["remaining"] = entry.remaining;
  v["period"] = entry.period;
  return v;
}

}  // namespace zu::pass
