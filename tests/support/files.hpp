// Files for tests and benchmarks: fresh temporary folders, whole-file reads and writes, stand-in programs
// and last-write times. Header-only, so that the unit tests beside the modules use it too.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvina::testing {

namespace fs = std::filesystem;

// A fresh temporary folder, `<temp>/<prefix>XXXXXX`, removed at the end with everything in it (read-only
// modes a test left included).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quorvina-test-") {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The bytes of a file; empty when it cannot be read.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the bytes of a file (made if missing).
inline void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A stand-in program (its folders made if missing): the owner may read, write and run it, or only read
// and write it.
inline void write_program(const fs::path& p, std::string_view text, bool executable = true) {
  fs::create_directories(p.parent_path());
  put(p, text);
  fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// The permission bits (with set-id and sticky) of a path, links followed; 0 with a failure when it has none.
inline mode_t mode_bits(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << "no file at " << p;
    return 0;
  }
  return st.st_mode & 07777;
}

// Sets a file's last-write time (of a link itself, not of what it points to).
inline void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Makes a file `age` old.
inline void set_age(const fs::path& p, std::chrono::system_clock::duration age) {
  set_mtime(p, std::chrono::system_clock::now() - age);
}

// Deterministic bytes of any length, the same for the same seed (splitmix64).
inline std::string generated_bytes(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(&s[i], &z, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// Percent-encodes the bytes of `text` for a request header as the page does: ASCII letters and digits and
// the bytes of `unreserved` stay, every other byte becomes "%XX" (capital hexadecimal digits).
inline std::string percent_encode(std::string_view text, std::string_view unreserved = "-_.~") {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || unreserved.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace quorvina::testing
