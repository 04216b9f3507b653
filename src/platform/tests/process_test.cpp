// Quiet child processes: exit codes, signals, start failures, SIGKILL and reaping.
#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace quorvina::platform {
namespace {

using namespace std::chrono_literals;

// Checks until the child ends (at most `limit`); its exit code.
std::optional<int> wait_for(ChildProcess& child, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = child.try_wait();
    if (!state) {
      ADD_FAILURE() << state.error();
      return std::nullopt;
    }
    if (*state) return *state;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(SpawnQuiet, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -TERM $$", 128 + SIGTERM},
                        Case{"kill -KILL $$", 128 + SIGKILL}}) {
    SCOPED_TRACE(c.script);
    auto child = spawn_quiet("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(wait_for(**child), c.code);
    // Once ended, the answer stays the same.
    auto again = (*child)->try_wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.code);
  }
}

// The window sets JavaScriptCore's options for its own web processes; no child gets them, the rest it does.
TEST(SpawnQuiet, ChildrenGetTheEnvironmentWithoutJavaScriptCoresOptions) {
  ::setenv("JSC_useSharedArrayBuffer", "1", 1);
  ::setenv("QV_KEPT", "sí", 1);
  auto child =
      spawn_quiet("/bin/sh", {"-c", "[ -z \"${JSC_useSharedArrayBuffer+set}\" ] && [ \"$QV_KEPT\" = sí ]"});
  ::unsetenv("JSC_useSharedArrayBuffer");
  ::unsetenv("QV_KEPT");
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_for(**child), 0);
}

TEST(SpawnQuiet, StartFailuresAreTheSystemsWords) {
  auto missing = spawn_quiet("/no/such/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = spawn_quiet("/tmp", {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Permission denied (os error 13)");
  auto nul = spawn_quiet("/bin/sh", {std::string("-c\0x", 4)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Invalid argument (os error 22)");
}

TEST(SpawnQuiet, KillEndsARunningChild) {
  auto child = spawn_quiet("/bin/sleep", {"30"});
  ASSERT_TRUE(child);
  auto state = (*child)->try_wait();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value());  // still running, and the check did not wait
  (*child)->kill();
  EXPECT_EQ(wait_for(**child), 128 + SIGKILL);
  (*child)->kill();  // after the end: nothing happens
}

// A child of this process with the given command name, found in /proc; 0 when there is none.
pid_t child_named(const std::string& comm) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == comm) return std::stoi(name);
  }
  return 0;
}

TEST(SpawnQuiet, DroppingTheHandleLeavesNoProcessBehind) {
  pid_t pid = 0;
  {
    auto child = spawn_quiet("/bin/sh", {"-c", "exec sleep 30"});
    ASSERT_TRUE(child);
    // Standard output is /dev/null, so the child is found among this process's children.
    for (int i = 0; i < 400 && pid == 0; ++i) {
      std::this_thread::sleep_for(5ms);
      pid = child_named("sleep");
    }
    ASSERT_GT(pid, 0);
  }
  // Killed and reaped: no zombie is left under this process.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(pid, 0), -1);
}

// run_to_end: what a program printed and how it ended, within its time limit, with nothing it started left.
struct RunCase {
  const char* name;
  std::string script;
  std::string output;
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool timed_out = false;
};

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

const RunCase kRuns[] = {
    {"PrintsAndExits", "echo quorvina 1.0.39", "quorvina 1.0.39\n", 0, std::nullopt},
    {"ExitsWithAStatus", "printf x; exit 3", "x", 3, std::nullopt},
    {"EndedByASignal", "printf y; kill -SEGV $$", "y", std::nullopt, SIGSEGV},
    {"OutputIsCut", "head -c 100000 /dev/zero | tr '\\0' a", std::string(4096, 'a'), 0, std::nullopt},
    // A process it started keeps the output open: the run is over when the program itself has ended.
    {"LeavesAProcessHoldingItsOutput", "sleep 60 & echo done", "done\n", 0, std::nullopt},
    {"NeverEnds", "echo started; exec sleep 60", "started\n", std::nullopt, std::nullopt, true},
    // Only the standard streams: descriptor 3 and up are closed in the child.
    {"GetsOnlyTheStandardStreams", "ls /proc/self/fd | sort -n | tr '\\n' ' '", "0 1 2 3 ", 0, std::nullopt},
};

class RunToEnd : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunToEnd, ReportsOutputAndEnd) {
  const RunCase& c = GetParam();
  auto r = run_to_end("/bin/sh", {"-c", c.script}, c.timed_out ? 300ms : 20s, 4096);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->output, c.output);
  EXPECT_EQ(r->exit_code, c.exit_code);
  EXPECT_EQ(r->signal, c.signal);
  EXPECT_EQ(r->timed_out, c.timed_out);
  // Its process group is gone with it.
  EXPECT_EQ(child_named("sleep"), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, RunToEnd, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunToEnd, AProgramThatCannotStartIsTheSystemsWords) {
  auto r = run_to_end("/no/such/program", {"--version"}, 5s, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvina::platform
