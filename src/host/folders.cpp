// Folders of this system, resolved at each call from the environment (and GLib for Documents).
#include "host/folders.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvina::host {
namespace {

// An environment variable that is set to an absolute path (relative values are ignored, as XDG says).
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  const char* glib_home = g_get_home_dir();
  if (glib_home && glib_home[0] == '/') return fs::path(glib_home);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> app_data_dir() {
  std::optional<fs::path> base = absolute_env("XDG_DATA_HOME");
  if (!base) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    base = *home / ".local" / "share";
  }
  return *base / "com.harnomelle.quorvina";
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec || dir.empty()) return fs::path("/tmp");
  return dir;
}

std::optional<fs::path> documents_dir() {
  // GLib reads user-dirs.dirs once per process; the answer is still asked for at each call here.
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents && documents[0] == '/') return fs::path(documents);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Documents";
}

std::optional<fs::path> exe_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  // A program whose file was replaced while it runs (a package upgrade renames a new file over it) reads
  // ".../quorvina (deleted)": its path is the name without that mark, unless a file of that very name is
  // the running one.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = exe.native();
  if (text.ends_with(kDeleted)) {
    struct stat running {
    }, named{};
    const bool named_is_running = ::stat("/proc/self/exe", &running) == 0 &&
                                  ::stat(exe.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
                                  running.st_ino == named.st_ino;
    if (!named_is_running) exe = fs::path(text.substr(0, text.size() - kDeleted.size()));
  }
  return exe;
}

std::optional<fs::path> exe_dir() {
  auto exe = exe_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

}  // namespace quorvina::host
