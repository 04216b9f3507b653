#include "recovery/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <system_error>

#include "host/durable_file.hpp"
#include "host/errors.hpp"
#include "host/folders.hpp"

namespace quorvina::recovery {
namespace {

constexpr std::string_view kBackupFailed = "No se pudo hacer la copia de seguridad: ";

std::unexpected<std::string> os_failure(int error_number) {
  return std::unexpected(host::os_error(error_number));
}

std::unexpected<std::string> backup_failure(int error_number) {
  return std::unexpected(std::string(kBackupFailed) + host::os_error(error_number));
}

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whole milliseconds since 1970 of a file time (0 before 1970); seconds are kept apart from nanoseconds so
// that no time a file system can hold overflows.
std::uint64_t to_ms(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

// Writes of one temporary name are made one after the other, so that two writes never mix in one file.
host::KeyLocks& name_locks() {
  static host::KeyLocks locks;
  return locks;
}

// How a copy's temporary file is made.
host::TempFile temp_file(const fs::path& temp) {
  // A link under the temporary name is refused rather than followed out of the folder.
  // Copies are private to the user, whatever the umask or a temporary file left by an older build.
  return host::TempFile{.path = temp,
                        .flags = O_TRUNC | O_NOFOLLOW,
                        .mode = 0600,
                        .permissions = host::Permissions::ExactlyMode};
}

// The nesting depth of a JSON text, counting brackets outside strings; stops counting past `limit`.
std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0)
      --depth;
  }
  return deepest;
}

}  // namespace

Result<fs::path> recovery_dir() {
  auto data = host::app_data_dir();
  if (!data) return std::unexpected(std::string("unknown path: no local data folder (HOME is not set)"));
  return recovery_dir_in(*data);
}

Result<fs::path> recovery_dir_in(const fs::path& data_dir) {
  fs::path folder = data_dir / "recuperacion";
  std::error_code ec;
  bool created = fs::create_directories(data_dir, ec);
  if (ec) return os_failure(ec.value());
  // The copies are the user's unsaved documents: the folder is the user's alone.
  if (::mkdir(folder.c_str(), 0700) == 0)
    created = true;
  else if (errno != EEXIST)
    return os_failure(errno);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return os_failure(errno);
  // An existing path of any other kind will not do.
  if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
  // A folder left open to others by an older build is closed, when it is ours.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::chmod(folder.c_str(), 0700);
  // New folders reach the disk with their names, or a crash could take the copies inside with them.
  if (created)
    for (fs::path p = folder; p.has_relative_path() && p != data_dir.parent_path(); p = p.parent_path())
      (void)host::sync_folder(p.parent_path());
  return folder;
}

Result<void> valid_copy_name(std::string_view name) {
  if (name.empty() || name.size() > 80) return std::unexpected(std::string(kBadName));
  for (char c : name)
    if (!ascii_alnum(c) && c != '-') return std::unexpected(std::string(kBadName));
  return {};
}

Result<void> check_asset_ext(std::string_view ext) {
  if (ext.empty() || ext.size() > 5) return std::unexpected(std::string(kBadExt));
  for (char c : ext)
    if (!ascii_alnum(c)) return std::unexpected(std::string(kBadExt));
  return {};
}

Result<CopyId> split_copy_id(std::string_view id) {
  auto cut = id.find('_');
  if (cut == std::string_view::npos) return std::unexpected(std::string(kBadName));
  CopyId out{std::string(id.substr(0, cut)), std::string(id.substr(cut + 1))};
  if (auto ok = valid_copy_name(out.session); !ok) return std::unexpected(ok.error());
  if (auto ok = valid_copy_name(out.tab); !ok) return std::unexpected(ok.error());
  return out;
}

fs::path copy_path(const fs::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".copia");
}
fs::path meta_path(const fs::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".json");
}
fs::path asset_path(const fs::path& folder, std::string_view session, std::string_view asset,
                    std::string_view ext) {
  return folder / (std::string(session) + "_asset-" + std::string(asset) + "." + std::string(ext));
}
fs::path alive_path(const fs::path& folder, std::string_view session) {
  return folder / (std::string(session) + ".alive");
}

fs::path temp_path(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp");
  // An asset whose own extension is "tmp" must not be written in place.
  if (temp == target) temp += ".tmp";
  return temp;
}

std::optional<std::chrono::nanoseconds> file_age(const fs::path& path, Clock::time_point now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Compared as seconds and nanoseconds: a time far from 1970 does not fit in one count of nanoseconds.
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t now_s = now_ns / 1'000'000'000, now_sub = now_ns % 1'000'000'000;
  if (now_sub < 0) {
    now_s -= 1;
    now_sub += 1'000'000'000;
  }
  std::int64_t s = st.st_mtim.tv_sec, sub = st.st_mtim.tv_nsec;
  if (s > now_s || (s == now_s && sub > now_sub)) return std::nullopt;
  if (now_s - s >= std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1)
    return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds((now_s - s) * 1'000'000'000 + (now_sub - sub));
}

bool session_alive(const fs::path& folder, std::string_view session, std::string_view current,
                   Clock::time_point now) {
  if (session == current) return false;
  auto age = file_age(alive_path(folder, session), now);
  return age && *age < kAliveWindow;
}

void remove_copy(const fs::path& folder, std::string_view id) {
  std::error_code ec;
  fs::remove(copy_path(folder, id), ec);
  fs::remove(meta_path(folder, id), ec);
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, WriteFn write) {
  const fs::path temp = temp_path(target);
  host::KeyLock lock(name_locks(), temp.native());
  if (auto replaced = host::replace_durably(target, bytes, temp_file(temp), write); !replaced)
    return backup_failure(replaced.error());
  return {};
}

std::shared_ptr<host::StreamedTemp> open_streamed_copy(const fs::path& target) {
  const fs::path temp = temp_path(target);
  return host::StreamedTemp::open(name_locks(), temp.native(), target, temp_file(temp));
}

Result<void> finish_streamed(host::StreamedTemp& copy, const fs::path& target) {
  // A copy that streamed in under another name is none of this call's.
  if (copy.target() != target) return backup_failure(EINVAL);
  // As for a write from memory, what the file took after a failed write stays under the temporary name;
  // the name is free again for the write that follows (the metadata shares it).
  if (auto finished = copy.finish(); !finished) return backup_failure(finished.error());
  return {};
}

Result<std::string> read_store_file(const fs::path& path, std::size_t limit) {
  auto data = host::read_regular_file(path, O_NOFOLLOW, limit);
  if (data) return std::move(*data);
  return os_failure(data.error() == host::kNotRegularFile ? EINVAL : data.error());
}

bool valid_meta(std::string_view text) {
  if (text.size() > kMaxMeta) return false;
  // The JSON reader skips a leading byte-order mark and stops at a NUL byte; neither belongs in JSON text.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return false;
  if (json_depth(text, kMaxMetaDepth) > kMaxMetaDepth) return false;
  return nlohmann::json::accept(text);
}

nlohmann::ordered_json to_json(const RecoveryEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  // The value's objects were built with sorted keys; the copy keeps that order.
  j["meta"] = nlohmann::ordered_json::parse(e.meta.dump());
  j["modified"] = e.modified;
  j["bytes"] = e.bytes;
  return j;
}

void sort_recovery_entries(std::vector<RecoveryEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RecoveryEntry& a, const RecoveryEntry& b) { return a.modified > b.modified; });
}

Result<std::vector<std::string>> list_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return os_failure(errno);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) break;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<std::vector<RecoveryEntry>> list_copies(const fs::path& folder, std::string_view current,
                                               Clock::time_point now) {
  auto names = list_names(folder);
  if (!names) return std::unexpected(names.error());
  std::vector<RecoveryEntry> entries;
  constexpr std::string_view ext = ".copia";
  for (const std::string& name : *names) {
    if (name.size() <= ext.size() || !name.ends_with(ext)) continue;
    std::string id = name.substr(0, name.size() - ext.size());
    auto parts = split_copy_id(id);
    if (!parts) continue;
    if (session_alive(folder, parts->session, current, now)) continue;
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto text = read_store_file(meta_path(folder, id), kMaxMeta);
    if (!text || !valid_meta(*text)) continue;
    auto meta = nlohmann::json::parse(*text, nullptr, false);
    if (meta.is_discarded()) continue;
    entries.push_back(RecoveryEntry{std::move(id), std::move(meta), to_ms(st.st_mtim),
                                    static_cast<std::uint64_t>(st.st_size)});
  }
  sort_recovery_entries(entries);
  return entries;
}

void clean_up(const fs::path& folder, Clock::time_point now) {
  auto names = list_names(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    fs::path entry = folder / name;
    auto age = file_age(entry, now);
    if (!age || *age <= kMaxAge) continue;
    std::error_code ec;
    fs::remove(entry, ec);  // a folder that is not empty stays; links are removed, never followed
  }
}

std::string session_id(Clock::time_point now, long pid) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  return std::to_string(ms) + "-" + std::to_string(pid);
}

}  // namespace quorvina::recovery
