// The recovery store on disk: the folder of recovery copies, the rules for the names in its file names,
// crash-safe writes, the age of a file and whether another instance owning a session is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/command.hpp"
#include "host/durable_file.hpp"
#include "host/streamed_temp.hpp"

namespace quorvina::recovery {

namespace fs = std::filesystem;
template <class T>
using Result = std::expected<T, std::string>;
using Clock = std::chrono::system_clock;

inline constexpr std::string_view kBadName = "Nombre de copia inválido";
inline constexpr std::string_view kBadExt = "Extensión inválida";
inline constexpr std::string_view kBadMeta = "Ficha de copia inválida";
inline constexpr std::string_view kOtherInstance = "Esa copia es de otro Quorvina abierto";

// Largest metadata text accepted, in bytes.
inline constexpr std::size_t kMaxMeta = 65536;
// Deepest nesting of arrays and objects accepted in a metadata text.
inline constexpr std::size_t kMaxMetaDepth = 512;
// A session whose liveness file is younger than this is running.
inline constexpr std::chrono::seconds kAliveWindow{75};
// The start-up clean-up deletes what is older than this.
inline constexpr std::chrono::seconds kMaxAge{2'592'000};

// "recuperacion" in the local application data folder, created with its parents if missing.
Result<fs::path> recovery_dir();
Result<fs::path> recovery_dir_in(const fs::path& data_dir);

// 1 to 80 bytes of ASCII letters, digits and "-"; else "Nombre de copia inválido".
Result<void> valid_copy_name(std::string_view name);
// 1 to 5 bytes of ASCII letters and digits; else "Extensión inválida".
Result<void> check_asset_ext(std::string_view ext);

struct CopyId {
  std::string session;
  std::string tab;
};
// A copy id is session "_" tab, split at the first "_"; both parts follow the name rule.
Result<CopyId> split_copy_id(std::string_view id);

// The files of the folder.
fs::path copy_path(const fs::path& folder, std::string_view id);
fs::path meta_path(const fs::path& folder, std::string_view id);
fs::path asset_path(const fs::path& folder, std::string_view session, std::string_view asset,
                    std::string_view ext);
fs::path alive_path(const fs::path& folder, std::string_view session);
// Where a write of `target` is made before it is renamed over it: the extension replaced by "tmp".
fs::path temp_path(const fs::path& target);

// now minus the last-write time of the entry itself (a link is not followed); nothing when it cannot be
// read or lies in the future.
std::optional<std::chrono::nanoseconds> file_age(const fs::path& path, Clock::time_point now = Clock::now());

// True when `session` is not `current` and its liveness file is younger than 75 seconds.
bool session_alive(const fs::path& folder, std::string_view session, std::string_view current,
                   Clock::time_point now = Clock::now());

// Deletes the copy file and the metadata file of a copy id, ignoring failures.
void remove_copy(const fs::path& folder, std::string_view id);

// The system call that writes bytes; tests put a failing one in its place.
using WriteFn = host::WriteFn;

// Writes the bytes to temp_path(target), flushes them to the disk, renames the file over the target and
// flushes the folder, so that after a crash at any moment the target holds the old bytes or the new ones.
// Fails with "No se pudo hacer la copia de seguridad: {}".
Result<void> write_atomic(const fs::path& target, std::string_view bytes, WriteFn write = nullptr);

// A copy whose bytes go straight into temp_path(target) while they arrive, in place of write_atomic's
// bytes in memory: its temporary file, created as write_atomic creates it but named only once the bytes
// are in; nothing when that fails.
std::shared_ptr<host::StreamedTemp> open_streamed_copy(const fs::path& target);
// What write_atomic does once its bytes are written: flush, rename over `target` (the copy's own target),
// flush the folder. The failures are write_atomic's.
Result<void> finish_streamed(host::StreamedTemp& copy, const fs::path& target);

// A whole file of the folder, never through a link and never anything but a regular file; at most
// `limit` bytes (a larger file fails with the system's "File too large" text). The error is the system's.
Result<std::string> read_store_file(const fs::path& path, std::size_t limit = SIZE_MAX);

// The metadata rule: at most 65,536 bytes of JSON (any value), nested at most 512 deep.
bool valid_meta(std::string_view text);

// One copy offered by recovery_list.
struct RecoveryEntry {
  std::string id;
  nlohmann::json meta;
  std::uint64_t modified = 0;  // last write of the copy file, milliseconds since 1970
  std::uint64_t bytes = 0;
};
nlohmann::ordered_json to_json(const RecoveryEntry& e);

// Newest first; entries with equal times keep their order.
void sort_recovery_entries(std::vector<RecoveryEntry>& entries);

// The copies of the folder that `current` may restore: its own and those of sessions not running.
// Fails only when the folder cannot be listed.
Result<std::vector<RecoveryEntry>> list_copies(const fs::path& folder, std::string_view current,
                                               Clock::time_point now = Clock::now());

// The names of the readable entries of the folder, or the system's error text.
Result<std::vector<std::string>> list_names(const fs::path& folder);

// Deletes every entry of the folder older than 30 days (exactly 30 days stays; unknown ages stay).
void clean_up(const fs::path& folder, Clock::time_point now = Clock::now());

// The identifier of an instance: milliseconds since 1970 (0 before), "-", the process id.
std::string session_id(Clock::time_point now, long pid);

}  // namespace quorvina::recovery
