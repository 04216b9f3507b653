// The file scope: paths compared component by component, the read and write rules and the fixed files.
#include "host/file_scope.hpp"

#include <string_view>

#include "host/folders.hpp"
#include "host/utf8.hpp"

namespace quorvina::host {
namespace {

// A path split by the scope's rules: whether it starts at the root, and its components without empty
// and "." ones (".." kept where it stands).
struct Parts {
  bool absolute = false;
  std::vector<std::string_view> names;
};

// The names are views into `text`, so the string passed in must outlive the result. "/a/./b//"
// gives absolute = true and the names "a" and "b".
Parts split(std::string_view text) {
  Parts parts;
  parts.absolute = !text.empty() && text.front() == '/';
  std::size_t i = 0;
  // The bound is `<=` so that a trailing "/" or an empty text makes one last pass with an empty
  // name, which is dropped. `end + 1` then passes the size and ends the loop.
  while (i <= text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(i, end - i);
    if (!name.empty() && name != ".") parts.names.push_back(name);
    i = end + 1;
  }
  return parts;
}

// Joins the first `count` names, which must not exceed the number there are. With a count of 0 the
// result is "/" for an absolute path and "" for a relative one.
std::string key_of(const Parts& parts, std::size_t count) {
  std::string key = parts.absolute ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) key += '/';
    key += parts.names[i];
  }
  return key;
}

// Folds A to Z by hand, so the result does not depend on the locale; bytes outside ASCII must
// match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Works on the text alone and never asks the disk: "/a//b/" gives "/a/b", while "/a/../b" stays
// distinct from "/b".
std::string scope_key(const fs::path& path) {
  Parts parts = split(path.native());
  return key_of(parts, parts.names.size());
}

bool same_path(const fs::path& a, const fs::path& b) {
  return scope_key(a) == scope_key(b);
}

std::optional<std::string> last_component(const fs::path& path) {
  Parts parts = split(path.native());
  if (parts.names.empty() || parts.names.back() == "..") return std::nullopt;
  return std::string(parts.names.back());
}

// "/a" gives "/", and the relative "a" gives an empty path, not nullopt.
std::optional<fs::path> parent_dir(const fs::path& path) {
  Parts parts = split(path.native());
  if (parts.names.empty()) return std::nullopt;
  return fs::path(key_of(parts, parts.names.size() - 1));
}

void FileScope::allow(const fs::path& path, bool writable) {
  std::string key = scope_key(path);
  std::lock_guard lock(m_);
  auto [it, inserted] = entries_.try_emplace(std::move(key), writable);
  // A later call can raise an entry from read to write but not lower it: true, then false, stays
  // true.
  if (!inserted) it->second = it->second || writable;
}

// Finds the whole key or nothing, so an entry for a folder does not cover the files inside it.
Access FileScope::lookup(const fs::path& path) const {
  std::string key = scope_key(path);
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return Access::None;
  return it->second ? Access::Write : Access::Read;
}

bool has_extension(const fs::path& path, std::string_view ext) {
  auto last = last_component(path);
  if (!last) return false;
  std::string_view name = *last;
  std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".qvd" has none, while "a.b.qvd" has
  // "qvd".
  if (dot == std::string_view::npos || dot == 0) return false;
  return ascii_equal_ignoring_case(name.substr(dot + 1), ext);
}

std::optional<std::string> allow_path(FileScope& scope, const fs::path& path) {
  bool writable = has_extension(path, "qvd");
  // This comes before `allow`, so that a refused path leaves no entry behind.
  if (!is_utf8(path.native())) return std::nullopt;
  scope.allow(path, writable);
  return path.native();
}

std::vector<fs::path> font_dirs() {
  std::vector<fs::path> dirs{"/usr/share/fonts", "/usr/local/share/fonts"};
  // The per-user folder sits in the user's data folder, the parent of the application's own.
  if (auto data = app_data_dir(); data && is_utf8(data->native()))
    dirs.push_back(data->parent_path() / "fonts");
  return dirs;
}

bool is_font_file(const fs::path& path) {
  if (!has_extension(path, "ttf") && !has_extension(path, "otf")) return false;
  Parts parts = split(path.native());
  // The folder test below compares names as text, so "/usr/share/fonts/../x.ttf" would pass it
  // while pointing elsewhere.
  for (std::string_view name : parts.names)
    if (name == "..") return false;
  for (const fs::path& dir : font_dirs()) {
    Parts base = split(dir.native());
    // A file needs at least one component more than the folder, which also keeps `parts.names[i]`
    // in range below.
    if (base.absolute != parts.absolute || parts.names.size() <= base.names.size()) continue;
    bool inside = true;
    // Whole components are compared, so "/usr/share/fonts-extra/a.ttf" is not inside
    // "/usr/share/fonts".
    for (std::size_t i = 0; i < base.names.size() && inside; ++i) inside = base.names[i] == parts.names[i];
    if (inside) return true;
  }
  return false;
}

bool is_library_file(const fs::path& path) {
  auto documents = documents_dir();
  if (!documents) return false;
  return same_path(path, *documents / "Biblioteca Quorvina.qvlib");
}

bool read_allowed(const FileScope& scope, const fs::path& path) {
  if (scope.lookup(path) != Access::None) return true;
  if (is_font_file(path)) return true;
  return is_library_file(path);
}

// Font files are missing here on purpose of the rule: they can be read without an entry, but
// writing one takes a Write entry.
bool write_allowed(const FileScope& scope, const fs::path& path) {
  return scope.lookup(path) == Access::Write || is_library_file(path);
}

}  // namespace quorvina::host
