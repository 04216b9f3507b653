// Nesting benchmark: for each instance and fabric width in cells, the time of pass 0, passes per second
// with one and with all workers, the length, density and peak memory of a timed job, and libnest2d's
// density on the same polygons for the same time.
//
// Usage: nest_bench [--instances DIR] [--job-seconds S] [--rate-seconds S] [--widths 400,1600]
//                   [--only NAME] [--no-reference] [--workers N] [--no-golden]
//        nest_bench --golden   prints the digests of many layouts and compares them with golden.txt (the
//                              recorded ones: a speed-up must change no result); the timed run checks them
//                              first as well
//        nest_bench --pass0    prints only the pass 0 times
//        nest_bench --scaling  prints passes per second with 1, 2, 4, 8 and all workers, each rate's
//                              ratio to one worker and the processors the job really had (its processor
//                              time over its time: below the worker count when the machine is loaded)
//        nest_bench --efficiency  for 2, 4, 8 and all workers, the passes a timed job reached, run again on
//                              all threads and on one (the same orders, so the ratio shows how well the
//                              threads are used whatever the orders cost), the passes thrown away per
//                              pass counted, and what the machine allows: as many one-worker jobs at once
//                              against one alone
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <thread>

#include "instances.hpp"
#include "nest/nest.hpp"
#include "nest/tests/checker.hpp"
#include "nest/tests/support.hpp"
#include "nest2d_reference.hpp"

using namespace quorvina;
using namespace quorvina::core::nest;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One job; `context`, when given, is the job's own (its thread cap, its count of discarded passes).
NestResult run_job(NestRequest req, std::uint32_t workers, std::uint64_t ms,
                   std::uint32_t total = 0xffffffffu, NestContext* context = nullptr) {
  req.workers = workers;
  req.totalPasses = total;
  req.timeLimitMs = ms;
  NestContext ctx;
  return nest_run(std::move(req), std::make_shared<std::atomic<bool>>(false), context ? *context : ctx);
}

struct JobFigures {
  std::int64_t lengthCells = 0;
  std::uint32_t passes = 0;
  long peakKb = 0;
  bool valid = false;
};

// The timed job in a child process, so that its peak memory is its own.
JobFigures timed_job(const NestRequest& req, std::uint32_t workers, double seconds) {
  int fd[2];
  if (pipe(fd) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    const NestResult r = run_job(req, workers, static_cast<std::uint64_t>(seconds * 1000));
    JobFigures f;
    f.lengthCells = r.lengthCells;
    f.passes = r.passes;
    f.valid = testing::check_layout(req, r).empty();
    if (write(fd[1], &f, sizeof f) != sizeof f) _exit(1);
    _exit(0);
  }
  close(fd[1]);
  JobFigures f;
  if (read(fd[0], &f, sizeof f) != sizeof f) f = {};
  close(fd[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  f.peakKb = usage.ru_maxrss;
  return f;
}

// The preview events of a job, as their payloads one after another.
struct PreviewLog : NestSink {
  std::string events;
  void preview(std::uint32_t job, const NestResult& r) override { events += nest_preview_payload(job, r); }
  void progress(std::uint32_t, std::uint32_t) override {}
};

// Digests of the results and preview events of many full layouts, with one and several workers and a
// pass budget: a speed-up must leave every line as it was.
std::string golden_lines(const std::vector<bench::Instance>& instances, bool print) {
  std::string text;
  std::uint64_t all = 0;
  for (const auto& inst : instances) {
    for (std::int32_t widthCells : {100, 400, 1600}) {
      for (int config = 0; config < (widthCells == 1600 ? 2 : 4); ++config) {
        NestRequest req;
        const double cell = bench::rasterise(inst, widthCells, req);
        (void)cell;
        req.spacingCells = config % 2 == 1 ? 2 : 0;
        if (config >= 2) {
          req.keepGarments = config == 3;
          for (std::size_t i = 0; i < req.masks.size(); ++i) {
            req.masks[i].garment = static_cast<std::int64_t>(i % 5);
            req.masks[i].rotations = {0, 90, 180, 270};
          }
          req.maxLengthCells = widthCells * 2;
          req.blockLayout = static_cast<BlockLayout>(config % 3);
        }
        for (std::uint32_t workers : {1u, 4u, 13u}) {
          // Several batches, the last one cut short.
          const std::uint32_t total =
              workers == 1 ? (widthCells == 1600 ? 1 : 8) : workers * (widthCells == 1600 ? 2 : 5) - 1;
          req.workers = workers;
          req.totalPasses = total;
          req.timeLimitMs = 600000;
          PreviewLog log;
          NestContext ctx;
          ctx.sink = &log;
          const NestResult r = nest_run(req, std::make_shared<std::atomic<bool>>(false), ctx);
          const std::uint64_t h = testing::fnv1a(nest_result_json(r));
          const std::uint64_t e = testing::fnv1a(log.events);
          all = (all * 31 + h) * 31 + e;
          char line[160];
          std::snprintf(line, sizeof line,
                        "%-10s %5d config %d workers %2u passes %3u  length %8lld  %016llx %016llx%s\n",
                        inst.name.c_str(), widthCells, config, workers, r.passes,
                        static_cast<long long>(r.lengthCells), static_cast<unsigned long long>(h),
                        static_cast<unsigned long long>(e),
                        testing::check_layout(req, r).empty() ? "" : "  INVALID");
          text += line;
          if (print) std::fputs(line, stdout), std::fflush(stdout);
        }
      }
    }
  }
  char line[64];
  std::snprintf(line, sizeof line, "all %016llx\n", static_cast<unsigned long long>(all));
  text += line;
  if (print) std::fputs(line, stdout);
  return text;
}

// Compares the layouts with the recorded digests; prints the lines that differ. False when any does.
bool golden_matches(const std::string& got) {
  std::ifstream in(QV_NEST_GOLDEN);
  if (!in) {
    std::printf("golden layouts: cannot read %s\n", QV_NEST_GOLDEN);
    return false;
  }
  std::stringstream want;
  want << in.rdbuf();
  if (want.str() == got) {
    std::printf("golden layouts: all %zu digests as recorded\n",
                static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')));
    return true;
  }
  std::stringstream a(got), b(want.str());
  for (std::string x, y;;) {
    const bool moreA = static_cast<bool>(std::getline(a, x)), moreB = static_cast<bool>(std::getline(b, y));
    if (!moreA && !moreB) break;
    if (!moreA) x.clear();
    if (!moreB) y.clear();
    if (x != y) std::printf("golden layouts DIFFER:\n  got  %s\n  want %s\n", x.c_str(), y.c_str());
  }
  return false;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rate {
  double passesPerSecond = 0;
  double cores = 0;  // processor time of the job over its time: the processors it really had
};

// Passes per second of a job limited to `seconds`.
Rate pass_rate(const NestRequest& req, std::uint32_t workers, double seconds) {
  const auto t = Clock::now();
  const double cpu = cpu_seconds();
  const NestResult r = run_job(req, workers, static_cast<std::uint64_t>(seconds * 1000));
  const double wall = seconds_since(t);
  return {r.passes / wall, (cpu_seconds() - cpu) / wall};
}

// The same search on all its threads and on one: a job of `workers` workers limited to `seconds`, then
// the same passes (the count it reached, no time limit) on one thread. The batches are as wide in both, so
// both run the same orders; the ratio of the times over the worker count is how well the threads are used,
// whatever the orders cost.
struct SameWork {
  double passesPerSecond = 0;
  double efficiency = 0;  // one thread's time / (all threads' time * workers)
  double discarded = 0;   // passes thrown away per pass counted
};

SameWork same_work(const NestRequest& req, std::uint32_t workers, double seconds) {
  const NestResult r = run_job(req, workers, static_cast<std::uint64_t>(seconds * 1000));
  // The same passes again without a time limit, on all threads and on one; the fastest of a few runs.
  auto timed = [&](std::uint32_t cap, NestContext& c) {
    c.threadCap = cap;
    const auto t = Clock::now();
    const NestResult x = run_job(req, workers, 3600 * 1000, r.passes, &c);
    if (x.lengthCells != r.lengthCells || x.passes != r.passes) std::printf("(MISMATCH) ");
    return seconds_since(t);
  };
  double all = 1e300, one = 1e300;
  std::uint64_t discarded = 0;
  for (int i = 0; i < 3; ++i) {
    NestContext c;
    all = std::min(all, timed(0, c));
    discarded = c.passesDiscarded;
  }
  for (int i = 0; i < 2; ++i) {
    NestContext c;
    one = std::min(one, timed(1, c) / workers);
  }
  SameWork out;
  out.passesPerSecond = r.passes / all;
  out.discarded = r.passes > 0 ? static_cast<double>(discarded) / r.passes : 0;
  out.efficiency = one / all;
  return out;
}

// What the machine allows: `copies` one-worker jobs at once, each on its own thread, against one alone;
// the passes per second of each copy over those of the one job alone.
double solo_ceiling(const NestRequest& req, std::uint32_t copies, double seconds) {
  auto solo = [&] { return pass_rate(req, 1, seconds).passesPerSecond; };
  const double alone = solo();
  std::vector<double> rates(copies);
  {
    std::vector<std::jthread> threads;
    for (std::uint32_t i = 0; i < copies; ++i) threads.emplace_back([&, i] { rates[i] = solo(); });
  }
  double sum = 0;
  for (double r : rates) sum += r;
  return sum / (alone * copies);
}

// The worker counts of a table: those listed and all, each once and none above all.
std::vector<std::uint32_t> worker_counts(std::initializer_list<std::uint32_t> listed, std::uint32_t all) {
  std::vector<std::uint32_t> counts;
  for (std::uint32_t w : listed)
    if (w <= all && std::find(counts.begin(), counts.end(), w) == counts.end()) counts.push_back(w);
  if (std::find(counts.begin(), counts.end(), all) == counts.end()) counts.push_back(all);
  return counts;
}

// Calls `row` with the name and request of every instance (or the one named) at every width.
template <typename Row>
void for_each_request(const std::vector<std::filesystem::path>& files, const std::string& only,
                      const std::vector<std::int32_t>& widths, Row row) {
  for (const auto& file : files) {
    const bench::Instance inst = bench::load_instance(file.string());
    if (!only.empty() && inst.name != only) continue;
    for (std::int32_t widthCells : widths) {
      NestRequest req;
      bench::rasterise(inst, widthCells, req);
      std::printf("| %s | %d |", inst.name.c_str(), widthCells);
      row(req);
      std::printf("\n");
    }
  }
}

void table_head(const std::vector<std::uint32_t>& counts, const char* cell, const char* last) {
  std::printf("| instance | cells |");
  for (std::uint32_t w : counts) std::printf(" %u: %s |", w, cell);
  if (last) std::printf(" %s |", last);
  std::printf("\n|---|---|");
  for (std::size_t i = 0; i < counts.size() + (last ? 1 : 0); ++i) std::printf("---|");
  std::printf("\n");
}

int efficiency(const std::vector<std::filesystem::path>& files, const std::string& only,
               const std::vector<std::int32_t>& widths, std::uint32_t all, double seconds) {
  const std::vector<std::uint32_t> counts = worker_counts({2, 4, 8}, all);
  const std::string last = std::to_string(all) + " one-worker jobs at once";
  table_head(counts, "passes/s (efficiency; discarded per pass)", last.c_str());
  for_each_request(files, only, widths, [&](const NestRequest& req) {
    for (std::uint32_t w : counts) {
      const SameWork f = same_work(req, w, seconds);
      std::printf(" %.1f (%.2f; %.2f) |", f.passesPerSecond, f.efficiency, f.discarded);
      std::fflush(stdout);
    }
    std::printf(" %.2f |", solo_ceiling(req, all, seconds));
  });
  return 0;
}

int scaling(const std::vector<std::filesystem::path>& files, const std::string& only,
            const std::vector<std::int32_t>& widths, std::uint32_t all, double seconds) {
  const std::vector<std::uint32_t> counts = worker_counts({1, 2, 4, 8}, all);
  table_head(counts, "passes/s (ratio; processors had)", nullptr);
  for_each_request(files, only, widths, [&](const NestRequest& req) {
    double one = 0;
    for (std::uint32_t w : counts) {
      const Rate rate = pass_rate(req, w, seconds);
      if (w == 1) one = rate.passesPerSecond;
      std::printf(" %.1f (%.2f; %.1f) |", rate.passesPerSecond, one > 0 ? rate.passesPerSecond / one : 0.0,
                  rate.cores);
      std::fflush(stdout);
    }
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = QV_NEST_INSTANCES;
  double jobSeconds = 10, rateSeconds = 3;
  std::vector<std::int32_t> widths{400, 1600};
  std::string only;
  bool reference = true;
  bool goldenMode = false, pass0Only = false, scalingMode = false, efficiencyMode = false, goldenCheck = true;
  int workersArg = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--instances")
      dir = next();
    else if (a == "--job-seconds")
      jobSeconds = std::stod(next());
    else if (a == "--rate-seconds")
      rateSeconds = std::stod(next());
    else if (a == "--only")
      only = next();
    else if (a == "--no-reference")
      reference = false;
    else if (a == "--workers")
      workersArg = std::stoi(next());
    else if (a == "--golden")
      goldenMode = true;
    else if (a == "--pass0")
      pass0Only = true;
    else if (a == "--scaling")
      scalingMode = true;
    else if (a == "--efficiency")
      efficiencyMode = true;
    else if (a == "--no-golden")
      goldenCheck = false;
    else if (a == "--widths") {
      widths.clear();
      std::stringstream s(next());
      for (std::string w; std::getline(s, w, ',');) widths.push_back(std::stoi(w));
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // The command leaves one processor to the interface.
  const std::uint32_t all = workersArg > 0 ? static_cast<std::uint32_t>(workersArg) : std::max(1u, cpus - 1);

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());

  if (goldenMode || goldenCheck) {
    // In a child process, so that the peak memory of the timed jobs (children of this process) does not
    // start from the golden layouts' memory.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<bench::Instance> instances;
      for (const auto& f : files) instances.push_back(bench::load_instance(f.string()));
      const bool same = golden_matches(golden_lines(instances, goldenMode));
      std::fflush(stdout);
      _exit(same ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bool same = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (goldenMode || !same) return same ? 0 : 1;
  }
  std::printf(
      "processors %u, all workers = %u; job %.0f s, rates over %.0f s; cells cover any part of a polygon\n\n",
      cpus, all, jobSeconds, rateSeconds);
  if (scalingMode) return scaling(files, only, widths, all, rateSeconds);
  if (efficiencyMode) return efficiency(files, only, widths, all, rateSeconds);
  std::printf(
      "| instance | cells | masks | pass 0 ms | passes/s 1 | passes/s %u | scaling | length | density | "
      "peak MiB | valid | libnest2d density |\n",
      all);
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (const auto& file : files) {
    const bench::Instance inst = bench::load_instance(file.string());
    if (!only.empty() && inst.name != only) continue;
    bench::ReferenceLayout ref;
    bool refDone = false;
    for (std::int32_t widthCells : widths) {
      NestRequest req;
      const double cell = bench::rasterise(inst, widthCells, req);

      // Pass 0 alone, on pieces built beforehand: the best of three.
      const JobPieces job = build_pieces(req);
      PassInputs in;
      in.pieces = job.pieces;
      in.unplaced = job.unplaced;
      in.widthCells = req.widthCells;
      const auto order = sorted_order(job.pieces, 0);
      double pass0 = 1e300;
      for (int i = 0; i < 3; ++i) {
        const auto t = Clock::now();
        const auto r = nest_pass(order, false, in);
        pass0 = std::min(pass0, seconds_since(t));
        if (!r) std::fprintf(stderr, "pass 0 failed\n");
      }

      if (pass0Only) {
        std::printf("| %s | %d | %zu | %.2f |\n", inst.name.c_str(), widthCells, req.masks.size(),
                    pass0 * 1000);
        std::fflush(stdout);
        continue;
      }
      const double rate1 = pass_rate(req, 1, rateSeconds).passesPerSecond;
      const double rateAll = pass_rate(req, all, rateSeconds).passesPerSecond;
      const JobFigures fig = timed_job(req, all, jobSeconds);
      const double length = static_cast<double>(fig.lengthCells) * cell;
      const double density = length > 0 ? inst.totalArea / (inst.width * length) : 0;
      if (reference && !refDone) {
        std::vector<bench::ReferencePiece> pieces;
        for (const auto& item : inst.items) {
          bench::ReferencePiece piece;
          for (const auto& p : item.polygon) piece.polygon.push_back({p.x, p.y});
          piece.copies = item.demand;
          pieces.push_back(std::move(piece));
        }
        ref = bench::nest2d_layout(pieces, inst.width, inst.totalArea, jobSeconds);
        refDone = true;
      }
      std::string refText = "n/a";
      if (ref.available) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.1f %% (%.1f s%s)", ref.density * 100, ref.seconds,
                      ref.placed == ref.pieces ? "" : ", incomplete");
        refText = buf;
      }
      std::printf("| %s | %d | %zu | %.2f | %.1f | %.1f | %.2f | %.1f | %.1f %% | %.1f | %s | %s |\n",
                  inst.name.c_str(), widthCells, req.masks.size(), pass0 * 1000, rate1, rateAll,
                  rate1 > 0 ? rateAll / rate1 : 0.0, length, density * 100, fig.peakKb / 1024.0,
                  fig.valid ? "yes" : "NO", refText.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
