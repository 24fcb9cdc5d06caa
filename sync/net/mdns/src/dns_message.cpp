/*
 * Turns DnsMessage values into wire bytes and back. Encoding appends to one byte vector:
 * encode_message writes the header with its counts, then has put_name and put_record write the
 * sections in the same order. Decoding goes through a Reader, which checks bounds while its
 * callers carry the position `at` from field to field; the first bad field makes decode_message
 * drop the whole message. TXT data stays raw in its record until encode_txt or decode_txt packs or
 * splits it.
 */
#include "dns_message.hpp"

#include <algorithm>

namespace zu::net::mdns_detail {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Labels "_udp" and "local" become 4 _udp 5 local 0. Lengths are not checked here: a label over
// kMaxLabel would set one of the two top bits that a reader does not take as part of a length.
void put_name(std::vector<std::uint8_t>& out, const DnsName& name) {
  for (const auto& label : name) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

void put_record(std::vector<std::uint8_t>& out, const DnsRecord& r) {
  put_name(out, r.name);
  put16(out, r.type);
  put16(out, static_cast<std::uint16_t>(kClassIn | (r.cache_flush ? 0x8000 : 0)));
  put32(out, r.ttl);
  // Built apart because its length goes out first and is known only once the target name has been
  // written.
  std::vector<std::uint8_t> rdata;
  switch (r.type) {
    case kTypePtr: put_name(rdata, r.target); break;
    case kTypeSrv:
      put16(rdata, 0);  // priority
      put16(rdata, 0);  // weight
      put16(rdata, r.port);
      put_name(rdata, r.target);
      break;
    default: rdata = r.data; break;
  }
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bounds-checked, big-endian reads over bytes it does not own, so the message must outlive it.
// After a false result `at` and the output may be half advanced or filled, and decoding has to
// stop.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> msg) : msg_(msg) {}

  bool u16(std::size_t& at, std::uint16_t& v) const {
    if (at + 2 > msg_.size()) return false;
    v = static_cast<std::uint16_t>(msg_[at] << 8 | msg_[at + 1]);
    at += 2;
    return true;
  }
  bool u32(std::size_t& at, std::uint32_t& v) const {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(at, hi) || !u16(at, lo)) return false;
    v = std::uint32_t{hi} << 16 | lo;
    return true;
  }
  // A name at `at`; `at` moves past its in-place part. Pointers must point
  // backwards, which also rules out loops.
  bool name(std::size_t& at, DnsName& out) const {
    out.clear();
    std::size_t pos = at;
    bool jumped = false;
    std::size_t total = 0;
    for (;;) {
      if (pos >= msg_.size()) return false;
      const std::uint8_t len = msg_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= msg_.size()) return false;
        // The low 6 bits and the next byte form an offset from the start of the message: 0xC0 0x0C
        // points to 12, the first byte after the header.
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | msg_[pos + 1];
        if (target >= pos) return false;
        // The field after the name follows the first pointer, wherever later pointers lead, so
        // `at` is set once.
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;
      if (len == 0) {
        if (!jumped) at = pos + 1;
        return true;
      }
      if (pos + 1 + len > msg_.size()) return false;
      // Counted across jumps as well, which bounds the walk: a one-byte label at 12 with a pointer
      // at 14 back to 12 adds 2 each round and is refused once the total passes 255.
      total += len + 1u;
      if (total > kMaxName) return false;
      out.emplace_back(reinterpret_cast<const char*>(msg_.data() + pos + 1), len);
      pos += 1u + len;
    }
  }
  std::span<const std::uint8_t> bytes() const { return msg_; }

 private:
  std::span<const std::uint8_t> msg_;
};

bool read_record(const Reader& in, std::size_t& at, DnsRecord& r) {
  std::uint16_t klass = 0, len = 0;
  if (!in.name(at, r.name) || !in.u16(at, r.type) || !in.u16(at, klass) || !in.u32(at, r.ttl) || !in.u16(at, len))
    return false;
  r.cache_flush = (klass & 0x8000) != 0;
  if (at + len > in.bytes().size()) return false;
  const std::size_t end = at + len;
  std::size_t p = at;
  switch (r.type) {
    case kTypePtr:
      // The target may be compressed and so read bytes outside the rdata, but its in-place part
      // must end within it.
      if (!in.name(p, r.target) || p > end) return false;
      break;
    case kTypeSrv: {
      std::uint16_t prio = 0, weight = 0;
      if (!in.u16(p, prio) || !in.u16(p, weight) || !in.u16(p, r.port) || !in.name(p, r.target) || p > end)
        return false;
      break;
    }
    default: r.data.assign(in.bytes().begin() + static_cast<std::ptrdiff_t>(at), in.bytes().begin() + static_cast<std::ptrdiff_t>(end));
  }
  // Moves by the stated length, not by what was parsed, so bytes left over after a target do not
  // shift the next record.
  at = end;
  return true;
}

}  // namespace

std::optional<DnsName> parse_dotted_name(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  DnsName out;
  // Starts at 1 for the closing zero byte: "_zusync._udp.local." comes to 1 + 8 + 5 + 6 = 20 bytes
  // on the wire.
  std::size_t total = 1;
  while (!text.empty()) {
    const auto dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    total += label.size() + 1;
    out.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    // One final dot was cut off above, so a dot with nothing after it here means an empty label,
    // as in "local..".
    if (text.empty()) return std::nullopt;
  }
  if (out.empty() || total > kMaxName) return std::nullopt;
  return out;
}

std::string dotted_name(const DnsName& name) {
  std::string out;
  for (const auto& label : name) {
    out += label;
    out += '.';
  }
  return out;
}

// Names with different label counts or label lengths are unequal; bytes outside A-Z and a-z must
// match exactly.
bool same_name(const DnsName& a, const DnsName& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const std::string& x, const std::string& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](char c, char d) { return ascii_lower(c) == ascii_lower(d); });
  });
}

std::vector<std::uint8_t> encode_message(const DnsMessage& m) {
  std::vector<std::uint8_t> out;
  out.reserve(512);
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    put_name(out, q.name);
    put16(out, q.type);
    put16(out, static_cast<std::uint16_t>(kClassIn | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section) put_record(out, r);
  return out;
}

std::optional<DnsMessage> decode_message(std::span<const std::uint8_t> bytes) {
  const Reader in(bytes);
  std::size_t at = 0;
  DnsMessage m;
  std::uint16_t counts[4] = {};
  if (!in.u16(at, m.id) || !in.u16(at, m.flags)) return std::nullopt;
  for (auto& c : counts)
    if (!in.u16(at, c)) return std::nullopt;
  // Every question takes at least 5 bytes and every record 11: a count the
  // message cannot hold is refused before anything is reserved.
  if (std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11 > bytes.size())
    return std::nullopt;
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    DnsQuestion q;
    std::uint16_t klass = 0;
    if (!in.name(at, q.name) || !in.u16(at, q.type) || !in.u16(at, klass)) return std::nullopt;
    q.unicast_response = (klass & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s)
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      DnsRecord r;
      if (!read_record(in, at, r)) return std::nullopt;
      sections[s]->push_back(std::move(r));
    }
  return m;
}

std::vector<std::uint8_t> encode_txt(std::span<const TxtEntry> entries) {
  std::vector<std::uint8_t> out;
  for (const auto& e : entries) {
    // Key "id" with a 3-byte value takes 2 + 1 + 3 = 6. The length goes out as a single byte, so
    // callers must keep each string within 255.
    const std::size_t len = e.key.size() + (e.value ? 1 + e.value->size() : 0);
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), e.key.begin(), e.key.end());
    if (e.value) {
      out.push_back('=');
      out.insert(out.end(), e.value->begin(), e.value->end());
    }
  }
  if (out.empty()) out.push_back(0);  // a TXT record always holds one string
  return out;
}

std::vector<TxtEntry> decode_txt(std::span<const std::uint8_t> data) {
  std::vector<TxtEntry> out;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t len = data[at++];
    // A string cut short ends the reading, but the entries before it are kept.
    if (at + len > data.size()) break;
    const auto s = data.subspan(at, len);
    at += len;
    if (s.empty()) continue;
    // Splits at the first "=": "a=b=c" gives key "a" and value "b=c", "a=" an empty value, and "a"
    // none.
    const auto eq = std::find(s.begin(), s.end(), std::uint8_t{'='});
    TxtEntry e;
    e.key.assign(s.begin(), eq);
    if (e.key.empty()) continue;  // RFC 6763 6.4: no key, no entry
    if (eq != s.end()) e.value = std::vector<std::uint8_t>(eq + 1, s.end());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zu::net::mdns_detail
