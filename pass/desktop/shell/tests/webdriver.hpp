// A small W3C WebDriver client for driving the real window: WebKitWebDriver
// started on a free loopback port with the session's environment, and the
// HTTP calls the end-to-end tests need (libcurl, one request at a time), and
// the steps of the window they share. One thread only.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "zu/testing/wait.hpp"
#include "zu/files.hpp"
#include "zu/json.hpp"

namespace zu::test {

// A loopback port nobody listens on at the moment of the call.
inline int free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(s);
  return ntohs(a.sin_port);
}

// The virtual desktop of the end-to-end tests, with the program's own
// switches and the engine's socket variable left out (each start sets them).
inline DesktopSession& window_session() {
  static DesktopSession s({"ZU_NO_TRAY", "ZUPASS_SINGLE_INSTANCE", "ZUPASS_DATA_DIR", "ZUPASS_AUTOSTART_DIR",
                           "ZUPASS_STARTUP_PROBE", "APPIMAGE", "FLATPAK_ID", "ZUPASS_ENGINE_AUTO", "ZUPASS_UPDATE_FEED",
                           "ZUSYNC_SOCKET", "LANGUAGE", "LC_ALL", "LC_MESSAGES"});
  return s;
}

struct Reply {
  long status = 0;        // HTTP status; 0 when the driver could not be reached
  json::Value value;      // the reply's "value" member
  std::string error;      // its "error" member, or the transport's fault
};

class WebDriver {
 public:
  // The element reference's member name in the protocol.
  static constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

  WebDriver(const std::vector<std::string>& env, const std::string& log_path)
      : port_(free_loopback_port()),
        log_path_(log_path),
        driver_({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env, -1, log_path) {
    curl_ = curl_easy_init();
    // Listening once /status answers.
    zu::testing::eventually([&] { return call("GET", "/status").status == 200; }, zu::testing::kEventDeadline,
                            std::chrono::milliseconds(20));
  }
  ~WebDriver() {
    if (!session_.empty()) call("DELETE", "/session/" + session_);
    curl_easy_cleanup(curl_);
    driver_.terminate();
    driver_.wait_exit(std::chrono::seconds(10));
  }

  Reply call(const std::string& method, const std::string& path, const json::Value* body = nullptr) {
    Reply r;
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    std::string sent = body ? json::write(*body) : std::string();
    std::string got;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, sent.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, long(sent.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, n);
      return n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &got);
    CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      r.error = curl_easy_strerror(rc);
      return r;
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    auto v = json::parse(got);
    if (!v || !v->is_object()) {
      r.error = "not JSON: " + got;
      return r;
    }
    if (v->contains("value")) r.value = (*v)["value"];
    if (r.value.is_object() && r.value.contains("error")) {
      r.error = r.value["error"].get<std::string>();
      if (r.value.contains("message") && r.value["message"].is_string())
        r.error += ": " + r.value["message"].get<std::string>();
    }
    return r;
  }

  // Starts the program as the session's browser; empty error on success.
  std::string start(const std::string& binary, const std::vector<std::string>& args) {
    json::Value caps = {{"capabilities",
                         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto r = call("POST", "/session", &caps);
    if (r.status != 200) return r.error.empty() ? "status " + std::to_string(r.status) : r.error;
    session_ = r.value["sessionId"].get<std::string>();
    // Finding an element waits for it up to a generous deadline.
    json::Value t = {{"implicit", 60000}, {"script", 60000}};
    auto tr = session("POST", "/timeouts", &t);
    return tr.error;
  }

  Reply session(const std::string& method, const std::string& path, const json::Value* body = nullptr) {
    return call(method, "/session/" + session_ + path, body);
  }

  // The element an XPath names, waiting for it to appear; none when it never does.
  std::optional<std::string> find(const std::string& xpath) {
    json::Value q = {{"using", "xpath"}, {"value", xpath}};
    auto r = session("POST", "/element", &q);
    if (r.status != 200 || !r.value.is_object() || !r.value.contains(kElement)) {
      last_error_ = xpath + ": " + r.error;
      return std::nullopt;
    }
    return r.value[kElement].get<std::string>();
  }
  // Why the last find failed, with the page's visible text, for a test's message.
  std::string last_error() {
    json::Value body = {{"script", "return document.body ? document.body.innerText : ''"}, {"args", json::Value::array()}};
    auto r = session("POST", "/execute/sync", &body);
    std::string log = read_file(log_path_, 1 << 20).value_or("");
    if (log.size() > 8000) log = log.substr(log.size() - 8000);
    return last_error_ + "\n--- page text ---\n" + (r.value.is_string() ? r.value.get<std::string>() : r.error) +
           "\n--- driver and program output ---\n" + log;
  }
  // How many elements an XPath names now (no waiting).
  std::size_t count(const std::string& xpath) {
    json::Value q = {{"using", "xpath"}, {"value", xpath}};
    json::Value none = {{"implicit", 0}};
    json::Value again = {{"implicit", 60000}};
    session("POST", "/timeouts", &none);
    auto r = session("POST", "/elements", &q);
    session("POST", "/timeouts", &again);
    return r.value.is_array() ? r.value.size() : 0;
  }
  std::string click(const std::string& element) {
    json::Value empty = json::Value::object();
    return session("POST", "/element/" + element + "/click", &empty).error;
  }
  std::string type(const std::string& element, const std::string& text) {
    json::Value v = {{"text", text}};
    return session("POST", "/element/" + element + "/value", &v).error;
  }
  std::string property(const std::string& element, const std::string& name) {
    auto r = session("GET", "/element/" + element + "/property/" + name);
    return r.value.is_string() ? r.value.get<std::string>() : std::string();
  }
  std::string text(const std::string& element) {
    auto r = session("GET", "/element/" + element + "/text");
    return r.value.is_string() ? r.value.get<std::string>() : std::string();
  }
  // Runs a script in the page that hands its result to the callback WebDriver
  // adds as its last argument; the result, null when it failed.
  json::Value run_async(const std::string& body) {
    json::Value v = {{"script", body}, {"args", json::Value::array()}};
    auto r = session("POST", "/execute/async", &v);
    return r.error.empty() ? r.value : json::Value(nullptr);
  }
  // Runs a script in the page; its error, empty when it ran.
  std::string script(const std::string& body) {
    json::Value v = {{"script", body}, {"args", json::Value::array()}};
    return session("POST", "/execute/sync", &v).error;
  }
  // Presses and lets go of one key (WebDriver's key codes: U+E00C is Escape).
  std::string press(const std::string& key) {
    json::Value actions = {{"actions",
                            {{{"type", "key"},
                              {"id", "keyboard"},
                              {"actions", {{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}}}}}}};
    return session("POST", "/actions", &actions).error;
  }
  static constexpr const char* kEscape = "\xee\x80\x8c";
  // Presses `key` with Control held (WebDriver's key codes: U+E009 is Control).
  std::string control_chord(const std::string& key) {
    json::Value actions = {{"actions",
                            {{{"type", "key"},
                              {"id", "keyboard"},
                              {"actions",
                               {{{"type", "keyDown"}, {"value", "\xee\x80\x89"}},
                                {{"type", "keyDown"}, {"value", key}},
                                {{"type", "keyUp"}, {"value", key}},
                                {{"type", "keyUp"}, {"value", "\xee\x80\x89"}}}}}}}};
    return session("POST", "/actions", &actions).error;
  }

  // Waits until `done` holds, asking again every few milliseconds.
  template <class Done>
  bool wait_until(Done done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return zu::testing::eventually(std::move(done), deadline, std::chrono::milliseconds(20));
  }

 private:
  int port_;
  std::string log_path_;
  Child driver_;
  CURL* curl_ = nullptr;
  std::string session_;
  std::string last_error_;
};

// The environment zupass runs in under the driver: a session's variables with
// the data folder, no tray, no single instance, no update checks, English.
inline std::vector<std::string> zupass_env(std::vector<std::string> env, const std::filesystem::path& data) {
  set_var(env, "ZUPASS_DATA_DIR", data.string());
  set_var(env, "ZU_NO_TRAY", "1");
  set_var(env, "ZUPASS_SINGLE_INSTANCE", "0");
  set_var(env, "ZUPASS_NO_UPDATE", "1");
  set_var(env, "LANG", "en_US.UTF-8");
  if (const char* src = std::getenv("ZU_SOURCE_DIR"))
    set_var(env, "UBSAN_OPTIONS", std::string("print_stacktrace=1:suppressions=") + src +
                                      "/pass/desktop/webview/tests/ubsan.supp");
  return env;
}

// XPath of the input a visible label names (labels point at inputs by id).
inline std::string input_labelled(const std::string& label) {
  return "//input[@id=//label[normalize-space()='" + label + "']/@for]";
}
inline std::string button_named(const std::string& text) {
  return "//button[normalize-space()='" + text + "' or @aria-label='" + text + "']";
}

// Fills the fields named by their labels and presses the button.
inline void fill_and_press(WebDriver& wd, const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& button_xpath) {
  for (const auto& [label, value] : fields) {
    auto e = wd.find(input_labelled(label));
    ASSERT_TRUE(e) << wd.last_error();
    ASSERT_EQ(wd.type(*e, value), "") << label;
    EXPECT_EQ(wd.property(*e, "value"), value) << label;
  }
  auto b = wd.find(button_xpath);
  ASSERT_TRUE(b) << wd.last_error();
  ASSERT_EQ(wd.click(*b), "");
}

inline void add_login(WebDriver& wd, const std::string& name, const std::string& user, const std::string& password) {
  auto add = wd.find("//button[contains(@class,'new-item')]");
  ASSERT_TRUE(add) << wd.last_error();
  ASSERT_EQ(wd.click(*add), "");
  auto login = wd.find("//div[@class='type-grid']/button[normalize-space()='Login']");
  ASSERT_TRUE(login) << wd.last_error();
  ASSERT_EQ(wd.click(*login), "");
  fill_and_press(wd, {{"Name", name}, {"User name", user}, {"Password", password}},
                 "//button[@type='submit' and normalize-space()='Save']");
  // Saved: the editor gives way to the item's detail.
  ASSERT_TRUE(wd.find("//h2[normalize-space()='" + name + "'] | //*[contains(@class,'detail')]//*[normalize-space()='" +
                      name + "']"))
      << wd.last_error();
}

}  // namespace zu::test
