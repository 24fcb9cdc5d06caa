#include "zu/sync/relay.hpp"

#include "zu/encoding.hpp"

namespace zu::sync {

using wire::Overload;
using wire::Document;
using wire::Fields;
using wire::Node;

namespace {

constexpr std::string_view kCandsFields[] = {"local", "srflx", "nat"};
constexpr std::string_view kTags[] = {"welcome", "incoming", "peer", "error"};
constexpr std::string_view kWelcome[] = {"ip", "max_kbps"};
constexpr std::string_view kIncoming[] = {"viewer", "ip", "cands", "chan", "nonce"};
constexpr std::string_view kPeer[] = {"req", "ip", "cands", "chan", "nonce"};
constexpr std::string_view kError[] = {"req", "code"};

}  // namespace

void cands_to_json_bytes(const Cands& c, std::string& out) {
  wire::ObjectWriter<std::string> w(out);
  w.str_list("local", c.local).str_list("srflx", c.srflx).str("nat", c.nat);
  w.close();
}

Result<Cands> cands_from_json_value(const Document& doc, const Node& n) {
  const auto f = ZU_TRY(Fields::collect(doc, n, {"struct Cands", kCandsFields, 0}));
  Cands c;
  if (f[0]) c.local = ZU_TRY(wire::read_string_list(doc, *f[0]));
  if (f[1]) c.srflx = ZU_TRY(wire::read_string_list(doc, *f[1]));
  if (f[2]) c.nat = ZU_TRY(wire::read_string(doc, *f[2]));
  return c;
}

std::string to_relay_to_json_bytes(const ToRelay& m) {
  std::string out;
  out.reserve(128);
  wire::ObjectWriter<std::string> w(out);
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

Result<FromRelay> from_relay_deserialize(std::string_view body) {
  using namespace wire;
  Document d;
  ZU_TRY(d.parse(body));
  const Node& n = d.root();
  const std::size_t tag = ZU_TRY(read_tag(d, n, {"internally tagged enum FromRelay", kTags}));
  switch (tag) {
    case 0: {
      const auto f = ZU_TRY(Fields::collect(d, n, {"struct variant FromRelay::Welcome", kWelcome, 2, 1}));
      FromRelay::Welcome x;
      if (f[0]) x.ip = ZU_TRY(read_string(d, *f[0]));
      if (f[1]) x.max_kbps = ZU_TRY(read_u32(d, *f[1]));
      ZU_TRY(f.require({0, 1}));
      return FromRelay{std::move(x)};
    }
    case 1: {
      const auto f = ZU_TRY(Fields::collect(d, n, {"struct variant FromRelay::Incoming", kIncoming, 5, 1}));
      FromRelay::Incoming x;
      if (f[0]) x.viewer = ZU_TRY(read_string(d, *f[0]));
      if (f[1]) x.ip = ZU_TRY(read_string(d, *f[1]));
      if (f[2]) x.cands = ZU_TRY(cands_from_json_value(d, *f[2]));
      if (f[3]) x.chan = ZU_TRY(read_u64(d, *f[3]));
      if (f[4]) x.nonce = ZU_TRY(read_u64(d, *f[4]));
      ZU_TRY(f.require({0, 1, 2, 3, 4}));
      return FromRelay{std::move(x)};
    }
    case 2: {
      const auto f = ZU_TRY(Fields::collect(d, n, {"struct variant FromRelay::Peer", kPeer, 5, 1}));
      FromRelay::Peer x;
      if (f[0]) x.req = ZU_TRY(read_u32(d, *f[0]));
      if (f[1]) x.ip = ZU_TRY(read_string(d, *f[1]));
      if (f[2]) x.cands = ZU_TRY(cands_from_json_value(d, *f[2]));
      if (f[3]) x.chan = ZU_TRY(read_u64(d, *f[3]));
      if (f[4]) x.nonce = ZU_TRY(read_u64(d, *f[4]));
      ZU_TRY(f.require({0, 1, 2, 3, 4}));
      return FromRelay{std::move(x)};
    }
    default: {
      const auto f = ZU_TRY(Fields::collect(d, n, {"struct variant FromRelay::Error", kError, 2, 1}));
      FromRelay::Error x;
      if (f[0]) x.req = ZU_TRY(read_u32(d, *f[0]));
      if (f[1]) x.code = ZU_TRY(read_string(d, *f[1]));
      ZU_TRY(f.require({0, 1}));
      return FromRelay{std::move(x)};
    }
  }
}

namespace {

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

}  // namespace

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
                   out.append(", ip: ");
                   debug_str(out, x.ip);
                   out.append(", cands: ");
                   debug_cands(out, x.cands);
                   out.append(", chan: " + std::to_string(x.chan) + ", nonce: " + std::to_string(x.nonce) + " }");
                 },
                 [&](const FromRelay::Peer& x) {
                   out.append("Peer { req: " + std::to_string(x.req) + ", ip: ");
                   debug_str(out, x.ip);
                   out.append(", cands: ");
                   debug_cands(out, x.cands);
                   out.append(", chan: " + std::to_string(x.chan) + ", nonce: " + std::to_string(x.nonce) + " }");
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
