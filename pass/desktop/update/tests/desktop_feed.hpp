// Test support for the desktop updater: feeds for "com.veltrano.pass" signed
// with the tests' key as "p1", served by the shared loopback server, and the
// environment a test runs the updater in (its own feed, data folder and
// log). Pure helpers, plus a fixture base driven from the test thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "zu/encoding.hpp"
#include "zu/json.hpp"
#include "zu/pass/update/feed.hpp"
#include "zu/update/testing/feed_server.hpp"

namespace zu::pass::update_test {

using update::testing::HttpServer;
using update::testing::read_all;
using CannedReply = update::testing::Reply;
using update::testing::sha256_hex;
using update::testing::sign_message;

inline void trust_test_key() {
  set_desktop_update_keys_for_testing({update::UpdateKey{"p1", std::string(update::testing::kTestPublicKey)}});
}

// The payload: `version`, one package per kind with its location, and the
// further members given.
inline std::string payload_text(std::string_view version, const std::map<std::string, std::string>& packages,
                                const std::map<std::string, std::string>& urls, json::Value extra = json::Value::object()) {
  json::Value downloads = json::Value::object();
  for (const auto& [kind, bytes] : packages)
    downloads[kind] = json::Value{{"size", bytes.size()}, {"sha256", sha256_hex(bytes)}};
  json::Value p = std::move(extra);
  p["format"] = 1;
  p["app"] = "com.veltrano.pass";
  p["version"] = std::string(version);
  p["downloads"] = downloads;
  p["urls"] = json::Value(urls);
  return json::write(p);
}

inline std::string envelope_text(std::string_view payload, std::string_view signature = {}) {
  return json::write(json::Value{
      {"format", 1},
      {"key", "p1"},
      {"payload", base64_encode(payload)},
      {"signature", signature.empty() ? sign_message("ZUPASS-UPDATE1\n" + std::string(payload)) : std::string(signature)}});
}

}  // namespace zu::pass::update_test
