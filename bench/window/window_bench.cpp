// Window mode, measured in the real web view (WebKitWebDriver under Xvfb): a 50 MiB write_file and read_file
// through the quorvina: scheme beside cp of the same bytes in the same run; the time from an event the page
// asks the host for (plugin:event|emit) to its listener; and the longest answer of a main-thread command
// (plugin:app|version, asked every few milliseconds) while a 1 GiB TIFF is written band by band, beside the
// same with nothing else going on.
#include <cstdio>

#include "support/measure.hpp"
#include "support/window.hpp"

namespace qt = quorvina::testing;
namespace fs = std::filesystem;
using nlohmann::json;

int main() {
  // The display must be up before the driver starts, because its name goes into the environment
  // that the web view is launched with.
  qt::VirtualDisplay display;
  if (display.pid <= 0) {
    std::fprintf(stderr, "no virtual display\n");
    return 1;
  }
  // The document path lies in a home folder under the temporary root, and the page gets it back
  // through initial_file, so the large writes stay inside that root.
  qt::TempDir root;
  const fs::path doc = root.path() / "home" / "Documents" / "medida.qvd";
  auto env = qt::window_env(root.path(), display.name);
  qt::Driver driver;
  // A returned value is an error text; an empty one means that the session is open and scripts can
  // run.
  if (auto failed = qt::open_session(driver, env, {doc.string()})) {
    std::fprintf(stderr, "%s\n", failed->c_str());
    return 1;
  }
  // The page collects its samples in r and hands them back through the callback that execute_async
  // passes as last argument. A rejected call reaches the catch, which also calls done, so C++ gets
  // an answer with an "error" key and need not wait for a timeout. The image is 16384 x 16384 x 4
  // bytes, 1 GiB, sent as 16 bands of 64 MiB.
  json r = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const q = window.quorvina, r = { write: [], read: [], event: [] };
      const path = await q.invoke("initial_file");
      const big = new Uint8Array(50 * 1024 * 1024);
      for (let i = 0; i < big.length; i += 997) big[i] = i % 251;
      for (let k = 0; k < 5; ++k) {
        let t = performance.now();
        await q.invoke("write_file", big, { headers: { "x-path": encodeURIComponent(path) } });
        r.write.push(performance.now() - t);
        t = performance.now();
        await q.invoke("read_file", { path });
        r.read.push(performance.now() - t);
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
      // The main loop's longest wait: a main-thread command asked over and over, alone and during the TIFF.
      const probe = async (until) => {
        let worst = 0, n = 0;
        while (!until()) {
          const t = performance.now();
          await q.invoke("plugin:app|version");
          worst = Math.max(worst, performance.now() - t);
          ++n;
          await new Promise((res) => setTimeout(res, 2));
        }
        return { worst, n };
      };
      const idleEnd = performance.now() + 3000;
      r.idle = await probe(() => performance.now() > idleEnd);
      const width = 16384, height = 16384, rows = 1024;
      const tiffPath = path.replace(/\.qvd$/, ".tif.qvd");
      const job = await q.invoke("tiff_begin", { path: path, meta: { width, height, dpi: 150, names: [], colors: [] } });
      const bandBytes = new Uint8Array(width * 4 * rows);
      for (let i = 0; i < bandBytes.length; i += 4099) bandBytes[i] = i % 253;
      let writing = true;
      const t0 = performance.now();
      const writer = (async () => {
        for (let y = 0; y < height; y += rows)
          await q.invoke("tiff_rows", bandBytes, { headers: { "x-job": String(job) } });
        await q.invoke("tiff_finish", { job });
        writing = false;
      })();
      r.tiff = await probe(() => !writing);
      await writer;
      r.tiffSeconds = (performance.now() - t0) / 1000;
      done(r);
    })().catch((e) => done({ error: String(e) }));
  )JS");
  // The numbers below are read without checking for missing keys, so a failed script has to stop
  // here, after the session is closed.
  if (r.contains("error")) {
    std::fprintf(stderr, "%s\n", r.dump().c_str());
    qt::close_session(driver);
    return 1;
  }
  // cp of the same 50 MiB in the same folder, in the same run.
  std::vector<double> cp;
  const fs::path source = root.path() / "home" / "Documents" / "fuente.bin";
  {
    // 50 << 20 is 52,428,800, the page's 50 * 1024 * 1024, and the fill pattern is the same, so cp
    // moves identical bytes.
    std::string bytes(std::size_t{50} << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>(i % 251);
    qt::put(source, bytes);
  }
  // Five runs, as for write_file and read_file, so the medians rest on equally many samples. The
  // first run creates the copy and the later ones overwrite it.
  for (int k = 0; k < 5; ++k)
    cp.push_back(qt::seconds([&] {
                   // The time includes starting a shell and cp, not just the copying.
                   std::system(
                       ("cp '" + source.string() + "' '" + (source.string() + ".copia") + "'").c_str());
                 }) *
                 1000);
  // The session stays open until cp is done, so the web view is present during both sides of the
  // comparison.
  qt::close_session(driver);

  auto med = [](const json& list) {
    std::vector<double> v = list.get<std::vector<double>>();
    return qt::median(v);
  };
  // All three are milliseconds. A write median of 120 beside a cp median of 40 prints a ratio of
  // 3.00.
  const double w = med(r["write"]), rd = med(r["read"]), c = qt::median(cp);
  std::printf("| 50 MiB through the scheme | median ms | ratio to cp |\n|---|---|---|\n");
  std::printf(
      "| write_file | %.1f | %.2f |\n| read_file | %.1f | %.2f |\n| cp (same bytes, same folder) | %.1f | 1 "
      "|\n\n",
      w, w / c, rd, rd / c, c);
  // The listener itself stamps the arrival, so the page's polling loop adds nothing to the
  // measured time.
  std::printf(
      "| page event (plugin:event|emit to the listener) | median ms |\n|---|---|\n| round trip | %.2f |\n\n",
      med(r["event"]));
  // These are maxima, not medians: one long stall among hundreds of quick answers must show. The
  // probe count tells how many answers each maximum was taken from.
  std::printf("| longest answer of a main-thread command | ms | probes |\n|---|---|---|\n");
  std::printf("| nothing else running | %.1f | %d |\n", r["idle"]["worst"].get<double>(),
              r["idle"]["n"].get<int>());
  std::printf("| while a 1 GiB TIFF is written (%.1f s) | %.1f | %d |\n", r["tiffSeconds"].get<double>(),
              r["tiff"]["worst"].get<double>(), r["tiff"]["n"].get<int>());
  return 0;
}
