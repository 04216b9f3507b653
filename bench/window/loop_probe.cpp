// A benchmark build of the host: the program as shipped, with a 1 ms GLib timer on the main loop that keeps
// the longest gap between two of its ticks. On SIGUSR2 (SIGUSR1 is the JavaScript engine's) the probe writes
// "<longest gap in ms> <ticks>" of the stretch since the last signal to the file named by
// QUORVINA_LOOP_PROBE_FILE and starts a new stretch, so a benchmark can ask for the main loop's longest wait
// during each job it runs.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <cstdio>

#include "app/startup.hpp"

namespace {

struct Probe {
  gint64 last = 0;     // the previous tick, monotonic microseconds
  gint64 longest = 0;  // the longest gap of this stretch
  long ticks = 0;
  const char* out = nullptr;
};

Probe probe;

gboolean tick(gpointer) {
  const gint64 now = g_get_monotonic_time();
  if (probe.last != 0 && now - probe.last > probe.longest) probe.longest = now - probe.last;
  probe.last = now;
  ++probe.ticks;
  return G_SOURCE_CONTINUE;
}

gboolean report(gpointer) {
  if (FILE* f = std::fopen(probe.out, "w")) {
    std::fprintf(f, "%.3f %ld\n", static_cast<double>(probe.longest) / 1000.0, probe.ticks);
    std::fclose(f);
  }
  probe.longest = 0;
  probe.ticks = 0;
  probe.last = g_get_monotonic_time();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  probe.out = g_getenv("QUORVINA_LOOP_PROBE_FILE");
  if (probe.out) {
    // Attached to the default context, which the window's main loop runs.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 1, tick, nullptr, nullptr);
    g_unix_signal_add(SIGUSR2, report, nullptr);
  }
  return quorvina::app::program_main(argc, argv);
}
