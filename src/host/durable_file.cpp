// Crash-safe replacement of a file and the descriptor pieces it is made of.
#include "host/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvina::host {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::close() {
  int r = ::close(fd_);
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

std::expected<void, int> write_all(int fd, std::string_view bytes, WriteFn write) {
  if (!write) write = &::write;
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(errno);
  if (int e = dir.close()) return std::unexpected(e);
  return {};
}

std::expected<void, int> replace_durably(const std::filesystem::path& target, std::string_view bytes,
                                         const TempFile& temp, WriteFn write) {
  if (temp.remove_first) ::unlink(temp.path.c_str());
  Fd fd(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | temp.flags, temp.mode));
  if (fd.get() < 0) return std::unexpected(errno);
  if (auto written = write_all(fd.get(), bytes, write); !written) return written;
  // The bytes reach the disk before the name does.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  if (int e = fd.close()) return std::unexpected(e);
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.path.c_str());  // a failure to delete it is ignored
    return std::unexpected(e);
  }
  // The rename itself is made durable by flushing the folder.
  auto synced = sync_folder(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
  if (!synced && temp.folder_sync_counts) return synced;
  return {};
}

}  // namespace quorvina::host
