// Crash-safe replacement of a file: the bytes go to a temporary file that reaches the disk before it is
// renamed over the target, so that after a crash the target holds its old bytes or all of the new ones.
// Also the descriptor pieces this is made of, for the other writers and readers of the host.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

namespace quorvina::host {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now: 0, or the errno of close.
  int close();

 private:
  int fd_;
};

// The system call that writes bytes; tests put a failing one in its place.
using WriteFn = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes all of `bytes` in steps of at most 1 GiB, again after EINTR; the errno of a failed write (EIO when
// a write takes nothing). `write` is ::write unless given.
std::expected<void, int> write_all(int fd, std::string_view bytes, WriteFn write = nullptr);

// Flushes the entries of a folder to the disk (a file system that cannot, EINVAL, is not a failure).
std::expected<void, int> sync_folder(const std::filesystem::path& folder);

// How the temporary file of a replacement is made.
struct TempFile {
  std::filesystem::path path;
  int flags = 0;  // added to O_WRONLY | O_CREAT | O_CLOEXEC
  mode_t mode = 0666;
  bool remove_first = false;       // whatever has the name is deleted before the file is created
  bool folder_sync_counts = true;  // a failed flush of the folder after the rename fails the replacement
};

// Writes `bytes` to the temporary file, flushes it to the disk, closes it, renames it over `target` and
// flushes the target's folder. A failed rename deletes the temporary file; a failed write leaves it. The
// errno of the step that failed.
std::expected<void, int> replace_durably(const std::filesystem::path& target, std::string_view bytes,
                                         const TempFile& temp, WriteFn write = nullptr);

}  // namespace quorvina::host
