/*
 * Runs a private session bus and a keyring daemon as child processes and questions them through
 * command-line tools. The constructor's order matters: the folders come first, then the bus, whose
 * printed address the later children need, then the daemon, and last a wait until the service
 * answers. The bus gets the inherited environment as it is, while the other children get the
 * test's address and folders merged over it.
 */
#include "support/secret_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvina::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=', so a value may hold more of them: "A=b=c" gives "A" and "b=c".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied last, so a name present in both takes its value from `extra`.
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts a program found on PATH; `in` and `out` receive the write end of its standard input and the
// read end of its standard output when asked for (else both are /dev/null).
pid_t start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int* in,
            int* out) {
  int inp[2] = {-1, -1}, outp[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the children; the copies that dup2 makes in the
  // child do not carry the flag.
  if ((in && pipe2(inp, O_CLOEXEC) != 0) || (out && pipe2(outp, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in)
    posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // argv and envp only point into these strings, so both must outlive the spawn call.
  std::vector<std::string> a = args, e = merged_env(env);
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (in) {
    ::close(inp[0]);
    *in = inp[1];
  }
  // With the child's write end still open here, a reader would never see end of file.
  if (out) {
    ::close(outp[1]);
    *out = outp[0];
  }
  if (rc != 0) throw std::runtime_error("could not start " + a[0]);
  return pid;
}

// Runs a program to its end; its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env,
                                const std::string& input = "") {
  int in = -1, out = -1;
  pid_t pid = start(args, env, &in, &out);
  if (!input.empty()) (void)!::write(in, input.data(), input.size());
  ::close(in);
  // Reads to end of file before waiting: a child with more output than the pipe holds would
  // otherwise block and never exit.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Polls for about 2 seconds after SIGTERM (100 turns of 20 ms), then kills and reaps. A pid of 0
// or below is skipped, because kill() would take it for a group of processes.
void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

SecretService::SecretService(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder_ / "data");
  fs::create_directories(folder_ / "run");
  fs::permissions(folder_ / "run", fs::perms::owner_all, fs::perm_options::replace);

  int out = -1;
  bus_pid_ =
      start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, nullptr, &out);
  // The bus keeps running with its output open, so the reading stops at the newline and not at end
  // of file.
  std::string line;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out);
  if (line.empty()) throw std::runtime_error("dbus-daemon gave no address");
  address_ = line;

  int in = -1;
  keyring_pid_ = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       tool_env(), &in, nullptr);
  // Sent without a newline; closing the pipe marks its end.
  std::string password = "test-keyring-password";
  (void)!::write(in, password.data(), password.size());
  ::close(in);

  // Ready once the Secret Service's name is owned on the bus.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    auto [rc, text] =
        run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
            tool_env());
    // dbus-send succeeds for either answer, so the printed boolean decides; a failed call only
    // leads to another try.
    if (rc == 0 && text.find("boolean true") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the Secret Service did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The keyring daemon ends first, while its bus is still there.
SecretService::~SecretService() {
  end(keyring_pid_);
  end(bus_pid_);
}

// Needs `address_`, so it is of use only once the bus has started.
std::map<std::string, std::string> SecretService::tool_env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"HOME", folder_.string()},
          {"XDG_DATA_HOME", (folder_ / "data").string()},
          {"XDG_RUNTIME_DIR", (folder_ / "run").string()}};
}

// Any failure of secret-tool, whatever its cause, comes back as no secret.
std::optional<std::string> SecretService::lookup(const std::string& service, const std::string& user) const {
  auto [rc, text] = run({"secret-tool", "lookup", "service", service, "user", user}, tool_env());
  if (rc != 0) return std::nullopt;
  return text;
}

}  // namespace quorvina::testing
