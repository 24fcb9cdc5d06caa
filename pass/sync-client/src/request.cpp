/*
 * Talks to the engine over its Unix socket, one connection per request: a JSON line goes out, a
 * JSON line comes back. engine_call does the exchange and sorts the result into a reply, a refusal
 * by the engine, an I/O error or no engine running. engine_request adds the action and drops the
 * peer's pid, and engine_hello repeats it until the engine answers. systemctl_user stands apart
 * and runs the service manager.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "zu/pass/process.hpp"
#include "zu/fd.hpp"
#include "zu/os_error.hpp"
#include "zu/pass/engine_client.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace {

constexpr std::chrono::seconds kSendTimeout{5};
constexpr std::chrono::seconds kHelloTimeout{5};
constexpr std::chrono::milliseconds kPollInterval{200};
constexpr std::size_t kReadBuffer = 8192;

EngineClientError io_errno(int err) { return EngineClientError::io(os_error_text(err)); }

bool set_timeout(int fd, int option, std::chrono::seconds secs) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(secs.count());
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

ClientResult<UniqueFd> connect_engine(pid_t& peer_pid) {
  const std::string path = engine_socket_path().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the zeroed address supplies. A longer
  // one cannot be connected to and reads as no engine.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(EngineClientError::not_running());
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(io_errno(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // A missing socket file and one with nobody listening give the same answer, which lets callers
  // treat both as an engine to be started.
  if (rc != 0) return std::unexpected(EngineClientError::not_running());
  // Only an engine of this user may answer for it.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(io_errno(errno));
  if (cred.uid != ::geteuid()) return std::unexpected(EngineClientError::io("the socket belongs to another user"));
  peer_pid = cred.pid;
  return fd;
}

// Up to and including the first line feed, or to the end of the stream.
ClientResult<std::string> read_line(int fd) {
  std::string line;
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    // A stream that ends without a line feed still yields what came before it; an empty result
    // then fails to parse in engine_call.
    if (n == 0) return line;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const auto lf = got.find('\n');
    if (lf != std::string_view::npos) {
      // Bytes received after the line feed are dropped, as a connection carries a single reply.
      line.append(got.substr(0, lf + 1));
      return line;
    }
    line.append(got);
  }
}

}  // namespace

std::string EngineClientError::text() const {
  switch (kind) {
    case Kind::NotRunning:
      return "not_running";
    case Kind::Engine:
      return error;
    case Kind::Io:
      return "io: " + error;
  }
  return error;
}

ClientResult<EngineReply> engine_call(const json::Value& request, std::chrono::seconds read_timeout) {
  EngineReply reply;
  // A zero receive time-out would mean none at all; the system refuses it too.
  if (read_timeout.count() <= 0) return std::unexpected(io_errno(EINVAL));
  UniqueFd fd = ZU_TRY(connect_engine(reply.peer_pid));
  // The receive limit applies to each recv and not to the whole reply, so a peer that keeps
  // sending small pieces can take longer in total.
  if (!set_timeout(fd.get(), SO_RCVTIMEO, read_timeout) || !set_timeout(fd.get(), SO_SNDTIMEO, kSendTimeout))
    return std::unexpected(io_errno(errno));
  const std::string line = json::write(request) + "\n";
  WriteAllOptions opts;
  opts.socket = true;
  const auto written = write_all(fd.get(), line, opts);
  if (written.no_progress) return std::unexpected(EngineClientError::io("failed to write whole buffer"));
  if (!written.ok()) return std::unexpected(io_errno(written.error));
  auto text = ZU_TRY(read_line(fd.get()));
  fd.reset();
  if (!utf8_valid(text)) return std::unexpected(EngineClientError::io("stream did not contain valid UTF-8"));
  auto value = json::parse(unicode_trim(text));
  // Covers a connection closed without an answer as well: empty text is not JSON.
  if (!value) return std::unexpected(EngineClientError::not_running());
  const json::Value& v = *value;
  if (v.is_object()) {
    const auto ok = v.find("ok");
    // Only the boolean true counts. The string "true", a false or a missing member makes the reply
    // a refusal, with the code "error" when it names none.
    if (ok != v.end() && ok->is_boolean() && ok->get<bool>()) {
      reply.value = std::move(*value);
      return reply;
    }
    const auto err = v.find("error");
    const auto detail = v.find("detail");
    return std::unexpected(EngineClientError::engine(
        err != v.end() && err->is_string() ? err->get<std::string>() : "error",
        detail != v.end() && detail->is_string() ? detail->get<std::string>() : ""));
  }
  return std::unexpected(EngineClientError::engine("error"));
}

ClientResult<json::Value> engine_request(std::string_view action, const json::Value& params,
                                         std::chrono::seconds read_timeout) {
  json::Value request = params.is_object() ? params : json::Value::object();
  // Set after the parameters are taken over, so an "action" among them is overwritten. Parameters
  // that are not an object are replaced by an empty one.
  request["action"] = std::string(action);
  auto reply = ZU_TRY(engine_call(request, read_timeout));
  return std::move(reply.value);
}

bool engine_hello(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (engine_request("hello", json::Value::object(), kHelloTimeout)) return true;
    // Checked after a try, so a time-out of zero still asks once. A try that blocks can run past
    // the deadline, since it has its own receive limit.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool systemctl_user(const std::vector<std::string>& args) {
  if (env_trimmed("ZUSYNC_CLIENT_NO_SYSTEMD") == "1") return false;
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  // False also when the program could not be started or died by a signal, because an empty result
  // does not equal 0.
  return detail::run_quiet(argv) == 0;
}

}  // namespace zu::pass
