// A running browser channel for the tests: the command harness's AppState in
// a data folder of its own, a private XDG_RUNTIME_DIR, the bridge with a fake
// window, the events with their payloads, a line client for the socket and a
// test extension that pairs with P-256 and seals its requests. Test thread,
// plus the channel's threads; the event list has its own lock.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zu/clock.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/fd.hpp"
#include "zu/pass/browser/local_socket.hpp"
#include "zu/pass/browser_channel/channel.hpp"
#include "zu/pass/browser_channel/install.hpp"
#include "zu/pass/browser_channel/listener.hpp"
#include "zu/pass/vault/crypto.hpp"
#include "zu/random.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::test {

inline constexpr auto kWait = std::chrono::seconds(60);

struct Event {
  std::string name;
  json::Value payload;
};

class ChannelFixture {
 public:
  zu::testing::TempDir runtime_dir{"xdg"};
  zu::testing::ScopedEnv env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  CommandHarness h;
  std::shared_ptr<pass::BridgeState> bridge = pass::install_browser_channel(h.state->services);
  std::unique_ptr<pass::BrowserChannel> channel;
  std::atomic<int> shows{0}, hides{0};
  std::atomic<bool> front{false};

  ChannelFixture() {
    // Work the commands leave running (the remember step after an unlock)
    // may emit after this fixture is gone: the events go to a sink it shares.
    h.state->host.emit = [sink = sink_](std::string_view e, const json::Value& p) {
      std::lock_guard lock(sink->mu);
      sink->events.push_back({std::string(e), p});
      sink->cv.notify_all();
    };
    bridge->window.show = [this] { ++shows; };
    bridge->window.in_front = [this] { return front.load(); };
    bridge->window.hide = [this] { ++hides; };
  }
  ~ChannelFixture() {
    if (channel) channel->stop();
  }

  void start() {
    channel = std::make_unique<pass::BrowserChannel>(*h.state, bridge);
    ASSERT_TRUE(channel->start());
  }

  // Opens a new vault and writes it to the data folder, so "unlock" finds it.
  void open_saved_vault() {
    h.open_vault("pw");
    {
      std::lock_guard lock(h.state->session_mutex);
      ASSERT_TRUE(pass::save_vault_in_data_dir(h.state->session));
    }
    load_pairings();
  }
  // The pairings of a vault put in place, as after any opening.
  void load_pairings() { h.state->services.load_browser_pairings(*h.state); }
  void unlock() {
    auto a = h.call_json("unlock", R"({"password":"pw"})");
    ASSERT_TRUE(a.resolved) << a.text;
  }

  // Waits for the next event of that name after `from` events.
  std::optional<Event> wait_event(std::string_view name, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, kWait, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (events_[i].name == name) {
          found = events_[i];
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t event_count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  struct EventSink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
  };
  std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
  std::mutex& mu_ = sink_->mu;
  std::condition_variable& cv_ = sink_->cv;
  std::vector<Event>& events_ = sink_->events;
};

// One connection to browser.sock: whole lines out, lines in with a deadline.
class LineClient {
 public:
  LineClient() {
    auto path = pass::browser::browser_socket_path().string();
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  bool send_raw(std::string_view bytes) {
    WriteAllOptions o;
    o.socket = true;
    return write_all(fd_.get(), bytes, o).ok();
  }
  bool send(const json::Value& v) { return send_raw(json::write(v) + "\n"); }
  void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }
  // The next line, or nothing at the end of the stream (or the deadline).
  std::optional<std::string> line() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (wait_fd(fd_.get(), POLLIN, deadline) != 1) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<json::Value> value() {
    auto l = line();
    if (!l) return std::nullopt;
    auto v = json::parse(*l);
    if (!v) return std::nullopt;
    return *v;
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  std::string buf_;
};

// The extension's side, written on OpenSSL's EVP layer: its own P-256 key,
// the agreement with the program's key, the code, and the sealed envelope.
class TestExtension {
 public:
  TestExtension() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    std::size_t len = 0;
    pub_.resize(65);
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub_.data(), pub_.size(), &len);
    pub_.resize(len);
  }
  ~TestExtension() { EVP_PKEY_free(key_); }
  const std::vector<std::uint8_t>& pub() const { return pub_; }

  json::Value pair_message(json::Value rid = 1) const {
    return json::Value{{"type", "pair"}, {"pub", base64_encode(pub_)}, {"name", "Test ext"}, {"browser", "firefox"},
                       {"rid", rid}};
  }

  // From the program's key in pairPending: the shared key and the code.
  bool agree(const std::string& program_pub_b64, std::string pid) {
    auto program = base64_decode(program_pub_b64);
    if (!program || program->size() != 65) return false;
    program_pub_ = *program;
    pid_ = std::move(pid);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, program->data(), program->size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_fromdata_init(fctx);
    EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(key_, nullptr);
    std::vector<std::uint8_t> shared(32);
    std::size_t slen = shared.size();
    bool ok = EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer(dctx, peer) == 1 &&
              EVP_PKEY_derive(dctx, shared.data(), &slen) == 1 && slen == 32;
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (!ok) return false;
    std::vector<std::uint8_t> both(pub_);
    both.insert(both.end(), program->begin(), program->end());
    auto salt = crypto::sha256(both);
    constexpr std::string_view info = "ZUPASS browser v1";
    auto k = crypto::hkdf_sha256(shared, salt, pass::bytes_of(info), 32);
    key_bytes_.assign(k.begin(), k.end());
    return true;
  }

  std::string code() const {
    std::string text = "ZUPASS|pair|";
    text.append(reinterpret_cast<const char*>(pub_.data()), pub_.size());
    text.append(reinterpret_cast<const char*>(program_pub_.data()), program_pub_.size());
    auto d = crypto::sha256(text);
    std::uint32_t v = ((std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) | (std::uint32_t(d[2]) << 8) | d[3]) % 1000000;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03u %03u", v / 1000, v % 1000);
    return buf;
  }

  const std::string& pid() const { return pid_; }
  const std::vector<std::uint8_t>& key() const { return key_bytes_; }

  // A "req" line around the inner request, with ts = now unless given.
  json::Value seal(json::Value inner, json::Value rid = 2, std::optional<std::int64_t> ts = std::nullopt) const {
    if (!inner.contains("ts")) inner["ts"] = ts.value_or(now_ms());
    auto nonce = random_bytes(12);
    std::string plain = json::write(inner);
    std::string aad = "ZUPASS|nm|v1|" + pid_ + "|e2a";
    auto c = pass::aes256gcm_seal(key_bytes_, nonce, pass::bytes_of(plain), pass::bytes_of(aad));
    return json::Value{{"type", "req"}, {"id", pid_}, {"n", base64_encode(nonce)}, {"c", base64_encode(c)}, {"rid", rid}};
  }

  // The inner reply of a "res" line, opened for "a2e".
  std::optional<json::Value> open(const json::Value& res) const {
    if (!res.is_object() || res.value("type", "") != "res") return std::nullopt;
    auto n = base64_decode(res["n"].get<std::string>());
    auto c = base64_decode(res["c"].get<std::string>());
    if (!n || !c) return std::nullopt;
    std::string aad = "ZUPASS|nm|v1|" + pid_ + "|a2e";
    auto plain = pass::aes256gcm_open(key_bytes_, *n, *c, pass::bytes_of(aad));
    if (!plain) return std::nullopt;
    auto v = json::parse(as_view(*plain));
    if (!v) return std::nullopt;
    return *v;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::vector<std::uint8_t> pub_;
  std::vector<std::uint8_t> program_pub_;
  std::vector<std::uint8_t> key_bytes_;
  std::string pid_;
};

// Pairs the extension over `client` and approves it in the window.
inline bool pair_and_approve(ChannelFixture& f, LineClient& client, TestExtension& ext) {
  std::size_t from = f.event_count();
  if (!client.send(ext.pair_message())) return false;
  auto pending = client.value();
  if (!pending || (*pending)["type"] != "pairPending") return false;
  if (!ext.agree((*pending)["pub"].get<std::string>(), (*pending)["pid"].get<std::string>())) return false;
  auto ev = f.wait_event("pair-request", from);
  if (!ev || ev->payload["code"] != ext.code()) return false;
  auto a = f.h.call("browser_decide", json::Value{{"pid", ext.pid()}, {"allow", true}});
  if (!a.resolved) return false;
  auto result = client.value();
  return result && *result == json::Value{{"ok", true}, {"pid", ext.pid()}, {"type", "pairResult"}};
}

// An open vault, the channel running and one connection on which `count`
// test extensions are paired and approved.
struct PairedChannel {
  ChannelFixture f;
  LineClient c{};
  std::vector<std::unique_ptr<TestExtension>> ext;
  explicit PairedChannel(int count = 1) {
    f.open_saved_vault();
    f.start();
    c = LineClient();
    for (int i = 0; i < count; ++i) {
      ext.push_back(std::make_unique<TestExtension>());
      if (!pair_and_approve(f, c, *ext.back())) ADD_FAILURE() << "pairing " << i << " failed";
    }
  }
};

}  // namespace zu::test
