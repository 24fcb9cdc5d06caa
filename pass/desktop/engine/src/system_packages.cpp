/*
 * Installs update packages as root through pkexec and the system's package tool. The packages are
 * first sealed into one verified copy, which becomes the standard input of a root shell; names,
 * sizes and digests travel as arguments, so the shell can cut the copy apart and check each piece
 * again. Errors come back as text with the prefix "update_manual:", except a mismatch found while
 * sealing.
 */
#include "zu/pass/engine/system_packages.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "child.hpp"
#include "probe.hpp"
#include "zu/fd.hpp"
#include "zu/os_error.hpp"
#include "zu/pass/engine/install_kind.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace {

using detail::exists_following;


// Repaired before it is cut, since the output of a child need not be valid UTF-8.
std::string first_chars(const std::string& bytes, std::size_t n) {
  std::string text;
  append_utf8_repaired(text, bytes, Utf8Repair::EachSubpart);
  return std::string(utf8_prefix(text, n));
}

}  // namespace

// Runs as root: the folder comes from mktemp (0700, root's), each package is
// taken from standard input into it and checked there, and only those files
// go to the package tool; the folder goes away however the step ends.
const std::string_view kRootInstallStep = R"step(set -eu
umask 077
d=$(mktemp -d)
trap 'rm -rf -- "$d"' EXIT
trap 'exit 1' HUP INT TERM
n=$1
shift
while [ "$n" -gt 0 ]; do
  name=$1 size=$2 sum=$3
  shift 3
  case $name in ''|.*|-*|*/*) echo "zupass: nombre de paquete no válido" >&2; exit 2 ;; esac
  head -c "$size" > "$d/$name"
  if [ "$(wc -c < "$d/$name")" != "$size" ] || [ "$(sha256sum < "$d/$name" | cut -d ' ' -f 1)" != "$sum" ]; then
    echo "el paquete no coincide con lo firmado" >&2
    exit 3
  fi
  set -- "$@" "$d/$name"
  n=$((n - 1))
done
"$@"
)step";

std::expected<void, std::string> install_system_packages(const std::vector<update::PackageFile>& packages,
                                                         const std::function<void(std::string_view)>& log) {
  if (packages.empty()) return std::unexpected(std::string("update_manual: sin paquete"));
  std::string tool = "/usr/bin/pkexec";
  // A value that is not valid UTF-8 is ignored; an empty one replaces the path and then fails the
  // existence test below.
  if (const char* v = std::getenv("ZUPASS_UPDATE_PKEXEC"); v && utf8_valid(v)) tool = v;
  if (!exists_following(tool)) return std::unexpected(std::string("update_manual: no hay pkexec"));
  auto sealed = update::seal_verified_packages(packages);
  if (!sealed) {
    const std::string text = sealed.error().text();
    // Matched by its exact wording and passed on without the prefix, so a reworded message would
    // take the other branch.
    if (text == "el paquete no coincide con lo firmado") return std::unexpected(text);
    return std::unexpected("update_manual: " + text);
  }
  // A description of its own, so the step reads from the first byte.
  UniqueFd input = open_fd(update::sealed_copy_path(*sealed).c_str(), O_RDONLY);
  if (!input) return std::unexpected("update_manual: " + errno_text(errno));
  const auto kind = install_kind_once();
  // The extension of the first package decides when the install kind is unknown or not "deb".
  const bool debian = kind == std::optional<std::string>("deb") || packages.front().path.extension() == ".deb";
  // The name after the script becomes $0 and the count $1. For one package the rest is name, size,
  // digest and the tool's command; the script shifts off the first three and appends the extracted
  // file, leaving "apt-get install ... <folder>/<name>" to run.
  std::vector<std::string> argv{tool, "/bin/sh", "-c", std::string(kRootInstallStep), "zupass-install",
                                std::to_string(sealed->pieces.size())};
  // The order must be that of the bytes in the copy, because the script reads the pieces one after
  // another.
  for (const auto& piece : sealed->pieces)
    argv.insert(argv.end(), {piece.name, std::to_string(piece.size), piece.sha256});
  if (debian) {
    // apt-get can fetch missing dependencies and here waits up to 120 seconds for the dpkg lock;
    // dpkg does neither, so it comes second.
    if (exists_following("/usr/bin/apt-get"))
      argv.insert(argv.end(), {"/usr/bin/apt-get", "install", "-y", "--no-install-recommends", "-o",
                               "DPkg::Lock::Timeout=120"});
    else
      argv.insert(argv.end(), {"/usr/bin/dpkg", "-i"});
  } else if (exists_following("/usr/bin/dnf")) {
    argv.insert(argv.end(), {"/usr/bin/dnf", "install", "-y"});
  } else {
    // --replacepkgs lets rpm install a version that is already there.
    argv.insert(argv.end(), {"/usr/bin/rpm", "-U", "--replacepkgs"});
  }
  auto end = detail::run_child(argv, true, input.get());
  if (!end) return std::unexpected("update_manual: " + end.error().text());
  // An empty exit code is not equal to 0, so it counts as a failure.
  if (end->exit_code == 0) {
    if (log) log("actualización instalada con " + tool + " (" + (debian ? "deb" : "rpm") + ")");
    return {};
  }
  // If the script ends with 3, the message starts "update_manual: código Some(3)", followed by the
  // child's error text.
  const std::string code = end->exit_code ? "Some(" + std::to_string(*end->exit_code) + ")" : "None";
  return std::unexpected("update_manual: código " + code + " " + first_chars(end->err, 300));
}

}  // namespace zu::pass
