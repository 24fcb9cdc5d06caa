/*
 * Checks the helpers that read request parameters and shape replies for the local API, feeding
 * them literal JSON and comparing results or error words. The cases concentrate on the edges:
 * wrong types, missing fields, numbers out of range and text cut at a limit.
 */
#include "zu/sync/api/helpers.hpp"

#include <gtest/gtest.h>

namespace zu::sync {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value req(std::string_view text) { return *json::parse(text); }

// The part before the first colon is the key once trimmed, but only if it looks like one: the
// digit in "disk2" and the space in "a b" both lead to the general "error".
TEST(ApiHelpers, ErrorKeys) {
  const struct {
    const char* detail;
    const char* key;
  } cases[] = {
      {"unknown_app", "unknown_app"},
      {"needs_confirmation: zu-sync trash restore <id>", "needs_confirmation"},
      {" missing_id : x", "missing_id"},
      {"Permission denied (os error 13)", "error"},
      {"disk2: full", "error"},
      {"", "error"},
      {": x", "error"},
      {"a b: c", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_error_key(c.detail), c.key) << c.detail;
}

// Nothing is converted: 5.0 and "5" are refused although they equal 5, and 2^64 - 1 is refused
// because it does not fit a signed 64-bit number.
TEST(ApiHelpers, GetI64) {
  EXPECT_EQ(json_get_i64(req(R"({"id":5})"), "id"), 5);
  EXPECT_EQ(json_get_i64(req(R"({"id":-5})"), "id"), -5);
  EXPECT_EQ(json_get_i64(req(R"({"id":9223372036854775807})"), "id"), INT64_MAX);
  EXPECT_EQ(json_get_i64(req(R"({"id":5.0})"), "id"), std::nullopt);
  EXPECT_EQ(json_get_i64(req(R"({"id":18446744073709551615})"), "id"), std::nullopt);
  EXPECT_EQ(json_get_i64(req(R"({"id":"5"})"), "id"), std::nullopt);
  EXPECT_EQ(json_get_i64(req(R"([5])"), "id"), std::nullopt);
  EXPECT_EQ(json_get_str(req(R"({"app":3})"), "app"), std::nullopt);
  EXPECT_EQ(json_get_str(req(R"({"app":"pass"})"), "app"), "pass");
}

// An app id is trimmed and matched without regard to case. The optional form accepts a missing app
// but still refuses an unknown one.
TEST(ApiHelpers, AppParams) {
  EXPECT_EQ(api_require_app(req("{}")).error().text(), "missing_app");
  EXPECT_EQ(api_require_app(req(R"({"app":1})")).error().text(), "missing_app");
  EXPECT_EQ(api_require_app(req(R"({"app":"nope"})")).error().text(), "unknown_app");
  EXPECT_EQ(api_require_app(req(R"({"app":" PASS "})"))->id, "pass");
  EXPECT_FALSE(api_optional_app(req("{}"))->has_value());
  EXPECT_EQ(api_optional_app(req(R"({"app":"nope"})")).error().text(), "unknown_app");
}

// An address without a port gets 47830. IPv6 needs brackets, since its own colons would blur where
// a port begins, and host names are refused.
TEST(ApiHelpers, HostParam) {
  EXPECT_EQ((*api_host_param(req(R"({"host":"192.0.2.7"})")))->to_string(), "192.0.2.7:47830");
  EXPECT_EQ((*api_host_param(req(R"({"host":"[2001:db8::1]:9"})")))->to_string(), "[2001:db8::1]:9");
  EXPECT_FALSE(api_host_param(req("{}"))->has_value());
  for (const char* bad : {R"({"host":"2001:db8::1"})", R"({"host":"example.com"})", R"({"host":"1.2.3.4:x"})"})
    EXPECT_EQ(api_host_param(req(bad)).error().text(), "bad_host") << bad;
}

// The limit counts 128 bytes of input, not of output. After 127 letters only the first of the two
// bytes of ü fits, hence the lone %C3.
TEST(ApiHelpers, UrlEncode) {
  EXPECT_EQ(url_encode_limited("a b/c~ü"), "a%20b%2Fc~%C3%BC");
  EXPECT_EQ(url_encode_limited(std::string(200, 'x')), std::string(128, 'x'));
  // A character cut by the limit keeps only its bytes inside it.
  EXPECT_EQ(url_encode_limited(std::string(127, 'x') + "ü"), std::string(127, 'x') + "%C3");
}

TEST(ApiHelpers, QrSvg) {
  const std::string svg = qr_svg("https://example.com/sync/pair/#1?h=1.2.3.4:47830");
  ASSERT_FALSE(svg.empty());
  EXPECT_TRUE(svg.starts_with("<?xml"));
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(svg.find("<path fill=\"#000000\" d=\"M"), std::string::npos);
  // 8000 characters exceed what the largest QR code can hold, and the result is empty text.
  EXPECT_EQ(qr_svg(std::string(8000, 'x')), "");
}

// Entries that are not objects are skipped, the first match wins, and a value that is not a list
// has no entries.
TEST(ApiHelpers, FolderEntryAndSummary) {
  const auto list = req(R"([1,{"app":"test"},{"app":"pass","n":1},{"app":"pass","n":2}])");
  EXPECT_EQ((*find_folder_entry(list, "pass"))["n"], 1);
  EXPECT_FALSE(find_folder_entry(list, "x"));
  EXPECT_FALSE(find_folder_entry(req("{}"), "pass"));
  EXPECT_TRUE(file_version_summary(std::nullopt).is_null());
  FileRow row;
  row.rec.sha = "ab";
  row.rec.size = 3;
  row.rec.at = 7;
  row.rec.by = "DEV";
  EXPECT_EQ(json::write(file_version_summary(row)), R"({"at":7,"by":"DEV","deleted":false,"sha256":"ab","size":3})");
  // The byte 0xff never occurs in UTF-8, so this path cannot be told as JSON text.
  EXPECT_EQ(path_to_json_text(std::filesystem::path("a\xff")).error().text(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace zu::sync
