// The set-up hook: the session identifier, the start-up clean-up and the liveness file.
#include "recovery/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "host/app.hpp"
#include "host/tests/support.hpp"
#include "recovery/store.hpp"

namespace quorvina::recovery {
namespace {

using namespace std::chrono_literals;

using host::testing::put;
using host::testing::set_age;
using host::testing::TempDir;

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before setup_app, which takes the data folder from XDG_DATA_HOME; both tests then
    // find their files under this temporary root and leave the user's real data alone.
    root_ = temp_.path();
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  TempDir temp_;
  fs::path root_;
};

TEST_F(Setup, RegistersTheSessionCleansUpAndStartsTheHeartbeat) {
  fs::path folder = root_ / "data" / "com.harnomelle.quorvina" / "recuperacion";
  fs::create_directories(folder);
  put(folder / "old.copia", "x");
  // setup_app measures ages against the real clock, so the two files sit ten seconds either side
  // of the limit, and a slow run does not tip the recent one over it.
  set_age(folder / "old.copia", kMaxAge + 10s);
  put(folder / "recent.copia", "x");
  set_age(folder / "recent.copia", kMaxAge - 10s);

  host::testing::TestApp app;
  // Cut to whole milliseconds like the identifier itself; with a finer lower bound, an identifier
  // made in the same millisecond would look too early.
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  setup_app(app);
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();

  ASSERT_TRUE(app.has_state<RecoverySession>());
  const std::string& id = app.state<RecoverySession>().id;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(id, m, std::regex("([0-9]+)-([0-9]+)"))) << id;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);
  EXPECT_EQ(std::stol(m[2]), static_cast<long>(::getpid()));

  EXPECT_FALSE(fs::exists(folder / "old.copia"));
  EXPECT_TRUE(fs::exists(folder / "recent.copia"));
  // The first refresh comes as soon as the thread runs.
  fs::path alive = alive_path(folder, id);
  // The heartbeat writes from its own thread, so the file may not exist yet when setup_app
  // returns; this polls for about two seconds (200 times 10 ms) before giving up.
  for (int i = 0; i < 200 && !fs::exists(alive); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(alive));
  EXPECT_EQ(fs::file_size(alive), 0u);
  EXPECT_LT(*file_age(alive), 5s);
}

TEST_F(Setup, FolderThatCannotBeMadeDisablesCleanUpAndHeartbeat) {
  fs::create_directories(root_ / "data");
  // A regular file in the place of the application folder makes creating anything below it fail,
  // even for root, which permission bits would not stop.
  put(root_ / "data" / "com.harnomelle.quorvina", "not a folder");
  host::testing::TestApp app;
  setup_app(app);
  ASSERT_TRUE(app.has_state<RecoverySession>());
  // Leaves time for a heartbeat thread, had one been started, to write something that the listing
  // below would catch.
  std::this_thread::sleep_for(100ms);
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(root_)) all.push_back(e.path());
  EXPECT_EQ(all, (std::vector<fs::path>{root_ / "data", root_ / "data" / "com.harnomelle.quorvina"}));
}

TEST(Heartbeat, TouchRecreatesEmptiesAndFreshens) {
  TempDir temp;
  const fs::path dir = temp.path();
  fs::path alive = dir / "1-1.alive";
  ASSERT_TRUE(touch_alive(alive));
  EXPECT_EQ(fs::file_size(alive), 0u);
  put(alive, "left over");
  set_age(alive, 1h);
  ASSERT_TRUE(touch_alive(alive));
  EXPECT_EQ(fs::file_size(alive), 0u);
  EXPECT_LT(*file_age(alive), 5s);
  // An empty file that is already there is freshened too.
  set_age(alive, 1h);
  ASSERT_TRUE(touch_alive(alive));
  EXPECT_LT(*file_age(alive), 5s);
  // A missing parent folder is reported as a failure and is not created.
  EXPECT_FALSE(touch_alive(dir / "gone" / "1-1.alive"));
}

}  // namespace
}  // namespace quorvina::recovery
