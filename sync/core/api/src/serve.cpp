#include "zu/sync/api/serve.hpp"

#include <fcntl.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>

#include "zu/net/identity.hpp"
#include "zu/sync/api/update.hpp"
#include "zu/sync/engine/trash.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/config.hpp"

namespace zu::sync {

namespace asio = boost::asio;

namespace {

inline constexpr const char* kServeVersion = "0.2.0";

struct DefaultNetwork : NetworkHandles {
  explicit DefaultNetwork(asio::io_context& io) : udp(io) {}
  asio::ip::udp::socket udp;
  std::unique_ptr<TrashPurgeTask> purge;
};

asio::ip::udp::endpoint udp_endpoint(const SocketAddress& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return {asio::ip::address_v6(b), a.port};
  }
  return {asio::ip::address_v4(asio::ip::address_v4::bytes_type{a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

Result<std::unique_ptr<NetworkHandles>> default_network_start(IoContext& io, ApiContext& ctx) {
  NodeState& node = *ctx.node;
  const EngineConfig& config = node.engine->config();
  auto net = std::make_unique<DefaultNetwork>(io.context());
  boost::system::error_code ec;
  const auto endpoint = udp_endpoint(config.listen);
  net->udp.open(endpoint.protocol(), ec);
  if (!ec) set_cloexec(net->udp.native_handle());
  if (!ec) net->udp.bind(endpoint, ec);
  if (ec) return fail(Error(ec.message()).context("escuchar en UDP " + config.listen.to_string()));
  const auto port = net->udp.local_endpoint(ec).port();
  node.socket_port.store(ec ? 0 : port);
  // The QUIC endpoint, the relay task, the mDNS advertisement and the node's
  // peer tasks start here once they exist.
  log_info(std::string("Zu Sync ") + kServeVersion + " · aparato " + net::format_device_id(node.device_id) + " «" +
           config.name + "» · UDP " + std::to_string(ec ? 0 : port));
  std::error_code fs_ec;
  std::filesystem::create_directories(config.root, fs_ec);
  std::weak_ptr<NodeState> weak = ctx.node;
  net->purge = std::make_unique<TrashPurgeTask>(io, node.engine, [weak] {
    auto n = weak.lock();
    return n && node_has_group(*n);
  });
  return std::unique_ptr<NetworkHandles>(std::move(net));
}

namespace {

asio::awaitable<Status> run_node_and_api(IoContext& io, std::shared_ptr<ApiContext> ctx, const NetworkStart& network,
                                         std::unique_ptr<NetworkHandles>& handles) {
  auto started = network(io, *ctx);
  if (!started) co_return std::unexpected(std::move(started).error());
  handles = std::move(*started);
  const auto& path = ctx->node->engine->config().api_socket;
  auto acceptor = api_listen(co_await asio::this_coro::executor, path);
  if (!acceptor) co_return std::unexpected(std::move(acceptor).error());
  set_cloexec(acceptor->native_handle());
  log_info("API local en " + path.string());
  co_return co_await api_accept_loop(*acceptor, ctx);
}

}  // namespace

Status serve_main(const NetworkStart& network) {
  auto config = config_from_env([](std::string_view line) { log_warn(line); });
  if (!config) return std::unexpected(std::move(config).error());

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> outcome;
  const auto finish = [&](Status s) {
    std::lock_guard lock(mu);
    if (!outcome) outcome = std::move(s);
    cv.notify_all();
  };

  BlockingPool pool(kServeBlockingThreads);
  IoContext io(kServeWorkerThreads);
  auto ctx = std::make_shared<ApiContext>();
  ctx->pool = &pool;
  {
    auto node = node_open(std::move(*config), pool);
    if (!node) return std::unexpected(std::move(node).error());
    ctx->node = std::move(*node);
  }
  // Joining needs the QUIC endpoint; until the service opens one, pair.join
  // answers "not_running".
  plug_node_pairing(*ctx->pairing, ctx->node, pool, {});
  const auto data_dir = ctx->node->data_dir;
  auto updater = make_engine_updater(data_dir, kServeVersion, std::nullopt);
  set_update_status_hook([updater] { return engine_update_status(*updater); });
  // The update check and its loop plug in here; without them update.check
  // answers "unsupported".
  if (!updates_enabled(data_dir)) log_info("actualizaciones: apagadas");

  std::unique_ptr<NetworkHandles> handles;
  asio::signal_set signals(io.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) finish({});
  });
  asio::co_spawn(io.context(), run_node_and_api(io, ctx, network, handles),
                 [&](std::exception_ptr e, Status s) {
                   if (e) s = fail("el servicio terminó por una excepción");
                   finish(std::move(s));
                 });
  io.start();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outcome.has_value(); });
  }
  io.join();
  pool.join();
  handles.reset();
  return std::move(*outcome);
}

}  // namespace zu::sync
