/*
 * Keeps a registration open at each configured relay and publishes its state. One coroutine per
 * relay runs sessions in a loop with a growing pause between them, and one more coroutine prunes
 * idle channels. A session connects, sends its hello with the allow list and candidates, waits for
 * the welcome, and then handles one event at a time: inbound messages, group changes and two
 * refresh deadlines. The relay coroutines share the status list, which takes its own lock, and the
 * wake object. Destroying the returned handle runs the stop function of each coroutine.
 */
#include "zu/net/relay/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/json.hpp"
#include "zu/net/relay/spawn.hpp"

namespace zu::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The member list is read again on this period even when no group change is signalled.
constexpr std::int64_t kAllowRefreshMs = 3'000;
constexpr std::int64_t kCandidateRefreshMs = 30'000;
constexpr std::chrono::milliseconds kRegisterAnswer{8'000};
constexpr std::chrono::milliseconds kCalledPunchWindow{5'000};
// A channel that passes the idle limit just after one sweep waits for the next, so it can stay for
// about 120 + 30 = 150 s.
constexpr std::chrono::milliseconds kPrunePeriod{30'000};
constexpr std::chrono::milliseconds kPruneIdle{120'000};

void say(const LogSink& log, LogLevel level, const std::string& text) {
  if (log) log(level, text);
}

}  // namespace

// The callback runs under the lock, so a reader sees all the fields of one change together. An
// index past the end is ignored.
template <class F>
void RelayStatusList::update(std::size_t i, F&& f) {
  std::lock_guard lock(mu_);
  if (i < records_.size()) f(records_[i]);
}
std::vector<RelayStatus> RelayStatusList::snapshot() const {
  std::lock_guard lock(mu_);
  return records_;
}
void RelayStatusList::set_connecting(std::size_t i) {
  update(i, [](RelayStatus& r) { r.state = "connecting"; });
}
void RelayStatusList::set_online(std::size_t i, std::string nat, std::uint64_t allowed, bool cut) {
  update(i, [&](RelayStatus& r) {
    r.state = "online";
    r.nat = std::move(nat);
    r.allowed = allowed;
    r.cut = cut;
  });
}
void RelayStatusList::set_allowed(std::size_t i, std::uint64_t allowed, bool cut) {
  update(i, [&](RelayStatus& r) {
    r.allowed = allowed;
    r.cut = cut;
  });
}
void RelayStatusList::set_nat(std::size_t i, std::string nat) {
  update(i, [&](RelayStatus& r) { r.nat = std::move(nat); });
}
// Only the state changes: the NAT, the count and the cut flag keep the values of the last
// registration.
void RelayStatusList::set_error(std::size_t i) {
  update(i, [](RelayStatus& r) { r.state = "error"; });
}

std::string serialize_relay_status(const RelayStatus& s) {
  json::OrderedValue v = json::OrderedValue::object();
  v["url"] = s.url;
  v["region"] = s.region;
  v["state"] = s.state;
  v["nat"] = s.nat;
  v["allowed"] = s.allowed;
  v["cut"] = s.cut;
  return v.dump();
}

std::string relay_statuses_to_json(const std::vector<RelayStatus>& statuses) {
  std::string out = "[";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) out += ",";
    out += serialize_relay_status(statuses[i]);
  }
  return out + "]";
}

// Turns each readable member key into the hex SHA-256 of its bytes and skips the others. The
// result is sorted and free of duplicates: the session's binary search needs the order, and its
// comparison of old and new lists needs the same members to give the same list.
RelayAllowList build_relay_allow_list(const std::vector<std::string>& member_keys, const RelayKeyReader& read_key) {
  RelayAllowList out;
  for (const auto& text : member_keys) {
    const auto key = read_key(text);
    if (!key) continue;
    out.fingerprints.push_back(hex_encode(crypto::sha256(std::span<const std::uint8_t>(*key))));
  }
  std::sort(out.fingerprints.begin(), out.fingerprints.end());
  out.fingerprints.erase(std::unique(out.fingerprints.begin(), out.fingerprints.end()), out.fingerprints.end());
  // Duplicates are gone by now, so the limit counts distinct keys. What is kept depends on
  // fingerprint order, not on the order of the members: the highest fingerprints are dropped.
  if (out.fingerprints.size() > kRelayAllowLimit) {
    out.fingerprints.resize(kRelayAllowLimit);
    out.cut = true;
  }
  return out;
}

// Runs one session from connection to close. A failure means that connecting, registering or
// sending went wrong; a plain Status means that the stream closed or the task was cancelled. The
// inputs are held by reference across the waits, so they must outlive this coroutine.
Awaitable<Status> run_relay_session(RelayTaskInputs& in) {
  const std::string& region = in.target.region;
  AsyncClock& clock = *in.clock;
  auto gather = [&]() -> Awaitable<sync::Cands> {
    if (in.force_relay) co_return sync::Cands{};
    co_return co_await in.network->gather_candidates(in.stun);
  };
  // Both operations run at once and both are awaited, so the wait is the longer of the two, not
  // their sum. A connection error comes back as a value, so it is looked at after the gathering
  // has ended too.
  auto [connected, found] = co_await (connect_relay_path(in.target, in.identity, in.network, in.log, in.limits) &&
                                      gather());
  if (!connected) co_return fail(std::move(connected).error());
  RelaySession session = std::move(*connected);
  sync::Cands cands = std::move(found);

  auto allow = build_relay_allow_list(in.member_keys(), in.read_key);
  if (allow.cut)
    say(in.log, LogLevel::Warn,
        "relevo " + region + ": la empresa tiene más de 256 aparatos; el relevo solo admite 256 (los demás, por "
        "LAN/Tailscale/pública)");
  sync::ToRelay::Hello hello;
  hello.role = sync::RelayRole::Host;
  hello.ver = 2;
  hello.cands = cands;
  hello.allow = allow.fingerprints;
  hello.app = std::string(kAnchorApp);
  const sync::ToRelay hello_msg{hello};
  if (auto sent = co_await rendezvous_send(session, hello_msg); !sent) co_return sent;

  auto answer = co_await rendezvous_request(session, kRegisterAnswer, clock);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto* e = std::get_if<sync::FromRelay::Error>(&answer->v))
    co_return fail("el relevo no nos deja registrarnos: " + e->code);
  if (!std::holds_alternative<sync::FromRelay::Welcome>(answer->v)) co_return fail("el relevo no contestó al registro");

  say(in.log, LogLevel::Info,
      "ancla registrada en el relevo " + region + " (NAT " + (cands.nat.empty() ? std::string("?") : cands.nat) + ", " +
          std::to_string(allow.fingerprints.size()) + " aparato(s) con permiso)");
  // Set after the welcome, so "online" means registered and not merely connected.
  in.statuses->set_online(in.index, cands.nat, allow.fingerprints.size(), allow.cut);

  // The queue joins the session before the loop starts, so it is in place when the first Incoming
  // registers a channel on it.
  auto queue = in.network->open_datagram_queue();
  session.add_datagram_queue(queue);

  std::int64_t next_allow = clock.now_ms();  // the first refresh runs right away
  // Without STUN (force_relay) the candidate refresh never comes: a year away, re-armed.
  constexpr std::int64_t kYearMs = 365LL * 24 * 3600 * 1000;
  std::int64_t next_cands = clock.now_ms() + (in.force_relay ? kYearMs : kCandidateRefreshMs);
  for (;;) {
    // The first wait to finish gives the index: 0 inbound message, 1 group change, 2 allow
    // deadline, 3 candidate deadline. The losers are cancelled and started again on the next pass,
    // so the timers are absolute deadlines; a relative sleep would start over with each message.
    auto event = co_await (session.inbound().pop() || in.group_changed->wait() || clock.sleep_until(next_allow) ||
                           clock.sleep_until(next_cands));
    // Cancelling the task also ends the wait, so this comes before the event is given any meaning.
    if (co_await cancelled()) co_return Status{};
    switch (event.index()) {
      case 0: {
        auto message = std::get<0>(std::move(event));
        if (!message) co_return Status{};  // the stream closed
        if (auto* m = std::get_if<sync::FromRelay::Incoming>(&message->v)) {
          // The viewer is checked here against the same list the relay was sent. An unreadable key
          // or an unlisted one opens no channel and starts no punching.
          const auto key = in.read_key(m->viewer);
          const std::string fp = key ? hex_encode(crypto::sha256(std::span<const std::uint8_t>(*key))) : std::string();
          if (!key || !std::binary_search(allow.fingerprints.begin(), allow.fingerprints.end(), fp)) {
            say(in.log, LogLevel::Warn, "relevo " + region + ": anunció un aparato que no está en la lista: se ignora");
            break;
          }
          // The relay channel is registered before punching starts, so the relayed route does not
          // depend on how the punching turns out.
          const std::string address = in.network->register_channel(*queue, m->chan);
          const std::size_t direct = in.network->start_punching(in.force_relay ? sync::Cands{} : m->cands,
                                                                std::chrono::milliseconds(0), kCalledPunchWindow, m->nonce);
          say(in.log, LogLevel::Debug,
              "relevo " + region + ": cliente (NAT " + m->cands.nat + "), " + std::to_string(direct) +
                  " candidata(s) directas, relevo → " + address);
        } else {
          say(in.log, LogLevel::Debug, "relevo: " + sync::from_relay_debug(*message));
        }
        break;
      }
      case 1:
      case 2: {
        // Only the timer moves its deadline, so a group change triggers an extra check without
        // delaying the regular one.
        if (event.index() == 2) {
          next_allow += kAllowRefreshMs;
          // Steps of a fixed period keep the schedule from drifting. After a long stall the missed
          // steps are skipped: due at 10000 with the clock at 14000, 13000 is already past, so the
          // next check is at 17000.
          if (next_allow <= clock.now_ms()) next_allow = clock.now_ms() + kAllowRefreshMs;
        }
        auto fresh = build_relay_allow_list(in.member_keys(), in.read_key);
        if (fresh.fingerprints == allow.fingerprints) break;
        sync::ToRelay::Allow msg;
        msg.allow = fresh.fingerprints;
        const sync::ToRelay out{msg};
        if (auto sent = co_await rendezvous_send(session, out); !sent) co_return sent;
        in.statuses->set_allowed(in.index, fresh.fingerprints.size(), fresh.cut);
        // The list used to check viewers changes only after the relay has been sent the new one.
        allow = std::move(fresh);
        break;
      }
      default: {
        if (in.force_relay) {
          next_cands = clock.now_ms() + kYearMs;
          break;
        }
        next_cands += kCandidateRefreshMs;
        if (next_cands <= clock.now_ms()) next_cands = clock.now_ms() + kCandidateRefreshMs;
        // This is awaited inside the loop, so inbound messages wait in their queue until the
        // gathering ends.
        auto fresh = co_await in.network->gather_candidates(in.stun);
        // Only these two fields are compared; a change elsewhere in the candidates sends nothing
        // by itself.
        if (fresh.srflx == cands.srflx && fresh.nat == cands.nat) break;
        sync::ToRelay::Update msg;
        msg.cands = fresh;
        const sync::ToRelay out{msg};
        if (auto sent = co_await rendezvous_send(session, out); !sent) co_return sent;
        in.statuses->set_nat(in.index, fresh.nat);
        cands = std::move(fresh);
        break;
      }
    }
  }
}

// Takes the inputs by value, so this frame owns what each session refers to. It returns only on
// cancellation; a session that ends in another way leads to a retry.
Awaitable<void> run_relay_task(RelayTaskInputs in) {
  AsyncClock& clock = *in.clock;
  std::int64_t backoff = kRelayBackoffFirstMs;
  for (;;) {
    in.statuses->set_connecting(in.index);
    const std::int64_t start = clock.now_ms();
    auto end = co_await run_relay_session(in);
    if (co_await cancelled()) co_return;
    const std::string text = end ? std::string("la cita se cerró") : end.error().text();
    // A session that lasted longer than the largest pause, connecting time included, starts the
    // backoff afresh. Shorter ones keep doubling it, so a relay that accepts and soon drops us is
    // not called at a steady fast rate.
    if (clock.now_ms() - start > kRelayBackoffMaxMs) backoff = kRelayBackoffFirstMs;
    say(in.log, LogLevel::Info,
        "relevo " + in.target.region + " (" + in.target.url + "): " + text + "; reintento en " +
            std::to_string(backoff / 1000) + " s");
    in.statuses->set_error(in.index);
    co_await clock.sleep_until(clock.now_ms() + backoff);
    if (co_await cancelled()) co_return;
    // Doubled after the sleep, so the log line above names the pause that was really used.
    backoff = std::min(2 * backoff, kRelayBackoffMaxMs);
  }
}

RelayHandle::RelayHandle(std::shared_ptr<RelayStatusList> statuses, std::shared_ptr<RelayWake> wake,
                         std::vector<std::function<void()>> stops)
    : statuses_(std::move(statuses)), wake_(std::move(wake)), stops_(std::move(stops)) {}

// The coroutines hold their own references to the status list and the wake object, so one that is
// still unwinding does not depend on this handle.
RelayHandle::~RelayHandle() {
  for (auto& stop : stops_) stop();
}

namespace {
Awaitable<void> relay_channel_prune_task(std::shared_ptr<RelayNetwork> network) {
  AsyncClock& clock = steady_async_clock();
  bool running = true;
  while (running) {
    co_await clock.sleep_for(kPrunePeriod);
    // Checked between the sleep and the sweep, so a cancelled sleep ends the loop without a last
    // prune.
    running = !co_await cancelled();
    if (running) network->prune_idle_channels(kPruneIdle);
  }
}
}  // namespace

// The record at position i belongs to relay i, and the task gets that same index for its updates.
// With no relays configured the prune task still starts.
std::unique_ptr<RelayHandle> spawn_relay_tasks(asio::any_io_executor ex, RelaySetInputs in) {
  std::vector<RelayStatus> records;
  for (const auto& r : in.relays) records.push_back(RelayStatus{r.url, r.region, "connecting", "", 0, false});
  auto statuses = std::make_shared<RelayStatusList>(std::move(records));
  auto wake = std::make_shared<RelayWake>();
  std::vector<std::function<void()>> stops;
  for (std::size_t i = 0; i < in.relays.size(); ++i) {
    RelayTaskInputs t;
    t.identity = in.identity;
    t.network = in.network;
    t.target = in.relays[i];
    t.stun = in.stun;
    t.force_relay = in.force_relay;
    t.member_keys = in.member_keys;
    t.read_key = in.read_key;
    t.statuses = statuses;
    t.index = i;
    t.group_changed = wake;
    t.log = in.log;
    stops.push_back(spawn_cancellable(ex, run_relay_task(std::move(t))));
  }
  stops.push_back(spawn_cancellable(ex, relay_channel_prune_task(in.network)));
  return std::make_unique<RelayHandle>(std::move(statuses), std::move(wake), std::move(stops));
}

}  // namespace zu::net
