// The DNS wire form: what the encoder writes reads back, compression
// pointers are followed (never forwards or in loops), truncated and oversized
// input is refused, and TXT strings split into keys and optional values.
#include <gtest/gtest.h>

#include "dns_message.hpp"

namespace zu::net::mdns_detail {
namespace {

DnsName name(std::string_view dotted) { return *parse_dotted_name(dotted); }

TEST(DnsMessage, EncodedMessagesReadBack) {
  DnsMessage m;
  m.id = 7;
  m.flags = kFlagResponse;
  m.questions.push_back({name("_zusync._udp.local."), kTypePtr, true});
  DnsRecord ptr;
  ptr.name = name("_zusync._udp.local.");
  ptr.type = kTypePtr;
  ptr.ttl = 4500;
  ptr.target = {"Dev.With.Dots", "_zusync", "_udp", "local"};
  DnsRecord srv;
  srv.name = ptr.target;
  srv.type = kTypeSrv;
  srv.cache_flush = true;
  srv.ttl = 120;
  srv.port = 47830;
  srv.target = name("dev.local.");
  DnsRecord a;
  a.name = name("dev.local.");
  a.type = kTypeA;
  a.ttl = 120;
  a.data = {10, 0, 0, 1};
  m.answers = {ptr, srv};
  m.additionals = {a};
  const auto bytes = encode_message(m);
  auto back = decode_message(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 7);
  EXPECT_TRUE(back->is_response());
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_EQ(back->answers[0].target, ptr.target);  // the dotted label stays one label
  EXPECT_EQ(back->answers[1].port, 47830);
  EXPECT_TRUE(back->answers[1].cache_flush);
  EXPECT_FALSE(back->answers[0].cache_flush);
  EXPECT_EQ(back->additionals[0].data, a.data);
}

TEST(DnsMessage, CompressionPointersAreFollowedBackwardsOnly) {
  // Header with one answer: "a.local" PTR -> "b" + pointer to "local" (offset 14).
  std::vector<std::uint8_t> m = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0,  // header
                                 1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0,  // name at 12; "local" at 14
                                 0, 12, 0, 1, 0, 0, 0, 10, 0, 4,         // PTR IN ttl 10, rdlength 4
                                 1, 'b', 0xC0, 14};
  auto ok = decode_message(m);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->answers[0].target, (DnsName{"b", "local"}));
  // A pointer to itself, and one pointing forwards, are refused.
  auto loop = m;
  loop[m.size() - 1] = static_cast<std::uint8_t>(m.size() - 2);
  EXPECT_FALSE(decode_message(loop));
  auto forward = m;
  forward[m.size() - 1] = 200;
  EXPECT_FALSE(decode_message(forward));
}

TEST(DnsMessage, BrokenInputIsRefused) {
  DnsMessage m;
  m.questions.push_back({name("x.local."), kTypeA, false});
  const auto bytes = encode_message(m);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(decode_message(std::span<const std::uint8_t>(bytes.data(), cut))) << cut;
  // A question count the message cannot hold is refused before reading on.
  auto counted = bytes;
  counted[4] = 0xFF;
  EXPECT_FALSE(decode_message(counted));
}

TEST(DnsMessage, DottedNames) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"_zusync._udp.local.", true}, {"_zusync._udp.local", true}, {"", false},
               {"a..b", false},                {".a", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_dotted_name(c.text).has_value(), c.ok) << c.text;
  EXPECT_FALSE(parse_dotted_name(std::string(64, 'x') + ".local."));
  EXPECT_TRUE(same_name(name("ABC.Local."), name("abc.local.")));
  EXPECT_FALSE(same_name(name("abc.local."), name("abd.local.")));
  EXPECT_EQ(dotted_name(name("a.b")), "a.b.");
}

TEST(DnsMessage, TxtStrings) {
  const std::vector<TxtEntry> in = {{"id", std::vector<std::uint8_t>{'x'}}, {"pair", std::nullopt},
                                    {"n", std::vector<std::uint8_t>{}}};
  const auto bytes = encode_txt(in);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{4, 'i', 'd', '=', 'x', 4, 'p', 'a', 'i', 'r', 2, 'n', '='}));
  const auto back = decode_txt(bytes);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].key, "id");
  EXPECT_FALSE(back[1].value.has_value());
  EXPECT_TRUE(back[2].value.has_value());
  // Empty strings, a string without key, and a length past the end are dropped.
  EXPECT_TRUE(decode_txt(std::vector<std::uint8_t>{0, 2, '=', 'v', 9, 'a'}).empty());
  EXPECT_EQ(encode_txt({}), std::vector<std::uint8_t>{0});
}

}  // namespace
}  // namespace zu::net::mdns_detail
