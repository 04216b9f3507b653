// Stand-ins for the unit tests of the command modules: a platform and an event sink that do nothing,
// an App made with them, user folders of the test program's own, and the file helpers of
// tests/support/files.hpp.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/app.hpp"
#include "support/files.hpp"

namespace quorvina::host::testing {

namespace fs = std::filesystem;

using quorvina::testing::percent_encode;
using quorvina::testing::put;
using quorvina::testing::set_age;
using quorvina::testing::set_mtime;
using quorvina::testing::slurp;
using quorvina::testing::TempDir;
using quorvina::testing::write_program;

// Opens nothing and says it did; child processes are the system's.
class NoPlatform : public platform::Platform {
 public:
  std::expected<void, std::string> open_with_default_app(const std::string&) override { return {}; }
};

// Drops every event.
class NoEvents : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// The stand-ins a TestApp is made with (a base of it, so that they exist before the App).
struct StandIns {
  NoPlatform no_platform;
  NoEvents no_events;
};

// An App over a platform and an event sink that do nothing.
class TestApp : private StandIns, public App {
 public:
  explicit TestApp(Config config = {}) : App(std::move(config), no_platform, no_events) {}
};

// Gives this test program user folders of its own before anything reads them: `<temp>/<prefix><pid>`, made
// afresh with home/ in it, is the root of HOME (root/home) and XDG_DATA_HOME (root/data), and
// XDG_CONFIG_HOME is unset. The root is removed when the program ends. For one static initialiser.
inline fs::path own_user_folders(const std::string& prefix) {
  struct RemoveAtExit {
    fs::path path;
    ~RemoveAtExit() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  fs::path root = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  static const RemoveAtExit cleanup{root};
  return root;
}

}  // namespace quorvina::host::testing
