/*
 * Works on path text alone and never asks the file system, so links and missing files play no
 * part. normalize folds a list of components, and join and resolve build one string and pass it
 * through normalize. basename takes the last component and extname works on its result, while
 * dirname cuts the text itself and leaves inner repeated slashes as they are.
 */
#include "shell/paths.hpp"

namespace quorvina::shell {
namespace {

// The views point into `path`, so its text must outlive the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string_view trim_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool is_absolute(std::string_view path) {
  return path.starts_with('/');
}

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path), trailing = path.ends_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view c : components(path)) {
    if (c == ".") continue;
    // A ".." takes back the name before it, but not another "..", whose parent is unknown. With
    // nothing to take back it is dropped at the root and kept in a relative path: "a/../.." gives
    // "..".
    if (c == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(c);
      continue;
    }
    kept.push_back(c);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";
  if (trailing && out != "/") out += '/';
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    path = path.empty() ? *it : *it + "/" + path;
    if (is_absolute(*it)) break;
  }
  if (!is_absolute(path)) path = std::string(cwd) + (path.empty() ? "" : "/" + path);
  std::string out = normalize(path);
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

std::string dirname(std::string_view path) {
  path = trim_trailing(path);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash in the cut lets "/a" become "/" instead of an empty text.
  std::string_view parent = trim_trailing(path.substr(0, slash + 1));
  if (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent.empty() ? "/" : parent);
}

std::optional<std::string> basename(std::string_view path, std::string_view ext) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  std::string_view name = parts.back();
  if (name == ".") return std::nullopt;
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

std::optional<std::string> extname(std::string_view path) {
  auto name = basename(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // A name ending in "." gives an empty extension, not none.
  return name->substr(dot + 1);
}

}  // namespace quorvina::shell
