// The joining side of pairing: finding the host (the link's addresses, the
// given one, or the devices announcing an open pairing on the LAN, one after
// another), the exchange, and adopting the host's group.
#include <set>
#include <thread>

#include "pair_wire.hpp"
#include "zu/encoding.hpp"
#include "zu/net/pairing_crypto.hpp"
#include "zu/net/sealed.hpp"
#include "zu/sync/node/group_log.hpp"
#include "zu/sync/node/pairing.hpp"

namespace zu::sync {

namespace {

using namespace std::chrono_literals;
using pair_detail::FrameRead;
using pair_detail::read_frame_within;

constexpr std::chrono::milliseconds kCloseGrace = 2s;

boost::asio::ip::udp::endpoint udp_of(const SocketAddress& a) {
  if (a.v6) {
    boost::asio::ip::address_v6::bytes_type b{};
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return {boost::asio::ip::address_v6(b), a.port};
  }
  return {boost::asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
}

// The hosts announcing pair=1 on the LAN, one device at a time in the order
// they are found. The browser stays open while they are tried, so a host
// found while an earlier one refused still gets its turn.
class LanHosts {
 public:
  LanHosts(NodeState& node, const PairJoinOptions& options) {
    if (!node.engine->config().mdns) return;  // mDNS off: nothing is sent to look
    auto browser = net::start_mdns_browser(net::kZusyncServiceType, node.device_id, options.mdns);
    if (!browser) return;
    browser_ = std::move(*browser);
    until_ = net::MdnsClock::now() + options.lan_search;
  }

  // The next device's IPv4 addresses, in the announcement's order; none once
  // the search time is over and nothing found is left. The first one found
  // is given a moment to settle, as before.
  std::vector<SocketAddress> next() {
    if (!browser_) return {};
    net::LanEvent event;
    // Once the search time is over, only what was already found is taken.
    while (browser_->next(event, std::max(until_, net::MdnsClock::now())) == net::MdnsBrowser::Wait::Event) {
      const auto* found = std::get_if<net::LanFound>(&event);
      if (found == nullptr || tried_.contains(found->id)) continue;
      const auto pair = found->txt.find("pair");
      if (pair == found->txt.end() || pair->second != "1") continue;
      std::vector<SocketAddress> out;
      for (const auto& e : found->addrs) {
        if (!e.address().is_v4()) continue;
        SocketAddress a;
        const auto b = e.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), a.ip.begin());
        a.port = e.port();
        out.push_back(a);
      }
      if (out.empty()) continue;
      tried_.insert(found->id);
      if (tried_.size() == 1) std::this_thread::sleep_for(300ms);
      return out;
    }
    return {};
  }

 private:
  std::unique_ptr<net::MdnsBrowser> browser_;
  net::MdnsClock::time_point until_{};
  std::set<std::string> tried_;
};

struct Attempt {
  Result<PairPayload> payload = fail("no_host");
  std::string host_hex;
  bool reached = false;  // connected, and the fingerprint held
  std::shared_ptr<net::QuicConnection> conn;
};

Result<PairPayload> exchange(NodeState& node, net::QuicConnection& conn, const PairInput& in,
                             const std::string& host_hex, const PairJoinOptions& options) {
  const DeviceInfo me = ZU_TRY(node_own_device_info(node));
  auto stream = ZU_TRY(conn.open_stream(Clock::now() + options.frame));
  auto spake = ZU_TRY(net::start_pair_spake(in.password, net::PairSide::Joiner));
  ZU_TRY(write_msg_frame(*stream,
                         Msg{MsgPairStart{in.method, base64_encode(spake.message()), me.name, "linux", me.boxk}},
                         Clock::now() + options.frame));

  const FrameRead reply = read_frame_within(*stream, options.frame);
  if (reply.kind == FrameRead::Kind::TimedOut) return fail("timeout");
  if (reply.kind == FrameRead::Kind::Failed) return fail(reply.error);
  // A host that refuses before the key exchange says why.
  if (reply.kind == FrameRead::Kind::Message)
    if (const auto* reject = std::get_if<MsgPairReject>(&reply.msg.v)) return fail(reject->code);
  const auto* host_spake = reply.kind == FrameRead::Kind::Message ? std::get_if<MsgPairSpake>(&reply.msg.v) : nullptr;
  if (host_spake == nullptr) return fail("not_pairing");
  const auto peer_message = ZU_TRY(decode_base64_field(host_spake->spake));
  const SecretBytes key = ZU_TRY(net::finish_pair_spake(std::move(spake), peer_message));
  const auto context = ZU_TRY(net::pair_transcript_context(conn, node.key_hex, host_hex));
  const auto mac = net::pair_confirm_mac(key, net::PairSide::Joiner, context);
  ZU_TRY(write_msg_frame(*stream, Msg{MsgPairConfirm{base64_encode(mac)}}, Clock::now() + options.frame));

  const FrameRead answer = read_frame_within(*stream, options.frame);
  if (answer.kind == FrameRead::Kind::TimedOut) return fail("timeout");
  if (answer.kind == FrameRead::Kind::Failed) return fail(answer.error);
  if (answer.kind == FrameRead::Kind::End) return fail("bad_code");
  if (const auto* reject = std::get_if<MsgPairReject>(&answer.msg.v)) return fail(reject->code);
  const auto* accept = std::get_if<MsgPairAccept>(&answer.msg.v);
  if (accept == nullptr) return fail("bad_code");
  const auto host_mac = ZU_TRY(decode_base64_field(accept->mac));
  if (!net::verify_pair_confirm_mac(key, net::PairSide::Host, context, host_mac)) return fail("bad_code");
  const SecretBytes payload_key = net::pair_payload_key(key, context);
  const auto sealed = ZU_TRY(decode_base64_field(accept->sealed));
  const SecretBytes plain = ZU_TRY(net::open_xchacha_blob(std::span<const std::uint8_t, 32>(payload_key.data(), 32),
                                                          sealed, net::bytes_of(net::kPairPayloadAad)));
  return pair_payload_from_str(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

Attempt try_address(NodeState& node, net::QuicEndpoint& endpoint, const SocketAddress& to, const PairInput& in,
                    const PairJoinOptions& options) {
  Attempt a;
  auto conn = endpoint.connect(udp_of(to), net::kPeerServerName);
  if (!conn) {
    a.payload = fail(std::move(conn).error());
    return a;
  }
  if (auto shaken = endpoint.wait_handshake(*conn, Clock::now() + options.connect); !shaken) {
    a.payload = (*conn)->closed() ? fail(std::move(shaken).error().context("conectar")) : fail("no_host");
    return a;
  }
  auto keyed = net::connection_peer_key(std::move(*conn));
  if (!keyed) {
    a.payload = fail(std::move(keyed).error());
    return a;
  }
  a.conn = keyed->first;
  a.host_hex = hex_encode(keyed->second);
  if (in.fingerprint && !net::key_fingerprint_hex(keyed->second).starts_with(*in.fingerprint)) {
    a.conn->close(1, "wrong");
    a.payload = fail("wrong_device");
    return a;
  }
  a.reached = true;
  a.payload = exchange(node, *a.conn, in, a.host_hex, options);
  if (a.payload) a.conn->close(0, "paired");
  return a;
}

}  // namespace

Result<std::string> node_pair_join(NodeState& node, std::shared_ptr<net::QuicEndpoint> endpoint, std::string_view input,
                                   std::optional<SocketAddress> host, const PairJoinOptions& options) {
  if (node.self_revoked.load()) return fail("revoked");
  if (node_group_snapshot(node).members.size() > 1) return fail("already_in_group");
  PairInput in = ZU_TRY(parse_pair_input(input));
  if (host) in.addrs.push_back(*host);
  // A link or a given address names one host; without them every device
  // announcing an open pairing is a candidate of its own.
  std::optional<LanHosts> lan;
  std::vector<SocketAddress> candidate = in.addrs;
  if (candidate.empty()) {
    lan.emplace(node, options);
    candidate = lan->next();
  }
  if (candidate.empty()) return fail("no_host");
  if (!endpoint) return fail("not_running");

  Error last("no_host");
  std::optional<Error> refused;
  for (; !candidate.empty(); candidate = lan ? lan->next() : std::vector<SocketAddress>{}) {
    for (const auto& to : candidate) {
      Attempt a = try_address(node, *endpoint, to, in, options);
      if (a.payload) {
        // The exchange went through: what adoption says is the answer, as it is.
        return node_adopt_group(node, std::move(*a.payload), a.host_hex);
      }
      Error err = std::move(a.payload).error();
      const std::string word = err.text();
      // A host that dropped the exchange is one that was not (or no longer)
      // pairing; its close may come just after the stream's reset.
      if (a.reached && word != "expired" && word != "too_many_attempts" && word != "bad_code" && word != "revoked" &&
          a.conn->wait_closed(Clock::now() + kCloseGrace))
        err = Error("not_pairing");
      // This host refused: its other addresses would say the same, and each
      // try would cost it an attempt. Another announcing host may still be
      // the one the code is for; the refusal is the answer once none is left.
      if (err.text() == "wrong_device" || err.text() == "bad_code" || err.text() == "revoked") {
        if (!refused) refused = std::move(err);
        break;
      }
      last = std::move(err);
    }
  }
  return fail(refused ? std::move(*refused) : std::move(last));
}

}  // namespace zu::sync
