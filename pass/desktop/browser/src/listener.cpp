/*
 * Serves the browser socket with coroutines on one context thread while the message handlers block
 * on a pool. The accept loop spawns a connection, which runs a reader and a writer side by side.
 * The reader cuts the bytes into lines, sends each parsed message to the pool, waits for its
 * result and queues the reply; the writer drains that queue. Replies may also be queued later from
 * other threads, which wake the writer through a timer. start() binds before it starts the thread,
 * and stop() first shuts off the wake-ups, then the context, then the pool.
 */
#include "zu/pass/browser_channel/listener.hpp"

#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "zu/async.hpp"
#include "zu/blocking_pool.hpp"
#include "zu/json.hpp"
#include "zu/pass/browser/local_socket.hpp"
#include "zu/pass/browser_channel/channel.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// Whether the context still takes work: replies pushed from other threads
// (a pending pairing or passkey request may outlive the channel) post their
// wake-up only while it does.
struct Liveness {
  // Held while a wake-up is posted as well as when the flag changes, so stop() cannot slip in
  // between the check and the post.
  std::mutex mu;
  bool alive = true;
};

struct BrowserChannel::Impl {
  std::shared_ptr<Liveness> live = std::make_shared<Liveness>();
  AppState* app = nullptr;
  std::shared_ptr<BridgeState> bridge;
  // Declared before the acceptor, so it is built first and destroyed last; the acceptor needs it
  // for its whole life.
  asio::io_context io{1};
  local::acceptor acceptor{io};
  std::size_t connections = 0;  // on the context's thread only
  BlockingPool pool{4};
  std::thread thread;
};

namespace {

// The coroutines hold the channel by pointer: the context they live in is
// the channel's own, so they never outlive it.
using ImplPtr = BrowserChannel::Impl*;
// Errors come back as values instead of exceptions, so each loop decides itself whether to go on.
constexpr auto tuple = asio::as_tuple(use_awaitable);

Awaitable<void> write_replies(std::shared_ptr<local::socket> sock, std::shared_ptr<ReplyQueue> queue,
                              std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    auto next = queue->take();
    if (next.line) {
      next.line->push_back('\n');
      auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(*next.line), tuple);
      if (ec) {
        // After a failed write the queue refuses further lines, so late replies do not pile up for
        // a connection that is gone.
        queue->stop();
        break;
      }
      continue;
    }
    if (next.finished) break;
    // The timer never expires by itself; a push cancels it to wake the writer. A line pushed
    // between take() and this wait is not missed, because its cancel is posted to this same thread
    // and runs only once the coroutine is suspended.
    timer->expires_at(asio::steady_timer::time_point::max());
    (void)co_await timer->async_wait(tuple);
  }
  boost::system::error_code ec;
  sock->shutdown(local::socket::shutdown_send, ec);
}

// Runs the handler on the pool; nothing when it threw or was dropped.
Awaitable<std::optional<std::string>> handle_on_pool(ImplPtr impl, json::Value message, ReplySender sender) {
  auto slot = std::make_shared<OneShot<std::optional<std::string>>>(impl->io.get_executor());
  // The second callable runs when the pool drops the task without running it. Every path thus
  // sends to or closes the slot, and the waiting coroutine always resumes.
  bool posted = impl->pool.post(task_or_else(
      [impl, slot, message = std::move(message), sender = std::move(sender)]() mutable -> Status {
        std::optional<std::string> line;
        try {
          line = handle_browser_message(*impl->app, *impl->bridge, std::move(message), sender);
        } catch (...) {
          slot->close();
          return {};
        }
        slot->send(std::move(line));
        return {};
      },
      [slot] { slot->close(); }));
  if (!posted) co_return std::nullopt;
  auto got = co_await slot->receive();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

Awaitable<void> read_messages(ImplPtr impl, std::shared_ptr<local::socket> sock, ReplySender sender) {
  std::string buf;
  // Bytes of buf already searched for a line end. With 8192 bytes held and none found, the next
  // search starts at 8192, so a long line is not searched from its start after each read.
  std::size_t scanned = 0;
  char chunk[8192];
  bool at_end = false;
  for (;;) {
    std::size_t nl = buf.find('\n', scanned);
    std::string line;
    if (nl == std::string::npos) {
      scanned = buf.size();
      // Longer than the limit plus a carriage return, and still no line end.
      if (buf.size() > kMaxBrowserLine + 1) break;
      // A last line without a line end is still handled. The next round then finds the buffer
      // empty and leaves the loop.
      if (at_end) {
        if (buf.empty()) break;
        line = std::move(buf);
        buf.clear();
      } else {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), tuple);
        if (ec == asio::error::eof) {
          at_end = true;
          continue;
        }
        if (ec) break;
        buf.append(chunk, n);
        continue;
      }
    } else {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      scanned = 0;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Measured after the carriage return is gone, so 1048576 bytes plus "\r" still pass. An
    // overlong line or bad UTF-8 ends the reading, while a line that is merely not JSON is
    // skipped.
    if (line.size() > kMaxBrowserLine || !utf8_valid(line)) break;
    auto parsed = json::parse(line, json::ReadOptions{json::Duplicates::LastWins});
    if (!parsed) continue;
    // Waiting here before the next line is taken is what keeps a connection to one message at a
    // time.
    auto reply = co_await handle_on_pool(impl, std::move(*parsed), sender);
    if (reply) sender.push(std::move(*reply));
  }
}

Awaitable<void> serve_browser_connection(ImplPtr impl, local::socket s) {
  auto sock = std::make_shared<local::socket>(std::move(s));
  auto timer = std::make_shared<asio::steady_timer>(impl->io, asio::steady_timer::time_point::max());
  auto ex = impl->io.get_executor();
  // Called from any thread that pushes, so it does not touch the timer directly but posts the
  // cancel to the context's thread. The weak pointer lets a queue held by a pending request
  // outlive the connection's timer.
  auto queue = std::make_shared<ReplyQueue>([ex, live = impl->live, weak = std::weak_ptr(timer)] {
    std::lock_guard lock(live->mu);
    if (!live->alive) return;
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  ReplySender sender(queue);
  try {
    // The sender is moved into the reader, not copied: one kept here would hold the sender count
    // above zero and the writer would never finish. The connection ends only when both sides have,
    // so replies to pending requests can still go out after the reader stops.
    co_await (read_messages(impl, sock, std::move(sender)) && write_replies(sock, queue, timer));
  } catch (...) {
  }
  --impl->connections;
}

// Runs until the acceptor is closed. Repeated errors wait 50, 100, 200, 400, 800, 1600 and then
// 2000 ms each; one successful accept resets the wait. The warning is logged once per run of
// errors, not for each.
Awaitable<void> accept_loop(ImplPtr impl) {
  asio::steady_timer pause(impl->io);
  auto backoff = kAcceptBackoffFirst;
  bool warned = false;
  for (;;) {
    auto [ec, sock] = co_await impl->acceptor.async_accept(tuple);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory for a while: the channel waits and goes on.
      if (!warned) log_warn("canal del navegador: " + ec.message() + "; se reintenta");
      warned = true;
      pause.expires_after(backoff);
      auto [waited] = co_await pause.async_wait(tuple);
      if (waited || !impl->acceptor.is_open()) co_return;
      backoff = std::min(backoff * 2, kAcceptBackoffLast);
      continue;
    }
    backoff = kAcceptBackoffFirst;
    warned = false;
    // Only this user's processes may talk to the vault, and only so many at once.
    if (!browser::peer_is_same_user(sock.native_handle())) continue;
    // Skipping the rest destroys the socket, which closes the connection at once.
    if (impl->connections >= kMaxBrowserConnections) continue;
    ++impl->connections;
    asio::co_spawn(impl->io, serve_browser_connection(impl, std::move(sock)), asio::detached);
  }
}

Status bind_socket(BrowserChannel::Impl& impl) {
  auto path = browser::browser_socket_path();
  // A path longer than a socket address holds (a long XDG_RUNTIME_DIR) is an
  // error to report, not a reason to stop the program.
  if (path.string().size() >= sizeof(sockaddr_un::sun_path))
    return fail("la ruta del socket es demasiado larga: " + path.string());
  if (auto st = browser::prepare_socket_dir(path.parent_path()); !st) return st;
  // A socket file left by an earlier run would make the bind fail with "address in use".
  if (auto st = browser::remove_stale_socket(path); !st) return st;
  boost::system::error_code ec;
  impl.acceptor.open(local(), ec);
  if (!ec) impl.acceptor.bind(local::endpoint(path.string()), ec);
  if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    return fail(ec.message());
  }
  // Bind creates the file with a mode that depends on the umask, so the mode is set explicitly.
  // Without it the channel does not start.
  if (::chmod(path.c_str(), 0600) != 0) {
    impl.acceptor.close(ec);
    return fail("permisos de " + path.string());
  }
  return {};
}

}  // namespace

BrowserChannel::BrowserChannel(AppState& app, std::shared_ptr<BridgeState> bridge)
    : impl_(std::make_shared<Impl>()) {
  impl_->app = &app;
  impl_->bridge = std::move(bridge);
}

BrowserChannel::~BrowserChannel() { stop(); }

Status BrowserChannel::start() {
  if (auto st = bind_socket(*impl_); !st) {
    log_warn("canal del navegador no disponible: " + st.error().text());
    return st;
  }
  log_info("canal del navegador listo");
  // Spawned before the thread starts, so run() finds work and does not return at once.
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  return {};
}

// The order matters: once the flag is cleared no push posts to the context, then the context's
// thread ends, and last the pool is joined, since its handlers use this Impl. A second call, such
// as the destructor's after an explicit stop, finds the thread already joined.
void BrowserChannel::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->live->mu);
    impl_->live->alive = false;
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->pool.join();
}

}  // namespace zu::pass
