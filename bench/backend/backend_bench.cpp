// The online commands' cost against the stand-in backend (TLS on loopback):
//   1. one `announcements` call over the bridge (bridge, a fresh libcurl handle, TLS handshake, GET, JSON
//   read
//      and written back) beside the curl program making the same TLS request to the same stand-in;
//   2. 50 `announcements` calls at once, each answered by the stand-in one second late, while a quick command
//      (installer_language) keeps being called: all 50 complete, and the quick command's round trip during
//      the burst beside its round trip at rest.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "support/host.hpp"
#include "support/measure.hpp"
#include "support/standin.hpp"

using quorvina::testing::Host;
using quorvina::testing::median;
using quorvina::testing::seconds;
using quorvina::testing::StandIn;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  StandIn server("backend.py");
  server.control({{"op", "announcements"}, {"json", {{{"id", 1}, {"texto", "Hola"}}}}});
  Host host(
      Host::Options{.env = {{"QUORVINA_BACKEND_URL", server.url()}, {"QUORVINA_CA_FILE", server.ca_file()}}});
  if (host.invoke("announcements").status != 200) {
    std::fprintf(stderr, "announcements failed\n");
    return 1;
  }
  const std::string url = server.url() + "/storage/v1/object/public/releases/avisos.json?t=1";
  const std::string curl = "curl -s -o /dev/null --cacert " + server.ca_file() + " '" + url + "'";

  std::vector<double> relay, reference;
  for (int i = 0; i < rounds; ++i) {
    relay.push_back(seconds([&] {
                      if (host.invoke("announcements").status != 200) std::fprintf(stderr, "relay failed\n");
                    }) *
                    1e3);
    reference.push_back(seconds([&] {
                          if (std::system(curl.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
                        }) *
                        1e3);
  }
  double r = median(relay), c = median(reference);
  std::printf("| one TLS request to the stand-in | median ms |\n|---|---|\n");
  std::printf("| announcements over the bridge | %.2f |\n| curl program, same request | %.2f |\n", r, c);
  std::printf("| ratio | %.2f |\n\n", r / c);

  std::vector<double> rest;
  for (int i = 0; i < 200; ++i) rest.push_back(seconds([&] { host.invoke("installer_language"); }) * 1e3);

  const int burst = 50;
  server.route("GET", "/storage/v1/object/public/releases/avisos.json",
               {{"delay", 1.0}, {"json", nlohmann::json::array()}}, burst);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<int>> calls;
  for (int i = 0; i < burst; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return host.invoke("announcements").status; }));
  std::vector<double> during;
  auto all_done = [&] {
    return std::all_of(calls.begin(), calls.end(), [](auto& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  while (!all_done()) during.push_back(seconds([&] { host.invoke("installer_language"); }) * 1e3);
  double burst_s = quorvina::testing::since(start);
  int ok = 0;
  for (auto& f : calls) ok += f.get() == 200;
  std::printf("| %d announcements at once (each answered 1 s late) | |\n|---|---|\n", burst);
  std::printf("| completed | %d of %d |\n| all done after | %.2f s |\n", ok, burst, burst_s);
  std::printf("| installer_language during the burst, median / max ms | %.2f / %.2f (%zu calls) |\n",
              median(during), *std::max_element(during.begin(), during.end()), during.size());
  std::printf("| installer_language at rest, median ms | %.2f |\n", median(rest));
  std::printf("| ratio of medians | %.2f |\n", median(during) / median(rest));
  return 0;
}
