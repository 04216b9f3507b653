// The font list on a folder of 2,000 font files beside fc-scan of the same folder: wall time and peak
// memory of each, measured as child processes (wait4), runs alternated, medians reported.
// Usage: fonts_bench [--files N] [--runs R] [--keep DIR]     (internal: fonts_bench --scan DIR)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fonts/fonts.hpp"
#include "support/measure.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvina::testing::median;
using quorvina::testing::since;

namespace {

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
  int status = 0;
};

// Runs a program with stdout and stderr on /dev/null; its wall time and peak resident memory.
Sample measure(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  auto start = Clock::now();
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Sample s;
  s.seconds = since(start);
  s.peak_kib = usage.ru_maxrss;
  s.status = status;
  return s;
}

// The command's work without the bridge: scan, sort, repeat removal and the JSON answer.
int scan_mode(const fs::path& dir) {
  auto fonts = quorvina::fonts::scan_fonts({dir}, nullptr);
  quorvina::host::json::Ordered list = quorvina::host::json::Ordered::array();
  for (const auto& f : fonts) list.push_back(quorvina::fonts::to_json(f));
  std::string text = quorvina::host::json::dump(list);
  std::printf("%zu fonts, %zu bytes of JSON\n", fonts.size(), text.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--scan") return scan_mode(argv[2]);
  int files = 2000, runs = 5;
  std::optional<fs::path> keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--keep") keep = argv[i + 1];
  }

  // The installed TrueType/OpenType files, copied once and hard-linked under 2,000 names, so that both
  // tools read real fonts of real sizes from the same bytes.
  std::vector<fs::path> sources;
  for (const char* root : {"/usr/share/fonts", "/usr/local/share/fonts"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && quorvina::fonts::has_font_extension(it->path()))
        sources.push_back(it->path());
  }
  if (sources.empty()) {
    std::fprintf(stderr, "no installed fonts to build the folder from\n");
    return 1;
  }
  std::sort(sources.begin(), sources.end());
  fs::path base = keep ? *keep : fs::temp_directory_path() / ("qv-fonts-bench-" + std::to_string(getpid()));
  fs::path originals = base / "originals", dir = base / "fonts";
  fs::remove_all(base);
  fs::create_directories(originals);
  fs::create_directories(dir);
  std::uintmax_t bytes = 0;
  for (std::size_t i = 0; i < sources.size(); ++i)
    fs::copy_file(sources[i], originals / (std::to_string(i) + sources[i].extension().string()));
  for (int i = 0; i < files; ++i) {
    std::size_t k = static_cast<std::size_t>(i) % sources.size();
    fs::path from = originals / (std::to_string(k) + sources[k].extension().string());
    fs::path to = dir / ("font-" + std::to_string(i) + sources[k].extension().string());
    fs::create_hard_link(from, to);
    bytes += fs::file_size(from);
  }

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::path empty = base / "empty";
  fs::create_directories(empty);
  Sample baseline = measure({self, "--scan", empty.string()});
  std::vector<double> ours_t, fc_t, ours_m, fc_m;
  // One warm-up of each so that both read from the page cache.
  measure({self, "--scan", dir.string()});
  measure({"fc-scan", "--format", "%{family}\\n", dir.string()});
  for (int r = 0; r < runs; ++r) {
    Sample a = measure({self, "--scan", dir.string()});
    Sample b = measure({"fc-scan", "--format", "%{family}\\n", dir.string()});
    ours_t.push_back(a.seconds);
    ours_m.push_back(static_cast<double>(a.peak_kib));
    fc_t.push_back(b.seconds);
    fc_m.push_back(static_cast<double>(b.peak_kib));
  }
  double ot = median(ours_t), ft = median(fc_t), om = median(ours_m), fm = median(fc_m);
  std::printf("folder: %d files (%zu distinct installed fonts, hard-linked), %.1f MiB\n", files,
              sources.size(), static_cast<double>(bytes) / (1024.0 * 1024.0));
  std::printf("%-28s %12s %14s\n", "", "time (s)", "peak RSS (MiB)");
  std::printf("%-28s %12.3f %14.1f\n", "list_fonts (scan+sort+JSON)", ot, om / 1024.0);
  std::printf("%-28s %12.3f %14.1f\n", "fc-scan", ft, fm / 1024.0);
  std::printf("%-28s %12.2f %14.2f\n", "ratio list_fonts / fc-scan", ot / ft, om / fm);
  std::printf("(median of %d alternated runs; our process with an empty folder: %.1f MiB)\n", runs,
              static_cast<double>(baseline.peak_kib) / 1024.0);
  if (!keep) fs::remove_all(base);
  return 0;
}
