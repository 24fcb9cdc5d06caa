// DNS messages as multicast DNS uses them (RFC 1035 wire form with the
// RFC 6762 cache-flush and unicast-response bits): questions and resource
// records of the kinds DNS-SD needs (PTR, SRV, TXT, A, AAAA). Names are lists
// of labels, so an instance label may hold dots. Encoding writes names without
// compression; decoding follows compression pointers, refusing loops and
// anything that runs past the message. Pure functions on values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zu::net::mdns_detail {

using DnsName = std::vector<std::string>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kFlagResponse = 0x8400;  // QR and AA

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = 0;
  bool unicast_response = false;  // the top bit of the class
};

struct DnsRecord {
  DnsName name;
  std::uint16_t type = 0;
  bool cache_flush = false;  // the top bit of the class
  std::uint32_t ttl = 0;
  // PTR: the target; SRV: the host.
  DnsName target;
  std::uint16_t port = 0;  // SRV
  // A: 4 bytes; AAAA: 16 bytes; TXT: the raw strings, each with its length byte.
  std::vector<std::uint8_t> data;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;
  bool is_response() const { return (flags & 0x8000) != 0; }
};

// "_zusync._udp.local." (the final dot optional) as labels; empty labels refused.
std::optional<DnsName> parse_dotted_name(std::string_view text);
std::string dotted_name(const DnsName& name);
// ASCII letters compared without case, as DNS does.
bool same_name(const DnsName& a, const DnsName& b);

std::vector<std::uint8_t> encode_message(const DnsMessage& m);
std::optional<DnsMessage> decode_message(std::span<const std::uint8_t> bytes);

// TXT strings: each "key=value" (or "key" alone) as one length-prefixed string.
struct TxtEntry {
  std::string key;
  std::optional<std::vector<std::uint8_t>> value;  // none: no "=" at all
};
std::vector<std::uint8_t> encode_txt(std::span<const TxtEntry> entries);
std::vector<TxtEntry> decode_txt(std::span<const std::uint8_t> data);

}  // namespace zu::net::mdns_detail
