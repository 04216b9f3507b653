// The installed font list: the font folders are scanned, each TrueType/OpenType file is read with
// FreeType for its names and style, and the list is sorted by name for the page's font picker.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/command.hpp"
#include "json/json.hpp"

namespace quorvina::fonts {

namespace fs = std::filesystem;

// One installed font file.
struct FontInfo {
  std::string name;     // full name (name ID 4), else family name (ID 1)
  std::string path;     // the file's path as UTF-8 text
  std::string family;   // typographic family (ID 16), else family (ID 1), else a copy of name
  bool bold = false;    // OS/2 fsSelection bit 5
  bool italic = false;  // OS/2 fsSelection bit 0, or a post table italic angle other than zero

  bool operator==(const FontInfo&) const = default;
};

// The record in declaration order: name, path, family, bold, italic.
host::json::Ordered to_json(const FontInfo& font);

// The names and style of face 0 of a font file's bytes; none when FreeType refuses them, when they are
// not a TrueType/OpenType font or collection, or when the face has no usable full or family name.
std::optional<FontInfo> read_font_info(std::string_view bytes, const fs::path& path);

// Stable sort by the name lower-cased with the full Unicode mapping, keys compared as UTF-8 bytes.
void sort_fonts_by_name(std::vector<FontInfo>& fonts);

// The extension rule of the scan: the text after the last "." of the file name (not its first
// character), ASCII letters lower-cased, is "ttf" or "otf".
bool has_font_extension(const fs::path& path);

// Scans `dirs` in order (descending into sub-folders, not through links to folders), keeps the files
// that pass `readable`, reads each, sorts the list and drops each entry whose name repeats the name kept
// just before it.
std::vector<FontInfo> scan_fonts(const std::vector<fs::path>& dirs, bool (*readable)(const fs::path&));

// The scan of font_dirs() with the read rule of the file scope (is_font_file), so that the page may read
// every file listed.
std::vector<FontInfo> list_fonts_job();

// list_fonts.
std::span<const host::Command> font_commands();

}  // namespace quorvina::fonts
