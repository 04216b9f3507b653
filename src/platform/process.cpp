// Quiet child processes: posix_spawn with /dev/null streams, non-blocking waitpid, SIGKILL.
#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"

extern char** environ;

namespace quorvina::platform {
namespace {

std::string describe_errno(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::expected<std::optional<int>, std::string> try_wait() override {
    if (reaped_) return exit_code_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(describe_errno(errno));
    if (r == 0) return std::optional<int>{};
    reaped_ = true;
    if (WIFEXITED(status))
      exit_code_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      exit_code_ = 128 + WTERMSIG(status);
    else
      exit_code_ = 1;
    return exit_code_;
  }

  void kill() override {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int exit_code_ = 0;
};

// Owns the attribute objects of one posix_spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::vector<char*> child_environment() {
  std::vector<char*> out;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "JSC_", 4) != 0) out.push_back(*e);
  out.push_back(nullptr);
  return out;
}

std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_quiet(const std::string& program,
                                                                      const std::vector<std::string>& args) {
  if (program.find('\0') != std::string::npos) return std::unexpected(describe_errno(EINVAL));
  for (const std::string& a : args)
    if (a.find('\0') != std::string::npos) return std::unexpected(describe_errno(EINVAL));

  SpawnSetup setup;
  int e = posix_spawn_file_actions_init(&setup.actions);
  if (e) return std::unexpected(describe_errno(e));
  setup.actions_ok = true;
  e = posix_spawnattr_init(&setup.attr);
  if (e) return std::unexpected(describe_errno(e));
  setup.attr_ok = true;

  for (int fd : {0, 1, 2}) {
    e = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (e) return std::unexpected(describe_errno(e));
  }
  // Sockets and files of the host stay with the host.
  e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (e) return std::unexpected(describe_errno(e));

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  auto env = child_environment();
  e = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env.data());
  if (e) return std::unexpected(describe_errno(e));
  return std::make_unique<PosixChild>(pid);
}

std::string exec_program(const std::string& program, const std::vector<std::string>& args) {
  if (program.find('\0') != std::string::npos || args.empty()) return describe_errno(EINVAL);
  std::vector<char*> argv;
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return describe_errno(EINVAL);
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  // Whatever a descriptor's flags, none but the standard streams reaches the new program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    ::signal(s, SIG_DFL);
  sigset_t empty;
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
  ::execve(program.c_str(), argv.data(), environ);
  return describe_errno(errno);
}

std::expected<std::unique_ptr<ChildProcess>, std::string> Platform::spawn(
    const std::string& program, const std::vector<std::string>& args) {
  return spawn_quiet(program, args);
}

}  // namespace quorvina::platform
