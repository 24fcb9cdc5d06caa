// Test support for both updaters: a loopback HTTP server with canned replies
// (whole, or in chunks with a pause to let two downloads meet) and signatures
// made with the tests' key. A server is driven from one test thread; it serves
// each connection on a thread of its own and counts the requests per path.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/fd.hpp"
#include "zu/files.hpp"
#include "zu/update/testing/test_key.hpp"

namespace zu::update::testing {

// A body of 10 bytes with a chunk of 4 goes out as writes of 4, 4 and 2 bytes. The Content-Length
// header states the whole size in either mode, so a client knows from the start how much is still
// to come.
struct Reply {
  int status = 200;
  std::string body;
  std::size_t chunk = 0;                 // 0: the body in one write
  std::chrono::milliseconds pause{0};    // between chunks
};

class HttpServer {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back; servers can then run side by side. The socket listens before the thread starts, so a
  // client may connect as soon as the constructor returns.
  HttpServer() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Once the accept thread has been joined, no new worker can appear. The
  // workers are then moved out under the lock but joined without it, because serve() takes the
  // same mutex and would otherwise deadlock with the join.
  ~HttpServer() {
    stop_ = true;
    accept_thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Replaces an earlier reply for the path. serve() copies the reply under the lock, so a change
  // reaches later requests and leaves one already being sent as it was.
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Counts requests whose header arrived in full, also those answered 404, because serve() adds to
  // the count before it looks for a reply.
  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::string last_user_agent() const {
    std::lock_guard lock(mu_);
    return user_agent_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 50 ms limit lets the loop see stop_ while no client connects. A timeout and a poll
      // error are treated alike: look at stop_ and try again.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      // A finished worker stays in the vector until the destructor joins it.
      workers_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
    }
  }

  void serve(UniqueFd fd) {
    std::string request;
    char buf[4096];
    // The header may arrive in several pieces, so bytes are gathered until the blank line that
    // ends it. A client that closes earlier gets no answer and is not counted.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first_space = request.find(' ');
    // For "GET /feed.json HTTP/1.1" the spaces are at 3 and 14, so 14 - 3 - 1 = 10 characters are
    // taken from position 4: "/feed.json". A query string stays part of the path.
    const auto path = request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
    Reply reply{404, "missing"};
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      // The name is matched in exactly this spelling, and 12 is its length with the colon and the
      // space. A request without the header leaves the previous value in place.
      if (const auto ua = request.find("User-Agent: "); ua != std::string::npos)
        user_agent_ = request.substr(ua + 12, request.find("\r\n", ua) - ua - 12);
      if (const auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    WriteAllOptions o;
    o.socket = true;
    const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                             std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!write_all(fd.get(), head, o).ok()) return;
    // With chunk 0 the step is the body's size, so one pass sends everything. An empty body skips
    // the loop, and the client gets the header alone.
    const std::size_t step = reply.chunk == 0 ? std::max<std::size_t>(reply.body.size(), 1) : reply.chunk;
    for (std::size_t at = 0; at < reply.body.size(); at += step) {
      if (!write_all(fd.get(), std::string_view(reply.body).substr(at, step), o).ok()) return;
      // The pause also follows the last chunk, so the connection closes that much later than the
      // last byte was sent.
      if (reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
    }
  }

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  // Guards workers_, replies_, hits_ and user_agent_. The listener and the port need no lock,
  // since they are set before the accept thread starts and stay unchanged while it runs.
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::string user_agent_;
};

// The whole file ("" when it cannot be read).
inline std::string read_all(const std::filesystem::path& p) {
  // Reads at most 2^31 bytes, that is 2 GiB.
  auto bytes = zu::read_file(p, std::size_t(1) << 31);
  return bytes ? std::move(*bytes) : std::string();
}

inline std::string sha256_hex(std::string_view bytes) { return hex_encode(crypto::sha256(bytes)); }

// Base64 of the tests' key's Ed25519 signature of the message.
inline std::string sign_message(std::string_view message) {
  std::array<std::uint8_t, 32> seed{};
  // The seed bytes run from 1 to 32. kTestPublicKey is the public half of this seed, so the two
  // must change together.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::array<std::uint8_t, 64> sig{};
  // Ed25519 signatures are deterministic: the same message gives the same text in every run.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       sk.data());
  return base64_encode(sig);
}

}  // namespace zu::update::testing
