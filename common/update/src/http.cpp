/*
 * Runs one blocking GET and passes the body on through callbacks. libcurl calls on_body for each
 * piece; the first call goes through start, which checks the status and runs on_start before any
 * data is delivered. A callback's error is parked in the Transfer and returned once libcurl has
 * stopped. http_get_body is the same transfer collected into a string under a size limit.
 */
#include "zu/update/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

namespace zu::update {

std::string_view http_reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

namespace {

// State shared by http_get and its write callback. It lives on http_get's stack and only borrows
// the two functions, which is enough because the transfer ends before http_get returns.
struct Transfer {
  CURL* curl = nullptr;
  const std::function<Status()>* on_start = nullptr;
  const std::function<Status(std::span<const std::uint8_t>)>* on_chunk = nullptr;
  bool started = false;
  std::optional<Error> error;  // why a callback stopped the transfer
};

// A code outside the table, such as 599, gives "HTTP 599 <unknown status code>".
Error status_error(long code) {
  const auto phrase = http_reason_phrase(code);
  return Error("HTTP " + std::to_string(code) + " " + (phrase.empty() ? "<unknown status code>" : std::string(phrase)));
}

// The status is known once the first body byte (or the end) has come.
Status start(Transfer& t) {
  if (t.started) return {};
  // Set before anything can fail, so on_start runs at most once per transfer.
  t.started = true;
  long code = 0;
  // After redirects this is the status of the last response, not of the first.
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return std::unexpected(status_error(code));
  return (*t.on_start)();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  Status s = start(t);
  // The span points into libcurl's buffer and is valid only during this call; a receiver that
  // needs the bytes later must copy them.
  if (s) s = (*t.on_chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), n));
  if (!s) {
    // libcurl would report only a general write error, so the real reason is kept here for
    // http_get.
    t.error = std::move(s).error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = *static_cast<const std::function<bool()>*>(user);
  // A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. The function is tested
  // first because calling an empty one throws.
  return cancelled && cancelled() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Status http_get(const HttpGet& request, const std::function<Status()>& on_start,
                const std::function<Status(std::span<const std::uint8_t>)>& on_chunk) {
  static std::once_flag once;
  // The global set-up must happen once and be finished before a handle is made; call_once makes
  // other threads wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The owner frees the handle on every return below.
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("curl: no se pudo crear la petición");
  CURL* c = handle.get();
  Transfer t;
  t.curl = c;
  t.on_start = &on_start;
  t.on_chunk = &on_chunk;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may never downgrade to plain HTTP: only loopback feeds are plain.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // No proxy is set here, so for other hosts libcurl takes the one named by the environment, if
  // there is one.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  // Whole seconds become milliseconds: 20 gives 20000. Zero means no limit to libcurl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()) * 1000L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  // Keeps libcurl from using signals for time-outs, which would not be usable with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only when NOPROGRESS is 0, so without a cancel function it
  // is left off.
  if (request.cancelled) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request.cancelled);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  // Looked at before the result code: when a callback stopped the transfer, that code says only
  // that writing failed.
  if (t.error) return std::unexpected(std::move(*t.error));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("http: cancelado");
  if (rc != CURLE_OK) {
    // The buffer has the more exact message, but libcurl may leave it empty; the general text for
    // the code then stands in.
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return fail("http: " + text);
  }
  // With an empty body on_body never ran, so the status check and on_start happen now. After a
  // body this returns success at once.
  return start(t);
}

Result<std::string> http_get_body(const HttpGet& request, std::size_t max_bytes, std::string_view too_large) {
  std::string body;
  ZU_TRY(http_get(
      request, [] { return Status{}; },
      [&](std::span<const std::uint8_t> chunk) -> Status {
        // Written as a subtraction so that it cannot overflow; the body never exceeds the limit,
        // so the difference is never negative. With a limit of 10 and 8 bytes held, a chunk of 3
        // is refused because 3 > 2.
        if (chunk.size() > max_bytes - body.size()) return fail(std::string(too_large));
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
      }));
  return body;
}

}  // namespace zu::update
