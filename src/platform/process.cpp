// Quiet child processes: posix_spawn with /dev/null streams, non-blocking waitpid, SIGKILL.
#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include "platform/platform.hpp"

extern char** environ;

namespace quorvina::platform {
namespace {

std::string describe_errno(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// Waits for the child to end; its wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    reap(pid_);
  }

  // The first call that sees the end stores the code and later calls return it, since a second
  // waitpid on a reaped child would fail. A failed check leaves reaped_ unset.
  std::expected<std::optional<int>, std::string> try_wait() override {
    if (reaped_) return exit_code_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(describe_errno(errno));
    // WNOHANG gives 0 while the child runs: a success holding an empty optional, distinct from an
    // error.
    if (r == 0) return std::optional<int>{};
    reaped_ = true;
    // A child that calls exit(3) gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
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
  // Each flag is set only after its init succeeded, so an early return destroys just what exists.
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// The child's standard streams on /dev/null (its output on `output` when that is given), no other descriptor
// of ours, default signal dispositions and an empty mask; a process group of its own when asked. 0 or the
// error number.
int prepare(SpawnSetup& setup, int output, bool own_group) {
  int e = posix_spawn_file_actions_init(&setup.actions);
  if (e) return e;
  setup.actions_ok = true;
  e = posix_spawnattr_init(&setup.attr);
  if (e) return e;
  setup.attr_ok = true;

  for (int fd : {0, 1, 2}) {
    e = fd == 1 && output >= 0 ? posix_spawn_file_actions_adddup2(&setup.actions, output, 1)
                               : posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                                                  fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (e) return e;
  }
  // Sockets, files and pipes of the host stay with the host, whatever their flags.
  e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (e) return e;

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);
  return 0;
}

// argv for a program and its arguments, or EINVAL for a NUL byte in any of them.
std::expected<std::vector<char*>, int> argument_vector(const std::string& program,
                                                       std::span<const std::string> args) {
  if (program.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::vector<char*> child_environment() {
  std::vector<char*> out;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "JSC_", 4) != 0) out.push_back(*e);
  out.push_back(nullptr);
  return out;
}

namespace {

// Starts `program` (looked up on PATH when `search`) with the standard streams on /dev/null and nothing
// else open; its process id.
std::expected<pid_t, std::string> spawn_alone(const std::string& program,
                                              const std::vector<std::string>& args, bool search) {
  auto argv = argument_vector(program, args);
  if (!argv) return std::unexpected(describe_errno(argv.error()));
  SpawnSetup setup;
  if (int e = prepare(setup, -1, false)) return std::unexpected(describe_errno(e));
  pid_t pid = -1;
  auto env = child_environment();
  int e = (search ? posix_spawnp : posix_spawn)(&pid, program.c_str(), &setup.actions, &setup.attr,
                                                argv->data(), env.data());
  if (e) return std::unexpected(describe_errno(e));
  return pid;
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_quiet(const std::string& program,
                                                                      const std::vector<std::string>& args) {
  auto pid = spawn_alone(program, args, false);
  if (!pid) return std::unexpected(pid.error());
  return std::make_unique<PosixChild>(*pid);
}

std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
  auto pid = spawn_alone(program, args, true);
  if (!pid) return std::unexpected(pid.error());
  std::thread([pid = *pid] { reap(pid); }).detach();
  return {};
}

std::expected<RunResult, std::string> run_to_end(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit, std::size_t max_output) {
  auto argv = argument_vector(program, args);
  if (!argv) return std::unexpected(describe_errno(argv.error()));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(describe_errno(errno));
  const int read_end = pipe_fds[0];
  int write_end = pipe_fds[1];
  auto close_both = [&] {
    ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto env = child_environment();
  pid_t pid = -1;
  for (int attempt = 0;; ++attempt) {
    SpawnSetup setup;
    if (int e = prepare(setup, write_end, true)) {
      close_both();
      return std::unexpected(describe_errno(e));
    }
    int e = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv->data(), env.data());
    if (e == 0) break;
    if (e != ETXTBSY || attempt == 100 || std::chrono::steady_clock::now() >= deadline) {
      close_both();
      return std::unexpected(describe_errno(e));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(write_end);
  write_end = -1;

  RunResult result;
  bool open = true, ended = false, lost = false;
  int status = 0;
  char buffer[4096];
  while (true) {
    if (!ended) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) ended = true;
      if (r < 0 && errno != EINTR) ended = lost = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if ((ended && !open) || now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (!open) {
      // Its output is closed and it still runs.
      ::poll(nullptr, 0, static_cast<int>(std::min<decltype(left)>(10, left)));
      continue;
    }
    // Once the child has ended, what is already in the pipe is read and nothing more is waited for (a
    // process it started may hold the pipe open).
    pollfd p{read_end, POLLIN, 0};
    int ready = ::poll(&p, 1, ended ? 0 : static_cast<int>(std::min<decltype(left)>(50, left)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (ended) break;
      continue;
    }
    ssize_t n = ::read(read_end, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      continue;
    }
    const std::size_t room = max_output - std::min(max_output, result.output.size());
    result.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(read_end);
  if (!ended) {
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
    status = reap(pid);
  }
  // Whatever it started goes with it.
  ::kill(-pid, SIGKILL);
  if (!result.timed_out && !lost) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

std::string exec_program(const std::string& program, const std::vector<std::string>& args) {
  if (program.find('\0') != std::string::npos || args.empty()) return describe_errno(EINVAL);
  auto argv = argument_vector(args[0], std::span(args).subspan(1));
  if (!argv) return describe_errno(argv.error());
  // Whatever a descriptor's flags, none but the standard streams reaches the new program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    ::signal(s, SIG_DFL);
  sigset_t empty;
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
  ::execve(program.c_str(), argv->data(), environ);
  return describe_errno(errno);
}

std::expected<std::unique_ptr<ChildProcess>, std::string> Platform::spawn(
    const std::string& program, const std::vector<std::string>& args) {
  return spawn_quiet(program, args);
}

}  // namespace quorvina::platform
