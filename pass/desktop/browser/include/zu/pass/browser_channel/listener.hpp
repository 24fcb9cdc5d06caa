// The browser socket's listener: binds browser.sock in its private folder,
// accepts this user's connections, reads each one line by line (8 KiB reads,
// lines up to 1 MiB) and hands each message to the channel's handler on a
// blocking pool, one at a time per connection; a writer per connection sends
// the queued replies in order. Accept errors pause the listener, never end it. Runs on an Asio context of its own thread;
// start and stop from any one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "zu/error.hpp"
#include "zu/pass/browser_channel/bridge.hpp"
#include "zu/pass/shell/app_state.hpp"

namespace zu::pass {

inline constexpr std::size_t kMaxBrowserLine = 1048576;
// Connections served at once; more are closed as they come. Each browser
// runs one host process, so this is far above any real use.
inline constexpr std::size_t kMaxBrowserConnections = 64;
// After an accept error (out of descriptors) the listener waits, doubling up
// to the last, and accepts again.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{50};
inline constexpr std::chrono::milliseconds kAcceptBackoffLast{2000};

class BrowserChannel {
 public:
  // The state must outlive the channel.
  BrowserChannel(AppState& app, std::shared_ptr<BridgeState> bridge);
  ~BrowserChannel();  // stop()
  BrowserChannel(const BrowserChannel&) = delete;
  BrowserChannel& operator=(const BrowserChannel&) = delete;

  // Prepares the folder, replaces a stale socket of ours, binds (0600) and
  // starts serving; logs "canal del navegador listo", or the WARN line and
  // the error when any step fails.
  Status start();
  // Closes the listener and every connection and waits for the thread.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zu::pass
