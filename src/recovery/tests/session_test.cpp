// The set-up hook: the session identifier, the start-up clean-up and the liveness file.
#include "recovery/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "lib/app.hpp"
#include "recovery/store.hpp"

namespace quorvina::recovery {
namespace {

using namespace std::chrono_literals;

class NoPlatform : public platform::Platform {
 public:
  std::expected<void, std::string> open_with_default_app(const std::string&) override {
    return std::unexpected(std::string("not here"));
  }
};

class NoEvents : public lib::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void set_age(const fs::path& p, std::chrono::nanoseconds age) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>((Clock::now() - age).time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-recovery-setup-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  NoPlatform platform_;
  NoEvents events_;
};

TEST_F(Setup, RegistersTheSessionCleansUpAndStartsTheHeartbeat) {
  fs::path folder = root_ / "data" / "com.harnomelle.quorvina" / "recuperacion";
  fs::create_directories(folder);
  put(folder / "old.copia", "x");
  set_age(folder / "old.copia", kMaxAge + 10s);
  put(folder / "recent.copia", "x");
  set_age(folder / "recent.copia", kMaxAge - 10s);

  lib::App app(lib::Config{}, platform_, events_);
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
  for (int i = 0; i < 200 && !fs::exists(alive); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(alive));
  EXPECT_EQ(fs::file_size(alive), 0u);
  EXPECT_LT(*file_age(alive), 5s);
}

TEST_F(Setup, FolderThatCannotBeMadeDisablesCleanUpAndHeartbeat) {
  fs::create_directories(root_ / "data");
  put(root_ / "data" / "com.harnomelle.quorvina", "not a folder");
  lib::App app(lib::Config{}, platform_, events_);
  setup_app(app);
  ASSERT_TRUE(app.has_state<RecoverySession>());
  std::this_thread::sleep_for(100ms);
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(root_)) all.push_back(e.path());
  EXPECT_EQ(all, (std::vector<fs::path>{root_ / "data", root_ / "data" / "com.harnomelle.quorvina"}));
}

TEST(Heartbeat, TouchRecreatesEmptiesAndFreshens) {
  std::string tmpl = (fs::temp_directory_path() / "qv-recovery-touch-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  fs::path dir = tmpl;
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
  EXPECT_FALSE(touch_alive(dir / "gone" / "1-1.alive"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvina::recovery
