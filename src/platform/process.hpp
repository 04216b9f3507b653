// Child processes, each started with only the standard streams open: quiet ones watched without blocking
// (the layer under the Ghostscript conversion, replaceable in tests through Platform::spawn), detached ones
// (the opener), ones run to their end with their output read (the check of an update), and the program
// replacing this process after an update.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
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

// Starts `program` (a name looked up on PATH, as the shell would) with `args` after argv[0], as
// spawn_quiet does, and does not wait for it: a thread of its own reaps it when it ends. The error is the
// system's description.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

// How a program run to its end went.
struct RunResult {
  std::string output;            // its standard output, at most the `max_output` first bytes
  std::optional<int> exit_code;  // its exit status, when it exited
  std::optional<int> signal;     // the signal that ended it, when one did
  bool timed_out = false;        // it was still running at the time limit and was ended (SIGKILL)
};

// Runs `program` (a path) with `args` after argv[0] and waits for it, at most `limit`: standard input and
// error on /dev/null, standard output read here, no other open descriptor, in a process group of its own,
// which is ended (SIGKILL) when the run is over so that nothing it started stays. A program that is busy
// (ETXTBSY: another thread's child not yet past its exec still holds it open for writing) is tried again
// for a while. The error is the system's description of a failed start.
std::expected<RunResult, std::string> run_to_end(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit, std::size_t max_output);

// Replaces this process with `program` (a path) run with the command line `args` (args[0] included), in
// the same environment and working folder: default signal dispositions, an empty signal mask, and none of
// this process's descriptors but the standard streams. Returns only when that fails, with the system's
// description.
std::string exec_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace quorvina::platform
