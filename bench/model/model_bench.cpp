// model_download of a 98,484,532-byte model from the loopback stand-in model host, beside curl fetching the
// same file into the same folder: wall time and peak resident memory of each (the host's peak is reset
// just before its download, /proc/PID/clear_refs; curl's is its whole run, wait4), runs alternated,
// medians reported. The host also flushes the file to the disk before its rename; curl does not.
// `model_bench RUNS [EXECUTABLE]`: with another build of quorvina (an earlier one), it runs beside this one
// in the same alternation, so that a before and an after share one run and one reference.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "support/host.hpp"
#include "support/measure.hpp"
#include "support/standin.hpp"

extern char** environ;

namespace {

using quorvina::testing::Host;
using quorvina::testing::median;
using quorvina::testing::seconds;
using quorvina::testing::StandIn;
using quorvina::testing::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t kSize = 98'484'532;

// A field of /proc/PID/status in KiB.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field) + 1));
  return -1;
}

std::string sha256_of(const fs::path& path) {
  std::string cmd = "sha256sum '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65] = {0};
  if (!p || std::fread(buf, 1, 64, p) != 64) throw std::runtime_error("sha256sum failed");
  ::pclose(p);
  return buf;
}

struct Sample {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs a program to its end: wall time and peak resident memory.
Sample run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Sample s;
  pid_t pid = -1;
  rusage usage{};
  s.seconds = seconds([&] {
    if (posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  });
  s.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return s;
}

Sample run_curl(const std::string& url, const std::string& ca, const fs::path& out) {
  Sample s = run_program({"curl", "-sS", "--fail", "--cacert", ca, "-o", out.string(), url});
  if (fs::file_size(out) != kSize) throw std::runtime_error("curl wrote another length");
  return s;
}

Sample run_host(Host& h, double& before_mib) {
  std::ofstream(("/proc/" + std::to_string(h.pid()) + "/clear_refs")) << "5";  // resets the peak
  before_mib = static_cast<double>(status_kib(h.pid(), "VmHWM:")) / 1024.0;
  Sample s;
  s.seconds = seconds([&] {
    auto r = h.invoke("model_download", {{"id", "fondo"}});
    if (r.status != 200) throw std::runtime_error("model_download: " + r.body);
  });
  s.peak_mib = static_cast<double>(status_kib(h.pid(), "VmHWM:")) / 1024.0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string other_exe = argc > 2 ? argv[2] : "";
  StandIn server("standin.py");
  TempDir files("quorvina-model-bench-");
  const fs::path model = files.path() / "fondo.onnx";
  quorvina::testing::put(model, quorvina::testing::generated_bytes(kSize, 1));
  server.route("GET", "/fondo.onnx", {{"status", 200}, {"file", model.string()}});
  const std::string url = server.url() + "/fondo.onnx";

  Host::Options o;
  o.env = {{"QUORVINA_MODEL_URL", url},
           {"QUORVINA_MODEL_SHA256", sha256_of(model)},
           {"QUORVINA_CA_FILE", server.ca_file()}};
  Host host(o);
  const fs::path folder = host.app_data() / "modelos";
  fs::create_directories(folder);
  std::optional<Host> other;
  if (!other_exe.empty()) {
    Host::Options oo = o;
    oo.executable = other_exe;
    other.emplace(std::move(oo));
  }

  std::vector<double> ht, hm, ct, cm, base, cs, ot;
  for (int r = 0; r < runs; ++r) {
    double before = 0;
    if (other) ot.push_back(run_host(*other, before).seconds);
    Sample h = run_host(host, before);
    Sample c = run_curl(url, server.ca_file(), folder / "fondo.curl");
    // What the host does more: the file flushed to the disk before it is renamed into place.
    cs.push_back(c.seconds + run_program({"sync", (folder / "fondo.curl").string()}).seconds);
    ht.push_back(h.seconds);
    hm.push_back(h.peak_mib);
    base.push_back(before);
    ct.push_back(c.seconds);
    cm.push_back(c.peak_mib);
    fs::remove(folder / "fondo.curl");
  }
  const double mb = static_cast<double>(kSize) / 1e6;
  std::printf("model download, %zu bytes, loopback TLS stand-in, %d runs (medians)\n", kSize, runs);
  std::printf("%-34s %10s %10s %14s\n", "", "seconds", "MB/s", "peak RSS MiB");
  std::printf("%-34s %10.3f %10.1f %14.1f\n", "model_download (host)", median(ht), mb / median(ht),
              median(hm));
  std::printf("%-34s %10s %10s %14.1f\n", "  host before the download", "", "", median(base));
  std::printf("%-34s %10.3f %10.1f %14.1f\n", "curl -o (same folder)", median(ct), mb / median(ct),
              median(cm));
  std::printf("%-34s %10.3f %10.1f\n", "curl -o, then sync of the file", median(cs), mb / median(cs));
  std::printf("%-34s %10.2f %10s %14.2f\n", "ratio host / curl", median(ht) / median(ct), "",
              median(hm) / median(cm));
  std::printf("%-34s %10.2f\n", "ratio host / (curl, then sync)", median(ht) / median(cs));
  if (other) {
    std::printf("%-34s %10.3f %10.1f\n", "model_download (other build)", median(ot), mb / median(ot));
    std::printf("%-34s %10.2f\n", "ratio other / (curl, then sync)", median(ot) / median(cs));
  }
  return 0;
}
