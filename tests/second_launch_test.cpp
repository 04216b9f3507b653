// Later launches with two real processes: the running instance takes the documents of a later launch,
// the later one ends with status 0; a socket left by a killed instance does not stop a new start; two first
// launches at the same moment leave one running instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "support/host.hpp"

using quorvina::testing::Host;
using quorvina::testing::TempDir;
namespace qt = quorvina::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A later launch in the folders of `root`, from the working folder `cwd`: its exit status.
std::optional<int> launch_again(const fs::path& root, const std::vector<std::string>& args,
                                const fs::path& cwd) {
  auto started = qt::start_quorvina(root, {}, args, cwd);
  auto status = qt::wait_exit(started.pid, 30s);
  ::close(started.out);
  return status;
}

std::size_t count_events(Host& host, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : host.events()) n += e.name == name;
  return n;
}

}  // namespace

TEST(SecondLaunch, QueuesTheDocumentsResolvedAgainstItsOwnFolderAndEmitsOneEvent) {
  TempDir root;
  Host host(Host::Options{.root = root.path()});
  host.events();  // the stream is open before the launch
  const fs::path elsewhere = root.path() / "home" / "trabajos";
  fs::create_directories(elsewhere);
  EXPECT_EQ(launch_again(root.path(), {"--headless", "a.QVD", "notes.txt", "b.qvd", "/abs/c.qvd"}, elsewhere),
            0);
  ASSERT_TRUE(host.wait_event("open-file", 10s));
  auto queued = host.invoke("opened_files");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(queued.json(), nlohmann::json::array({(elsewhere / "a.QVD").string(),
                                                  (elsewhere / "b.qvd").string(), "/abs/c.qvd"}));
  EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array());
  EXPECT_EQ(count_events(host, "open-file"), 1u);
  EXPECT_EQ(host.wait_event("open-file", 0ms)->payload, nullptr);

  // The queued documents are writable; a launch with no document sends nothing.
  auto put = host.invoke_raw("write_file", "datos",
                             {{"x-path", qt::percent_encode((elsewhere / "b.qvd").string())}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(launch_again(root.path(), {"--headless", "notes.txt"}, elsewhere), 0);
  EXPECT_EQ(launch_again(root.path(), {"--headless"}, root.path()), 0);
  EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array());
  EXPECT_EQ(count_events(host, "open-file"), 1u);
}

TEST(SecondLaunch, TwoLaunchesBeforeThePageAsksAreCollectedTogether) {
  TempDir root;
  Host host(Host::Options{.root = root.path()});
  EXPECT_EQ(launch_again(root.path(), {"--headless", "/p/uno.qvd"}, "/"), 0);
  EXPECT_EQ(launch_again(root.path(), {"--headless", "/p/dos.QVD"}, "/"), 0);
  EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array({"/p/uno.qvd", "/p/dos.QVD"}));
  EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array());
}

TEST(SecondLaunch, ASocketLeftByAKilledInstanceDoesNotStopANewStart) {
  TempDir root;
  {
    Host first(Host::Options{.root = root.path()});
    first.kill(SIGKILL);
  }
  ASSERT_TRUE(fs::exists(root.path() / "run" / "com.harnomelle.quorvina" / "socket"));
  Host next(Host::Options{.root = root.path()});  // throws when it does not start and print its address
  EXPECT_EQ(launch_again(root.path(), {"--headless", "/p/x.qvd"}, "/"), 0);
  EXPECT_EQ(next.invoke("opened_files").json(), nlohmann::json::array({"/p/x.qvd"}));
}

TEST(SecondLaunch, TwoFirstLaunchesAtOnceLeaveOneInstance) {
  for (int round = 0; round < 3; ++round) {
    TempDir root;
    for (const char* d : {"home", "data", "run", "tmp"}) fs::create_directories(root.path() / d);
    fs::permissions(root.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    auto a = qt::start_quorvina(root.path(), {}, {"--headless"});
    auto b = qt::start_quorvina(root.path(), {}, {"--headless"});
    // One prints its address and keeps running; the other hands over and ends with 0.
    std::vector<qt::Started> both = {a, b};
    int ended = -1;
    std::optional<int> status;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ended < 0 && std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 2 && ended < 0; ++i) {
        int st = 0;
        if (::waitpid(both[i].pid, &st, WNOHANG) == both[i].pid) {
          ended = i;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(ended, 0) << "neither launch handed over";
    EXPECT_EQ(status, 0);
    const auto& running = both[1 - ended];
    EXPECT_THAT(qt::read_address_line(running.out, 20s), ::testing::StartsWith("http://127.0.0.1:"));
    EXPECT_FALSE(qt::wait_exit(running.pid, 300ms)) << "the first instance ended";
    for (auto& s : both) ::close(s.out);
  }
}

TEST(SecondLaunch, AFolderOpenToOthersIsClosedToThem) {
  TempDir root;
  fs::create_directories(root.path() / "run" / "com.harnomelle.quorvina");
  fs::permissions(root.path() / "run" / "com.harnomelle.quorvina", fs::perms::all, fs::perm_options::replace);
  Host host(Host::Options{.root = root.path()});
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / "run" / "com.harnomelle.quorvina").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
