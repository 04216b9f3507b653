// Peak resident memory and time of reading large JSON bodies shaped like the commands' own: a
// refine_pieces request (pieces as objects with rows of fill runs) and an adapt_unit-like outline (pairs of
// floats). Each reader runs in a child process of its own (fork, wait4): the figure is the child's peak
// resident memory beyond that of a child that only loads the same text, per byte of text.
// Usage: json_bench [--mb N] [--runs R]        (default 80 MB bodies, 3 runs each)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/measure.hpp"

namespace fs = std::filesystem;
namespace json = quorvina::core::json;
using quorvina::testing::median;
using quorvina::testing::seconds;

namespace {

// refine_pieces: {"request":{"items":[{"id":..,"w":..,"h":..,"fill":[[run
// pairs]..],"x":..,"y":..,"sheet":..}..],..}}
std::string refine_body(std::size_t bytes) {
  std::mt19937 rng(7);
  std::string s = R"({"request":{"items":[)";
  for (int piece = 0; s.size() < bytes; ++piece) {
    if (piece) s += ',';
    const int w = 200 + static_cast<int>(rng() % 400), h = 200 + static_cast<int>(rng() % 400);
    s += R"({"id":"pieza-)" + std::to_string(piece) + R"(","w":)" + std::to_string(w) + R"(,"h":)" +
         std::to_string(h) + R"(,"fill":[)";
    for (int row = 0; row < h; ++row) {
      if (row) s += ',';
      s += '[';
      const int pairs = 1 + static_cast<int>(rng() % 3);
      int x = static_cast<int>(rng() % 40);
      for (int p = 0; p < pairs && x < w; ++p) {
        const int end = std::min(w - 1, x + 5 + static_cast<int>(rng() % 120));
        if (p) s += ',';
        s += std::to_string(x) + ',' + std::to_string(end);
        x = end + 2 + static_cast<int>(rng() % 30);
      }
      s += ']';
    }
    s += R"(],"x":)" + std::to_string(rng() % 5000) + R"(,"y":)" + std::to_string(rng() % 90000) +
         R"(,"sheet":0})";
  }
  return s + R"(],"widthCells":5120,"spacingCells":32}})";
}

// adapt_unit-like: {"request":{"outline":[[x,y],..]}} with coordinates such as 1234.57.
std::string outline_body(std::size_t bytes) {
  std::mt19937 rng(11);
  std::string s = R"({"request":{"outline":[)";
  char buf[64];
  for (int i = 0; s.size() < bytes; ++i) {
    std::snprintf(buf, sizeof buf, "%s[%.2f,%.2f]", i ? "," : "", (rng() % 400000) / 100.0,
                  (rng() % 400000) / 100.0);
    s += buf;
  }
  return s + "]}}";
}

std::string load(const fs::path& file) {
  std::string text(fs::file_size(file), '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

enum class Reader { TextOnly, Quorvina, Nlohmann };

struct Sample {
  long peak_kib = 0;
  double seconds = 0;
  bool ok = false;
};

// Reads the file in a child process and, unless TextOnly, parses it; its peak RSS and parse time.
Sample measure(Reader reader, const fs::path& file) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    const std::string text = load(file);
    bool ok = true;
    const double t = seconds([&] {
      if (reader == Reader::Quorvina) ok = json::parse(text).has_value();
      if (reader == Reader::Nlohmann) ok = !nlohmann::json::parse(text, nullptr, false).is_discarded();
    });
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%d %.6f\n", ok ? 1 : 0, t);
    (void)!::write(pipefd[1], line, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char line[64] = {};
  (void)!::read(pipefd[0], line, sizeof line - 1);
  ::close(pipefd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Sample s;
  int ok = 0;
  std::sscanf(line, "%d %lf", &ok, &s.seconds);
  s.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  s.peak_kib = usage.ru_maxrss;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 80;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mb") mb = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / ("qv-json-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Shape {
    const char* name;
    std::string (*make)(std::size_t);
  };
  const Shape shapes[] = {{"refine_pieces request", refine_body}, {"outline of float pairs", outline_body}};
  for (const Shape& shape : shapes) {
    const fs::path file = dir / "body.json";
    // Written by a child, so that the parent (whose memory every measured child starts with) stays small.
    if (const pid_t pid = ::fork(); pid == 0) {
      std::ofstream(file, std::ios::binary) << shape.make(mb << 20);
      ::_exit(0);
    } else {
      ::waitpid(pid, nullptr, 0);
    }
    const double text_bytes = static_cast<double>(fs::file_size(file));
    std::printf("%s: %.1f MiB of JSON text\n", shape.name, text_bytes / (1 << 20));
    std::printf("  %-22s %10s %14s %22s\n", "", "parse (s)", "peak RSS (MiB)", "tree bytes / text byte");
    std::vector<double> base;
    for (int r = 0; r < runs; ++r)
      base.push_back(static_cast<double>(measure(Reader::TextOnly, file).peak_kib));
    const double base_kib = median(base);
    double ours_extra = 0, theirs_extra = 0;
    for (Reader reader : {Reader::Quorvina, Reader::Nlohmann}) {
      std::vector<double> t, m;
      for (int r = 0; r < runs; ++r) {
        Sample s = measure(reader, file);
        if (!s.ok) {
          std::fprintf(stderr, "the reader failed on the body\n");
          return 1;
        }
        t.push_back(s.seconds);
        m.push_back(static_cast<double>(s.peak_kib));
      }
      const double extra = (median(m) - base_kib) * 1024.0 / text_bytes;
      (reader == Reader::Quorvina ? ours_extra : theirs_extra) = extra;
      std::printf("  %-22s %10.3f %14.1f %22.2f\n",
                  reader == Reader::Quorvina ? "json::parse" : "nlohmann::json::parse", median(t),
                  median(m) / 1024.0, extra);
    }
    std::printf("  %-22s %10s %14.1f\n", "text only", "", base_kib / 1024.0);
    std::printf("  ratio json::parse / nlohmann tree: %.2f\n\n", ours_extra / theirs_extra);
  }
  fs::remove_all(dir);
  std::printf(
      "(median of %d runs; peak RSS of a child process, less that of a child that only loads the text)\n",
      runs);
  return 0;
}
