// tiff_rows throughput: a 20000 x 8192 image with 2 spot channels sent in 1024-row bands over the bridge,
// beside dd writing the same number of bytes into the same folder in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "production/tiff_commands.hpp"
#include "support/host.hpp"
#include "support/measure.hpp"

using quorvina::testing::Host;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using quorvina::testing::median;
using quorvina::testing::since;

// Each round writes the image three ways in turn: over the bridge, with dd, and in process. Each
// output is deleted before the next begins. The optional arguments are the image height and the
// number of rounds.
int main(int argc, char** argv) {
  const std::uint32_t width = 20000,
                      height = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 8192;
  const std::uint32_t band_rows = 1024;
  const int spots = 2;
  Host host;
  fs::create_directories(host.documents());
  const fs::path target = host.documents() / "Biblioteca Quorvina.qvlib";

  // A pixel takes 4 bytes plus one per spot channel, here 6, so a full band is 20000 x 1024 x 6 =
  // 122,880,000 bytes. This one buffer serves every band of every round.
  std::string band(static_cast<std::size_t>(width) * band_rows * (4 + spots), '\0');
  // The low byte of the shifted product is kept: i = 1 gives 158 and i = 2 gives 60.
  for (std::size_t i = 0; i < band.size(); ++i) band[i] = static_cast<char>((i * 2654435761u) >> 24);

  // The names and colors lists hold one entry per spot channel, so they must change together with
  // spots.
  nlohmann::json meta = {{"width", width},
                         {"height", height},
                         {"dpi", 150},
                         {"names", {"Flúor", "Blanco"}},
                         {"colors", {{255, 128, 0}, {255, 255, 255}}}};
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<double> totals, rows_times, dds, locals;
  std::uintmax_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    double rows_s = 0;
    // The total runs from before tiff_begin until tiff_finish has answered, while rows_s adds up
    // the tiff_rows calls alone.
    auto t0 = Clock::now();
    auto begin = host.invoke("tiff_begin", {{"path", target.string()}, {"meta", meta}});
    if (begin.status != 200) {
      std::fprintf(stderr, "tiff_begin: %s\n", begin.body.c_str());
      return 1;
    }
    // The answer's body is the job number as plain text. It goes back unchanged in the x-job
    // header, but as a number in the tiff_finish arguments.
    const std::string job = begin.body;
    for (std::uint32_t first = 0; first < height; first += band_rows) {
      // The last band may be shorter: a height of 2500 gives bands of 1024, 1024 and 452 rows.
      const std::uint32_t n = std::min(band_rows, height - first);
      // Taking the substring of a view only shortens the range, so no band is copied here.
      const auto body = std::string_view(band).substr(0, static_cast<std::size_t>(width) * n * (4 + spots));
      auto t = Clock::now();
      auto r = host.invoke_raw("tiff_rows", body, {{"x-job", job}});
      rows_s += since(t);
      if (r.status != 200) {
        std::fprintf(stderr, "tiff_rows: %s\n", r.body.c_str());
        return 1;
      }
    }
    auto fin = host.invoke("tiff_finish", {{"job", std::stoul(job)}});
    const double total_s = since(t0);
    if (fin.status != 200) {
      std::fprintf(stderr, "tiff_finish: %s\n", fin.body.c_str());
      return 1;
    }
    // The size is read after tiff_finish and before the removal, since it sets how much dd writes
    // and the MB/s figures.
    bytes = fs::file_size(target);
    fs::remove(target);

    // dd of the same number of bytes into the same folder, synced at the end like tiff_finish.
    const fs::path dd_target = host.documents() / "dd.bin";
    // dd writes whole MiB first and the remainder as one appended block: 5,000,000 bytes become 4
    // blocks of 1 MiB and one of 805,696. With no remainder the second dd gets bs=1 count=0,
    // because a block size of 0 is invalid. Its notrunc keeps what the first one wrote.
    const std::uintmax_t mib = bytes >> 20, rest = bytes - (mib << 20);
    std::string cmd = "dd if=/dev/zero of='" + dd_target.string() + "' bs=1M count=" + std::to_string(mib) +
                      " conv=fsync status=none && dd if=/dev/zero of='" + dd_target.string() +
                      "' bs=" + std::to_string(rest ? rest : 1) + " count=" + std::to_string(rest ? 1 : 0) +
                      " oflag=append conv=notrunc,fsync status=none";
    auto t1 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    const double dd_s = since(t1);
    fs::remove(dd_target);

    // The same bands converted and written in process, without the bridge: the command's own cost.
    const fs::path local = host.documents() / "local.tif";
    // The block below ends the writer's life before the clock is read, so creation, flush, sync
    // and close all count.
    auto t2 = Clock::now();
    {
      auto writer = quorvina::production::TiffWriter::create(local.string());
      if (!writer) return 1;
      for (std::uint32_t first = 0; first < height; first += band_rows) {
        const std::uint32_t n = std::min(band_rows, height - first);
        // The length passed is in pixels, not bytes: width times the rows of this band.
        if (!writer->write_band(reinterpret_cast<const unsigned char*>(band.data()), std::size_t{width} * n,
                                spots))
          return 1;
        writer->start_writeback();
      }
      if (!writer->flush() || !writer->sync_and_close()) return 1;
    }
    const double local_s = since(t2);
    fs::remove(local);

    totals.push_back(total_s);
    rows_times.push_back(rows_s);
    dds.push_back(dd_s);
    locals.push_back(local_s);
  }
  // Each median is taken on its own, so the total and its tiff_rows share may come from different
  // rounds.
  const double total_s = median(totals), rows_s = median(rows_times), dd_s = median(dds),
               local_s = median(locals);
  // MB here means 1,000,000 bytes. Every rate divides the finished file's size, even the one for
  // the tiff_rows calls alone.
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "| %u x %u, %d spots, %u-row bands (%.0f MB file), median of %d | seconds | MB/s |\n|---|---|---|\n",
      width, height, spots, band_rows, mb, rounds);
  std::printf("| tiff_begin + tiff_rows + tiff_finish over the bridge | %.2f | %.0f |\n", total_s,
              mb / total_s);
  std::printf("| of which tiff_rows calls | %.2f | %.0f |\n", rows_s, mb / rows_s);
  std::printf("| dd of the same bytes, same folder (conv=fsync) | %.2f | %.0f |\n", dd_s, mb / dd_s);
  std::printf("| band conversion + write in process (TiffWriter), synced | %.2f | %.0f |\n", local_s,
              mb / local_s);
  // A ratio above 1 means slower than dd.
  std::printf("| ratio TIFF total over the bridge / dd | %.2f | |\n", total_s / dd_s);
  std::printf("| ratio in-process conversion / dd | %.2f | |\n\n", local_s / dd_s);
  return 0;
}
