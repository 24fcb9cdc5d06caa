#include "zu/sync/api/pairing.hpp"

namespace zu::sync {

namespace {

bool session_open(const PairingSession& s, std::chrono::steady_clock::time_point now) {
  return s.state == PairingSession::State::Waiting && now < s.deadline && s.failed_codes < kPairMaxFailedCodes;
}

}  // namespace

std::optional<PairingSession> PairingBoard::snapshot() const {
  std::lock_guard lock(mu_);
  return session_;
}

void PairingBoard::set(std::optional<PairingSession> session) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
}

bool PairingBoard::open() const {
  const auto s = snapshot();
  return s && session_open(*s, std::chrono::steady_clock::now());
}

json::Value PairingBoard::status_value() const {
  const auto s = snapshot();
  json::Value v = json::Value::object();
  if (!s) {
    v["open"] = false;
    v["state"] = "none";
    return v;
  }
  const auto now = std::chrono::steady_clock::now();
  std::string state;
  switch (s->state) {
    case PairingSession::State::Waiting:
      state = now >= s->deadline                         ? "expired"
              : s->failed_codes >= kPairMaxFailedCodes ? "too_many_attempts"
                                                        : "waiting";
      break;
    case PairingSession::State::Paired: state = "paired"; break;
    case PairingSession::State::Failed: state = "failed"; break;
  }
  v["open"] = state == "waiting";
  v["state"] = state;
  const auto left = s->deadline > now ? std::chrono::duration_cast<std::chrono::seconds>(s->deadline - now).count() : 0;
  v["expires_secs"] = static_cast<std::uint64_t>(left);
  v["name"] = s->state == PairingSession::State::Paired ? json::Value(s->name) : json::Value(nullptr);
  v["error"] = s->state == PairingSession::State::Failed ? json::Value(s->error) : json::Value(nullptr);
  v["attempts"] = s->failed_codes;
  return v;
}

void PairingBoard::set_exchange(StartFn start, JoinFn join) {
  std::lock_guard lock(mu_);
  start_ = std::move(start);
  join_ = std::move(join);
}

PairingBoard::StartFn PairingBoard::starter() const {
  std::lock_guard lock(mu_);
  return start_;
}

PairingBoard::JoinFn PairingBoard::joiner() const {
  std::lock_guard lock(mu_);
  return join_;
}

}  // namespace zu::sync
