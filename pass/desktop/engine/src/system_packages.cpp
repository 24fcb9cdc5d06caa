#include "zu/pass/engine/system_packages.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "child.hpp"
#include "probe.hpp"
#include "zu/pass/engine/install_kind.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using detail::exists_following;


std::string first_chars(const std::string& bytes, std::size_t n) {
  std::string text;
  append_utf8_repaired(text, bytes, Utf8Repair::EachSubpart);
  return std::string(utf8_prefix(text, n));
}

}  // namespace

std::expected<void, std::string> install_system_packages(const std::vector<fs::path>& packages,
                                                         const std::function<void(std::string_view)>& log) {
  if (packages.empty()) return std::unexpected(std::string("update_manual: sin paquete"));
  std::string tool = "/usr/bin/pkexec";
  if (const char* v = std::getenv("ZUPASS_UPDATE_PKEXEC"); v && utf8_valid(v)) tool = v;
  if (!exists_following(tool)) return std::unexpected(std::string("update_manual: no hay pkexec"));
  const auto kind = install_kind_once();
  const bool debian = kind == std::optional<std::string>("deb") || packages.front().extension() == ".deb";
  std::vector<std::string> argv{tool};
  if (debian) {
    if (exists_following("/usr/bin/apt-get"))
      argv.insert(argv.end(), {"/usr/bin/apt-get", "install", "-y", "--no-install-recommends", "-o",
                               "DPkg::Lock::Timeout=120"});
    else
      argv.insert(argv.end(), {"/usr/bin/dpkg", "-i"});
  } else if (exists_following("/usr/bin/dnf")) {
    argv.insert(argv.end(), {"/usr/bin/dnf", "install", "-y"});
  } else {
    argv.insert(argv.end(), {"/usr/bin/rpm", "-U", "--replacepkgs"});
  }
  for (const auto& p : packages) {
    std::error_code ec;
    auto canon = fs::canonical(p, ec);
    if (ec) return std::unexpected("update_manual: " + ec.message());
    argv.push_back(canon.string());
  }
  auto end = detail::run_child(argv, true);
  if (!end) return std::unexpected("update_manual: " + end.error().text());
  if (end->exit_code == 0) {
    if (log) log("actualización instalada con " + tool + " (" + (debian ? "deb" : "rpm") + ")");
    return {};
  }
  const std::string code = end->exit_code ? "Some(" + std::to_string(*end->exit_code) + ")" : "None";
  return std::unexpected("update_manual: código " + code + " " + first_chars(end->err, 300));
}

}  // namespace zu::pass
