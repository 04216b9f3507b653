// The paths that the page may read or write, and the fixed files it may use without an entry.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvina::host {

namespace fs = std::filesystem;

enum class Access { None, Read, Write };

class FileScope {
 public:
  // Adds a path, or ORs `writable` into the flag of an equal path already present.
  void allow(const fs::path& path, bool writable);
  Access lookup(const fs::path& path) const;

 private:
  mutable std::mutex m_;
  std::unordered_map<std::string, bool> entries_;  // keyed by the path's normal form
};

// Path equality of the scope: only "/" separates; repeated "/", a trailing "/" and "." components are
// ignored; ".." stays as written; every component compares byte for byte.
std::string scope_key(const fs::path& path);
bool same_path(const fs::path& a, const fs::path& b);
// The last component by the same rules (none for an empty path, the root, or one ending in ".."), and the
// path without its last component (none when there is none to drop).
std::optional<std::string> last_component(const fs::path& path);
std::optional<fs::path> parent_dir(const fs::path& path);

// True when the path's extension (after the last "." of its last component) is `ext`, ignoring ASCII case.
bool has_extension(const fs::path& path, std::string_view ext);

// An open-dialog choice: writable when it is a ".qvd" document; nothing when the path is not UTF-8.
std::optional<std::string> allow_path(FileScope& scope, const fs::path& path);

// The font folders, in scan order: /usr/share/fonts, /usr/local/share/fonts, then $XDG_DATA_HOME/fonts.
std::vector<fs::path> font_dirs();
// A .ttf or .otf file inside a font folder (sub-folders too; never through a ".." component).
bool is_font_file(const fs::path& path);
// The user library file "Biblioteca Quorvina.qvlib" in Documents.
bool is_library_file(const fs::path& path);

bool read_allowed(const FileScope& scope, const fs::path& path);
bool write_allowed(const FileScope& scope, const fs::path& path);

}  // namespace quorvina::host
