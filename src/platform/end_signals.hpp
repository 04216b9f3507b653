// The signals that ask the program to end (SIGINT, SIGTERM, SIGHUP), caught from the start so that every
// way out they open goes through the program's own clean-up: the window closes, the single-instance socket
// is removed.
#pragma once

#include <functional>

namespace quorvina::platform {

class EndSignals {
 public:
  // Catches the signals; call once, before any thread starts. A started program gets the default actions
  // back (exec resets caught signals).
  static void install();
  // A descriptor that is readable while a signal waits to be taken: a wait that must end on a signal polls
  // it alongside its own (it is never read there).
  static int pending_fd();
  // From now on each signal calls `handler` on a thread of its own, one that came already at once. An
  // empty handler ignores them again; the call returns once a handler that runs has finished. The handler
  // must not call on_signal.
  static void on_signal(std::function<void(int)> handler);
  // Ends the process by the signal that waits (with its default action), as if it had never been caught.
  [[noreturn]] static void end_by_pending();
};

}  // namespace quorvina::platform
