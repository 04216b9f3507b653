// The bridge's own cost: a small command's round trip beside a bare HTTP request to the same server, and a
// 256 MiB write_file beside cp of the same bytes in the same folder.
// With --crowd [seconds] instead: the page's calls while 1,100 local connections without the token are
// held idle and opened again as soon as the host closes one (the longest wait, and the host's memory).
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host.hpp"
#include "support/measure.hpp"

using quorvina::testing::Host;
using quorvina::testing::median;
using quorvina::testing::seconds;

namespace {

// Rest figures are taken first, before any crowd connection exists. Then the main thread makes its
// calls one after another while two helper threads work beside it: one keeps the connections open,
// the other samples the host's memory. The return value is the exit code.
int crowd(double duration) {
  const int count = 1100;
  // The crowd needs more descriptors than the usual soft limit of 1,024.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  // An unprivileged process may raise its soft limit as far as the hard one. This has to precede
  // the 1,100 connects, each of which takes a descriptor.
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  Host host;
  const int port = host.port();
  // These 50 calls are not recorded, so start-up costs stay out of the 500 timed ones.
  for (int i = 0; i < 50; ++i) host.invoke("installer_language");
  std::vector<double> rest;
  for (int i = 0; i < 500; ++i) rest.push_back(seconds([&] { host.invoke("installer_language"); }) * 1e3);
  const std::size_t rss_rest = quorvina::testing::resident_bytes(host.pid());

  std::atomic<bool> stop = false;
  std::atomic<long> reopened = 0;
  // Starting from the rest figure means the reported peak can't fall below it. Only the sampler
  // thread writes this value, so its separate read and store lose no update.
  std::atomic<std::size_t> rss_peak = rss_rest;
  std::vector<int> fds;
  // Once the holder thread starts, it alone reads and replaces these descriptors. The main thread
  // touches them again only after joining it.
  for (int i = 0; i < count; ++i) fds.push_back(quorvina::testing::connect_loopback(port));
  std::thread holder([&] {
    std::vector<pollfd> p(fds.size());
    while (!stop) {
      // The poll entries are rebuilt on each pass because a reopened slot may hold a different
      // descriptor. The 20 ms timeout bounds how long a quiet crowd can delay the check of stop.
      for (std::size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
      ::poll(p.data(), p.size(), 20);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // poll ignores a negative descriptor and reports no events for it, so such a slot has to
        // pass this test to get a new connection attempt below.
        if (fds[i] >= 0 && !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[512];
        // POLLIN also fires at end of stream, so the read tells the cases apart: a positive count
        // means the host sent data and the connection is kept, while 0 means it closed its side.
        if (fds[i] >= 0 && ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = quorvina::testing::connect_loopback(port);
        ++reopened;
      }
    }
  });
  std::thread sampler([&] {
    while (!stop) {
      // The peak is the largest of samples taken about 100 ms apart, not a continuous maximum.
      rss_peak = std::max<std::size_t>(rss_peak, quorvina::testing::resident_bytes(host.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<double> waits;
  auto start = std::chrono::steady_clock::now();
  // The time is checked between calls, so the last call may end after the duration and still
  // counts.
  while (quorvina::testing::since(start) < duration) {
    double ms = seconds([&] {
                  auto r = host.invoke("installer_language");
                  if (r.status != 200) std::fprintf(stderr, "installer_language: %d\n", r.status);
                }) *
                1e3;
    waits.push_back(ms);
  }
  // Both helpers loop until they see this flag and use this function's locals by reference, so
  // they must be joined before those locals go away.
  stop = true;
  holder.join();
  sampler.join();
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  const double longest = *std::max_element(waits.begin(), waits.end());
  const double rest_longest = *std::max_element(rest.begin(), rest.end());
  std::printf(
      "| page's calls (installer_language), %d token-less connections held and reopened, %.0f s | value |\n",
      count, duration);
  std::printf("|---|---|\n");
  std::printf("| calls answered | %zu |\n", waits.size());
  std::printf("| connections the host closed (and the crowd reopened) | %ld |\n", reopened.load());
  std::printf("| median wait, ms | %.2f |\n| longest wait, ms | %.1f |\n", quorvina::testing::median(waits),
              longest);
  std::printf("| at rest, no crowd: median / longest of 500 calls, ms | %.2f / %.1f |\n",
              quorvina::testing::median(rest), rest_longest);
  std::printf("| ratio longest wait / longest at rest | %.1f |\n", longest / rest_longest);
  std::printf("| host resident memory at rest / peak in the crowd, MiB | %.1f / %.1f |\n\n",
              static_cast<double>(rss_rest) / (1 << 20), static_cast<double>(rss_peak.load()) / (1 << 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The flag is tested first because otherwise the first argument is read as the number of rounds.
  // The crowd lasts 120 seconds by default.
  if (argc > 1 && std::strcmp(argv[1], "--crowd") == 0) return crowd(argc > 2 ? std::atof(argv[2]) : 120);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  quorvina::testing::TempDir dir;
  // The same path is the host's start argument and, further down, the target of write_file.
  auto doc = dir.path() / "big.qvd";
  Host host(Host::Options{.args = {doc.string()}});
  if (host.invoke("initial_file").status != 200) {
    std::fprintf(stderr, "initial_file failed\n");
    return 1;
  }

  std::vector<double> command, bare;
  // The two kinds of request alternate within each round, so a slow spell on the machine falls on
  // both medians alike.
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
  // One byte in every 4,096 is set, and the cast keeps the low 8 bits of the shifted product. For
  // i = 4096 the shift gives 648055, stored as 119.
  for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
  // The stream written next is a temporary, destroyed at the end of its statement, so the file is
  // flushed and closed before cp reads it.
  auto src = dir.path() / "source.bin";
  { std::ofstream(src, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size())); }
  std::vector<double> wf, cp;
  for (int i = 0; i < 5; ++i) {
    // The copy is made outside the timed part and then moved into the call, which leaves the
    // original bytes intact for the next round.
    std::string body = bytes;
    wf.push_back(seconds([&] {
      auto r = host.invoke_raw("write_file", std::move(body), {{"x-path", doc.string()}});
      if (r.status != 200) std::fprintf(stderr, "write_file: %s\n", r.body.c_str());
    }));
    // sync -f flushes the file system holding the folder, so cp's time includes writing back its
    // data and not just filling the page cache.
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
