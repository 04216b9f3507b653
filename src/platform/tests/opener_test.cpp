// The opener: xdg-open from PATH with the path as its one argument, its failures reported.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

// PATH is narrowed to one private folder, so the only xdg-open that can be found is the script a
// test writes there. Scripts must therefore use shell built-ins or absolute paths for other
// commands. The process id keeps parallel runs apart.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = fs::temp_directory_path() / ("qv-opener-test-" + std::to_string(::getpid()));
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(bin_);
  }
  // The temporary stream closes at the end of its statement, so the script is complete before it
  // is made executable.
  void stand_in(const std::string& script) {
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  std::string recorded() {
    // A file that does not exist yet reads as an empty string, which the polling loop relies on.
    std::ifstream in(bin_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path bin_;
  std::string old_path_;
};

TEST_F(Opener, PassesThePathAsOneArgumentWithoutAShell) {
  // Brackets around each argument make a split visible: a path broken at its space would give two
  // pairs.
  stand_in("for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + (bin_ / "args").native() + "'; done");
  const std::string path = "/tmp/a b;$(touch /tmp/qv-never) 'c'.pdf";
  auto r = quorvina::platform::system_platform().open_with_default_app(path);
  ASSERT_TRUE(r) << r.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The opener runs on after the call has returned, so its record is awaited.
  while (recorded().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(recorded(), "[" + path + "]");
  EXPECT_FALSE(fs::exists("/tmp/qv-never"));
}

// The path is handed over and the call returns: what the opener does later (here, fail) is its own.
TEST_F(Opener, TheCallReturnsOnceThePathIsHandedOver) {
  stand_in("exit 4");
  auto r = quorvina::platform::system_platform().open_with_default_app("/tmp/x.pdf");
  EXPECT_TRUE(r) << r.error();
}

// No script is written here, so the search through PATH finds nothing.
TEST_F(Opener, MissingOpenerIsTheError) {
  auto r = quorvina::platform::system_platform().open_with_default_app("/tmp/x.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to run xdg-open: No such file or directory (os error 2)");
}

TEST_F(Opener, AnOpenerThatStaysInTheForegroundIsLeftRunning) {
  const fs::path release = bin_ / "release";
  stand_in("while [ ! -e '" + release.native() + "' ]; do /bin/sleep 0.05; done");
  auto r = quorvina::platform::system_platform().open_with_default_app("/tmp/x.pdf");
  // EXPECT lets the test go on after a failure, so the release file is still written and the
  // script can end.
  EXPECT_TRUE(r) << r.error();
  std::ofstream(release) << "";
}

TEST_F(Opener, NulInThePathIsRefused) {
  stand_in("exit 0");
  // The length is given because a plain literal would end at the NUL: six characters, the NUL and
  // four more make 11.
  auto r = quorvina::platform::system_platform().open_with_default_app(std::string("/tmp/x\0.pdf", 11));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file name contained an unexpected NUL byte");
}

}  // namespace
