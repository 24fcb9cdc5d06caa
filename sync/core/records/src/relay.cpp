/*
 * Writes the messages bound for the relay as JSON objects, reads the relay's own messages and
 * renders those as text for logs. Going out, a visitor picks the writer for the variant's
 * alternative and puts the kind under "t" before the other members. Coming in, a table pairs each
 * kind's name with the table of its fields. The debug side follows the types that were read and
 * escapes every string before appending it.
 */
#include "zu/sync/relay.hpp"

#include <type_traits>

#include "zu/encoding.hpp"

namespace zu::sync {

using wire::Document;
using wire::Node;
using wire::Overload;

// Appends to the caller's buffer and closes its own object, so it can follow a w.key() call and
// become that member's value.
void cands_to_json_bytes(const Cands& c, std::string& out) {
  wire::ObjectWriter<std::string> w(out);
  w.str_list("local", c.local).str_list("srflx", c.srflx).str("nat", c.nat);
  w.close();
}

namespace {

using wire::field;

constexpr wire::Field<Cands> kCands[] = {
    field<&Cands::local>("local"),
    field<&Cands::srflx>("srflx"),
    field<&Cands::nat>("nat"),
};

}  // namespace

Result<Cands> cands_from_json_value(const Document& doc, const Node& n) {
  return wire::read_record(doc, n, "struct Cands", kCands, 0);
}

std::string to_relay_to_json_bytes(const ToRelay& m) {
  std::string out;
  out.reserve(128);
  wire::ObjectWriter<std::string> w(out);
  // Each lambda leaves the object open; the close() after the visit ends it whatever the
  // alternative.
  std::visit(Overload{
                 [&](const ToRelay::Hello& h) {
                   w.str("t", "hello").str("role", h.role == RelayRole::Host ? "host" : "viewer").u64("ver", h.ver);
                   cands_to_json_bytes(h.cands, w.key("cands"));
                   w.str_list("allow", h.allow).str("app", h.app);
                 },
                 [&](const ToRelay::Allow& a) { w.str("t", "allow").str_list("allow", a.allow); },
                 [&](const ToRelay::Update& u) {
                   w.str("t", "update");
                   cands_to_json_bytes(u.cands, w.key("cands"));
                 },
                 [&](const ToRelay::Connect& c) {
                   w.str("t", "connect").u64("req", c.req).str("host", c.host);
                   cands_to_json_bytes(c.cands, w.key("cands"));
                 },
             },
             m.v);
  w.close();
  return out;
}

namespace {

constexpr wire::Field<FromRelay::Welcome> kWelcome[] = {
    field<&FromRelay::Welcome::ip>("ip"),
    field<&FromRelay::Welcome::max_kbps>("max_kbps"),
};
// Incoming and Peer name the other side first (a viewer, a request), then
// carry the same route to it.
template <class V>
constexpr wire::Field<V> kRoute[] = {
    [] {
      // if constexpr drops the branch that does not fit V, so Incoming needs no req member and
      // Peer no viewer.
      if constexpr (std::is_same_v<V, FromRelay::Incoming>) {
        return field<&V::viewer>("viewer");
      } else {
        return field<&V::req>("req");
      }
    }(),
    field<&V::ip>("ip"),
    field<&V::cands, cands_from_json_value>("cands"),
    field<&V::chan>("chan"),
    field<&V::nonce>("nonce"),
};
constexpr wire::Field<FromRelay::Error> kError[] = {
    field<&FromRelay::Error::req>("req"),
    field<&FromRelay::Error::code>("code"),
};

// In the order of FromRelay's alternatives.
constexpr wire::Alternative<FromRelay> kFromRelay[] = {
    {"welcome", "struct variant FromRelay::Welcome", wire::all_fields<FromRelay, kWelcome>},
    {"incoming", "struct variant FromRelay::Incoming", wire::all_fields<FromRelay, kRoute<FromRelay::Incoming>>},
    {"peer", "struct variant FromRelay::Peer", wire::all_fields<FromRelay, kRoute<FromRelay::Peer>>},
    {"error", "struct variant FromRelay::Error", wire::all_fields<FromRelay, kError>},
};

}  // namespace

Result<FromRelay> from_relay_deserialize(std::string_view body) {
  return wire::read_tagged_text(body, "internally tagged enum FromRelay", kFromRelay);
}

namespace {

// Appends s in quotes, with quotes, backslashes and control characters escaped; other bytes,
// including the rest of UTF-8, are copied unchanged.
void debug_str(std::string& out, std::string_view s) {
  const auto code = [&](unsigned c) {
    out.append("\\u{");
    if (c >= 0x10) out.push_back(hex_digit(c >> 4));
    out.push_back(hex_digit(c));
    out.push_back('}');
  };
  out.push_back('"');
  for (std::size_t k = 0; k < s.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    // Zero stands for "no next byte"; it is outside 0x80..0x9F, so a lone 0xC2 at the end is
    // copied as it is.
    const unsigned char next = k + 1 < s.size() ? static_cast<unsigned char>(s[k + 1]) : 0;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          code(c);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
          // U+0080..U+009F are controls too: a log line shows no raw NEL.
          code(next);
          // UTF-8 writes U+0080..U+00BF as 0xC2 and then a byte equal to the code point, so C2 85
          // is U+0085 and next serves as the code. The loop must step over that byte, or it would
          // be appended raw after the escape.
          ++k;
        } else {
          out.push_back(s[k]);
        }
    }
  }
  out.push_back('"');
}

void debug_list(std::string& out, const std::vector<std::string>& l) {
  out.push_back('[');
  for (std::size_t k = 0; k < l.size(); ++k) {
    // The separator goes before each item but the first, so an empty list gives [].
    if (k) out.append(", ");
    debug_str(out, l[k]);
  }
  out.push_back(']');
}

void debug_cands(std::string& out, const Cands& c) {
  out.append("Cands { local: ");
  debug_list(out, c.local);
  out.append(", srflx: ");
  debug_list(out, c.srflx);
  out.append(", nat: ");
  debug_str(out, c.nat);
  out.append(" }");
}

// The route Incoming and Peer share, from ", ip: " to the closing brace.
template <class Route>
void debug_route(std::string& out, const Route& x) {
  out.append(", ip: ");
  debug_str(out, x.ip);
  out.append(", cands: ");
  debug_cands(out, x.cands);
  out.append(", chan: " + std::to_string(x.chan) + ", nonce: " + std::to_string(x.nonce) + " }");
}

}  // namespace

// Text sent by the relay gets in only through debug_str, so a line feed inside an error code shows
// as \n and does not break the line.
std::string from_relay_debug(const FromRelay& m) {
  std::string out;
  std::visit(Overload{
                 [&](const FromRelay::Welcome& x) {
                   out.append("Welcome { ip: ");
                   debug_str(out, x.ip);
                   out.append(", max_kbps: " + std::to_string(x.max_kbps) + " }");
                 },
                 [&](const FromRelay::Incoming& x) {
                   out.append("Incoming { viewer: ");
                   debug_str(out, x.viewer);
                   debug_route(out, x);
                 },
                 [&](const FromRelay::Peer& x) {
                   out.append("Peer { req: " + std::to_string(x.req));
                   debug_route(out, x);
                 },
                 [&](const FromRelay::Error& x) {
                   out.append("Error { req: " + std::to_string(x.req) + ", code: ");
                   debug_str(out, x.code);
                   out.append(" }");
                 },
             },
             m.v);
  return out;
}

}  // namespace zu::sync
