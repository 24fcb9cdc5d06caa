// Test support for pairing over real QUIC: a device with an endpoint of its
// own on 127.0.0.1, and a joiner that speaks the exchange by hand, one step at
// a time, so a test can pick its code and box key or hold an exchange between
// the key exchange and the confirmation. Used by one thread.
#pragma once

#include <optional>
#include <string>

#include "node_fixture.hpp"
#include "zu/encoding.hpp"
#include "zu/executor.hpp"
#include "zu/net/pairing_crypto.hpp"
#include "zu/net/quic/endpoint.hpp"
#include "zu/sync/node/pairing.hpp"
#include "zu/sync/node/peers.hpp"
#include "zu/sync/frame.hpp"
#include "zu/testing/wait.hpp"

namespace zu::sync::testing {

inline void no_mdns(EngineConfig& c) { c.mdns = false; }

struct Device {
  TestNode node;
  std::shared_ptr<net::Mux> mux;
  std::shared_ptr<net::QuicEndpoint> ep;

  Device(IoContext& io, std::string name, std::function<void(EngineConfig&)> tweak = no_mdns)
      : node(std::move(name), std::move(tweak)) {
    using namespace std::chrono_literals;
    mux = net::bind_udp_socket(io.executor(), net::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0)).value();
    ep = net::start_quic_endpoint(io.executor(), mux,
                                  net::quic_server_config(node->identity, net::kPeerAlpn, 2s, 10s, {}).value())
             .value();
    ep->set_default_client_config(net::quic_client_config(node->identity, net::kPeerAlpn, 2s, 10s).value());
    node->socket_port.store(mux->local_endpoint().port());
  }
  ~Device() { ep->close(); }
  SocketAddress address() const {
    return *parse_socket_address("127.0.0.1:" + std::to_string(mux->local_endpoint().port()));
  }
  NodeState& operator*() const { return *node; }
  NodeState* operator->() const { return node.node.get(); }
};

class HandJoiner {
 public:
  // Dials the host on 127.0.0.1:`port` and sends pair_start: "spake" once the
  // host answered with its own message, "refused:<code>" when it answered
  // with a reject, "no_spake" when it dropped the exchange, else what failed.
  std::string start(Device& from, std::uint16_t port, const std::string& code, const std::string& boxk,
                    const std::string& name = "G") {
    const auto until = [] { return Clock::now() + ::zu::testing::kEventDeadline; };
    auto conn = from.ep->connect(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                                 net::kPeerServerName);
    if (!conn || !from.ep->wait_handshake(*conn, until())) return "no_connection";
    auto keyed = net::connection_peer_key(std::move(*conn));
    if (!keyed) return "no_key";
    conn_ = keyed->first;
    context_text_ = {from.node->key_hex, hex_encode(keyed->second)};
    auto stream = conn_->open_stream(until());
    if (!stream) return "no_stream";
    stream_ = std::move(*stream);
    auto spake = net::start_pair_spake(code, net::PairSide::Joiner).value();
    const Msg hello{MsgPairStart{"code", base64_encode(spake.message()), name, "linux", boxk}};
    if (!write_msg_frame(*stream_, hello, until())) return "no_write";
    auto reply = read_msg_frame(*stream_, until());
    if (reply && *reply)
      if (const auto* reject = std::get_if<MsgPairReject>(&(*reply)->v)) return "refused:" + reject->code;
    if (!reply || !*reply || !std::holds_alternative<MsgPairSpake>((*reply)->v)) return "no_spake";
    auto key =
        net::finish_pair_spake(std::move(spake), base64_decode(std::get<MsgPairSpake>((*reply)->v).spake).value());
    if (!key) return "bad_spake";
    key_ = std::move(*key);
    return "spake";
  }

  // Sends the confirmation: the kind of the host's answer ("accept",
  // "reject", "end", "other").
  std::string confirm() {
    const auto until = Clock::now() + ::zu::testing::kEventDeadline;
    const auto ctx = net::pair_transcript_context(*conn_, context_text_.first, context_text_.second).value();
    const auto mac = net::pair_confirm_mac(*key_, net::PairSide::Joiner, ctx);
    (void)write_msg_frame(*stream_, Msg{MsgPairConfirm{base64_encode(mac)}}, until);
    auto verdict = read_msg_frame(*stream_, until);
    if (!verdict || !*verdict) return "end";
    if (std::holds_alternative<MsgPairAccept>((*verdict)->v)) return "accept";
    return std::holds_alternative<MsgPairReject>((*verdict)->v) ? "reject" : "other";
  }

  // After a start that came back "no_spake": whether the host turned the
  // connection away as busy (too many from this address at once) rather
  // than dropping the exchange. Such a connection was never an attempt.
  bool turned_away_busy() const {
    if (!conn_) return false;
    const auto info = conn_->wait_closed(Clock::now() + std::chrono::seconds(5));
    return info && info->code == kCloseBusy;
  }

 private:
  std::shared_ptr<net::QuicConnection> conn_;
  std::unique_ptr<net::QuicStream> stream_;
  std::pair<std::string, std::string> context_text_;  // joiner's key, host's key
  std::optional<SecretBytes> key_;
};

}  // namespace zu::sync::testing
