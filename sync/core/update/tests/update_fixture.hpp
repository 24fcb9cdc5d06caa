// Test support for the engine's self-update: feeds for "com.veltrano.sync"
// signed with the tests' key, on the shared loopback server. Pure helpers,
// safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "zu/json.hpp"
#include "zu/update/testing/feed_server.hpp"

namespace zu::sync::update_test {

using update::testing::HttpServer;
using update::testing::kTestPublicKey;
using update::testing::read_all;
using update::testing::Reply;
using update::testing::sha256_hex;
using update::testing::sign_message;

// The signature over the engine's first line, a line feed and the payload.
inline std::string sign_payload(std::string_view payload, std::string_view first_line = "ZUSYNC-UPDATE1") {
  return sign_message(std::string(first_line) + "\n" + std::string(payload));
}

// A payload for the engine offering `version` with one package per download key.
inline std::string payload_text(std::string_view version, const std::map<std::string, std::string>& packages) {
  json::Value downloads = json::Value::object();
  for (const auto& [key, bytes] : packages)
    downloads[key] = json::Value{{"size", bytes.size()}, {"sha256", sha256_hex(bytes)}};
  return json::write(json::Value{{"format", 1}, {"app", "com.veltrano.sync"}, {"version", std::string(version)},
                                 {"downloads", downloads}});
}

inline std::string envelope_text(std::string_view payload, const json::Value& urls,
                                 std::string_view signature = {}) {
  return json::write(json::Value{{"format", 1},
                                 {"key", "s1"},
                                 {"payload", base64_encode(payload)},
                                 {"signature", signature.empty() ? sign_payload(payload) : std::string(signature)},
                                 {"urls", urls}});
}

}  // namespace zu::sync::update_test
