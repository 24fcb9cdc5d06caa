/*
 * Builds the engine's settings from environment variables, the saved config.json and built-in
 * defaults. config_from_env drives the work: it finds the data folder, makes it private, and only
 * then reads the saved settings, because they live inside that folder. Where a setting has both
 * sources, a usable environment value wins over the saved one. The parsers answer bad text with an
 * empty optional, which callers treat much like an absent value, so only a data folder that cannot
 * be found or made private fails the load.
 */
#include "zu/sync/store/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "config_detail.hpp"
#include "zu/clock.hpp"
#include "zu/files.hpp"
#include "zu/unicode.hpp"

namespace zu::sync {

namespace fs = std::filesystem;

namespace detail {

// Decodes each sequence into a code point, because well-formed lead and continuation bytes are not
// enough: the value must also be one UTF-8 may encode. Empty text passes.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so a sequence cut off by the end of the
    // text stops here, before the loop reads past it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above the Unicode range. For example, bytes C0
    // AF decode to 0x2F, which fits in one byte, so the two-byte form is rejected.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Takes one optional plus sign, then digits only; max is inclusive. A number too big for 64 bits
// comes back from from_chars as an error and so gives nullopt, not a wrapped value.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // The cap is 2^63, one more than the largest positive value, so that the magnitude of the most
  // negative integer still gets through.
  auto mag = parse_unsigned(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1);
  // parse_unsigned accepts a plus of its own, so "-+5" would otherwise read as -5 after the first
  // sign was removed.
  if (!mag || (text.size() && text[0] == '+')) return std::nullopt;
  constexpr auto lim = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (*mag > lim) return std::nullopt;
    return static_cast<std::int64_t>(*mag);
  }
  // 2^63 does not fit in int64_t, so this value cannot go through the cast and negation below.
  if (*mag == lim + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*mag);
}

// The loop runs one step past the last character so that the end closes the final piece. Empty
// pieces are kept: "a,,b" gives three, and empty text gives one empty piece.
std::vector<std::string> split_trimmed(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      out.emplace_back(unicode_trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

// Space is itself a separator, so "A, B" yields an empty piece between the two. It has no colon
// and is dropped, as is any malformed entry, without affecting the others.
std::vector<SocketAddress> parse_address_list(std::string_view text) {
  std::vector<SocketAddress> out;
  for (const auto& piece : split_trimmed(text, ", ;")) {
    if (auto a = parse_socket_address(piece)) out.push_back(*a);
  }
  return out;
}

// A file that is missing, not UTF-8 or blank falls through to the environment, and the fixed last
// resort means the result is never empty.
std::string device_name_from(const fs::path& hostname_file) {
  std::ifstream in(hostname_file, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (is_utf8(text)) {
      std::string name(unicode_trim(text));
      if (!name.empty()) return name;
    }
  }
  if (auto h = env_trimmed("HOSTNAME")) return *h;
  if (auto h = env_trimmed("COMPUTERNAME")) return *h;
  return "linux";
}

}  // namespace detail

namespace {

// HOME as the engine reads it: set and not empty.
std::optional<std::string> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return std::string(h);
}

// A relative path counts as unset, so the result does not depend on the working directory. The
// value is taken as it stands, without trimming.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// Stricter than parse_unsigned: no plus sign and at most five characters. "00080" gives 80,
// "65536" is refused, and 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  auto v = detail::parse_unsigned(text, 65535);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

}  // namespace

// IPv6 text has colons of its own, so brackets mark where the port begins; parse_socket_address
// expects the same form.
std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    // Appended piecewise: g++ 12 -O3 warns falsely (-Wrestrict) on "[" + string.
    std::string out = "[";
    out += buf;
    out += "]:";
    out += std::to_string(port);
    return out;
  }
  ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

// Tries IPv4 first, then IPv6. The port stays at its default, so callers must set it afterwards.
std::optional<SocketAddress> parse_ip_address(std::string_view text) {
  std::string s(text);
  // inet_pton stops at the first NUL, so without this test a valid address followed by NUL and
  // other bytes would be accepted.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  SocketAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.ip.data()) == 1) return a;
  a = SocketAddress{};
  if (::inet_pton(AF_INET6, s.c_str(), a.ip.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    // The bracket must be followed directly by a colon; anything else, including the end of the
    // text, is refused before the port is cut out.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto a = parse_ip_address(host);
    if (!a || !a->v6) return std::nullopt;
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    a->port = *p;
    return a;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  auto a = parse_ip_address(host);
  // Cutting at the last colon of an unbracketed IPv6 address could take its final group for a
  // port, so that form is refused.
  if (!a || a->v6) return std::nullopt;
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  a->port = *p;
  return a;
}

// Unset, blank and non-UTF-8 values all look the same to callers: absent.
std::optional<std::string> env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view text(v);
  if (!detail::is_utf8(text)) return std::nullopt;
  text = unicode_trim(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

Result<fs::path> data_dir() {
  if (auto h = env_trimmed("ZUSYNC_HOME")) return fs::path(*h);
  if (auto x = absolute_env("XDG_DATA_HOME")) return fs::path(*x) / "zusync";
  if (auto h = home()) return fs::path(*h) / ".local/share" / "zusync";
  // A shared folder such as /tmp is no place for the device's keys.
  return fail("sin carpeta de datos: HOME no está definido");
}

// ZUSYNC_HOME is tested before the runtime folder so that engines started with different data
// folders do not end up sharing one socket path.
fs::path api_socket_path(const fs::path& data) {
  if (auto s = env_trimmed("ZUSYNC_SOCKET")) return fs::path(*s);
  if (env_trimmed("ZUSYNC_HOME")) return data / "api.sock";
  if (auto r = absolute_env("XDG_RUNTIME_DIR")) return fs::path(*r) / "zu-sync" / "api.sock";
  return data / "api.sock";
}

std::string default_device_name() { return detail::device_name_from("/etc/hostname"); }

// A failed read or parse gives default settings, so a missing or damaged config.json does not stop
// the start.
Saved load_config_file(const fs::path& data) {
  auto text = read_file(data / "config.json", 1 << 20);
  if (!text) return Saved{};
  auto saved = saved_config_from_json(*text);
  if (!saved) return Saved{};
  return std::move(*saved);
}

Status prepare_data_dir(const fs::path& dir, const std::function<void(std::string_view)>& warn) {
  const std::string ctx = "crear " + dir.string();
  if (auto st = create_private_dir(dir); !st) return fail(std::move(st).error().context(ctx));
  // Looked at and changed through one descriptor, so the folder checked is the one changed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error(std::strerror(errno)).set_os_error(errno).context(ctx));
  struct stat st{};
  // Failures are held in err and refused until the descriptor is closed, so one close serves every
  // branch and cannot overwrite the errno being reported.
  int err = 0;
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_uid != ::geteuid()) {
    refused = "la carpeta de datos es del uid " + std::to_string(st.st_uid) + ", no del uid " +
              std::to_string(::geteuid());
  } else if ((st.st_mode & 077) != 0) {
    // Any group or other permission bit triggers the change: 0755 & 077 is 055, so the folder
    // becomes 0700 and the warning shows the old 0755.
    if (::fchmod(fd, 0700) != 0) {
      err = errno;
    } else if (warn) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      warn("carpeta de datos " + dir.string() + " con modo " + mode + ": se deja en 0700");
    }
  }
  ::close(fd);
  if (err != 0) return fail(Error(std::strerror(err)).set_os_error(err).context(ctx));
  if (!refused.empty()) return fail(Error(refused).context(ctx));
  if (auto ok = check_private_dir(dir); !ok) return fail(std::move(ok).error().context(ctx));
  return {};
}

Result<EngineConfig> config_from_env(const std::function<void(std::string_view)>& warn) {
  EngineConfig c;
  c.data_dir = ZU_TRY(data_dir());
  ZU_TRY(prepare_data_dir(c.data_dir, warn));
  const Saved saved = load_config_file(c.data_dir);

  if (auto v = env_trimmed("ZUSYNC_ROOT"))
    c.root = *v;
  else if (saved.root)
    c.root = *saved.root;
  else if (auto h = home())
    c.root = fs::path(*h) / "Zu Sync";
  else
    c.root = fs::path("/tmp") / "Zu Sync";

  std::uint16_t port = kDefaultPort;
  // A value that does not parse or exceeds 65535 is passed over in favour of the saved port, then
  // the default.
  if (auto v = env_trimmed("ZUSYNC_PORT"); v && detail::parse_unsigned(*v, 65535))
    port = static_cast<std::uint16_t>(*detail::parse_unsigned(*v, 65535));
  else if (saved.port)
    port = *saved.port;
  SocketAddress listen;  // 0.0.0.0
  if (auto v = env_trimmed("ZUSYNC_BIND")) {
    if (auto ip = parse_ip_address(*v)) listen = *ip;
  }
  // Must follow the bind step, since a parsed address replaces the whole of listen, its port
  // included.
  listen.port = port;
  c.listen = listen;

  std::string relay = "off";
  if (auto v = env_trimmed("ZUSYNC_RELAY"))
    relay = *v;
  else if (saved.relay)
    relay = *saved.relay;
  // Assigns all of c.relay, so the force_relay and stun overrides have to come after it.
  c.relay = relay_setting_from_env(relay);
  c.relay.force_relay = env_trimmed("ZUSYNC_FORCE_RELAY") == std::optional<std::string>("1");
  if (auto v = env_trimmed("ZUSYNC_STUN")) {
    if (*v == "off")
      c.relay.stun.clear();
    else
      c.relay.stun = detail::split_trimmed(*v, ",");
  }

  // Unreadable and out-of-range values both give the default; nothing is clamped. With the 32-bit
  // limit used for trash days, 4294967296 gives 30, and the narrowing cast cannot lose bits.
  auto u64_var = [](const char* name, std::uint64_t def, std::uint64_t max) {
    if (auto v = env_trimmed(name))
      if (auto n = detail::parse_unsigned(*v, max)) return *n;
    return def;
  };
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  c.scan_secs = u64_var("ZUSYNC_SCAN_SECS", 60, u64_max);
  c.summary_secs = u64_var("ZUSYNC_SUMMARY_SECS", 10, u64_max);
  c.hello_delay_ms = u64_var("ZUSYNC_TEST_HELLO_DELAY_MS", 0, u64_max);
  c.trash_days = static_cast<std::uint32_t>(u64_var("ZUSYNC_TRASH_DAYS", 30, std::numeric_limits<std::uint32_t>::max()));
  c.api_socket = api_socket_path(c.data_dir);
  // On unless the value is exactly "0", so "false" or "off" leaves it enabled; the same holds for
  // tailscale.
  c.mdns = env_trimmed("ZUSYNC_MDNS") != std::optional<std::string>("0");
  c.tailscale = env_trimmed("ZUSYNC_TAILSCALE") != std::optional<std::string>("0");
  if (auto v = env_trimmed("ZUSYNC_STATIC_PEERS")) c.static_peers = detail::parse_address_list(*v);
  if (auto v = env_trimmed("ZUSYNC_ADVERTISE")) c.advertise = detail::parse_address_list(*v);
  // Once set, the variable decides alone: any value but "1" turns the anchor off, even when the
  // saved setting has it on.
  if (auto v = env_trimmed("ZUSYNC_ANCHOR"))
    c.anchor = *v == "1";
  else
    c.anchor = saved.anchor;
  if (auto v = env_trimmed("ZUSYNC_NAME"))
    c.name = *v;
  else if (saved.name)
    c.name = *saved.name;
  else
    c.name = default_device_name();
  if (auto v = env_trimmed("ZUSYNC_TEST_SKEW_MS"))
    if (auto n = detail::parse_signed(*v)) c.skew_ms = *n;
  c.held_min = 5;
  c.held_max = 50;
  c.held_percent = 20;
  return c;
}

std::int64_t now_ms_skewed(const EngineConfig& config) {
  // Saturates instead of overflowing on an absurd test skew.
  const std::int64_t t = now_ms_never_back();
  std::int64_t out;
  // A sum can overflow only when both terms have the same sign, so the sign of the skew tells
  // which limit was passed.
  if (__builtin_add_overflow(t, config.skew_ms, &out))
    return config.skew_ms > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace zu::sync
