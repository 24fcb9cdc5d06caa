/*
 * Connects a browser's message pipes to the running program. At the start it tries the browser
 * socket once, and the outcome fixes the mode for the life of the process. Without a connection,
 * one loop reads each message and answers it. With one, the main thread turns messages into JSON
 * lines for the socket, while a relay thread turns returned lines into messages on the output.
 * When the input ends in connected mode, the main thread closes its sending side and waits for the
 * relay, which ends the process once the program has closed too.
 */
#include "zu/pass/browser/native_host.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "zu/fd.hpp"
#include "zu/json.hpp"
#include "zu/pass/browser/local_socket.hpp"
#include "zu/utf8.hpp"

extern char** environ;

namespace zu::pass::browser {
namespace {

json::ReadOptions lenient() {
  json::ReadOptions o;
  // With {"rid":1,"rid":2} the value 2 is used, and the message is not refused.
  o.duplicates = json::Duplicates::LastWins;
  return o;
}

// A connected socket to the program, only when its peer runs as this user.
UniqueFd connect_program() {
  auto path = browser_socket_path().string();
  sockaddr_un addr{};
  // The path and its closing zero byte must both fit. A path that is too long is handled like a
  // program that is not running, as is every other failure here.
  if (path.size() >= sizeof addr.sun_path) return {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  int r;
  do r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  if (r != 0 || !peer_is_same_user(fd.get())) return {};
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  WriteAllOptions o;
  o.socket = true;
  return write_all(fd, bytes, o).ok();
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes trailing White_Space characters of valid UTF-8 text.
std::string_view trim_end_unicode(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    // Walks back over continuation bytes (10xxxxxx) to the start of the last character. For the
    // bytes C2 A0 it stops at C2 and decodes (2 << 6) | 0x20 = 0xA0, a no-break space, which is
    // cut off. No white space needs four bytes, so such characters get a value outside Unicode and
    // end the loop.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::string_view last = s.substr(start);
    char32_t c = 0;
    unsigned char b0 = static_cast<unsigned char>(last[0]);
    if (last.size() == 1) c = b0;
    else if (last.size() == 2) c = ((b0 & 0x1F) << 6) | (last[1] & 0x3F);
    else if (last.size() == 3) c = ((b0 & 0x0F) << 12) | ((last[1] & 0x3F) << 6) | (last[2] & 0x3F);
    else c = 0x110000;
    if (!is_unicode_space(c)) return s;
    s = s.substr(0, start);
  }
}

// Held around each framed write, so that a length and its text stay together. In connected mode
// the relay does the writing, otherwise not_connected_loop.
std::mutex g_out_mutex;

// Socket to standard output; ends the process when the program closes.
[[noreturn]] void relay(UniqueFd sock, int out_fd) {
  // Bytes not yet ended by a line feed. One recv may bring part of a line or several lines.
  std::string pending;
  char buf[8192];
  bool out_ok = true;
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // _exit is used because the main thread may be blocked reading input and could not be asked to
    // return.
    if (n < 0 || (n == 0 && pending.empty())) ::_exit(0);
    // At the end of the stream an unfinished last line still counts.
    if (n == 0) pending.push_back('\n');
    // At the end of the stream n is 0 and nothing is added here. The line feed pushed above
    // completes the last line, and the next recv returns 0 with pending empty, which ends the
    // process.
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Must come before the trimming, which relies on valid UTF-8 to find where characters start.
      if (!utf8_valid(line)) ::_exit(0);
      std::string_view text = trim_end_unicode(line);
      // After a failed write the loop still reads and drops lines, so the program does not block
      // on a full socket.
      if (text.empty() || !out_ok) continue;
      std::lock_guard lock(g_out_mutex);
      if (!write_native_message(out_fd, text)) out_ok = false;  // the main thread goes on alone
    }
  }
}

// True means that the process was started, not that it went on to run well.
bool launch(const std::optional<std::string>& exe) {
  if (!exe) return false;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The child must not inherit the browser's pipes: its output would mix with the messages, and an
  // open copy would hide the end of the stream from the browser.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A new session separates the program from the host's process group. Signals are reset because
  // an ignored SIGPIPE, as run_browser_host sets it, would otherwise carry over into the new
  // program.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::string arg0 = *exe, arg1 = "--background";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int r = posix_spawn(&pid, exe->c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return r == 0;
}

Status not_connected_loop(const HostOptions& o) {
  for (;;) {
    auto msg = read_native_message(o.in_fd);
    if (!msg) return fail(msg.error());
    if (std::holds_alternative<EndOfInput>(*msg)) return {};
    const auto& bytes = std::get<0>(*msg);
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), lenient());
    // Unreadable JSON becomes null and is still answered, with a null rid, so the extension is not
    // left waiting.
    json::Value v = parsed ? std::move(*parsed) : json::Value(nullptr);
    json::Value rid = nullptr;
    if (v.is_object())
      if (auto it = v.find("rid"); it != v.end()) rid = *it;
    json::Value reply = json::Value::object();
    auto type = v.is_object() ? v.find("type") : v.end();
    if (v.is_object() && type != v.end() && type->is_string() && type->get<std::string>() == "launch") {
      reply["type"] = "launched";
      reply["ok"] = launch(o.executable);
    } else {
      reply["type"] = "error";
      reply["error"] = "app_not_running";
    }
    reply["rid"] = std::move(rid);
    std::lock_guard lock(g_out_mutex);
    if (auto st = write_native_message(o.out_fd, json::write(reply)); !st) return st;
  }
}

Status connected_loop(const HostOptions& o, int sock, std::thread& relay_thread) {
  for (;;) {
    auto msg = read_native_message(o.in_fd);
    if (!msg) return fail(msg.error());
    // Closing only the sending side tells the program that no more requests come, while its
    // remaining answers can still arrive through the relay.
    if (std::holds_alternative<EndOfInput>(*msg)) {
      ::shutdown(sock, SHUT_WR);
      relay_thread.join();  // the relay ends the process
      return {};
    }
    const auto& bytes = std::get<0>(*msg);
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), lenient());
    // Unlike in not_connected_loop, unreadable JSON is dropped here without an answer.
    if (!parsed) continue;
    // Writing the parsed value again puts it on one line: line breaks between tokens disappear and
    // those inside strings are escaped, so a line feed can mark the end of the message.
    std::string line = json::write(*parsed);
    line.push_back('\n');
    if (!send_all(sock, line)) return fail("enviar al programa");
  }
}

}  // namespace

Result<std::variant<std::vector<std::uint8_t>, EndOfInput>> read_native_message(int fd) {
  std::uint8_t len_bytes[4];
  ssize_t n = read_full(fd, len_bytes, 4);
  if (n < 0) return fail("leer la entrada: " + std::string(std::strerror(errno)));
  // Fewer than four bytes mean that the browser closed the pipe, which is the normal end. Input
  // that stops inside a body is an error instead.
  if (n < 4) return EndOfInput{};
  std::uint32_t len;
  std::memcpy(&len, len_bytes, 4);
  // Checked before the buffer is made, so a wrong length cannot cause a large allocation.
  if (len > kMaxNativeMessage) return fail("message too large");
  std::vector<std::uint8_t> body(len);
  n = read_full(fd, body.data(), len);
  if (n < 0) return fail("leer la entrada: " + std::string(std::strerror(errno)));
  if (static_cast<std::size_t>(n) < len) return fail("entrada cortada");
  return body;
}

Status write_native_message(int fd, std::string_view text) {
  std::uint32_t len = static_cast<std::uint32_t>(text.size());
  // Length and text share one buffer, so a message goes out through a single write_all call.
  std::string out(4 + text.size(), '\0');
  std::memcpy(out.data(), &len, 4);
  std::memcpy(out.data() + 4, text.data(), text.size());
  if (!write_all(fd, out).ok()) return fail("escribir la salida");
  return {};
}

Status run_browser_host(const HostOptions& options) {
  // Writing to a closed pipe or socket now returns an error that the loops can handle, instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  UniqueFd sock = connect_program();
  if (!sock) return not_connected_loop(options);
  // The relay owns this duplicate, so neither thread closes the other's descriptor. Both refer to
  // the same connection, so the shutdown in connected_loop takes effect for the relay as well.
  UniqueFd second(::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0));
  if (!second) return fail("duplicar el enchufe");
  int main_fd = sock.get();
  std::thread relay_thread([s = std::move(second), out = options.out_fd]() mutable { relay(std::move(s), out); });
  auto st = connected_loop(options, main_fd, relay_thread);
  // On an error the relay may still wait in recv. Destroying a joinable std::thread would call
  // std::terminate, so it is let go and ends with the process.
  if (relay_thread.joinable()) relay_thread.detach();
  return st;
}

}  // namespace zu::pass::browser
