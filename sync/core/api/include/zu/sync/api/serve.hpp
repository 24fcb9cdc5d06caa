// `zu-sync serve`: the engine's background service. Builds the configuration,
// the runtime (an Asio context on four threads and a blocking pool), opens the
// node (after locking its data folder), sets up the self-update, starts the
// network side, opens api.sock and serves it until SIGINT or SIGTERM. Runs on
// the calling (main) thread, which only waits; called once per process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "zu/error.hpp"
#include "zu/executor.hpp"
#include "zu/fd.hpp"
#include "zu/sync/api/server.hpp"

namespace zu::sync {

inline constexpr unsigned kServeWorkerThreads = 4;
// The blocking pool's threads: one per usable core within these bounds, so
// that a large file's hashing and sealing spread over the cores it has.
inline constexpr unsigned kServeBlockingThreadsMin = 4;
inline constexpr unsigned kServeBlockingThreadsMax = 8;
unsigned serve_blocking_threads();
// The lane of the API's long waits (pair.join, update.check).
inline constexpr unsigned kServeWaitThreads = 2;

// What the network start leaves running; dropped when the service stops.
struct NetworkHandles {
  virtual ~NetworkHandles() = default;
};

// The network start: binds the node's UDP socket, and is where the QUIC
// endpoint, the relay and mDNS, and the node's peer tasks plug in as they
// land. Runs to its end before the API socket opens.
using NetworkStart = std::function<Result<std::unique_ptr<NetworkHandles>>(IoContext& io, ApiContext& ctx)>;

// What exists today: the UDP socket on the configured address (its port in
// the node and in the start line), the sync root folder, and the trash purge.
Result<std::unique_ptr<NetworkHandles>> default_network_start(IoContext& io, ApiContext& ctx);

// The self-update set-up: builds the record, fills both hook slots and starts
// the loop. Runs once, after the node is open and before the API listens.
// None: only the status hook, and update.check answers "unsupported".
using UpdateStart = std::function<void(IoContext& io, const std::shared_ptr<ApiContext>& ctx)>;

// Held for the life of the service so that two engines never share a data
// folder (and its state.db): "zu-sync.lock" in it, locked with flock before
// the node opens; closed on exec, so a re-exec'd engine takes it again.
// Error: "ya hay un Zu Sync en marcha (carpeta <dir>)".
Result<UniqueFd> lock_data_dir(const std::filesystem::path& data_dir);

// 0 after a termination signal, 1 after an error (printed as "Error: ..." by the caller).
Status serve_main(const NetworkStart& network = default_network_start, const UpdateStart& updates = {});

}  // namespace zu::sync
