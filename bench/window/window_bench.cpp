// Window mode, measured in the real web view (WebKitWebDriver under Xvfb).
//  - 50 MiB write_file and read_file from the page (through the web view's ipc: scheme; an older build's
//    through quorvina:), beside the floor that WebKitGTK allows to an application's scheme (bare_scheme: a
//    scheme handler that does nothing but take and serve the same bytes, the same fetch calls in its page,
//    in one request and in parts of 4 MiB as bridge.js sends them), beside cp of the
//    same bytes and beside dd conv=fsync of them (the durable write that write_file makes), all in the same
//    run; the bare handler's own main-loop gaps.
//  - The time from an event the page asks the host for (plugin:event|emit) to its listener.
//  - For each long job (a 1 GiB TIFF written band by band, a 256 MiB write_file, a nesting job): the longest
//    gap of the host's GTK main loop (the benchmark build quorvina_loop_probe ticks a 1 ms GLib timer), the
//    longest gap of the page's own thread (a 1 ms timer in the page) and the longest answer of a
//    main-thread command (plugin:app|version, asked every few milliseconds), beside the same at rest.
// Usage: window_bench [--rounds N] [--before DIR]
//   --before DIR runs the same measures on the quorvina and quorvina_loop_probe of DIR (an older build) too.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "nest_instances.hpp"
#include "support/files.hpp"
#include "support/measure.hpp"
#include "support/window.hpp"

namespace qt = quorvina::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

double med(const json& list) {
  return qt::median(list.get<std::vector<double>>());
}

// Opens a session on `exe`; the error text, or nothing.
std::optional<std::string> open_on(qt::Driver& driver, const fs::path& exe, std::vector<std::string> env,
                                   const fs::path& doc) {
  ::setenv("QUORVINA_EXE", exe.c_str(), 1);
  return qt::open_session(driver, env, {doc.string()});
}

// 50 MiB from the page, `rounds` times each way.
const char* kThroughput = R"JS(
  const done = arguments[arguments.length - 1];
  (async () => {
    const q = window.quorvina, r = { write: [], read: [], event: [] };
    const path = await q.invoke("initial_file");
    const big = new Uint8Array(50 * 1024 * 1024);
    for (let i = 0; i < big.length; i += 997) big[i] = i % 251;
    for (let k = 0; k < ROUNDS; ++k) {
      let t = performance.now();
      await q.invoke("write_file", big, { headers: { "x-path": encodeURIComponent(path) } });
      r.write.push(performance.now() - t);
      t = performance.now();
      const back = await q.invoke("read_file", { path });
      r.read.push(performance.now() - t);
      if (back.byteLength !== big.length) throw "read_file gave " + back.byteLength + " bytes";
    }
    let arrived = null;
    q.listen("pulso", () => { arrived = performance.now(); });
    for (let k = 0; k < 200; ++k) {
      arrived = null;
      const t = performance.now();
      await q.invoke("plugin:event|emit", { event: "pulso" });
      while (arrived === null) await new Promise((res) => setTimeout(res, 0));
      r.event.push(arrived - t);
    }
    done(r);
  })().catch((e) => done({ error: String(e) }));
)JS";

// The page's side of a job: `job()` runs while a main-thread command is asked over and over and a 1 ms
// timer of the page notes its own longest gap.
const char* kJobPrelude = R"JS(
  const done = arguments[arguments.length - 1];
  const q = window.quorvina;
  const watch = async (job) => {
    let running = true, worst = 0, n = 0, pageGap = 0, last = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      pageGap = Math.max(pageGap, now - last);
      last = now;
    }, 1);
    const t0 = performance.now();
    const work = job().finally(() => { running = false; });
    while (running) {
      const t = performance.now();
      await q.invoke("plugin:app|version");
      worst = Math.max(worst, performance.now() - t);
      ++n;
      await new Promise((res) => setTimeout(res, 2));
    }
    const result = await work;
    clearInterval(timer);
    return { seconds: (performance.now() - t0) / 1000, worst, n, pageGap, result };
  };
)JS";

const char* kJobs[] = {
    // At rest: three seconds of nothing.
    R"JS(watch(() => new Promise((res) => setTimeout(res, 3000))))JS",
    // A 1 GiB TIFF, 16 bands of 64 MiB.
    R"JS(watch(async () => {
      const path = await q.invoke("initial_file");
      const width = 16384, height = 16384, rows = 1024;
      const job = await q.invoke("tiff_begin", { path, meta: { width, height, dpi: 150, names: [], colors: [] } });
      const band = new Uint8Array(width * 4 * rows);
      for (let i = 0; i < band.length; i += 4099) band[i] = i % 253;
      for (let y = 0; y < height; y += rows)
        await q.invoke("tiff_rows", band, { headers: { "x-job": String(job) } });
      await q.invoke("tiff_finish", { job });
    }))JS",
    // One 256 MiB write_file (the array is made before the watch starts).
    R"JS((async () => {
      const path = await q.invoke("initial_file");
      const big = new Uint8Array(256 * 1024 * 1024);
      for (let i = 0; i < big.length; i += 997) big[i] = i % 251;
      return watch(() => q.invoke("write_file", big, { headers: { "x-path": encodeURIComponent(path) } }));
    })())JS",
    // A nesting job with its progress and preview events; its request stands in the document file.
    R"JS((async () => {
      const path = await q.invoke("initial_file");
      const body = await q.invoke("read_file", { path });
      let events = 0;
      q.listen("nest-progress", () => ++events);
      q.listen("nest-preview", () => ++events);
      const r = await watch(() => q.invoke("nest_pieces", body));
      r.result = events;
      return r;
    })())JS",
};
const char* kJobNames[] = {"nothing else running", "a 1 GiB TIFF written band by band",
                           "a 256 MiB write_file", "a nesting job (swim, 4 s)"};

struct Job {
  double seconds = 0, round_trip = 0, page_gap = 0, loop_gap = -1;
  int probes = 0;
};

// The host is the web view's browser: the one child of the driver.
pid_t host_of(const qt::Driver& driver) {
  std::ifstream in("/proc/" + std::to_string(driver.pid) + "/task/" + std::to_string(driver.pid) +
                   "/children");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Asks the probe for the longest gap since the last ask; -1 when it does not answer.
double loop_gap(pid_t host, const fs::path& file) {
  fs::remove(file);
  if (host <= 0 || ::kill(host, SIGUSR2) != 0) return -1;
  for (int i = 0; i < 500 && !fs::exists(file); ++i) ::usleep(10'000);
  ::usleep(20'000);
  std::ifstream in(file);
  double ms = -1;
  in >> ms;
  return ms;
}

struct Build {
  std::string name;
  fs::path quorvina, probe;
  double write = 0, read = 0, event = 0;
  std::vector<Job> jobs;
  std::string failure;
};

void measure(Build& b, const std::string& display, int rounds, const std::string& nest) {
  {
    qt::TempDir root;
    const fs::path doc = root.path() / "home" / "Documents" / "medida.qvd";
    auto env = qt::window_env(root.path(), display);
    qt::Driver driver;
    if (auto failed = open_on(driver, b.quorvina, env, doc)) {
      b.failure = *failed;
      return;
    }
    std::string script = kThroughput;
    script.replace(script.find("ROUNDS"), 6, std::to_string(rounds));
    json r = driver.execute_async(script);
    qt::close_session(driver);
    if (r.contains("error") || !r.contains("write")) {
      b.failure = r.dump();
      return;
    }
    b.write = med(r["write"]);
    b.read = med(r["read"]);
    b.event = med(r["event"]);
  }
  qt::TempDir root;
  const fs::path doc = root.path() / "home" / "Documents" / "medida.qvd";
  const fs::path probe_file = root.path() / "probe.txt";
  auto env = qt::window_env(root.path(), display);
  env.push_back("QUORVINA_LOOP_PROBE_FILE=" + probe_file.string());
  qt::Driver driver;
  if (auto failed = open_on(driver, b.probe, env, doc)) {
    b.failure = *failed;
    return;
  }
  const pid_t host = host_of(driver);
  for (std::size_t i = 0; i < std::size(kJobs); ++i) {
    if (i == 3) qt::put(doc, nest);
    loop_gap(host, probe_file);  // a new stretch starts here
    json r = driver.execute_async(std::string(kJobPrelude) + "(async () => done(await " + kJobs[i] +
                                  "))().catch((e) => done({ error: String(e) }));");
    Job job;
    job.loop_gap = loop_gap(host, probe_file);
    if (r.contains("error") || !r.contains("worst")) {
      b.failure = std::string(kJobNames[i]) + ": " + r.dump();
      break;
    }
    job.seconds = r["seconds"].get<double>();
    job.round_trip = r["worst"].get<double>();
    job.page_gap = r["pageGap"].get<double>();
    job.probes = r["n"].get<int>();
    b.jobs.push_back(job);
  }
  qt::close_session(driver);
}

// The floor: bare_scheme's own page, on the same display.
std::optional<json> floor_run(const std::string& display, int rounds, const fs::path& folder) {
  const fs::path out = folder / "bare.json";
  auto env = qt::window_env(folder, display);
  pid_t pid = qt::spawn({QV_BARE_SCHEME, out.string(), std::to_string(rounds)}, env);
  if (pid <= 0 || !qt::wait_exit(pid, std::chrono::seconds(300))) {
    qt::stop(pid);
    return std::nullopt;
  }
  std::ifstream in(out);
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<Build> builds = {{"this build", QV_QUORVINA, QV_LOOP_PROBE, 0, 0, 0, {}, {}}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--before") {
      const fs::path dir = argv[i + 1];
      builds.push_back(
          {"before (" + dir.string() + ")", dir / "quorvina", dir / "quorvina_loop_probe", 0, 0, 0, {}, {}});
    }
  }
  qt::VirtualDisplay display;
  if (display.pid <= 0) {
    std::fprintf(stderr, "no virtual display\n");
    return 1;
  }
  const auto instance = qt::load_instance(std::string(QV_INSTANCES_DIR) + "/swim.json");
  const auto request = qt::instance_request(instance, 400, 1, 4'000, 1'000'000, 1);
  const std::string nest = qt::nest_body(request.meta, request.masks);

  qt::TempDir scratch;
  auto floor = floor_run(display.name, rounds, scratch.path());
  for (Build& b : builds) measure(b, display.name, rounds, nest);

  // cp of the same 50 MiB in the same folder, in the same run.
  std::vector<double> cp;
  const fs::path source = scratch.path() / "fuente.bin";
  {
    std::string bytes(std::size_t{50} << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>(i % 251);
    qt::put(source, bytes);
  }
  std::vector<double> durable;
  const std::string copy = "'" + source.string() + "' '" + source.string() + ".copia'";
  for (int k = 0; k < 5; ++k) {
    cp.push_back(qt::seconds([&] { std::system(("cp " + copy).c_str()); }) * 1000);
    durable.push_back(qt::seconds([&] {
                        std::system(("dd bs=4M conv=fsync status=none if=" + source.string() +
                                     " of=" + source.string() + ".durable")
                                        .c_str());
                      }) *
                      1000);
  }
  const double c = qt::median(cp), d = qt::median(durable);
  const double fw = floor ? med((*floor)["write"]) : 0, fr = floor ? med((*floor)["read"]) : 0;

  std::printf("| 50 MiB from the page | median ms | ratio to the bare scheme handler | ratio to cp |\n");
  std::printf("|---|---|---|---|\n");
  for (const Build& b : builds) {
    if (!b.failure.empty()) {
      std::printf("| %s failed: %s | | | |\n", b.name.c_str(), b.failure.c_str());
      continue;
    }
    std::printf("| write_file, %s | %.1f | %.2f | %.2f |\n", b.name.c_str(), b.write,
                fw > 0 ? b.write / fw : 0, b.write / c);
    std::printf("| read_file, %s | %.1f | %.2f | %.2f |\n", b.name.c_str(), b.read, fr > 0 ? b.read / fr : 0,
                b.read / c);
  }
  if (floor) {
    const double fp = med((*floor)["parts"]);
    std::printf("| bare WebKitGTK handler, POST of 50 MiB | %.1f | 1 | %.2f |\n", fw, fw / c);
    std::printf(
        "| bare WebKitGTK handler, the same POST as parts of 4 MiB, 4 on the way | %.1f | %.2f | %.2f |\n",
        fp, fp / fw, fp / c);
    std::printf("| bare WebKitGTK handler, answer of 50 MiB | %.1f | 1 | %.2f |\n", fr, fr / c);
  } else {
    std::printf("| bare WebKitGTK handler | did not run | | |\n");
  }
  std::printf("| cp (same bytes, same kind of folder) | %.1f | | 1 |\n", c);
  std::printf(
      "| dd conv=fsync (the same bytes written durably, as write_file writes them) | %.1f | | %.2f |\n", d,
      d / c);
  if (floor)
    std::printf("| bare handler's POST + dd conv=fsync | %.1f | %.2f | %.2f |\n", fw + d, (fw + d) / fw,
                (fw + d) / c);
  std::printf("\n");

  std::printf("| page event (plugin:event|emit to the listener) | median ms |\n|---|---|\n");
  for (const Build& b : builds)
    if (b.failure.empty()) std::printf("| round trip, %s | %.2f |\n", b.name.c_str(), b.event);

  if (floor && floor->contains("gapHugeParts"))
    std::printf(
        "\n| the bare WebKitGTK handler's main loop during | job ms | longest main-loop gap ms "
        "|\n|---|---|---|\n"
        "| a POST of 50 MiB (its body read 4 MiB a turn) | %.1f | %.1f |\n"
        "| an answer of 50 MiB | %.1f | %.1f |\n"
        "| a POST of 256 MiB | %.1f | %.1f |\n"
        "| a POST of 50 MiB as parts of 4 MiB, 4 on the way | %.1f | %.1f |\n"
        "| a POST of 256 MiB as parts of 4 MiB, 4 on the way | %.1f | %.1f |\n",
        fw, (*floor)["gapWrite"].get<double>(), fr, (*floor)["gapRead"].get<double>(),
        (*floor)["huge"].get<double>(), (*floor)["gapHuge"].get<double>(), med((*floor)["parts"]),
        (*floor)["gapParts"].get<double>(), (*floor)["hugeParts"].get<double>(),
        (*floor)["gapHugeParts"].get<double>());
  std::printf(
      "\n| during | build | job s | longest main-loop gap ms | longest page-thread gap ms | longest answer "
      "of "
      "plugin:app|version ms | answers |\n|---|---|---|---|---|---|---|\n");
  for (std::size_t i = 0; i < std::size(kJobs); ++i)
    for (const Build& b : builds)
      if (i < b.jobs.size()) {
        const Job& j = b.jobs[i];
        std::printf("| %s | %s | %.2f | %.1f | %.1f | %.1f | %d |\n", kJobNames[i], b.name.c_str(), j.seconds,
                    j.loop_gap, j.page_gap, j.round_trip, j.probes);
      }
  return 0;
}
