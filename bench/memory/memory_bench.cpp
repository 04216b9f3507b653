// The resident memory of one real host through a long run of large jobs: trace_image of a 2048 x 2048
// photo-like picture, then nest_pieces of a bench instance, one job after another over the bridge. Three
// hosts make the same run side by side: the host as built (jemalloc), the same host on glibc's allocator,
// and that one with MALLOC_ARENA_MAX=1 (glibc held to one arena), the reference for a host that keeps no
// memory per thread. Prints the resident memory every few jobs, the peak and the end of each run.
// Usage: memory_bench [--traces N] [--nests N] [--every N] [--also PATH]
//   --also PATH adds a run of another quorvina executable (an older build, say) beside them.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "nest_instances.hpp"
#include "support/host.hpp"
#include "support/measure.hpp"

namespace qt = quorvina::testing;
using qt::Host;

namespace {

// A picture with the traits of a photograph for the tracer: smooth gradients in every channel, soft blobs
// of colour, and grain, so that nearly every pixel differs from its neighbours.
std::string photo(int n) {
  std::string px(static_cast<std::size_t>(n) * n * 4, '\0');
  struct Blob {
    double x, y, r, c[3];
  };
  std::vector<Blob> blobs;
  std::uint32_t s = 12345;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  for (int i = 0; i < 24; ++i)
    blobs.push_back({next() % 1000 / 1000.0,
                     next() % 1000 / 1000.0,
                     0.04 + next() % 100 / 800.0,
                     {double(next() % 256), double(next() % 256), double(next() % 256)}});
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double u = double(x) / n, v = double(y) / n;
      double c[3] = {90 + 70 * u + 30 * std::sin(9 * v + 3 * u), 120 + 50 * std::sin(5 * u * v + 2 * v),
                     160 - 80 * v + 20 * std::cos(7 * u)};
      for (const Blob& b : blobs) {
        const double d2 = ((u - b.x) * (u - b.x) + (v - b.y) * (v - b.y)) / (b.r * b.r);
        const double w = std::exp(-d2);
        for (int k = 0; k < 3; ++k) c[k] = c[k] * (1 - w) + b.c[k] * w;
      }
      unsigned char* p = reinterpret_cast<unsigned char*>(&px[(static_cast<std::size_t>(y) * n + x) * 4]);
      for (int k = 0; k < 3; ++k)
        p[k] = static_cast<unsigned char>(std::clamp(c[k] + int(next() % 17) - 8.0, 0.0, 255.0));
      p[3] = 255;
    }
  return px;
}

struct Memory {
  long rss_kb = 0, peak_kb = 0, threads = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> m.rss_kb;
    if (key == "VmHWM:") in >> m.peak_kb;
    if (key == "Threads:") in >> m.threads;
    std::string rest;
    std::getline(in, rest);
  }
  return m;
}

struct Run {
  std::string name;
  Memory start;
  std::vector<Memory> after;  // after each job
  double seconds = 0;
  int failures = 0;
};

struct Setup {
  std::string name;
  std::string executable;
  std::map<std::string, std::string> env;
};

Run run_host(const Setup& setup, int traces, int nests, const std::string& picture,
             const qt::NestBody& nest) {
  const std::string& name = setup.name;
  Run run{name, {}, {}, 0, 0};
  Host host(Host::Options{.env = setup.env, .executable = setup.executable});
  const std::string options = qt::percent_encode(
      R"({"binary":false,"colorPrecision":6,"layerDifference":16,"filterSpeckle":4,"cornerThreshold":60,"lengthThreshold":4.0,"spliceThreshold":45})");
  const std::string body = qt::nest_body(nest.meta, nest.masks);
  // Once the host has served a first small call, its memory at rest.
  host.invoke("recovery_list");
  run.start = memory_of(host.pid());
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < traces + nests; ++i) {
    qt::Response r;
    if (i < traces)
      r = host.invoke_raw("trace_image", picture,
                          {{"x-width", "2048"}, {"x-height", "2048"}, {"x-options", options}});
    else
      r = host.invoke_raw("nest_pieces", body);
    if (r.status != 200) {
      ++run.failures;
      if (run.failures == 1)
        std::fprintf(stderr, "%s job %d: %d %s\n", name.c_str(), i, r.status, r.body.c_str());
    }
    run.after.push_back(memory_of(host.pid()));
  }
  run.seconds = qt::since(started);
  return run;
}

void print(const std::vector<Run>& runs, int traces, int every) {
  std::printf("\nresident memory (MB) after each job; jobs 1-%d trace_image 2048 x 2048, then nest_pieces\n",
              traces);
  std::printf("%-6s", "job");
  for (const Run& r : runs) std::printf(" %22s", r.name.c_str());
  std::printf("\n%-6s", "start");
  for (const Run& r : runs) std::printf(" %22.0f", r.start.rss_kb / 1024.0);
  std::printf("\n");
  const std::size_t jobs = runs.front().after.size();
  for (std::size_t i = 0; i < jobs; ++i) {
    if ((i + 1) % every != 0 && i != 0 && i + 1 != jobs) continue;
    std::printf("%-6zu", i + 1);
    for (const Run& r : runs) std::printf(" %22.0f", r.after[i].rss_kb / 1024.0);
    std::printf("\n");
  }
  std::printf("%-6s", "peak");
  for (const Run& r : runs) std::printf(" %22.0f", r.after.back().peak_kb / 1024.0);
  std::printf("\n%-6s", "threads");
  for (const Run& r : runs) std::printf(" %22ld", r.after.back().threads);
  std::printf("\n%-6s", "secs");
  for (const Run& r : runs) std::printf(" %22.1f", r.seconds);
  std::printf("\n%-6s", "failed");
  for (const Run& r : runs) std::printf(" %22d", r.failures);
  std::printf("\n");
  // Each run beside the reference (the third).
  const Run& ref = runs[2];
  for (const Run& r : runs) {
    double peak_after = 0;
    for (const Memory& m : r.after) peak_after = std::max(peak_after, double(m.rss_kb));
    double ref_after = 0;
    for (const Memory& m : ref.after) ref_after = std::max(ref_after, double(m.rss_kb));
    std::printf("%-22s beside %s: at the end %.2f, highest after a job %.2f, peak %.2f\n", r.name.c_str(),
                ref.name.c_str(), double(r.after.back().rss_kb) / ref.after.back().rss_kb,
                peak_after / ref_after, double(r.after.back().peak_kb) / ref.after.back().peak_kb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int traces = 50, nests = 50, every = 5;
  std::vector<Setup> setups = {
      {"as built", qt::quorvina_executable().string(), {}},
      {"glibc", QV_GLIBC_EXE, {}},
      {"glibc ARENA_MAX=1", QV_GLIBC_EXE, {{"MALLOC_ARENA_MAX", "1"}}},
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--traces") traces = std::atoi(value.c_str());
    if (flag == "--nests") nests = std::atoi(value.c_str());
    if (flag == "--every") every = std::max(1, std::atoi(value.c_str()));
    if (flag == "--also") setups.push_back({std::filesystem::path(value).filename().string(), value, {}});
  }
  const std::string picture = photo(2048);
  // A marker of the swim instance in 16 passes: a nesting job of a few hundred megabytes' work.
  const auto instance = qt::load_instance(std::string(QV_INSTANCES_DIR) + "/swim.json");
  const auto nest = qt::instance_request(instance, 400, 1, 60'000, 16, 1);

  std::printf("%d traces then %d nestings on each host, the hosts side by side; load: ", traces, nests);
  std::fflush(stdout);
  (void)std::system("uptime");
  std::vector<Run> runs(setups.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < setups.size(); ++i)
    threads.emplace_back([&, i] { runs[i] = run_host(setups[i], traces, nests, picture, nest); });
  for (auto& t : threads) t.join();
  print(runs, traces, every);
  std::printf("load at the end: ");
  std::fflush(stdout);
  (void)std::system("uptime");
  return 0;
}
