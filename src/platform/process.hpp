// Child processes started quietly (standard streams on /dev/null) and watched without blocking: the
// layer under the Ghostscript conversion, replaceable in tests through Platform::spawn.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvina::platform {

// One started child process. Destroying it reaps the child (killing it first if it still runs), so no
// zombie outlives the handle.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Checks without waiting: nothing while the child runs, else its exit code (128 + the signal number
  // when a signal ended it). The error is the system's description of a failed check.
  virtual std::expected<std::optional<int>, std::string> try_wait() = 0;
  // Ends the child at once (SIGKILL); a failure to do so is ignored.
  virtual void kill() = 0;
};

// Starts `program` (a path, never looked up on PATH) with `args` after argv[0], with standard input,
// output and error on /dev/null, no other open descriptor, default signal dispositions and an empty
// signal mask, the program's own environment (child_environment) and working folder. The error is the
// system's description (strerror text and " (os error N)").
std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_quiet(const std::string& program,
                                                                      const std::vector<std::string>& args);

// The environment that children start with: this process's, without JavaScriptCore's options (JSC_...),
// which are set for the window's own web processes only (a browser that a child opens must not get them).
// The pointers are this process's environment strings; null-terminated.
std::vector<char*> child_environment();

// Replaces this process with `program` (a path) run with the command line `args` (args[0] included), in
// the same environment and working folder: default signal dispositions, an empty signal mask, and none of
// this process's descriptors but the standard streams. Returns only when that fails, with the system's
// description.
std::string exec_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace quorvina::platform
