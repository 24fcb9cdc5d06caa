// Test support: a stand-in for the engine's api.sock that answers each request
// line with a fixed reply chosen by its action, and records what it was sent.
// The server runs one thread of its own; the accessors may be called from the
// test's thread while it runs.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zu/fd.hpp"
#include "zu/json.hpp"

namespace zu::testing {

class CannedServer {
 public:
  // What a connection with a given action gets.
  struct Answer {
    std::string line;     // sent as it is (add the "\n" yourself)
    bool hang = false;    // read the request, answer nothing, keep the connection open
  };

  explicit CannedServer(std::filesystem::path socket) : path_(std::move(socket)) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    std::filesystem::create_directories(path_.parent_path());
    ::unlink(path_.c_str());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0)
      listener_.reset();
    thread_ = std::thread([this] { run(); });
  }
  ~CannedServer() {
    stop_ = true;
    thread_.join();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  bool listening() const { return listener_.valid(); }
  const std::filesystem::path& path() const { return path_; }

  // The reply to requests whose "action" is this one; "" answers requests
  // that have no action or one without a reply of its own.
  void reply(const std::string& action, std::string line) { set(action, Answer{std::move(line)}); }
  void reply_json(const std::string& action, const json::Value& v) { reply(action, json::write(v) + "\n"); }
  void hang(const std::string& action) { set(action, Answer{{}, true}); }

  // The request lines received, in order, without their line feeds.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests' actions, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      auto v = json::parse(r);
      out.push_back(v && v->is_object() && v->contains("action") && (*v)["action"].is_string()
                        ? (*v)["action"].get<std::string>()
                        : std::string());
    }
    return out;
  }

 private:
  void set(const std::string& action, Answer a) {
    std::lock_guard lock(mu_);
    answers_[action] = std::move(a);
  }

  std::optional<Answer> answer_for(const std::string& line) {
    std::string action;
    if (auto v = json::parse(line); v && v->is_object() && v->contains("action") && (*v)["action"].is_string())
      action = (*v)["action"].get<std::string>();
    std::lock_guard lock(mu_);
    requests_.push_back(line);
    if (auto it = answers_.find(action); it != answers_.end()) return it->second;
    if (auto it = answers_.find(""); it != answers_.end()) return it->second;
    return std::nullopt;  // closes without answering
  }

  void run() {
    std::vector<UniqueFd> held;
    while (!stop_) {
      if (!listener_ || wait_fd(listener_.get(), POLLIN, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)) <= 0)
        continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string line;
      char c;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (wait_fd(conn.get(), POLLIN, until) > 0 && ::recv(conn.get(), &c, 1, 0) == 1 && c != '\n') line.push_back(c);
      const auto a = answer_for(line);
      if (a && a->hang) {
        held.push_back(std::move(conn));
        continue;
      }
      if (a) {
        WriteAllOptions o;
        o.socket = true;
        (void)write_all(conn.get(), a->line, o);
      }
    }
  }

  std::filesystem::path path_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zu::testing
