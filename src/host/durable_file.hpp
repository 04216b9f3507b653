// Crash-safe replacement of a file: the bytes go to a temporary file that reaches the disk before it is
// renamed over the target, so that after a crash the target holds its old bytes or all of the new ones.
// Also the descriptor pieces this is made of, for the other writers and readers of the host.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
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

// Asks the system to start writing a range of the file to the disk, without waiting for it; a later fsync
// then finds it done or under way.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
// The step of bytes after which a long write starts the disk on what it has written.
inline constexpr std::size_t kWritebackStep = std::size_t{8} << 20;

// Flushes the entries of a folder to the disk (a file system that cannot, EINVAL, is not a failure).
std::expected<void, int> sync_folder(const std::filesystem::path& folder);

// The permission bits and owner that a replacement gets.
enum class Permissions {
  Umask,       // `mode` less the umask, as for any new file
  OfTarget,    // the permission bits and, where the system lets us, the owner of the file being replaced;
               // `mode` less the umask when there is none
  ExactlyMode  // `mode` as it stands, whatever the umask or an older file under the temporary name
};

// The permission bits (not set-id or sticky) and the owner of a file that a replacement takes the place of.
struct FileMode {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Those of the regular file at `target` (a link is followed); none when there is no such file.
std::optional<FileMode> mode_of(const std::filesystem::path& target);

// Gives the open file `fd` the owner and group of `mode` where the host may (as root; as the file's owner,
// its group) and then its permission bits. A file system that keeps no owners or modes is left as it is.
void apply_mode(int fd, const FileMode& mode);

// How the temporary file of a replacement is made.
struct TempFile {
  std::filesystem::path path;
  int flags = 0;  // added to O_WRONLY | O_CREAT | O_CLOEXEC
  mode_t mode = 0666;
  Permissions permissions = Permissions::Umask;
  bool remove_first = false;        // whatever has the name is deleted before the file is created
  bool folder_sync_counts = true;   // a failed flush of the folder after the rename fails the replacement
  bool discard_on_failure = false;  // a temporary file made here is deleted whichever step fails
};

// The two ends of replace_durably, for a writer that fills the file itself: creates the temporary file
// (its descriptor), and, once the bytes are in, flushes it to the disk, closes it, renames it over `target`
// and flushes the target's folder (a failed rename deletes the temporary file, a failed flush or close too
// when `temp.discard_on_failure`).
std::expected<int, int> create_temp(const std::filesystem::path& target, const TempFile& temp);
// The temporary file as create_temp makes it, but with no name yet (O_TMPFILE in the folder of
// `temp.path`): nothing of it is seen, nor left behind, until name_temp gives it `temp.path`, meeting
// whatever had that name as create_temp would. Fails where the file system cannot make such a file.
std::expected<int, int> create_unnamed_temp(const std::filesystem::path& target, const TempFile& temp);
std::expected<void, int> name_temp(const Fd& fd, const TempFile& temp);
std::expected<void, int> commit_temp(Fd& fd, const std::filesystem::path& target, const TempFile& temp);
// The failure `error` of a step after create_temp: closes and deletes the temporary file when
// `temp.discard_on_failure`.
std::unexpected<int> discard_temp(Fd& fd, const TempFile& temp, int error);

// Writes `bytes` to the temporary file, flushes it to the disk, closes it, renames it over `target` and
// flushes the target's folder. A failed rename deletes the temporary file; a failed write, flush or close
// leaves it unless `temp.discard_on_failure`. The errno of the step that failed.
std::expected<void, int> replace_durably(const std::filesystem::path& target, std::string_view bytes,
                                         const TempFile& temp, WriteFn write = nullptr);

// Stands for "not a regular file" among the errno values of read_regular_file.
inline constexpr int kNotRegularFile = -1;

// The whole content of a regular file, at most `limit` bytes (a larger file fails with EFBIG). The file is
// opened without blocking (O_NONBLOCK: a FIFO never holds the call) and checked with fstat before anything
// is read: a folder fails with EISDIR, a FIFO, device or socket with kNotRegularFile. `flags` are added to
// O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK. Otherwise the errno of the step that failed.
std::expected<std::string, int> read_regular_file(const std::filesystem::path& path, int flags = 0,
                                                  std::size_t limit = SIZE_MAX);

}  // namespace quorvina::host
