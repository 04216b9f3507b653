// The bridge's own cost: a small command's round trip beside a bare HTTP request to the same server, and a
// 256 MiB write_file beside cp of the same bytes in the same folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "support/host.hpp"
#include "support/measure.hpp"

using quorvina::testing::Host;
using quorvina::testing::median;
using quorvina::testing::seconds;

// Runs two comparisons against one host and prints each as a table with a ratio. Each pair of
// operations alternates inside one loop, so a drift in machine load falls on both sides. The
// document path handed to the host at start is also the target of the later writes, and a failed
// initial_file ends the run before anything is timed.
int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  quorvina::testing::TempDir dir;
  auto doc = dir.path() / "big.qvd";
  Host host(Host::Options{.args = {doc.string()}});
  if (host.invoke("initial_file").status != 200) {
    std::fprintf(stderr, "initial_file failed\n");
    return 1;
  }

  std::vector<double> command, bare;
  for (int i = 0; i < rounds; ++i) {
    command.push_back(seconds([&] { host.invoke("installer_language"); }) * 1e6);
    bare.push_back(seconds([&] { host.request("GET", "/missing", "", {}); }) * 1e6);
  }
  double c = median(command), b = median(bare);
  std::printf("| round trip | median µs |\n|---|---|\n");
  std::printf("| installer_language over the bridge | %.1f |\n| bare HTTP request (404) | %.1f |\n", c, b);
  std::printf("| ratio | %.2f |\n\n", c / b);

  const std::size_t size = std::size_t{256} << 20;
  std::string bytes(size, '\0');
  // One byte in each 4096 is set and the rest stay zero. The cast keeps the low eight bits of the
  // shifted product: i = 4096 gives 648055, stored as 119.
  for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
  auto src = dir.path() / "source.bin";
  { std::ofstream(src, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size())); }
  std::vector<double> wf, cp;
  for (int i = 0; i < 5; ++i) {
    // invoke_raw takes the body by move, so each round needs a new copy, made before the clock
    // starts.
    std::string body = bytes;
    wf.push_back(seconds([&] {
      auto r = host.invoke_raw("write_file", std::move(body), {{"x-path", doc.string()}});
      if (r.status != 200) std::fprintf(stderr, "write_file: %s\n", r.body.c_str());
    }));
    // The sync runs inside the timed command, so cp's figure includes flushing the file system.
    std::string cmd = "cp " + src.string() + " " + (dir.path() / "copy.bin").string() + " && sync -f " +
                      dir.path().string();
    cp.push_back(seconds([&] {
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
    }));
  }
  double w = median(wf), k = median(cp);
  std::printf("| 256 MiB | median s | MiB/s |\n|---|---|---|\n");
  std::printf("| write_file over the bridge | %.3f | %.0f |\n| cp (+ sync) | %.3f | %.0f |\n", w, 256 / w, k,
              256 / k);
  std::printf("| ratio | %.2f | |\n", w / k);
  return 0;
}
