// The font reader, the name sort and the folder scan, on fonts made for each case by
// tests/fixtures/fonts/make_fonts.py (Debian's python3-fonttools).
#include "fonts/fonts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/file_scope.hpp"
#include "host/tests/support.hpp"

namespace quorvina::fonts {
namespace {

using namespace host;

using nlohmann::json;

const fs::path kMakeFonts = fs::path(QV_TESTS_DIR) / "fixtures/fonts/make_fonts.py";

using host::testing::slurp;
using host::testing::TempDir;

// Prefers the system interpreter, since Debian's fontTools package installs for that one and
// another python3 found earlier on PATH may not see it.
std::string python() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Writes the fonts of `spec` (see make_fonts.py) below `dir`.
void make_fonts(const json& spec, const fs::path& dir) {
  // Callers may name a folder that does not exist yet, or call again on a filled one to add fonts
  // to it.
  fs::create_directories(dir);
  fs::path spec_file = dir / ".spec.json";
  // The unnamed stream is destroyed at the end of this statement, so the spec is flushed and
  // closed before Python opens it.
  std::ofstream(spec_file) << spec.dump();
  std::string command =
      python() + " '" + kMakeFonts.string() + "' '" + spec_file.string() + "' '" + dir.string() + "'";
  // A fatal assertion needs a function that returns void, and it ends only this function: the test
  // that called it carries on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(spec_file);
}

// One name record as platform, encoding, language, name id and text. Windows records (platform 3)
// carry language 1033, US English, and the others 0. The text is JSON so that a case can pass
// {"hex": ...} and set the stored bytes itself, malformed ones included.
json name(int platform, int encoding, int id, json text) {
  return json::array({platform, encoding, platform == 3 ? 1033 : 0, id, std::move(text)});
}
// A Windows record in Unicode (encoding 1). The ids used here are 1 for the family, 2 for the
// style, 4 for the full name and 16 for the typographic family.
json win(int id, const std::string& text) {
  return name(3, 1, id, text);
}
// `extra` holds the settings beside the names, such as fsSelection or italicAngle. The names are
// set last, so they win over a "names" key in it.
json face(json names, json extra = json::object()) {
  json f = extra;
  f["names"] = std::move(names);
  return f;
}
// More than one face describes a collection. `file` may contain folders, as in
// "truetype/deep/er/Nested.ttf".
json font(const std::string& file, json faces) {
  return {{"file", file}, {"faces", std::move(faces)}};
}

// The bytes and the path reach the reader separately, so the path serves the record and need not
// be opened. The bytes are gone once this returns, so the result must own its text.
std::optional<FontInfo> info_of(const fs::path& p) {
  return read_font_info(slurp(p), p);
}

// One shared folder of fixture fonts for the reader tests (one Python run).
class FontReaderTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite. The tests share the folder, so
  // they must only read from it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Worked values: hex d800 is half a surrogate pair and so not valid text, while 0041 is "A";
    // 004100 has three bytes, which UTF-16 cannot have; d83d de00 002e is U+1F600 and a full stop.
    // In fsSelection, 1 is italic, 32 bold, 33 both and 64 regular.
    json spec = json::array({
        font("full.ttf", {face({win(1, "Example Sans"), win(2, "Bold"), win(4, "Example Sans Bold")},
                               {{"fsSelection", 32}})}),
        font("family_only.ttf", {face({win(1, "Only Family"), win(2, "Regular")})}),
        font("typographic.ttf", {face({win(1, "Example Sans Light"), win(4, "Example Sans Light Italic"),
                                       win(16, "Example Sans")},
                                      {{"fsSelection", 1}})}),
        font("no_names.ttf", {face({win(2, "Regular"), win(6, "PostScriptName")})}),
        font("mac_only.ttf", {face({name(1, 0, 1, "Mac Family"), name(1, 0, 4, "Mac Full")})}),
        font("mac_then_win.ttf", {face({name(1, 0, 4, "Mac Full"), win(4, "Windows Full"), win(1, "Fam")})}),
        font("unicode_platform.ttf", {face({name(0, 3, 4, "Unicode Platform Full")})}),
        font("symbol.ttf", {face({name(3, 0, 4, "Symbol Encoding Full")})}),
        font("ucs4.ttf", {face({name(3, 10, 4, "Other Encoding"), win(1, "Fallback Family")})}),
        font("bad_then_good.ttf", {face({name(0, 3, 4, json{{"hex", "d800"}}),
                                         name(3, 1, 4, json{{"hex", "0041"}}), win(1, "F")})}),
        font("odd_length.ttf", {face({name(3, 1, 4, json{{"hex", "004100"}}), win(1, "Odd Family")})}),
        font("surrogates.ttf", {face({name(3, 1, 4, json{{"hex", "d83dde00002e"}})})}),
        font("bold_italic.ttf", {face({win(4, "BI")}, {{"fsSelection", 33}})}),
        font("post_italic.ttf", {face({win(4, "Slanted")}, {{"fsSelection", 64}, {"italicAngle", -12}})}),
        font("no_os2.ttf", {face({win(4, "No OS2")}, {{"fsSelection", nullptr}, {"italicAngle", 0}})}),
        font("no_os2_slanted.ttf",
             {face({win(4, "No OS2 Slanted")}, {{"fsSelection", nullptr}, {"italicAngle", 9.5}})}),
        font("collection.ttf",
             {face({win(4, "First Face")}), face({win(4, "Second Face")}, {{"fsSelection", 32}})}),
        {{"file", "junk.ttf"}, {"raw", "this is not a font at all, only text"}},
        {{"file", "woff.ttf"}, {"raw", "wOFF\u0001\u0000\u0000\u0000 pretend woff file"}},
    });
    make_fonts(spec, dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Valid only between the suite's set-up and tear-down, while dir_ points to a folder.
  static fs::path at(const std::string& file) { return dir_->path() / file; }
  static TempDir* dir_;
};
TempDir* FontReaderTest::dir_ = nullptr;

TEST_F(FontReaderTest, NamesFamiliesAndStyles) {
  struct Case {
    std::string file, name, family;
    bool bold, italic;
  };
  // The name is the full name (id 4), or else the family; the family is id 16, then id 1, then the
  // full name. A record that is Macintosh, of encoding 10 or undecodable is passed over:
  // bad_then_good.ttf skips d800 and gives "A", odd_length.ttf falls back to its family. A slant
  // angle other than 0, of either sign, makes a face italic even when fsSelection does not. A
  // collection gives its first face.
  const std::vector<Case> cases = {
      {"full.ttf", "Example Sans Bold", "Example Sans", true, false},
      {"family_only.ttf", "Only Family", "Only Family", false, false},
      {"typographic.ttf", "Example Sans Light Italic", "Example Sans", false, true},
      {"mac_then_win.ttf", "Windows Full", "Fam", false, false},
      {"unicode_platform.ttf", "Unicode Platform Full", "Unicode Platform Full", false, false},
      {"symbol.ttf", "Symbol Encoding Full", "Symbol Encoding Full", false, false},
      {"ucs4.ttf", "Fallback Family", "Fallback Family", false, false},
      {"bad_then_good.ttf", "A", "F", false, false},
      {"odd_length.ttf", "Odd Family", "Odd Family", false, false},
      {"surrogates.ttf", "\xF0\x9F\x98\x80.", "\xF0\x9F\x98\x80.", false, false},
      {"bold_italic.ttf", "BI", "BI", true, true},
      {"post_italic.ttf", "Slanted", "Slanted", false, true},
      {"no_os2.ttf", "No OS2", "No OS2", false, false},
      {"no_os2_slanted.ttf", "No OS2 Slanted", "No OS2 Slanted", false, true},
      {"collection.ttf", "First Face", "First Face", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto info = info_of(at(c.file));
    // Fatal, because the lines below dereference the optional. The other checks let the loop go on
    // to the next font.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->family, c.family);
    EXPECT_EQ(info->path, at(c.file).string());
    EXPECT_EQ(info->bold, c.bold);
    EXPECT_EQ(info->italic, c.italic);
  }
}

TEST_F(FontReaderTest, FilesWithoutAnEntry) {
  // no_names.ttf has only a style and a PostScript name, and mac_only.ttf only Macintosh records;
  // neither is enough for an entry.
  for (std::string file : {"no_names.ttf", "mac_only.ttf", "junk.ttf", "woff.ttf"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(info_of(at(file)).has_value());
  }
  EXPECT_FALSE(read_font_info("", "/x.ttf").has_value());
  // A font cut short is refused, not misread.
  std::string bytes = slurp(at("full.ttf"));
  // 40 bytes hold the 12-byte header, one 16-byte table record and part of a second (12 + 2 × 16 =
  // 44), so the cut falls inside the table directory.
  EXPECT_FALSE(read_font_info(std::string_view(bytes).substr(0, 40), "/x.ttf").has_value());
}

TEST_F(FontReaderTest, RecordKeepsDeclarationOrder) {
  auto info = info_of(at("full.ttf"));
  ASSERT_TRUE(info);
  // Compares text, since comparing parsed objects would not see the key order. nlohmann's default
  // json sorts its keys and would put "bold" first. The path goes in unescaped, so the temporary
  // folder's path must need no JSON escapes.
  EXPECT_EQ(to_json(*info).dump(), R"({"name":"Example Sans Bold","path":")" + at("full.ttf").string() +
                                       R"(","family":"Example Sans","bold":true,"italic":false})");
}

TEST(FontPath, UnrepresentableBytesBecomeReplacementCharacters) {
  // The path text of a record is UTF-8 even when the file name is not.
  TempDir dir;
  make_fonts(json::array({font("plain.ttf", {face({win(4, "Plain")})})}), dir.path());
  std::string bytes = slurp(dir.path() / "plain.ttf");
  // No file of this name has to exist, because the reader is given the bytes. 0xFF cannot occur in
  // UTF-8, and this one byte becomes one U+FFFD (EF BF BD).
  auto info = read_font_info(bytes, fs::path("/fonts/bad\xFF name.ttf"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->path, "/fonts/bad\xEF\xBF\xBD name.ttf");
}

std::vector<std::string> names_of(const std::vector<FontInfo>& fonts) {
  std::vector<std::string> out;
  for (const FontInfo& f : fonts) out.push_back(f.name);
  return out;
}

std::vector<FontInfo> infos(std::vector<std::string> names) {
  std::vector<FontInfo> out;
  int i = 0;
  // The path records the position before sorting: the first name gets "/p0", the next "/p1". This
  // lets a test tell entries with equal keys apart.
  for (auto& n : names) out.push_back({n, "/p" + std::to_string(i++), n, false, false});
  return out;
}

TEST(SortFontsByName, FullUnicodeLowerCaseAndByteOrder) {
  // Ω (CE A9) lower-cases to ω (CF 89): by the lower-cased key "ωa" < "ωmega"; an ASCII-only mapping
  // would keep Ω and put "Ωmega" first.
  auto fonts = infos({"Ωmega", "ωa", "Zeta", "abc", "Ab", "ÁRBOL", "árbol b"});
  // The key "ab" is a prefix of "abc" and so comes first. The rest follows the UTF-8 bytes: z is
  // 7A, á begins with C3 and ω with CF.
  sort_fonts_by_name(fonts);
  EXPECT_THAT(names_of(fonts),
              ::testing::ElementsAre("Ab", "abc", "Zeta", "ÁRBOL", "árbol b", "ωa", "Ωmega"));
}

TEST(SortFontsByName, EqualKeysKeepTheirOrder) {
  auto fonts = infos({"foo", "Bar", "FOO", "BAR", "Foo", "bar"});
  sort_fonts_by_name(fonts);
  EXPECT_THAT(names_of(fonts), ::testing::ElementsAre("Bar", "BAR", "bar", "foo", "FOO", "Foo"));
  // "Bar", "BAR" and "bar" stood at positions 1, 3 and 5 and share the key "bar", so the sort must
  // be stable to leave them in that order.
  EXPECT_EQ(fonts[0].path, "/p1");
  EXPECT_EQ(fonts[1].path, "/p3");
  EXPECT_EQ(fonts[2].path, "/p5");
  std::vector<FontInfo> empty;
  sort_fonts_by_name(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(SortFontsByName, NamesWithNul) {
  // The explicit length 3 keeps the NUL and the letter after it; built from the bare literal, the
  // string would end at the NUL.
  auto fonts = infos({std::string("B\0Z", 3), std::string("b\0a", 3), "ΟΔΟΣ", "οδοσ"});
  sort_fonts_by_name(fonts);
  // "b\0a" < "b\0z"; Greek keys compare after Latin ones.
  EXPECT_EQ(fonts[0].name, std::string("b\0a", 3));
  EXPECT_EQ(fonts[1].name, std::string("B\0Z", 3));
}

TEST(FontExtension, TheScanAndTheReadRuleAgree) {
  struct Case {
    std::string name;
    bool font;
  };
  // A name that is only a dot and letters, such as ".ttf", has no extension in std::filesystem,
  // whereas "..ttf" has the stem "." and the extension ".ttf". ".ttc" is refused by name, although
  // the reader can read a collection.
  const std::vector<Case> cases = {
      {"ARIAL.TTF", true},     {"font.OTF", true}, {"a.tTf", true}, {"x.y.otf", true}, {"font.ttc", false},
      {"font.ttf.bak", false}, {".ttf", false},    {".otf", false}, {"ttf", false},    {"font.ttfx", false},
      {"font.fon", false},     {"font.", false},   {"..ttf", true}, {"a b.ttf", true},
  };
  const fs::path system_dir = font_dirs().front();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_font_extension(c.name), c.font);
    EXPECT_EQ(has_font_extension(system_dir / c.name), c.font);
    // These files need not exist: the rule judges the path, at any depth below a font folder.
    EXPECT_EQ(is_font_file(system_dir / c.name), c.font);
    EXPECT_EQ(is_font_file(system_dir / "truetype" / "sub" / c.name), c.font);
  }
  // The extension passes, but the ".." step leads out of the folder, so the path is refused.
  EXPECT_FALSE(is_font_file(system_dir / ".." / "x.ttf"));
}

// A read rule that accepts every path, so that the scan tests can use temporary folders.
bool any_file(const fs::path&) {
  return true;
}

TEST(ScanFonts, FolderOrderRepeatsAndCase) {
  TempDir root;
  const fs::path first = root.path() / "first", second = root.path() / "second",
                 third = root.path() / "third";
  make_fonts(
      json::array({font("Shared.ttf", {face({win(4, "Shared Face"), win(1, "Shared")})}),
                   font("foo.ttf", {face({win(4, "Foo")})}), font("bar.ttf", {face({win(4, "Bar")})})}),
      first);
  make_fonts(
      json::array({font("Shared.ttf", {face({win(4, "Shared Face"), win(1, "Other")})}),
                   font("FOO.ttf", {face({win(4, "FOO")})}), font("BAR.ttf", {face({win(4, "BAR")})})}),
      second);
  make_fonts(json::array({font("foo-again.ttf", {face({win(4, "Foo")})})}), third);

  // Found in folder order, the names are sorted stably, then equal neighbours collapse. "FOO" from
  // the second folder sits between the two "Foo" entries, so both stay; the two "Shared Face"
  // entries touch and become one. The missing folder is skipped without an error.
  auto fonts = scan_fonts({first, second, root.path() / "missing", third}, &any_file);
  EXPECT_THAT(names_of(fonts), ::testing::ElementsAre("Bar", "BAR", "Foo", "FOO", "Foo", "Shared Face"));
  // The same face in two folders: the copy in the earlier folder is kept.
  EXPECT_EQ(fonts.back().path, (first / "Shared.ttf").string());
  // Only the family differs between the two copies, so it shows which one was read.
  EXPECT_EQ(fonts.back().family, "Shared");
  EXPECT_EQ(fonts[2].path, (first / "foo.ttf").string());
  EXPECT_EQ(fonts[4].path, (third / "foo-again.ttf").string());

  // Byte-equal names next to each other in one run collapse to the first.
  make_fonts(json::array({font("foo2.ttf", {face({win(4, "Foo")})})}), first);
  fonts = scan_fonts({first}, &any_file);
  EXPECT_THAT(names_of(fonts), ::testing::ElementsAre("Bar", "Foo", "Shared Face"));
}

TEST(ScanFonts, SubFoldersCapitalsAndWhatIsPassedOver) {
  TempDir root;
  const fs::path dir = root.path() / "fonts";
  make_fonts(
      json::array({
          font("ARIAL.TTF", {face({win(4, "Capital Ttf")})}),
          font("font.OTF", {face({win(4, "Capital Otf")})}),
          font("truetype/deep/er/Nested.ttf", {face({win(4, "Nested")})}),
          font("folder.ttf/Inside.ttf", {face({win(4, "Inside A Folder Named Ttf")})}),
          font("font.ttc", {face({win(4, "Ttc Extension")})}),
          font("font.ttf.bak", {face({win(4, "Backup")})}),
          font(".ttf", {face({win(4, "Dot Only")})}),
          font("collection.otf", {face({win(4, "Collection First")}), face({win(4, "Collection Second")})}),
          {{"file", "broken.ttf"}, {"raw", "not a font"}},
      }),
      dir);
  // Opening a pipe for reading blocks until a writer comes, so a scan that tried to read this one
  // would hang. It must be passed over by its file type, despite the extension.
  ASSERT_EQ(::mkfifo((dir / "pipe.ttf").c_str(), 0600), 0);
  fs::create_symlink(dir / "ARIAL.TTF", dir / "link.ttf");
  fs::create_symlink(dir / "missing.ttf", dir / "dangling.ttf");
  // A face reached again through this link would sort next to its twin and collapse, so "Nested"
  // is listed once.
  fs::create_directory_symlink(dir / "truetype", dir / "linked-folder");

  auto fonts = scan_fonts({dir}, &any_file);
  std::vector<std::string> names = names_of(fonts);
  // The link to ARIAL.TTF reads the same face: one entry stays.
  EXPECT_THAT(names, ::testing::ElementsAre("Capital Otf", "Capital Ttf", "Collection First",
                                            "Inside A Folder Named Ttf", "Nested"));
}

TEST(ScanFonts, NoReadableFolderGivesAnEmptyList) {
  TempDir root;
  std::ofstream(root.path() / "plain-file") << "x";
  EXPECT_TRUE(scan_fonts({root.path() / "missing", root.path() / "plain-file", ""}, &any_file).empty());
  EXPECT_TRUE(scan_fonts({}, &any_file).empty());
}

TEST(ScanFonts, ListFontsJobUsesTheUserFolderAndTheReadRule) {
  TempDir root;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps an
  // unset variable distinct from an empty one for the restore at the end.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", root.path().c_str(), 1);
  make_fonts(json::array({font("User Font.ttf", {face({win(4, "Zz User Only Font")})}),
                          font("sub/Deeper.otf", {face({win(4, "Zz User Deeper Font")})})}),
             root.path() / "fonts");
  auto fonts = list_fonts_job();
  std::vector<std::string> names = names_of(fonts);
  // The job also lists the fonts installed on the machine, so the test looks for its own names and
  // not for an exact list.
  EXPECT_THAT(names, ::testing::Contains("Zz User Only Font"));
  EXPECT_THAT(names, ::testing::Contains("Zz User Deeper Font"));
  for (const FontInfo& f : fonts) EXPECT_TRUE(is_font_file(f.path)) << f.path;

  // A user folder reached through ".." is not readable by the page, so the scan leaves it out.
  fs::create_directories(root.path() / "x");
  ::setenv("XDG_DATA_HOME", (root.path() / "x" / "..").c_str(), 1);
  // "x/.." leads back to the same root, so the fonts are still there on disk; it is the spelling
  // of the path that keeps them out.
  names = names_of(list_fonts_job());
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("Zz User Only Font")));

  // The environment belongs to the whole process, so later tests would otherwise see this folder.
  if (saved)
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quorvina::fonts
