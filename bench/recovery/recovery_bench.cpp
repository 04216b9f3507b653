// recovery_save of a 50 MiB document over the bridge, beside writing and renaming the same bytes with cp and
// mv in the same folder: once plainly, and once with the flushes that recovery_save makes (sync of the file
// before the rename and of the folder after it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "recovery/store.hpp"
#include "support/host.hpp"
#include "support/measure.hpp"

using quorvina::testing::Host;
using quorvina::testing::median;
using quorvina::testing::seconds;
namespace fs = std::filesystem;

namespace {

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::size_t mib = 50;
  const std::size_t size = mib << 20;

  Host host;
  const fs::path folder = host.app_data() / "recuperacion";
  std::string bytes(size, '\0');
  std::mt19937_64 gen(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = gen();
    std::memcpy(&bytes[i], &v, 8);
  }
  const fs::path source = host.tmp() / "document.bin";
  std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  const std::string src = "'" + source.string() + "'";
  const std::string tmp = "'" + (folder / "bench-cp.tmp").string() + "'";
  const std::string dst = "'" + (folder / "bench-cp.copia").string() + "'";
  const std::string dir = "'" + folder.string() + "'";
  const std::string plain = "cp " + src + " " + tmp + " && mv " + tmp + " " + dst;
  const std::string flushed =
      "cp " + src + " " + tmp + " && sync " + tmp + " && mv " + tmp + " " + dst + " && sync " + dir;

  std::vector<double> save, store, cp_mv, cp_sync_mv;
  for (int i = 0; i < rounds; ++i) {
    std::string body = bytes;
    save.push_back(seconds([&] {
      auto r = host.invoke_raw("recovery_save", std::move(body), {{"x-tab", "bench"}, {"x-meta", "%7B%7D"}});
      if (r.status != 200) {
        std::fprintf(stderr, "recovery_save: %s\n", r.body.c_str());
        std::exit(1);
      }
    }));
    // The store's own part: the same write and rename in this process, without the bridge.
    store.push_back(seconds([&] {
      auto r = quorvina::recovery::write_atomic(folder / "bench-store.copia", bytes);
      if (!r) {
        std::fprintf(stderr, "write_atomic: %s\n", r.error().c_str());
        std::exit(1);
      }
    }));
    cp_mv.push_back(seconds([&] { shell(plain); }));
    cp_sync_mv.push_back(seconds([&] { shell(flushed); }));
  }
  const double s = median(save), w = median(store), p = median(cp_mv), f = median(cp_sync_mv);
  std::printf("| %zu MiB, median of %d | s | MiB/s | recovery_save / this |\n|---|---|---|---|\n", mib,
              rounds);
  std::printf("| recovery_save over the bridge (fsync file + folder) | %.3f | %.0f | 1.00 |\n", s, mib / s);
  std::printf("| write_atomic in process, no bridge | %.3f | %.0f | %.2f |\n", w, mib / w, s / w);
  std::printf("| cp + mv | %.3f | %.0f | %.2f |\n", p, mib / p, s / p);
  std::printf("| cp + sync file + mv + sync folder | %.3f | %.0f | %.2f |\n", f, mib / f, s / f);
  return 0;
}
