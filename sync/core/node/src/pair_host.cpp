// The host side of a pairing exchange. One exchange runs at a time, and each
// is counted against the session before its key exchange, so neither
// parallel connections nor a slow joiner get more than five guesses; a right
// code gives its attempt back. A device the group revoked is refused before
// anything is sent, and no payload leaves that would not list the joiner.
#include <thread>

#include "pair_wire.hpp"
#include "zu/encoding.hpp"
#include "zu/net/pairing_crypto.hpp"
#include "zu/net/sealed.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/group_log.hpp"
#include "zu/sync/node/pairing.hpp"

namespace zu::sync {

namespace {

using namespace std::chrono_literals;
using pair_detail::FrameRead;
using pair_detail::read_frame_within;

constexpr std::chrono::milliseconds kHostStep = 15s;
constexpr std::chrono::milliseconds kRejectLinger = 300ms;
// How long the accepted payload may take to reach the joiner, which closes
// the connection once it has read it.
constexpr std::chrono::milliseconds kAcceptLinger = 10s;

// Releases the slot's one exchange once its verdict is in, or whatever way
// the exchange ends.
struct ExchangeGuard {
  PairingSlot& slot;
  bool held = true;
  void release() {
    if (held) slot.end_exchange();
    held = false;
  }
  ~ExchangeGuard() { release(); }
};

Status write_pair(ByteStream& stream, Msg m) { return write_msg_frame(stream, m, Clock::now() + kHostStep); }

bool revoked_in(const GroupState& group, const std::string& joiner_hex) { return group.removed.contains(joiner_hex); }

// Tells a revoked joiner why, and leaves it time to read it before the close.
Status refuse_revoked(ByteStream& stream, const std::string& name) {
  ZU_TRY(write_pair(stream, Msg{MsgPairReject{"revoked"}}));
  (void)stream.finish(Clock::now() + kHostStep);
  std::this_thread::sleep_for(kRejectLinger);
  return fail("«" + name + "» fue revocado del grupo: no se le vuelve a admitir");
}

Status host_exchange(NodeState& node, net::QuicConnection& conn, ByteStream& stream, const MsgPairStart& start,
                     const std::string& joiner_hex, const PairingSession& session, ExchangeGuard& guard) {
  const std::string password = start.method == "link" ? hex_encode(session.token) : session.code;
  auto spake = ZU_TRY(net::start_pair_spake(password, net::PairSide::Host));
  const auto own_message = spake.message();
  ZU_TRY(write_pair(stream, Msg{MsgPairSpake{base64_encode(own_message)}}));

  const auto peer_message = ZU_TRY(decode_base64_field(start.spake));
  const SecretBytes key = ZU_TRY(net::finish_pair_spake(std::move(spake), peer_message));
  const auto context = ZU_TRY(net::pair_transcript_context(conn, joiner_hex, node.key_hex));

  const FrameRead confirm = read_frame_within(stream, kHostStep);
  if (confirm.kind == FrameRead::Kind::TimedOut) return fail("lento");
  if (confirm.kind == FrameRead::Kind::Failed) return fail(confirm.error);
  const auto* mac_msg = confirm.kind == FrameRead::Kind::Message ? std::get_if<MsgPairConfirm>(&confirm.msg.v) : nullptr;
  if (mac_msg == nullptr) return fail("se esperaba PairConfirm");
  const auto mac = ZU_TRY(decode_base64_field(mac_msg->mac));

  if (!net::verify_pair_confirm_mac(key, net::PairSide::Joiner, context, mac)) {
    // The attempt was counted when the exchange began; the next may start.
    const std::uint32_t left = node.pairing.attempts_left(session.serial);
    guard.release();
    ZU_TRY(write_pair(stream, Msg{MsgPairReject{"bad_code"}}));
    (void)stream.finish(Clock::now() + kHostStep);
    std::this_thread::sleep_for(kRejectLinger);
    node.pairing.notify_changed();
    return fail("código equivocado (quedan " + std::to_string(left) + " intentos)");
  }

  if (!node.pairing.finish_paired(session.serial, start.name, std::chrono::steady_clock::now())) return fail("closed");
  // From here on the session says paired; a failure turns it into failed,
  // so nobody waiting on it is told of a pairing that did not happen.
  auto hand_over = [&]() -> Status {
    DeviceInfo dev{joiner_hex, start.boxk, start.name, start.platform, start.platform != "android"};
    ZU_TRY(node_admit_device(node, std::move(dev)));
    const PairPayload payload = ZU_TRY(node_pair_payload(node));
    // A revocation may have come in since the check before the exchange;
    // the fold never admits a revoked key again.
    const GroupState handed = group_fold_log(payload.records);
    if (revoked_in(handed, joiner_hex)) return refuse_revoked(stream, start.name);
    if (!handed.members.contains(joiner_hex)) return fail("not_added");
    const SecretBytes payload_key = net::pair_payload_key(key, context);
    const SecretString plain = pair_payload_to_json(payload);
    const auto sealed = ZU_TRY(net::seal_xchacha_blob(std::span<const std::uint8_t, 32>(payload_key.data(), 32), net::bytes_of(plain.view()),
                                                      net::bytes_of(net::kPairPayloadAad)));
    const auto own_mac = net::pair_confirm_mac(key, net::PairSide::Host, context);
    ZU_TRY(write_pair(stream, Msg{MsgPairAccept{base64_encode(own_mac), base64_encode(sealed)}}));
    (void)stream.finish(Clock::now() + kHostStep);
    return {};
  };
  if (auto handed = hand_over(); !handed) {
    node.pairing.finish_failed(session.serial, handed.error().text());
    return handed;
  }
  (void)conn.wait_closed(Clock::now() + kAcceptLinger);
  log_info("emparejado con «" + start.name + "» (" + start.platform + ")");
  node_mdns_advertise(node);
  node.pairing.notify_changed();
  node.peers_changed.signal();
  node.dial_wanted.signal();
  return {};
}

}  // namespace

Status pair_host_session(NodeState& node, std::shared_ptr<net::QuicConnection> conn,
                         std::array<std::uint8_t, 32> peer_key) {
  if (!conn) return fail("sin conexión");
  auto stream = conn->accept_stream(Clock::now() + kHostStep);
  if (!stream) return conn->closed() ? fail(std::move(stream).error()) : fail("sin petición");

  const FrameRead first = read_frame_within(**stream, kHostStep);
  if (first.kind == FrameRead::Kind::TimedOut) return fail("lento");
  if (first.kind == FrameRead::Kind::Failed) return fail(first.error);
  const auto* start = first.kind == FrameRead::Kind::Message ? std::get_if<MsgPairStart>(&first.msg.v) : nullptr;
  if (start == nullptr) return fail("se esperaba PairStart");

  if (node.self_revoked.load()) return fail("revoked");
  if (!node.pairing.snapshot()) return fail("closed");
  const std::string joiner_hex = hex_encode(peer_key);
  // Not a guess at the code: no attempt is counted.
  if (revoked_in(node_group_snapshot(node), joiner_hex)) return refuse_revoked(**stream, start->name);
  // One exchange at a time, counted before the key exchange; refused once
  // five were counted or the deadline passed.
  const auto session = node.pairing.begin_exchange(std::chrono::steady_clock::now());
  if (!session) return fail("closed");
  ExchangeGuard guard{node.pairing};
  return host_exchange(node, *conn, **stream, *start, joiner_hex, *session, guard);
}

}  // namespace zu::sync
