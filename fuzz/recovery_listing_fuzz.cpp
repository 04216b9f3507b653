// Fuzzes the recovery folder's listing and clean-up over folders built from the input: regular files,
// links out of the folder and dangling ones, sub-folders and FIFOs, under any names, with any content and
// ages around the liveness window and the 30-day limit. Whatever is there: the listing offers only copies
// whose copy file is a regular file and whose metadata file is a regular file of valid metadata, never
// one of a session that is alive, newest first; the clean-up removes exactly what is older than 30 days
// and never reaches out of the folder.
//
// The input: records separated by the line "\n==\n". A record is a byte of kind (file, link out, link in,
// folder, FIFO), a byte of age, the name up to the first "\n", then the content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "recovery/store.hpp"

namespace {

namespace rc = quorvina::recovery;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

struct Place {
  fs::path root, folder, outside_file;
  Place() {
    root = fs::temp_directory_path() / ("qv-recovery-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(root);
    folder = root / "recuperacion";
    fs::create_directories(folder);
    outside_file = root / "fuera.json";
    std::ofstream(outside_file) << "{\"fuera\":true}";
  }
};

Place& place() {
  static Place p;
  return p;
}

enum Kind { File, LinkOut, LinkIn, Folder, Fifo };

const std::chrono::seconds kAges[] = {0s, 74s, 75s, 76s, rc::kMaxAge, rc::kMaxAge + 1s, 40 * 24h, -10s};

struct Made {
  Kind kind;
  std::chrono::seconds age;
  std::string content;
};

void set_age(const fs::path& p, rc::Clock::time_point now, std::chrono::seconds age) {
  auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
  timespec times[2];
  for (auto& ts : times) {
    ts.tv_sec = static_cast<time_t>(t / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(t % 1'000'000'000);
  }
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Place& pl = place();
  const fs::path& folder = pl.folder;
  for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
  const auto now = rc::Clock::now();
  const std::string current = "1000-1";

  std::map<std::string, Made> made;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view sep = "\n==\n";
  while (!rest.empty() && made.size() < 32) {
    auto at = rest.find(sep);
    std::string_view rec = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + sep.size());
    if (rec.size() < 3) continue;
    Kind kind = static_cast<Kind>(static_cast<unsigned char>(rec[0]) % 5);
    auto age = kAges[static_cast<unsigned char>(rec[1]) % std::size(kAges)];
    rec.remove_prefix(2);
    auto nl = rec.find('\n');
    std::string name(rec.substr(0, std::min<std::size_t>(nl, 200)));
    std::string content(nl == std::string_view::npos ? std::string_view() : rec.substr(nl + 1));
    for (char& c : name)
      if (c == '/' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == ".." || made.count(name)) continue;
    const fs::path p = folder / name;
    std::error_code ec;
    switch (kind) {
      case File:
        std::ofstream(p, std::ios::binary) << content;
        break;
      case LinkOut:
        fs::create_symlink(pl.outside_file, p, ec);
        break;
      case LinkIn:
        fs::create_symlink(content.empty() ? std::string("nada.json") : content.substr(0, 200), p, ec);
        break;
      case Folder:
        fs::create_directory(p, ec);
        break;
      case Fifo:
        ::mkfifo(p.c_str(), 0600);
        break;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    set_age(p, now, age);
    made[name] = Made{kind, age, content};
  }

  auto listed = rc::list_copies(folder, current, now);
  check(listed.has_value(), "the folder could not be listed");
  if (std::getenv("FUZZ_SHOW"))
    for (const auto& e : *listed) std::fprintf(stderr, "listed %s\n", e.id.c_str());
  std::set<std::string> ids;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const auto& e = (*listed)[i];
    check(ids.insert(e.id).second, "a copy listed twice");
    auto parts = rc::split_copy_id(e.id);
    check(parts.has_value(), "a copy whose id breaks the name rules");
    auto copy = made.find(e.id + ".copia");
    check(copy != made.end() && copy->second.kind == File, "a copy whose copy file is not a regular file");
    auto meta = made.find(e.id + ".json");
    check(meta != made.end() && meta->second.kind == File, "a copy whose metadata is not a regular file");
    check(rc::valid_meta(meta->second.content), "a copy with metadata that breaks the rule");
    check(e.meta == nlohmann::json::parse(meta->second.content), "metadata that is not the file's");
    check(e.bytes == copy->second.content.size(), "a size that is not the copy file's");
    if (parts->session != current) {
      auto alive = made.find(parts->session + ".alive");
      check(alive == made.end() || alive->second.kind == Folder || alive->second.kind == Fifo ||
                alive->second.age >= rc::kAliveWindow || alive->second.age < 0s,
            "a copy of a session that is alive");
    }
    if (i > 0) check((*listed)[i - 1].modified >= e.modified, "copies out of order");
    (void)rc::to_json(e).dump();
  }

  rc::clean_up(folder, now);
  for (const auto& [name, m] : made) {
    struct stat st {};
    const bool there = ::lstat((folder / name).c_str(), &st) == 0;
    if (m.age > rc::kMaxAge && m.kind != Folder) check(!there, "an old entry left by the clean-up");
    if (m.age <= rc::kMaxAge) check(there, "a recent entry removed by the clean-up");
  }
  check(slurp(pl.outside_file) == "{\"fuera\":true}", "a file outside the folder changed");
  return 0;
}
