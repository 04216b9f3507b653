// The repository's scripts as a contributor runs them: scripts/bench lists its names without building and
// refuses an unknown one; scripts/run --headless prints the address as the first line of standard output
// and runs the program in the caller's working folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <map>

#include "support/host.hpp"

namespace qt = quorvina::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

const fs::path kRepo = fs::path(QV_TESTS_DIR).parent_path();

using qt::Ran;

// Starts `bash script args...` from `cwd` with standard error discarded and standard output on a pipe: its
// process and the pipe's reading end (-1 and -1 when it could not start).
std::pair<pid_t, int> start_script(const std::string& script, const std::vector<std::string>& args,
                                   const fs::path& cwd, char** envp) {
  std::vector<std::string> all = {"/bin/bash", (kRepo / script).string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  bool started = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp) == 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    return {-1, -1};
  }
  return {pid, out[0]};
}

// Runs `bash script args...` from `cwd` to its end: its status and standard output.
Ran run_script(const std::string& script, const std::vector<std::string>& args, const fs::path& cwd) {
  auto [pid, out] = start_script(script, args, cwd, environ);
  EXPECT_GT(pid, 0) << script << " could not start";
  Ran ran;
  if (pid <= 0) return ran;
  ran.status = qt::wait_exit(pid, 60s);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) ran.out.append(buffer, n);
  ::close(out);
  return ran;
}

struct BenchCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out_has;
};

class BenchScript : public ::testing::TestWithParam<BenchCase> {};

TEST_P(BenchScript, AnswersWithoutBuilding) {
  const auto& c = GetParam();
  qt::TempDir cwd;
  Ran ran = run_script("scripts/bench", c.args, cwd.path());
  EXPECT_EQ(ran.status, c.status);
  EXPECT_THAT(ran.out, ::testing::HasSubstr(c.out_has));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BenchScript,
    ::testing::Values(
        BenchCase{"Help", {"--help"}, 0, "bridge backend fonts recovery trace sheets json memory model"},
        BenchCase{"ShortHelp", {"-h"}, 0, " model "}, BenchCase{"UnknownName", {"bridge", "modle"}, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only where the program under test is the one scripts/run builds, so that its build has nothing to do.
TEST(RunScript, HeadlessPrintsTheAddressFirstAndKeepsTheCallersFolder) {
  if (qt::quorvina_executable() != kRepo / "build" / "release" / "bin" / "quorvina")
    GTEST_SKIP() << "the program under test is not the release build that scripts/run starts";
  qt::TempDir root;
  for (const char* d : {"home", "data", "run", "tmp", "trabajo"}) fs::create_directories(root.path() / d);
  fs::permissions(root.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  qt::put(root.path() / "trabajo" / "camiseta.qvd", "diseño");
  // The script starts the host with the caller's environment: here one that points at the temporary folders.
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) env_map[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env_map["HOME"] = (root.path() / "home").string();
  env_map["XDG_DATA_HOME"] = (root.path() / "data").string();
  env_map["XDG_RUNTIME_DIR"] = (root.path() / "run").string();
  env_map["TMPDIR"] = (root.path() / "tmp").string();
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The host serves until it is ended, so the script runs while the test reads its first line.
  auto [pid, out] =
      start_script("scripts/run", {"--headless", "camiseta.qvd"}, root.path() / "trabajo", envp.data());
  ASSERT_GT(pid, 0);
  std::string line = qt::read_address_line(out, std::chrono::seconds(240));
  EXPECT_THAT(line, ::testing::StartsWith("http://127.0.0.1:"));
  // The relative document is the one in the caller's folder.
  auto colon = line.find(':', 7), slash = line.find('/', colon), tok = line.find("#token=");
  qt::Client client(std::stoi(line.substr(colon + 1, slash - colon - 1)));
  const std::string host = line.substr(7, slash - 7), token = line.substr(tok + 7);
  auto call = [&](const std::string& command, const std::string& body) {
    client.send(qt::request_bytes(
        "POST", "/ipc/" + command,
        {{"Host", host}, {"x-quorvina-token", token}, {"Content-Type", "application/json"}}, body));
    return client.response();
  };
  auto initial = call("initial_file", "{}");
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->body, "\"camiseta.qvd\"");
  auto read = call("read_file", R"({"path":"camiseta.qvd"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, "diseño");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(qt::wait_exit(pid, 30s), 0);
  ::close(out);
}

}  // namespace
