// One HTTP GET on libcurl for the updaters: http and https only, redirects
// followed only to https, one overall time-out, the program's User-Agent, no
// proxy for loopback hosts. The body reaches the caller chunk by chunk, so a
// download never sits in memory whole. Each call has its own handle: safe
// from any thread, blocking the calling one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "zu/error.hpp"

namespace zu::update {

struct HttpGet {
  std::string url;
  std::chrono::seconds timeout{20};
  std::string user_agent;
  // Asked while the transfer runs; true ends it ("http: cancelado"), so a
  // service that stops never waits for a long download.
  std::function<bool()> cancelled;
};

// on_start runs once a status in 200-299 has come, before the first chunk
// (also for an empty body); on_chunk gets the body in order. An error either
// returns stops the transfer and is the call's error. A status outside
// 200-299 fails with "HTTP 404 Not Found" ("<unknown status code>" for a code
// without a standard phrase) and delivers nothing.
Status http_get(const HttpGet& request, const std::function<Status()>& on_start,
                const std::function<Status(std::span<const std::uint8_t>)>& on_chunk);

// The whole body; more than max_bytes fails with too_large as its text,
// without reading the rest.
Result<std::string> http_get_body(const HttpGet& request, std::size_t max_bytes, std::string_view too_large);

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view http_reason_phrase(long code);

}  // namespace zu::update
