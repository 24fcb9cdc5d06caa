// The pairing session, its status and link, and the joiner's reading of what
// the user typed or opened.
#include "zu/sync/node/pairing.hpp"

#include <algorithm>

#include "zu/encoding.hpp"
#include "zu/net/pairing_crypto.hpp"
#include "zu/net/percent.hpp"
#include "zu/net/sealed.hpp"
#include "zu/random.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/node/group_log.hpp"
#include "zu/unicode.hpp"

namespace zu::sync {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The deadline is tested first because a negative difference cast to unsigned would become a huge
// number. Fractions are cut off, so 1.9 s left gives 1 and anything under a second gives 0, which
// pair_status_value takes as expired.
std::uint64_t whole_secs_left(SteadyClock::time_point deadline, SteadyClock::time_point now) {
  if (deadline <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count());
}

// Only the letters A to Z change, whatever the locale; other bytes, UTF-8 included, pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The port of the node's socket once it is open, else the configured one.
std::uint16_t node_port(const NodeState& node) {
  const std::int32_t p = node.socket_port.load();
  if (p >= 0) return static_cast<std::uint16_t>(p);
  return node.engine->config().listen.port;
}

}  // namespace

// begin_exchange counts an attempt before its outcome is known, so the one still running is taken
// off here. With attempts at 1 and an exchange running the result is 0; once end_exchange clears
// the flag it is 1.
std::uint32_t pairing_attempts_used(const PairingSession& s) {
  return s.exchanging && s.attempts > 0 ? s.attempts - 1 : s.attempts;
}

// A running exchange does not close the session by itself, even on the last permitted attempt,
// because that attempt is not yet counted as used. The deadline itself is already too late.
bool pairing_session_open(const PairingSession& s, SteadyClock::time_point now) {
  return s.state == PairingSession::State::Waiting && now < s.deadline && pairing_attempts_used(s) < kPairMaxAttempts;
}

// Hands out a copy, so the caller reads it without the lock, but it may be out of date at once.
// The later calls therefore take its serial and compare it with the current session.
std::optional<PairingSession> PairingSlot::snapshot() const {
  std::lock_guard lock(mu_);
  return session_;
}

void PairingSlot::set(std::optional<PairingSession> session) {
  {
    std::lock_guard lock(mu_);
    if (session) {
      // A new serial for each session makes the finish calls of an exchange begun on an earlier
      // one miss. busy_ is left alone: that older exchange holds the slot until its end_exchange.
      session->serial = next_serial_++;
      session->exchanging = false;
    }
    session_ = std::move(session);
    ++changes_;
  }
  cv_.notify_all();
}

std::optional<PairingSession> PairingSlot::begin_exchange(SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  // The tests and the claim share one lock, so two callers cannot both start an exchange.
  if (busy_ || !session_ || !pairing_session_open(*session_, now)) return std::nullopt;
  busy_ = true;
  // Counted up front, so an exchange that breaks off without any finish call has still used up an
  // attempt.
  ++session_->attempts;
  session_->exchanging = true;
  return session_;
}

// Returns false, changing nothing, when the session was replaced, cancelled, already settled or
// ran out while the exchange was under way.
bool PairingSlot::finish_paired(std::uint64_t serial, const std::string& name, SteadyClock::time_point now) {
  {
    std::lock_guard lock(mu_);
    if (!session_ || session_->serial != serial || session_->state != PairingSession::State::Waiting ||
        now >= session_->deadline)
      return false;
    session_->state = PairingSession::State::Paired;
    session_->name = name;
    // A success gives its attempt back. The flag must fall with it, or pairing_attempts_used would
    // subtract a second time: 2 attempts become 1, and with the flag still set they would read as
    // 0. busy_ stays set until end_exchange.
    if (session_->attempts > 0) --session_->attempts;
    session_->exchanging = false;
    ++changes_;
  }
  cv_.notify_all();
  return true;
}

void PairingSlot::finish_failed(std::uint64_t serial, const std::string& error) {
  {
    std::lock_guard lock(mu_);
    // A failure reported for a session that has since been replaced or cancelled must not end the
    // new one.
    if (!session_ || session_->serial != serial) return;
    session_->state = PairingSession::State::Failed;
    session_->error = error;
    ++changes_;
  }
  cv_.notify_all();
}

// Uses the raw count, so unlike pairing_attempts_used it treats the running attempt as spent. The
// bound is tested before the subtraction, which would otherwise wrap around.
std::uint32_t PairingSlot::attempts_left(std::uint64_t serial) const {
  std::lock_guard lock(mu_);
  if (!session_ || session_->serial != serial || session_->attempts >= kPairMaxAttempts) return 0;
  return kPairMaxAttempts - session_->attempts;
}

// Has to follow every begin_exchange that returned a session, whatever the outcome; otherwise
// busy_ stays set and all later exchanges are refused.
void PairingSlot::end_exchange() {
  {
    std::lock_guard lock(mu_);
    // Cleared before the early return, since the session may be gone, replaced or already settled
    // by finish_paired while the slot is still held.
    busy_ = false;
    if (!session_ || !session_->exchanging) return;
    session_->exchanging = false;
    ++changes_;
  }
  cv_.notify_all();
}

// Comparing the counter means that a change made between the caller's last look and this call is
// not missed. On a time-out the result equals seen.
std::uint64_t PairingSlot::wait_changed(std::uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return changes_ != seen; });
  return changes_;
}

std::uint64_t PairingSlot::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

// Wakes those in wait_changed for news that lies outside the session, which stays as it is.
void PairingSlot::notify_changed() {
  {
    std::lock_guard lock(mu_);
    ++changes_;
  }
  cv_.notify_all();
}

bool node_pairing_open(NodeState& node) {
  if (node.self_revoked.load()) return false;
  const auto s = node.pairing.snapshot();
  return s && pairing_session_open(*s, SteadyClock::now());
}

json::Value pair_status_value(const std::optional<PairingSession>& s, SteadyClock::time_point now) {
  json::Value v = json::Value::object();
  if (!s) {
    v["open"] = false;
    v["state"] = "none";
    return v;
  }
  const std::uint64_t left = whole_secs_left(s->deadline, now);
  std::string state;
  switch (s->state) {
    case PairingSession::State::Waiting:
      // Expiry is tested before the attempts, so a session that is both out of time and out of
      // attempts reads as expired.
      state = left == 0 ? "expired" : pairing_attempts_used(*s) < kPairMaxAttempts ? "waiting" : "too_many_attempts";
      break;
    case PairingSession::State::Paired: state = "paired"; break;
    case PairingSession::State::Failed: state = "failed"; break;
  }
  v["open"] = state == "waiting";
  v["state"] = state;
  v["expires_secs"] = left;
  // Once there is a session, name and error are present in every state, as null where they do not
  // apply; without a session both keys are absent.
  v["name"] = s->state == PairingSession::State::Paired ? json::Value(s->name) : json::Value(nullptr);
  v["error"] = s->state == PairingSession::State::Failed ? json::Value(s->error) : json::Value(nullptr);
  v["attempts"] = pairing_attempts_used(*s);
  return v;
}

json::Value node_pair_status(NodeState& node) { return pair_status_value(node.pairing.snapshot(), SteadyClock::now()); }

void node_pair_cancel(NodeState& node) {
  // The slot changes before the advertisement is renewed, the same order as in node_pair_start.
  node.pairing.set(std::nullopt);
  node_mdns_advertise(node);
}

std::string pair_link(std::string_view base, const std::vector<std::string>& own_addrs, std::uint16_t port,
                      std::span<const std::uint8_t> token, std::string_view device_id, std::string_view fingerprint16,
                      std::string_view name) {
  std::string hosts;
  for (const auto& a : own_addrs) {
    const auto parsed = parse_socket_address(a);
    if (!parsed) continue;  // not a socket address: left out
    std::string ip = parsed->to_string();
    // The port is cut at the last colon, since an IPv6 address has colons of its own; its brackets
    // go next. The link carries one port for all hosts, so the ports in own_addrs are dropped.
    ip.resize(ip.rfind(':'));
    if (parsed->v6) ip = ip.substr(1, ip.size() - 2);
    if (!hosts.empty()) hosts += ',';
    hosts += ip;
  }
  std::string link(base);
  link += "?h=" + hosts;
  link += "&p=" + std::to_string(port);
  link += "&t=" + base64url_encode(token);
  link += "&d=" + std::string(device_id);
  link += "&f=" + std::string(fingerprint16);
  // The name is free text and could hold '&' or '=', which would split the query, so it alone is
  // percent-encoded.
  link += "&n=" + net::url_encode_bytes(net::bytes_of(name));
  return link;
}

Result<PairStarted> node_pair_start(NodeState& node, bool fresh) {
  ZU_TRY(node_create_group(node));
  if (node.self_revoked.load()) return fail("revoked");
  {
    const GroupState group = node_group_snapshot(node);
    // Only a node that is itself a trusted member may let others in.
    const auto me = group.members.find(node.key_hex);
    if (me == group.members.end() || !me->second.trusted) return fail("not_trusted");
  }
  std::optional<PairingSession> session;
  if (!fresh) {
    session = node.pairing.snapshot();
    // An open session is kept, so asking again shows the same code and the time that remains; a
    // closed one gives way to a new session.
    if (session && !pairing_session_open(*session, SteadyClock::now())) session.reset();
  }
  if (!session) {
    PairingSession s;
    s.code = net::new_pairing_code();
    random_fill(s.token);
    s.deadline = SteadyClock::now() + kPairSessionLife;
    node.pairing.set(s);
    session = node.pairing.snapshot();
    node_mdns_advertise(node);
  }
  const std::string fingerprint = net::key_fingerprint_hex(node.identity.public_key).substr(0, 16);
  PairStarted out;
  out.code = session->code;
  out.link = pair_link(kPairLinkBase, node_own_addresses(node), node_port(node), session->token, node.device_id,
                       fingerprint, node.engine->config().name);
  out.expires_secs = whole_secs_left(session->deadline, SteadyClock::now());
  return out;
}

Result<std::vector<std::uint8_t>> decode_link_field(std::string_view text) {
  // Trimming spaces and trailing '=' makes padded and unpadded text decode alike.
  text = unicode_trim(text);
  while (text.ends_with('=')) text.remove_suffix(1);
  auto bytes = base64url_decode(text);
  if (!bytes) return fail("bad_link");
  return bytes;
}

Result<std::vector<std::uint8_t>> decode_base64_field(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return fail("base64");
  return bytes;
}

Result<PairInput> parse_pair_input(std::string_view input) {
  input = unicode_trim(input);
  PairInput out;
  // Either mark makes the input a link; everything else is read as a typed code, which must come
  // down to exactly 8 characters.
  if (input.find("#1?") == std::string_view::npos && !input.starts_with("zusync:")) {
    out.method = "code";
    out.password = net::pairing_code_digits(input);
    if (out.password.size() != 8) return fail("bad_code_format");
    return out;
  }
  out.method = "link";
  std::map<std::string, std::string, std::less<>> pairs;
  if (const auto q = input.find('?'); q != std::string_view::npos) {
    std::string_view rest = input.substr(q + 1);
    // Pieces without '=' are skipped, and a repeated key keeps its last value. Only the first '='
    // splits, so padding at the end of a value survives.
    for (;;) {
      const auto amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      if (const auto eq = piece.find('='); eq != std::string_view::npos)
        pairs[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  const auto t = pairs.find("t");
  if (t == pairs.end()) return fail("bad_link");
  // The token is the one field a link cannot do without. Its bytes are passed on as hex in the
  // same field that holds the digits of a typed code.
  out.password = hex_encode(ZU_TRY(decode_link_field(t->second)));
  std::uint16_t port = kPairLinkDefaultPort;
  if (const auto p = pairs.find("p"); p != pairs.end()) {
    std::string_view digits = p->second;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    // Five digits at most keep the value within 32 bits. A port that is malformed or too large,
    // such as 70000, is no error: the default port stays.
    const bool ok = !digits.empty() && digits.size() <= 5 &&
                    std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value <= 65535) port = static_cast<std::uint16_t>(value);
    }
  }
  if (const auto h = pairs.find("h"); h != pairs.end()) {
    std::string_view rest = h->second;
    for (;;) {
      const auto comma = rest.find(',');
      // Hosts that do not parse are skipped, so addrs may end up empty while the link is still
      // accepted.
      if (auto ip = parse_ip_address(rest.substr(0, comma))) {
        ip->port = port;
        out.addrs.push_back(*ip);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const auto f = pairs.find("f"); f != pairs.end()) out.fingerprint = ascii_lower(f->second);
  return out;
}

}  // namespace zu::sync
