/*
 * Serves a JSON API over a Unix socket, one request and one reply per line. api_listen prepares
 * the folder and the socket, and api_accept_loop starts a coroutine for each client of the same
 * user. That coroutine cuts its input into lines, has api_answer_line build each reply and writes
 * it before taking the next line, so replies keep the order of the requests. A subscribe request
 * turns the connection into a stream of events for the rest of its life. The connections share one
 * ApiLoad, which counts them and the bytes of their unfinished lines.
 */
#include "zu/sync/api/server.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "zu/os_error.hpp"
#include "zu/sync/api/helpers.hpp"
#include "zu/sync/log.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

// g++ 12 at -O2 pairs Asio's coroutine-frame operator delete with the
// aligned_alloc it inlined from operator new and warns; the pair is Asio's own
// and matches (free after aligned_alloc).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zu::sync {

namespace asio = boost::asio;
using boost::system::error_code;
using Local = asio::local::stream_protocol;

namespace {

// How often an idle subscriber looks for new events.
inline constexpr std::chrono::milliseconds kEventPoll{50};

std::string reply_line(const json::Value& reply) {
  std::string out = json::write(reply);
  out.push_back('\n');
  return out;
}

void log_end(std::string_view what) { log_debug(std::string("API: ") + std::string(what)); }

// Whether a subscriber went away: hung up or reset. One that only ended its
// sending half (a client piping its request in) still reads the events.
// Bytes it sends after subscribing are read and dropped. Never blocks.
bool subscriber_gone(ApiStream& stream) {
  const int fd = stream.native_handle();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a look, not a wait: a quiet socket ends the check here.
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    char drop[512];
    const ssize_t n = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
    if (n == 0) return false;  // its sending half is closed
    // Would-block means the socket is drained and the subscriber still there; an interrupted read
    // is left to the next check. Other errors count as gone.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// One open connection, counted while it lives.
class ConnectionSlot {
 public:
  // Shares ownership of the load, so the count can still be lowered once the context has been
  // released.
  explicit ConnectionSlot(std::shared_ptr<ApiLoad> load) : load_(std::move(load)) { ++load_->connections; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { --load_->connections; }

 private:
  std::shared_ptr<ApiLoad> load_;
};

// The bytes of one connection's unfinished line, charged to the shared bound.
class BufferCharge {
 public:
  explicit BufferCharge(std::shared_ptr<ApiLoad> load) : load_(std::move(load)) {}
  BufferCharge(const BufferCharge&) = delete;
  BufferCharge& operator=(const BufferCharge&) = delete;
  ~BufferCharge() { set(0); }
  // False, charging nothing more, when `bytes` would pass the shared bound.
  bool set(std::size_t bytes) {
    // Only the difference is charged. With 100 bytes held, set(300) adds 200 to the shared total,
    // and set(50) after it takes 250 off. A refused call leaves held_ as it was, so the destructor
    // gives back exactly what was charged.
    if (bytes > held_) {
      const std::size_t more = bytes - held_;
      // A failed exchange reloads `now`, so the bound is checked again against what other
      // connections have charged meanwhile; a plain check followed by an add could pass it.
      std::size_t now = load_->buffered.load();
      do {
        if (now + more > load_->max_buffered) return false;
      } while (!load_->buffered.compare_exchange_weak(now, now + more));
    } else {
      load_->buffered -= held_ - bytes;
    }
    held_ = bytes;
    return true;
  }

 private:
  std::shared_ptr<ApiLoad> load_;
  std::size_t held_ = 0;
};

// Sends events as JSON lines until the client leaves, a write fails, an event cannot be converted
// or the broadcast closes. It polls instead of waiting on the receiver, so an event published
// during a pause goes out up to about 50 ms late.
asio::awaitable<void> run_subscription(ApiStream& stream,
                                       std::vector<std::string> filter, EventBroadcast::Receiver receiver) {
  asio::steady_timer timer(stream.get_executor());
  std::string line;
  line.reserve(128);
  for (;;) {
    // Looked at on every turn, so a client that left frees its descriptor
    // within one poll, not at the next event.
    if (subscriber_gone(stream)) {
      log_end("suscriptor desconectado");
      co_return;
    }
    auto got = receiver.try_recv();
    if (got.kind == EventBroadcast::Received::Kind::Closed) co_return;
    // A subscriber that fell behind is not told so; the stream goes on with what the receiver
    // returns next.
    if (got.kind == EventBroadcast::Received::Kind::Lagged) continue;
    if (got.kind == EventBroadcast::Received::Kind::Timeout) {
      timer.expires_after(kEventPoll);
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Filtered out without a pause, so a run of unwanted events is passed over quickly.
    if (!subscribe_passes(got.event, filter)) continue;
    line.clear();
    if (auto ok = api_event_to_json(got.event, line); !ok) {
      log_end(ok.error().text());
      co_return;
    }
    line.push_back('\n');
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log_end(ec.message());
      co_return;
    }
  }
}

}  // namespace

// Reads the app names from "apps". An empty result lets every app through, and that is also what a
// missing or non-array "apps" gives. Entries that are not strings are dropped: ["a", 1] filters on
// "a" alone.
std::vector<std::string> subscribe_filter(const json::Value& request) {
  std::vector<std::string> out;
  if (!request.is_object()) return out;
  const auto it = request.find("apps");
  if (it == request.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The filter applies to events that name an app. Device events pass whatever the filter holds, and
// other kinds are not sent.
bool subscribe_passes(const Event& event, const std::vector<std::string>& filter) {
  const auto allowed = [&](const std::string& app) {
    return filter.empty() || std::find(filter.begin(), filter.end(), app) != filter.end();
  };
  if (const auto* c = std::get_if<Event::Changed>(&event.v)) return allowed(c->app);
  if (const auto* h = std::get_if<Event::Held>(&event.v)) return allowed(h->app);
  return std::holds_alternative<Event::Devices>(event.v);
}

// Builds the outcome and leaves the writing to the caller. Blank lines set skip and get no reply,
// while a line that does not parse gets the fixed error line, without an id.
asio::awaitable<ApiLineOutcome> api_answer_line(std::string_view line, std::shared_ptr<ApiContext> ctx) {
  ApiLineOutcome out;
  if (unicode_trim(line).empty()) {
    out.skip = true;
    co_return out;
  }
  auto parsed = json::parse(line);
  if (!parsed) {
    out.reply = std::string(kBadJsonLine);
    co_return out;
  }
  out.request = std::move(*parsed);
  // The id is echoed with whatever JSON type the client gave it, or null when absent. A request
  // that is not an object goes to the dispatcher with an empty action.
  json::Value id = nullptr;
  std::string action;
  if (out.request.is_object()) {
    if (auto it = out.request.find("id"); it != out.request.end()) id = *it;
    if (auto a = json_get_str(out.request, "action")) action = std::move(*a);
  }
  if (action == "subscribe") {
    // The subscription itself is made by the caller, which owns the stream and needs the request
    // again for the filter.
    out.subscribe = true;
    json::Value reply = json::Value::object();
    reply["id"] = std::move(id);
    reply["ok"] = true;
    out.reply = reply_line(reply);
    co_return out;
  }
  auto result = co_await api_dispatch(std::move(action), ctx, out.request);
  json::Value reply;
  if (result) {
    reply = std::move(*result);
    // Set after the action's own fields, as the id is below, so a result that uses "ok" or "id"
    // has them replaced. A result that is not an object is sent as it is, with neither.
    if (reply.is_object()) reply["ok"] = true;
  } else {
    const std::string detail = result.error().text();
    reply = json::Value::object();
    reply["ok"] = false;
    // The key and the detail come from the same error text: the key is derived from it, the detail
    // carries it whole.
    reply["error"] = api_error_key(detail);
    reply["detail"] = detail;
  }
  if (reply.is_object()) reply["id"] = std::move(id);
  out.reply = reply_line(reply);
  co_return out;
}

namespace {

// Ends by returning, whatever the cause; closing the stream is left to its owner. The client gets
// no error line when its input is too long, is not valid UTF-8 or passes the shared bound.
asio::awaitable<void> connection_lines(ApiStream& stream, std::shared_ptr<ApiContext> ctx) {
  BufferCharge charge(ctx->load);
  std::string buffer;
  std::array<char, kApiReadBuffer> chunk{};
  // Saves searching the same bytes twice. With "abc" buffered and no line feed, scanned is 3; if
  // "d\n" arrives next, the search starts there and finds the feed at 4.
  std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
  bool at_end = false;
  for (;;) {
    std::size_t nl = buffer.find('\n', scanned);
    while (nl == std::string::npos && !at_end) {
      scanned = buffer.size();
      if (buffer.size() > kApiMaxLine) {
        log_end("línea de más de 1 MiB: conexión cerrada");
        co_return;
      }
      error_code ec;
      const std::size_t n =
          co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        // Not yet the end of the work: lines already buffered, and a last one without a line feed,
        // are still answered.
        at_end = true;
        break;
      }
      if (ec) {
        log_end(ec.message());
        co_return;
      }
      // Charged before the bytes are appended, so the buffer does not grow past what the shared
      // bound allowed.
      if (!charge.set(buffer.size() + n)) {
        log_end("demasiados datos en espera en el API: conexión cerrada");
        co_return;
      }
      buffer.append(chunk.data(), n);
      nl = buffer.find('\n', scanned);
    }
    std::string_view line;
    std::size_t consumed = 0;
    if (nl != std::string::npos) {
      line = std::string_view(buffer).substr(0, nl);
      consumed = nl + 1;
    } else {
      if (buffer.empty()) co_return;  // the end of the stream
      line = buffer;
      consumed = buffer.size();
    }
    // Needed besides the check in the read loop: the last read may bring the line feed together
    // with enough bytes to pass the limit. The feed itself does not count, but a trailing carriage
    // return does.
    if (line.size() > kApiMaxLine) {
      log_end("línea de más de 1 MiB: conexión cerrada");
      co_return;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Checked on the whole line, since one read may end in the middle of a character.
    if (!utf8_valid(line)) {
      log_end("stream did not contain valid UTF-8");
      co_return;
    }
    // `line` points into buffer, so the erase has to wait until the answer is complete.
    auto outcome = co_await api_answer_line(line, ctx);
    buffer.erase(0, consumed);
    (void)charge.set(buffer.size());
    // What is left may already hold the next line, and its bytes have moved to the front, so the
    // search starts over.
    scanned = 0;
    if (outcome.skip) continue;
    std::optional<EventBroadcast::Receiver> receiver;
    // Subscribed before the reply goes out, so no event after it is missed.
    if (outcome.subscribe) receiver.emplace(ctx->node->engine->events().subscribe());
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(outcome.reply), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log_end(ec.message());
      co_return;
    }
    if (receiver) {
      // The connection does not return to requests after this; lines still in the buffer are
      // dropped.
      auto filter = subscribe_filter(outcome.request);
      auto streaming = run_subscription(stream, std::move(filter), std::move(*receiver));
      co_await std::move(streaming);
      co_return;
    }
  }
}

// A connection counted from its accept, before its coroutine first runs.
asio::awaitable<void> counted_connection(ApiStream stream, std::shared_ptr<ApiContext> ctx,
                                         std::unique_ptr<ConnectionSlot> slot) {
  // Stream and slot are parameters by value, so the coroutine frame owns both, and an exception
  // releases them as well.
  co_await connection_lines(stream, std::move(ctx));
  slot.reset();
}

}  // namespace

// The slot is taken when the coroutine first runs, not when it is created, and before ctx is moved
// on.
asio::awaitable<void> api_connection(ApiStream stream, std::shared_ptr<ApiContext> ctx) {
  ConnectionSlot slot(ctx->load);
  co_await connection_lines(stream, std::move(ctx));
}

namespace {

Result<Local::endpoint> endpoint_of(const std::filesystem::path& path) {
  // sun_path also needs room for the ending null: where it has 108 bytes, as on Linux, a path of
  // 107 fits and one of 108 is refused.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    return fail("socket " + path.string() + ": la ruta no cabe en una dirección de socket");
  return Local::endpoint(path.native());
}

// The socket's folder: this user's real folder, 0700.
Status prepare_socket_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(errno_error(folder.string(), ec.value()));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder is refused by the next check.
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_error(folder.string(), errno));
  if (!S_ISDIR(st.st_mode)) return fail("socket: " + folder.string() + " no es una carpeta");
  if (st.st_uid != ::geteuid()) return fail("socket: la carpeta " + folder.string() + " es de otro usuario");
  // The mask takes in the setuid, setgid and sticky bits, so 0755 and 01700 are both corrected. A
  // folder just created has its mode from the umask and usually passes here too.
  if ((st.st_mode & 07777) != 0700) {
    ::chmod(folder.c_str(), 0700);
    // The mode is read back because what counts is the mode the folder really has, not what chmod
    // returned.
    if (::lstat(folder.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700)
      return fail("socket: la carpeta " + folder.string() + " no tiene el modo 0700");
  }
  return {};
}

// Connects synchronously on a context of its own, which needs no run loop. A socket file left
// behind by a process that ended refuses the connection.
bool someone_answers(const Local::endpoint& endpoint) {
  asio::io_context io;
  Local::socket probe(io);
  error_code ec;
  probe.connect(endpoint, ec);
  return !ec;
}

}  // namespace

Result<Local::acceptor> api_listen(asio::any_io_executor executor, const std::filesystem::path& path) {
  if (path.has_parent_path()) ZU_TRY(prepare_socket_folder(path.parent_path()));
  auto endpoint = endpoint_of(path);
  struct stat st {};
  // The probe comes before the unlink: removing the file of a running service would leave it
  // listening where no new client could reach it.
  if (endpoint && ::lstat(path.c_str(), &st) == 0) {
    if (someone_answers(*endpoint)) return fail("ya hay un Zu Sync en marcha (socket " + path.string() + ")");
    // Only a stale socket of this user goes; anything else stays, and the bind reports it.
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
  }
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  Local::acceptor acceptor(executor);
  error_code ec;
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure.
  acceptor.open(Local(), ec);
  // The bound file takes its mode from the umask; the 0700 folder keeps everyone
  // else out until the chmod below.
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error(ec.message()).context("socket " + path.string()));
  if (::chmod(path.c_str(), 0600) != 0) return fail(errno_error(path.string(), errno));
  return acceptor;
}

// Leaves kApiDescriptorHeadroom descriptors for the rest of the process. A limit of the headroom
// plus 100 gives 100; at the headroom plus 16 or below it gives 16, and comparing first keeps the
// unsigned subtraction from wrapping. kApiMaxConnections caps both cases.
std::size_t api_connection_bound(std::uint64_t descriptor_limit) {
  const std::uint64_t room = descriptor_limit > kApiDescriptorHeadroom + 16 ? descriptor_limit - kApiDescriptorHeadroom : 16;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, kApiMaxConnections));
}

namespace {

// How long the accept loop waits before it looks again, at the connection
// bound or out of descriptors.
inline constexpr std::chrono::milliseconds kAcceptBackOff{50};

std::uint64_t descriptor_limit() {
  rlimit lim{};
  // A limit that is unlimited or cannot be read is replaced by a finite number for the bound.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kApiMaxConnections * 2;
  return lim.rlim_cur;
}

// Shortages that may pass once something is closed. no_descriptors is this process's own limit,
// ENFILE the one of the whole system.
bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

// Runs until accept fails with an error that is not expected to pass. Under serve_main the
// returned status then ends the service.
asio::awaitable<Status> api_accept_loop(Local::acceptor& acceptor, std::shared_ptr<ApiContext> ctx) {
  const uid_t me = ::geteuid();
  // Only ever lowers the bound, so a smaller one already set in the load stays.
  ctx->load->max_connections = std::min(ctx->load->max_connections, api_connection_bound(descriptor_limit()));
  asio::steady_timer pause(acceptor.get_executor());
  const auto back_off = [&]() -> asio::awaitable<void> {
    pause.expires_after(kAcceptBackOff);
    error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  // One warning for each stretch at the bound, not one every 50 ms.
  bool warned = false;
  for (;;) {
    // At the bound the clients wait in the listen backlog until one leaves.
    if (ctx->load->connections.load() >= ctx->load->max_connections) {
      if (!warned) log_warn("API: " + std::to_string(ctx->load->max_connections) + " conexiones abiertas; las nuevas esperan");
      warned = true;
      co_await back_off();
      continue;
    }
    warned = false;
    error_code ec;
    Local::socket stream = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // An aborted connection is a client that gave up before it was accepted; the next one can be
    // taken at once.
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted)
      continue;
    if (out_of_descriptors(ec)) {
      log_warn("API: " + ec.message() + "; se vuelve a intentar");
      // Without the pause the loop would spin, as the waiting client makes accept fail again
      // straight away.
      co_await back_off();
      continue;
    }
    if (ec) co_return fail(ec.message());
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel reports the user the client had when it connected. The comparison is exact, so
    // root is refused too unless the service itself runs as root.
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != me) {
      log_debug("API: conexión de otro usuario rechazada");
      continue;  // closed as it goes out of scope
    }
    // Counted here because the spawned coroutine may run later, and the bound check at the top of
    // the next turn must already see this connection.
    auto slot = std::make_unique<ConnectionSlot>(ctx->load);
    asio::co_spawn(stream.get_executor(), counted_connection(std::move(stream), ctx, std::move(slot)), asio::detached);
  }
}

}  // namespace zu::sync
