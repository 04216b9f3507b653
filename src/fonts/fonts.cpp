// The installed font list: folder scan, FreeType name and style reading, Unicode-aware sorting.
#include "fonts/fonts.hpp"

#include <ft2build.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <system_error>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include "host/durable_file.hpp"
#include "host/file_scope.hpp"
#include "host/utf8.hpp"

namespace quorvina::fonts {

using namespace host;
namespace {

// Deeper folder trees than this are not entered (font folders are a few levels deep).
constexpr int kMaxFolderDepth = 32;

// Name IDs of the OpenType name table used here.
constexpr FT_UShort kFamilyName = 1;
constexpr FT_UShort kFullName = 4;
// ID 1 groups at most four styles, so a light weight often carries its own ID 1 family; ID 16
// names the wider family and is preferred when present.
constexpr FT_UShort kTypographicFamily = 16;

// fsSelection bits of the OS/2 table.
constexpr FT_UShort kItalicBit = 1u << 0;
constexpr FT_UShort kBoldBit = 1u << 5;

// Appends one code point as one to four bytes and checks nothing, so the caller must pass a real
// character, never a surrogate half. For U+00E9 the two-byte branch gives 0xC0 | 3 = 0xC3, then
// 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 big-endian to UTF-8; none for an odd byte count or an unpaired surrogate.
std::optional<std::string> utf16be_to_utf8(const FT_Byte* p, std::size_t n) {
  if (n % 2 != 0) return std::nullopt;
  std::string out;
  // Just a starting size: a two-byte unit from U+0800 up becomes three bytes, and the string then
  // grows by itself.
  out.reserve(n);
  for (std::size_t i = 0; i < n; i += 2) {
    std::uint32_t u = (std::uint32_t{p[i]} << 8) | p[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs its partner, four bytes in all; without this test the next read
      // would run past the end of the record.
      if (n - i < 4) return std::nullopt;
      std::uint32_t low = (std::uint32_t{p[i + 2]} << 8) | p[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      // Steps over the low half; the loop's own step covers the high half.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

// An sfnt file: TrueType outlines, CFF outlines, Apple "true", or a collection.
bool has_sfnt_signature(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  std::string_view tag = bytes.substr(0, 4);
  // The first tag contains NUL bytes, so its length is given explicitly; built from the bare
  // literal, the view would end at the leading NUL and be empty.
  return tag == std::string_view("\x00\x01\x00\x00", 4) || tag == "OTTO" || tag == "true" || tag == "ttcf";
}

// One FreeType library for a run of reads (FreeType objects are not shared between threads).
class FontReader {
 public:
  FontReader() {
    // A failed start is not reported: read() then returns none for every file, and a scan yields
    // an empty list.
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }
  ~FontReader() {
    if (library_) FT_Done_FreeType(library_);
  }
  // A copy would hold the same library handle and release it a second time.
  FontReader(const FontReader&) = delete;
  FontReader& operator=(const FontReader&) = delete;

  // FreeType reads from `bytes` without copying them, so they must stay alive while the face is
  // open. The face is closed before this returns, and the result holds its own strings.
  std::optional<FontInfo> read(std::string_view bytes, const fs::path& path) const {
    if (!library_ || !has_sfnt_signature(bytes)) return std::nullopt;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library_, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &face) != 0)
      return std::nullopt;
    // Closes the face on every return below, and always before the destructor releases the library
    // it belongs to.
    std::unique_ptr<FT_FaceRec_, decltype(&FT_Done_Face)> owner(face, &FT_Done_Face);
    if (!FT_IS_SFNT(face)) return std::nullopt;

    std::optional<std::string> full, family, typographic;
    FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    for (FT_UInt i = 0; i < count; ++i) {
      FT_SfntName record;
      if (FT_Get_Sfnt_Name(face, i, &record) != 0) continue;
      std::optional<std::string>* slot = record.name_id == kFullName            ? &full
                                         : record.name_id == kFamilyName        ? &family
                                         : record.name_id == kTypographicFamily ? &typographic
                                                                                : nullptr;
      // The first record that decodes wins, in table order and whatever its language. One that
      // fails to decode leaves the slot empty, so a later record can still fill it.
      if (!slot || slot->has_value()) continue;
      bool unicode =
          record.platform_id == TT_PLATFORM_APPLE_UNICODE ||
          (record.platform_id == TT_PLATFORM_MICROSOFT &&
           (record.encoding_id == TT_MS_ID_SYMBOL_CS || record.encoding_id == TT_MS_ID_UNICODE_CS));
      // Macintosh Roman records, for example, hold one byte per character and would turn into
      // wrong text if read as UTF-16.
      if (!unicode) continue;
      if (auto text = utf16be_to_utf8(record.string, record.string_len)) *slot = std::move(*text);
    }

    FontInfo info;
    // The family is copied here rather than moved, because the next choice may need it again: with
    // only ID 1 "Foo", both name and family become "Foo".
    if (full)
      info.name = std::move(*full);
    else if (family)
      info.name = *family;
    else
      return std::nullopt;
    if (typographic)
      info.family = std::move(*typographic);
    else if (family)
      info.family = std::move(*family);
    else
      info.family = info.name;
    info.path = utf8_lossy(path.native());

    auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // FreeType sets version 0xFFFF when the font has no OS/2 table; the style flags then keep
    // their false defaults. The table belongs to the face and is not freed here.
    if (os2 && os2->version != 0xFFFF) {
      info.bold = (os2->fsSelection & kBoldBit) != 0;
      info.italic = (os2->fsSelection & kItalicBit) != 0;
    }
    if (!info.italic) {
      auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(face, FT_SFNT_POST));
      if (post && post->italicAngle != 0) info.italic = true;
    }
    return info;
  }

 private:
  FT_Library library_ = nullptr;
};

void scan_folder(const fs::path& dir, int depth, bool (*readable)(const fs::path&), const FontReader& reader,
                 std::vector<FontInfo>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // A folder that is missing or cannot be opened adds nothing, and the scan goes on with the
  // others.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code status_ec;
    // The status of the link itself is taken, so a link to a folder does not count as a folder and
    // cannot lead the recursion into a cycle.
    fs::file_status status = entry.symlink_status(status_ec);
    if (status_ec) continue;
    const fs::path& path = entry.path();
    if (fs::is_directory(status)) {
      // The starting folder has depth 0, so folders down to depth 32 are read and those at 33 are
      // not.
      if (depth < kMaxFolderDepth) scan_folder(path, depth + 1, readable, reader, out);
      continue;
    }
    // The name test comes first, so `readable` is asked about font names only, and no other file
    // is opened.
    if (!has_font_extension(path) || !readable(path)) continue;
    // Links are followed; a FIFO that carries a font name cannot stall the scan.
    auto file = host::read_regular_file(path);
    if (!file) continue;
    if (auto info = reader.read(*file, path)) out.push_back(std::move(*info));
  }
}

// The full Unicode lower-case mapping of a UTF-8 text (GLib stops at a NUL, so each piece is mapped).
std::string lower_key(const std::string& text) {
  std::string key;
  key.reserve(text.size());
  std::size_t start = 0;
  // "A", NUL, "b" becomes "a", NUL, "b". The bound includes the size so that a text ending in NUL,
  // or an empty one, still reaches the break below.
  while (start <= text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      gchar* lowered = g_utf8_strdown(text.data() + start, static_cast<gssize>(end - start));
      if (lowered) {
        key += lowered;
        g_free(lowered);
      }
    }
    if (end == text.size()) break;
    key += '\0';
    start = end + 1;
  }
  return key;
}

bool all_fonts_readable(const fs::path&) {
  return true;
}

}  // namespace

json::Ordered to_json(const FontInfo& font) {
  json::Ordered o = json::Ordered::object();
  o["name"] = font.name;
  o["path"] = font.path;
  o["family"] = font.family;
  o["bold"] = font.bold;
  o["italic"] = font.italic;
  return o;
}

// Starts and ends a FreeType library for this single call, while scan_fonts shares one over all
// its files. The path is only recorded in the result; nothing is opened through it.
std::optional<FontInfo> read_font_info(std::string_view bytes, const fs::path& path) {
  FontReader reader;
  return reader.read(bytes, path);
}

void sort_fonts_by_name(std::vector<FontInfo>& fonts) {
  // Keys are made once per font instead of at each comparison, and indices are sorted in place of
  // records. "Zeta", "alpha", "Beta" give the order 1, 2, 0.
  std::vector<std::string> keys;
  keys.reserve(fonts.size());
  for (const FontInfo& f : fonts) keys.push_back(lower_key(f.name));
  std::vector<std::size_t> order(fonts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<FontInfo> sorted;
  sorted.reserve(fonts.size());
  // Each index occurs exactly once, so no record is read after it has been moved from.
  for (std::size_t i : order) sorted.push_back(std::move(fonts[i]));
  fonts = std::move(sorted);
}

bool has_font_extension(const fs::path& path) {
  const std::string& text = path.native();
  std::size_t slash = text.rfind('/');
  std::string_view name = std::string_view(text).substr(slash == std::string::npos ? 0 : slash + 1);
  std::size_t dot = name.rfind('.');
  // A name such as ".ttf" has no extension under this rule.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Collections named ".ttc" are left out of the scan here, although the reader accepts their
  // signature.
  return lower == "ttf" || lower == "otf";
}

std::vector<FontInfo> scan_fonts(const std::vector<fs::path>& dirs, bool (*readable)(const fs::path&)) {
  if (!readable) readable = &all_fonts_readable;
  FontReader reader;
  std::vector<FontInfo> fonts;
  for (const fs::path& dir : dirs) scan_folder(dir, 0, readable, reader, fonts);
  sort_fonts_by_name(fonts);
  // Of a run of byte-equal names only the first stays: the copy from the earliest folder.
  std::vector<FontInfo> kept;
  kept.reserve(fonts.size());
  for (FontInfo& f : fonts)
    if (kept.empty() || kept.back().name != f.name) kept.push_back(std::move(f));
  return kept;
}

std::vector<FontInfo> list_fonts_job() {
  return scan_fonts(font_dirs(), &is_font_file);
}

namespace {

Result<Reply> list_fonts(Call&, App&) {
  json::Ordered list = json::Ordered::array();
  try {
    for (const FontInfo& f : list_fonts_job()) list.push_back(to_json(f));
  } catch (...) {
    // Entries added before the exception are dropped too, and the reply is still a success.
    list = json::Ordered::array();  // the job ended abnormally: the answer is the empty list
  }
  return Reply::of(list);
}

constexpr Command kFontCommands[] = {
    {"list_fonts", Runs::Blocking, &list_fonts},
};

}  // namespace

// The span points into a table that lasts for the whole program, so the caller may keep it.
std::span<const Command> font_commands() {
  return kFontCommands;
}

}  // namespace quorvina::fonts
