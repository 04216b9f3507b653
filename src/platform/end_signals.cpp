/*
 * Turns the end signals into bytes in a pipe, so that the reaction to them runs on an ordinary
 * thread and not inside a signal handler. install() creates the pipe and has to come first;
 * without it on_signal() does nothing. A byte stays in the pipe until the watcher thread, started
 * with the first non-empty handler, or end_by_pending() reads it.
 */
#include "platform/end_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvina::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

int pipe_fds[2] = {-1, -1};  // the handler writes the signal's number; the watcher or end_by_pending reads

// Does only what is allowed in a signal handler: write() is async-signal-safe, and errno is
// restored for the code it interrupted. The pipe is non-blocking, so a full one cannot hang it.
void on_end_signal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], &number, 1);
  errno = saved;
}

struct Watcher {
  std::mutex m;
  std::condition_variable changed;
  std::function<void(int)> handler;
  bool started = false;
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

void watch() {
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    // Held while the handler runs, which is what makes on_signal() wait for a running one.
    std::unique_lock lock(watcher().m);
    watcher().changed.wait(lock, [] { return bool(watcher().handler); });  // a signal waits for a handler
    unsigned char number = 0;
    // end_by_pending() may have taken the byte since poll; the non-blocking read then fails and
    // the loop waits again.
    if (::read(pipe_fds[0], &number, 1) != 1) continue;
    try {
      watcher().handler(number);
    } catch (...) {
    }
  }
}

}  // namespace

void EndSignals::install() {
  if (pipe_fds[0] >= 0) return;
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their default actions
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
}

int EndSignals::pending_fd() {
  return pipe_fds[0];
}

void EndSignals::on_signal(std::function<void(int)> handler) {
  if (pipe_fds[0] < 0) return;
  bool start = false;
  {
    std::lock_guard lock(watcher().m);
    watcher().handler = std::move(handler);
    // An empty handler leaves `started` untouched, so the thread starts once, with the first real
    // handler.
    start = watcher().handler && !std::exchange(watcher().started, true);
  }
  watcher().changed.notify_all();
  if (start) std::thread(watch).detach();
}

void EndSignals::end_by_pending() {
  unsigned char number = SIGTERM;
  if (pipe_fds[0] >= 0 && ::read(pipe_fds[0], &number, 1) != 1) number = SIGTERM;
  ::signal(number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(number);
  // Reached only if raise() did not end the process; SIGTERM (15) then gives exit status 143.
  std::_Exit(128 + number);
}

}  // namespace quorvina::platform
