#include "zu/sync/api/serve.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>

#include "zu/net/identity.hpp"
#include "zu/os_error.hpp"
#include "zu/net/quic/endpoint.hpp"
#include "zu/sync/node/pairing.hpp"
#include "zu/sync/node/peers.hpp"
#include "zu/sync/api/status.hpp"
#include "zu/sync/node/relay_paths.hpp"
#include "zu/sync/api/update.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/sync/engine/trash.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/config.hpp"
#include "zu/sync/watch/folder_watch.hpp"
#include "zu/sync/watch/rescan.hpp"

namespace zu::sync {

namespace asio = boost::asio;

namespace {

inline constexpr const char* kServeVersion = "0.2.0";

struct DefaultNetwork : NetworkHandles {
  ~DefaultNetwork() override {
    if (peers) peers->stop();
  }
  std::shared_ptr<NodeRelay> relay;
  std::shared_ptr<PeerNetwork> peers;
  std::unique_ptr<TrashPurgeTask> purge;
  // Declared last, so they stop first: no scan starts once the rest goes.
  std::unique_ptr<FolderWatcher> watcher;
  std::unique_ptr<RescanTask> rescan;
};

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The soft descriptor limit raised to the hard one (up to 65,536): the usual
// soft 1,024 is meant for programs that still use select(), and the API's
// connection bound is taken below whatever limit the service runs with.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? rlim_t{65'536} : std::min<rlim_t>(lim.rlim_max, 65'536);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Chunk-sized buffers (256 KiB to 4 MiB) come from the heap and are reused
// there: taken from the system and handed back for each chunk, every page of
// every chunk was faulted in and cleared again, a third of a large transfer's
// CPU. The thresholds are fixed, so glibc does not raise them as it goes; a
// few heaps, each giving back what lies free at its top past 2 MiB, keep what
// stays after a transfer small (the pending loop's trim returns the rest).
void keep_chunk_buffers_in_a_few_heaps() {
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  (void)::mallopt(M_ARENA_MAX, 4);
}

inline constexpr std::chrono::milliseconds kPeerKeepAlive{2'000};
inline constexpr std::chrono::milliseconds kPeerIdleTimeout{10'000};

}  // namespace

Result<std::unique_ptr<NetworkHandles>> default_network_start(IoContext& io, ApiContext& ctx) {
  NodeState& node = *ctx.node;
  const EngineConfig& config = node.engine->config();
  auto net = std::make_unique<DefaultNetwork>();
  auto mux = net::bind_udp_socket(io.executor(), to_udp_endpoint(config.listen));
  if (!mux) return fail(std::move(mux).error().context("escuchar en UDP " + config.listen.to_string()));
  const auto port = net::socket_local_port(**mux);
  node.socket_port.store(port);
  auto server = ZU_TRY(net::quic_server_config(node.identity, net::kPeerAlpn, kPeerKeepAlive, kPeerIdleTimeout, {}));
  auto client = ZU_TRY(net::quic_client_config(node.identity, net::kPeerAlpn, kPeerKeepAlive, kPeerIdleTimeout));
  auto endpoint = ZU_TRY(net::start_quic_endpoint(io.executor(), *mux, std::move(server)));
  endpoint->set_default_client_config(std::move(client));
  // The relay: the anchor's task set, its status, and the Internet path of the dials.
  net->relay = std::make_shared<NodeRelay>(ctx.node, io.executor(), *mux, endpoint);
  std::weak_ptr<NodeRelay> weak_relay = net->relay;
  node.hooks.ensure_relay_task = [weak_relay] {
    if (auto r = weak_relay.lock()) r->ensure_tasks();
  };
  node.hooks.relay_status = [weak_relay] {
    json::Value out = json::Value::array();
    auto r = weak_relay.lock();
    if (!r) return out;
    for (const auto& s : r->statuses())
      out.push_back(json::Value{{"url", s.url}, {"region", s.region}, {"state", s.state}, {"nat", s.nat},
                                {"allowed", s.allowed}, {"cut", s.cut}});
    return out;
  };
  if (!node.engine->config().relay.relays.empty()) {
    node.hooks.relay_route = [weak_relay](std::array<std::uint8_t, 32> key, bool have_addresses)
        -> std::optional<std::pair<std::shared_ptr<net::QuicConnection>, std::string>> {
      auto r = weak_relay.lock();
      if (!r) return std::nullopt;
      return r->route(key, have_addresses);
    };
  }
  if (node.hooks.ensure_relay_task) node.hooks.ensure_relay_task();
  log_info(std::string("Zu Sync ") + kServeVersion + " · aparato " + net::format_device_id(node.device_id) + " «" +
           config.name + "» · UDP " + std::to_string(port));
  std::weak_ptr<NodeState> weak = ctx.node;
  // A non-member's connection goes to the pairing host while a pairing is open.
  node.hooks.pairing_open = [weak] {
    auto n = weak.lock();
    return n && node_pairing_open(*n);
  };
  node.hooks.pair_host = [weak](std::shared_ptr<net::QuicConnection> conn, std::array<std::uint8_t, 32> key) -> Status {
    auto n = weak.lock();
    if (!n) return fail("stopped");
    return pair_host_session(*n, std::move(conn), key);
  };
  node.hooks.mdns_advertise = [weak] {
    if (auto n = weak.lock()) node_mdns_advertise(*n);
  };
  // pair.join dials out over this endpoint.
  std::weak_ptr<net::QuicEndpoint> weak_endpoint = endpoint;
  plug_node_pairing(*ctx.pairing, ctx.node, ctx.waits ? *ctx.waits : *ctx.pool,
                    [weak_endpoint] { return weak_endpoint.lock(); });
  // A frame that stops arriving is given up when the connection would be.
  net->peers = std::make_shared<PeerNetwork>(ctx.node, std::move(endpoint), kPeerIdleTimeout);
  net->peers->start();
  node_mdns_advertise(node);
  std::weak_ptr<PeerNetwork> weak_peers = net->peers;
  auto announcing = net->peers->tasks().spawn([weak, weak_peers] {
    auto n = weak.lock();
    if (!n) return;
    mdns_pairing_task(*n, [weak_peers] {
      auto p = weak_peers.lock();
      return !p || p->stopping();
    });
  });
  if (!announcing) log_warn("mDNS: " + announcing.error().text());
  // Devices found on the LAN become dial candidates; a changed address list
  // clears the back-off and wakes the dialer.
  auto browsing = net->peers->tasks().spawn([weak, weak_peers] {
    auto n = weak.lock();
    if (!n) return;
    NodeState* raw = n.get();
    LanCallbacks callbacks;
    callbacks.found = [raw](std::string id, std::vector<SocketAddress> addrs) {
      {
        std::lock_guard lock(raw->lan_mu);
        auto& known = raw->lan_addrs[id];
        if (known == addrs) return;
        known = std::move(addrs);
      }
      {
        std::lock_guard lock(raw->backoff_mu);
        raw->dial_backoff.erase(id);
      }
      raw->dial_wanted.signal();
    };
    callbacks.lost = [raw](std::string id) {
      std::lock_guard lock(raw->lan_mu);
      raw->lan_addrs.erase(id);
    };
    mdns_browse_task(*n, std::move(callbacks), [weak_peers] {
      auto p = weak_peers.lock();
      return !p || p->stopping();
    });
  });
  if (!browsing) log_warn("mDNS: " + browsing.error().text());
  std::error_code fs_ec;
  std::filesystem::create_directories(config.root, fs_ec);
  net->purge = std::make_unique<TrashPurgeTask>(io, node.engine, [weak] {
    auto n = weak.lock();
    return n && node_has_group(*n);
  });
  // Folders are scanned when the watcher sees a change, when the node asks
  // (a folder enabled, a lasting summary difference) and every rescan period.
  auto may_scan = [weak] {
    auto n = weak.lock();
    return n && node_has_group(*n) && !n->self_revoked.load();
  };
  auto scan = [engine = node.engine](const AppManifest& app) { return engine_scan_folder(*engine, app); };
  RescanOptions rescan_options;
  rescan_options.idle_tick = std::chrono::hours(1);  // the queue's signal wakes it for requests
  net->rescan = std::make_unique<RescanTask>(io, node.engine, node.scan_queue, std::move(may_scan), std::move(scan),
                                             rescan_options);
  net->watcher = std::make_unique<FolderWatcher>(io, *ctx.pool, config, node.scan_queue);
  return std::unique_ptr<NetworkHandles>(std::move(net));
}

namespace {

asio::awaitable<Status> run_node_and_api(IoContext& io, std::shared_ptr<ApiContext> ctx, const NetworkStart& network,
                                         std::function<void(std::unique_ptr<NetworkHandles>)> keep) {
  auto started = network(io, *ctx);
  if (!started) co_return std::unexpected(std::move(started).error());
  keep(std::move(*started));
  const auto& path = ctx->node->engine->config().api_socket;
  auto acceptor = api_listen(co_await asio::this_coro::executor, path);
  if (!acceptor) co_return std::unexpected(std::move(acceptor).error());
  set_cloexec(acceptor->native_handle());
  log_info("API local en " + path.string());
  co_return co_await api_accept_loop(*acceptor, ctx);
}

}  // namespace

Result<UniqueFd> lock_data_dir(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "zu-sync.lock";
  UniqueFd fd = open_fd(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return fail(errno_error(path.string(), errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail("ya hay un Zu Sync en marcha (carpeta " + data_dir.string() + ")");
    return fail(errno_error(path.string(), errno));
  }
  return fd;
}

unsigned serve_blocking_threads() {
  return std::clamp(usable_cores(), kServeBlockingThreadsMin, kServeBlockingThreadsMax);
}

Status serve_main(const NetworkStart& network, const UpdateStart& updates) {
  auto config = config_from_env([](std::string_view line) { log_warn(line); });
  if (!config) return std::unexpected(std::move(config).error());
  auto data_lock = lock_data_dir(config->data_dir);
  if (!data_lock) return std::unexpected(std::move(data_lock).error());
  raise_descriptor_limit();
  keep_chunk_buffers_in_a_few_heaps();

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> outcome;
  const auto finish = [&](Status s) {
    std::lock_guard lock(mu);
    if (!outcome) outcome = std::move(s);
    cv.notify_all();
  };

  BlockingPool pool(serve_blocking_threads());
  BlockingPool waits(kServeWaitThreads);
  IoContext io(kServeWorkerThreads);
  auto ctx = std::make_shared<ApiContext>();
  ctx->pool = &pool;
  ctx->waits = &waits;
  {
    auto node = node_open(std::move(*config), pool);
    if (!node) return std::unexpected(std::move(node).error());
    ctx->node = std::move(*node);
  }
  ctx->peer_views = std::make_shared<const PeerViews>(node_peer_views(ctx->node));
  // Joining needs the QUIC endpoint; until the network start plugs it in,
  // pair.join answers "not_running".
  plug_node_pairing(*ctx->pairing, ctx->node, waits, {});
  if (updates) {
    updates(io, ctx);
  } else {
    const auto data_dir = ctx->node->data_dir;
    auto updater = make_engine_updater(data_dir, kServeVersion, std::nullopt);
    set_update_status_hook([updater] { return engine_update_status(*updater); });
    if (!updates_enabled(data_dir)) log_info("actualizaciones: apagadas");
  }

  std::unique_ptr<NetworkHandles> handles;
  asio::signal_set signals(io.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) finish({});
  });
  const auto keep = [&](std::unique_ptr<NetworkHandles> h) {
    std::lock_guard lock(mu);
    handles = std::move(h);
  };
  asio::co_spawn(io.context(), run_node_and_api(io, ctx, network, keep),
                 [&](std::exception_ptr e, Status s) {
                   if (e) s = fail("el servicio terminó por una excepción");
                   finish(std::move(s));
                 });
  io.start();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outcome.has_value(); });
  }
  // The network goes first, while the context still runs to send the
  // connections' closes.
  std::unique_ptr<NetworkHandles> stopping;
  {
    std::lock_guard lock(mu);
    stopping = std::move(handles);
  }
  stopping.reset();
  io.join();
  waits.join();
  pool.join();
  return std::move(*outcome);
}

}  // namespace zu::sync
