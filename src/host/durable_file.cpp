// Crash-safe replacement of a file and the descriptor pieces it is made of.
#include "host/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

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

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  // Only a head start: a system or file system that cannot is no failure, the flush still follows.
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

std::expected<void, int> sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(errno);
  if (int e = dir.close()) return std::unexpected(e);
  return {};
}

std::optional<FileMode> mode_of(const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileMode{st.st_mode & 0777, st.st_uid, st.st_gid};
}

void apply_mode(int fd, const FileMode& mode) {
  // Failures are left alone: the file was created with these bits less the umask, never wider.
  const uid_t me = ::geteuid();
  if (me == 0)
    (void)::fchown(fd, mode.uid, mode.gid);
  else if (mode.uid == me)
    (void)::fchown(fd, static_cast<uid_t>(-1), mode.gid);
  // After the owner: a change of owner may clear bits.
  (void)::fchmod(fd, mode.mode);
}

namespace {

// The temporary file of `target`, under its name or, when `unnamed`, with none yet in its folder.
std::expected<int, int> open_temp(const std::filesystem::path& target, const TempFile& temp, bool unnamed) {
  // The file is created no wider than its final mode, so that nobody opens it while it is written.
  std::optional<FileMode> kept;
  if (temp.permissions == Permissions::OfTarget) kept = mode_of(target);
  if (!kept && temp.permissions == Permissions::ExactlyMode)
    kept = FileMode{temp.mode, ::geteuid(), ::getegid()};
  const mode_t mode = kept ? kept->mode : temp.mode;
  int fd = -1;
  if (unnamed) {
    const std::filesystem::path folder = temp.path.has_parent_path() ? temp.path.parent_path() : ".";
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  } else {
    if (temp.remove_first) ::unlink(temp.path.c_str());
    fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | temp.flags, mode);
  }
  if (fd < 0) return std::unexpected(errno);
  if (kept) apply_mode(fd, *kept);
  return fd;
}

}  // namespace

std::expected<int, int> create_temp(const std::filesystem::path& target, const TempFile& temp) {
  return open_temp(target, temp, false);
}

std::expected<int, int> create_unnamed_temp(const std::filesystem::path& target, const TempFile& temp) {
  return open_temp(target, temp, true);
}

std::expected<void, int> name_temp(const Fd& fd, const TempFile& temp) {
  // Whatever has the name is met as create_temp's open meets it: deleted first when asked; else a link
  // under O_NOFOLLOW, a folder, or anything under O_EXCL refused, and a file replaced (a link that open
  // would follow is replaced too, never written through).
  struct stat st {};
  if (!temp.remove_first && ::lstat(temp.path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) && (temp.flags & O_NOFOLLOW)) return std::unexpected(ELOOP);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (temp.flags & O_EXCL) return std::unexpected(EEXIST);
  }
  ::unlink(temp.path.c_str());
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.path.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(errno);
  return {};
}

std::unexpected<int> discard_temp(Fd& fd, const TempFile& temp, int error) {
  if (temp.discard_on_failure) {
    if (fd.get() >= 0) fd.close();
    ::unlink(temp.path.c_str());  // a failure to delete it is ignored
  }
  return std::unexpected(error);
}

std::expected<void, int> commit_temp(Fd& fd, const std::filesystem::path& target, const TempFile& temp) {
  // The bytes reach the disk before the name does.
  if (::fsync(fd.get()) != 0) return discard_temp(fd, temp, errno);
  if (int e = fd.close()) return discard_temp(fd, temp, e);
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

std::expected<void, int> replace_durably(const std::filesystem::path& target, std::string_view bytes,
                                         const TempFile& temp, WriteFn write) {
  auto created = create_temp(target, temp);
  if (!created) return std::unexpected(created.error());
  Fd fd(*created);
  // The disk starts on each step as soon as it is written, so that the flush has little left to do:
  // otherwise the system may hold every byte in memory until then and write them only while we wait.
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t step = std::min(kWritebackStep, bytes.size() - at);
    if (auto written = write_all(fd.get(), bytes.substr(at, step), write); !written)
      return discard_temp(fd, temp, written.error());
    start_writeback(fd.get(), at, step);
    at += step;
  }
  return commit_temp(fd, target, temp);
}

std::expected<std::string, int> read_regular_file(const std::filesystem::path& path, int flags,
                                                  std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(EFBIG);
  // Reading goes one byte past the limit, so that a file that grew past it since fstat shows.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  // First room for one byte more than the size: the end of a file that did not grow shows in one pass.
  std::size_t next = std::min(cap, static_cast<std::size_t>(st.st_size) + 1);
  std::string out;
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (got >= cap) break;
      out.resize_and_overwrite(next, [](char*, std::size_t n) { return n; });
      next = std::min(cap, next + next / 2 + 65536);
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(EFBIG);
  out.resize(got);
  return out;
}

}  // namespace quorvina::host
