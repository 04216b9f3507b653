// list_fonts through the real host: fixture fonts made by tests/fixtures/fonts/make_fonts.py in the
// per-user font folder of a temporary home, beside the fonts installed on the system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvina::testing::Host;
using quorvina::testing::slurp;

const fs::path kMakeFonts = fs::path(QV_TESTS_DIR) / "fixtures" / "fonts" / "make_fonts.py";

// Hands the spec to the Python script through a JSON file placed beside `dir`, not in it: for
// ".../fonts" that is ".../fonts.spec.json". The ASSERT below leaves only this function, so a
// caller carries on after a failed script, with the failure recorded.
void make_fonts(const json& spec, const fs::path& dir) {
  fs::create_directories(dir);
  fs::path spec_file = dir.parent_path() / (dir.filename().string() + ".spec.json");
  // The stream is a temporary that closes at the end of this statement, so the whole spec is on
  // disk before the script reads it.
  std::ofstream(spec_file) << spec.dump();
  std::string py = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string command =
      py + " '" + kMakeFonts.string() + "' '" + spec_file.string() + "' '" + dir.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(spec_file);
}

// One record of the font's name table: platform, encoding, language, name id, text. Ids used here
// are 1 family, 2 style, 4 full name, 6 PostScript name and 16 typographic family.
json win(int id, const std::string& text) {
  return json::array({3, 1, 1033, id, text});
}
json mac(int id, const std::string& text) {
  return json::array({1, 0, 0, id, text});
}
// A file with a single face. Keys in `extra`, such as fsSelection, end up in the face beside its
// names; a file with several faces has its JSON written out by hand.
json font(const std::string& file, json names, json extra = json::object()) {
  json face = extra;
  face["names"] = std::move(names);
  return {{"file", file}, {"faces", json::array({face})}};
}

// The entries of a list whose name is `name`.
std::vector<json> named(const json& list, const std::string& name) {
  std::vector<json> out;
  for (const json& f : list)
    if (f["name"] == name) out.push_back(f);
  return out;
}

// Keeps the list's order, so a position in the result is also the position of that entry in the
// list.
std::vector<std::string> names_of(const json& list) {
  std::vector<std::string> out;
  for (const json& f : list) out.push_back(f["name"]);
  return out;
}

// Changes only A to Z; bytes of multi-byte UTF-8 letters pass through untouched.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. Only the 16
// characters of the media type are compared, so a charset parameter after it is accepted.
json list_fonts(Host& host) {
  auto res = host.invoke("list_fonts");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.content_type.substr(0, 16), "application/json");
  return res.json();
}

// Host, fonts and list are made once and shared by the suite, so a test here must not add, change
// or remove fonts.
class FontListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new Host();
    user_ = host_->data_home() / "fonts";
    // Each file exercises one rule of naming, style or file selection. Bit 0 of fsSelection (1) is
    // italic and bit 5 (32) is bold, so 33 is both; "slanted.ttf" sets neither and has only its
    // italicAngle.
    make_fonts(json::array({
                   font("Example Sans Bold.ttf",
                        {win(1, "Example Sans"), win(2, "Bold"), win(4, "Example Sans Bold")},
                        {{"fsSelection", 32}}),
                   font("family-only.ttf", {win(1, "Qv Family Only"), win(2, "Regular")}),
                   font("typographic.ttf",
                        {win(1, "Qv Typo Light"), win(4, "Qv Typo Light Italic"), win(16, "Qv Typo")},
                        {{"fsSelection", 1}}),
                   font("no-names.ttf", {win(2, "Regular"), win(6, "QvNoNamesPS")}),
                   font("mac-only.ttf", {mac(1, "Qv Mac Family"), mac(4, "Qv Mac Only")}),
                   font("bold-italic.ttf", {win(4, "Qv Bold Italic")}, {{"fsSelection", 33}}),
                   font("slanted.ttf", {win(4, "Qv Slanted")}, {{"fsSelection", 64}, {"italicAngle", -12}}),
                   {{"file", "collection.ttf"},
                    {"faces", json::array({{{"names", json::array({win(4, "Qv Collection First")})}},
                                           {{"names", json::array({win(4, "Qv Collection Second")})}}})}},
                   font("case-lower.ttf", {win(4, "Qv Case")}),
                   font("case-upper.ttf", {win(4, "QV CASE")}),
                   font("ARIAL-LIKE.TTF", {win(4, "Qv Capital Ttf")}),
                   font("font.OTF", {win(4, "Qv Capital Otf")}),
                   font("truetype/deeper/nested.ttf", {win(4, "Qv Nested")}),
                   font("font.ttc", {win(4, "Qv Ttc Extension")}),
                   font("font.ttf.bak", {win(4, "Qv Backup")}),
                   font(".ttf", {win(4, "Qv Dot Only")}),
                   {{"file", "broken.ttf"}, {"raw", "not a font"}},
               }),
               user_);
    // The repeat rule needs three files in a known listing order: make them, read the order, then give
    // them their names in that order.
    const fs::path repeat = user_ / "repeat";
    make_fonts(json::array({font("r1.ttf", {win(4, "x")}), font("r2.ttf", {win(4, "x")}),
                            font("r3.ttf", {win(4, "x")})}),
               repeat);
    // directory_iterator promises no particular order, so it is recorded here. If it gives r3, r1,
    // r2, then r3 is named "Qv Foo", r1 "QV FOO" and r2 "Qv Foo".
    for (const auto& e : fs::directory_iterator(repeat)) repeat_order_.push_back(e.path());
    ASSERT_EQ(repeat_order_.size(), 3u);
    const char* names[] = {"Qv Foo", "QV FOO", "Qv Foo"};
    json spec = json::array();
    for (int i = 0; i < 3; ++i)
      spec.push_back(font(repeat_order_[i].filename().string(), {win(4, names[i])}));
    make_fonts(spec, repeat);
    // The same face as a system font: the copy in /usr/share/fonts comes first and is the one kept.
    if (fs::exists(kDejaVu)) fs::copy_file(kDejaVu, user_ / "DejaVuSans.ttf");
    // Taken last, once every font is in place; tests compare against this one snapshot.
    list_ = new json(list_fonts(*host_));
  }
  static void TearDownTestSuite() {
    delete list_;
    delete host_;
  }

  static inline const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  static inline Host* host_ = nullptr;
  static inline json* list_ = nullptr;
  static inline fs::path user_;
  // Paths in listing order; entry i carries the i-th name of the repeat fixture.
  static inline std::vector<fs::path> repeat_order_;
};

TEST_F(FontListTest, NamesFamiliesAndStylesOfTheUserFonts) {
  struct Case {
    std::string name, file, family;
    bool bold, italic;
  };
  // "family-only.ttf" has no full name, so its family name serves as both. In "typographic.ttf" id
  // 16 wins over id 1 for the family. Fonts with only id 4 use it as the family too.
  const std::vector<Case> cases = {
      {"Example Sans Bold", "Example Sans Bold.ttf", "Example Sans", true, false},
      {"Qv Family Only", "family-only.ttf", "Qv Family Only", false, false},
      {"Qv Typo Light Italic", "typographic.ttf", "Qv Typo", false, true},
      {"Qv Bold Italic", "bold-italic.ttf", "Qv Bold Italic", true, true},
      {"Qv Slanted", "slanted.ttf", "Qv Slanted", false, true},
      {"Qv Collection First", "collection.ttf", "Qv Collection First", false, false},
      {"Qv Capital Ttf", "ARIAL-LIKE.TTF", "Qv Capital Ttf", false, false},
      {"Qv Capital Otf", "font.OTF", "Qv Capital Otf", false, false},
      {"Qv Nested", "truetype/deeper/nested.ttf", "Qv Nested", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = named(*list_, c.name);
    ASSERT_EQ(found.size(), 1u);
    // Compares the whole object, so an extra or missing field fails as well. Key order plays no
    // part in this comparison.
    EXPECT_EQ(found[0], (json{{"name", c.name},
                              {"path", (user_ / c.file).string()},
                              {"family", c.family},
                              {"bold", c.bold},
                              {"italic", c.italic}}));
  }
}

TEST_F(FontListTest, WhatIsLeftOut) {
  std::vector<std::string> names = names_of(*list_);
  for (std::string n : {"QvNoNamesPS", "Regular", "Qv Mac Only", "Qv Mac Family", "Qv Collection Second",
                        "Qv Ttc Extension", "Qv Backup", "Qv Dot Only"})
    EXPECT_THAT(names, ::testing::Not(::testing::Contains(n)));
  // This file holds no font data and so has no name to search for; it is looked up by path.
  for (const json& f : *list_) EXPECT_FALSE(f["path"].get<std::string>().ends_with("broken.ttf"));
}

TEST_F(FontListTest, CaseVariantsAndTheRepeatRule) {
  std::vector<std::string> names = names_of(*list_);
  // Names that differ only in case are both kept, side by side in listing order.
  auto lower = std::find(names.begin(), names.end(), "Qv Case");
  // Both iterators must be checked before the entry after "Qv Case" is read.
  ASSERT_NE(lower, names.end());
  ASSERT_NE(lower + 1, names.end());
  EXPECT_EQ(*(lower + 1), "QV CASE");
  // Foo, FOO, Foo in listing order: each differs from the entry kept before it, so all three stay.
  auto first = std::find_if(names.begin(), names.end(),
                            [](const std::string& n) { return lower_ascii(n) == "qv foo"; });
  ASSERT_LE(first + 3, names.end());
  EXPECT_EQ(std::vector<std::string>(first, first + 3),
            (std::vector<std::string>{"Qv Foo", "QV FOO", "Qv Foo"}));
  std::size_t at = first - names.begin();
  // The first and third entries have the same name, so only their paths show that listing order
  // was kept.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*list_)[at + i]["path"], repeat_order_[i].string());
  if (first + 3 != names.end()) {
    EXPECT_NE(lower_ascii(*(first + 3)), "qv foo");
  }
}

TEST_F(FontListTest, SystemFontsComeFirstAndAppearInARealRun) {
  // Set-up copies the font into the user folder only when the system has it; without it there is
  // no duplicate to test.
  if (!fs::exists(kDejaVu)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  auto sans = named(*list_, "DejaVu Sans");
  ASSERT_EQ(sans.size(), 1u);  // installed twice, listed once: the system copy
  EXPECT_EQ(sans[0]["path"], kDejaVu.string());
  EXPECT_EQ(sans[0]["family"], "DejaVu Sans");
  auto bold = named(*list_, "DejaVu Sans Bold");
  ASSERT_EQ(bold.size(), 1u);
  EXPECT_EQ(bold[0]["bold"], true);
  EXPECT_EQ(bold[0]["italic"], false);
  EXPECT_THAT(bold[0]["path"].get<std::string>(), ::testing::StartsWith("/usr/share/fonts/"));
  auto mono = named(*list_, "DejaVu Sans Mono");
  EXPECT_EQ(mono.size(), 1u);
}

TEST_F(FontListTest, SortedAndEveryListedFileIsReadable) {
  // ASCII names sort by their lower-cased bytes; names with other letters are checked in the unit tests.
  std::vector<std::string> ascii;
  // The cast matters where char is signed: byte 0xC3 would be -61 and pass as ASCII. Equal
  // neighbours, such as the lower-cased "Qv Case" and "QV CASE", still count as sorted.
  for (const std::string& n : names_of(*list_))
    if (std::all_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      ascii.push_back(lower_ascii(n));
  EXPECT_TRUE(std::is_sorted(ascii.begin(), ascii.end()));
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(list_->empty());
  for (const json& f : *list_) {
    std::string path = f["path"];
    auto res = host_->invoke("read_file", {{"path", path}});
    ASSERT_EQ(res.status, 200) << path << ": " << res.body;
    // EXPECT_TRUE on the comparison keeps a failure from printing whole font files; the path is
    // enough.
    EXPECT_TRUE(res.body == slurp(path)) << path;
  }
  // A file the scan passes over is not readable either.
  auto ttc = host_->invoke("read_file", {{"path", (user_ / "font.ttc").string()}});
  // The fixture did create font.ttc, so this refusal is not about a missing file.
  EXPECT_EQ(ttc.status, 400);
  EXPECT_EQ(ttc.body, "Quorvina no tiene permiso para leer " + (user_ / "font.ttc").string());
}

// Searches the raw response text, because parsing into json would lose the order in which the
// fields were sent.
TEST_F(FontListTest, RecordsKeepTheirFieldOrder) {
  auto res = host_->invoke("list_fonts");
  ASSERT_EQ(res.status, 200);
  const std::string expected = R"({"name":"Example Sans Bold","path":")" +
                               (user_ / "Example Sans Bold.ttf").string() +
                               R"(","family":"Example Sans","bold":true,"italic":false})";
  EXPECT_THAT(res.body, ::testing::HasSubstr(expected));
}

// Each thread writes only its own element of a vector that is never resized, so no lock is needed;
// the bodies are read after all threads have joined.
TEST_F(FontListTest, CallsAtTheSameTimeGetTheSameList) {
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(4);
  for (std::size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([i, &bodies] { bodies[i] = host_->invoke("list_fonts").body; });
  for (auto& t : threads) t.join();
  for (const std::string& b : bodies) EXPECT_EQ(json::parse(b), *list_);
}

// Uses a host of its own because it adds a font partway through. System fonts may still be listed
// at first, so the check is that no path lies under the host's temporary root, not that the list
// is empty.
TEST(FontList, EmptyUserFolderAndNoUserFolder) {
  Host host;
  json list = list_fonts(host);
  ASSERT_TRUE(list.is_array());
  for (const json& f : list) EXPECT_FALSE(f["path"].get<std::string>().starts_with(host.root().string()));
  // Fonts added while the host runs are found by the next call: nothing is kept between calls.
  make_fonts(json::array({font("late.ttf", {win(4, "Qv Late Arrival")})}), host.data_home() / "fonts");
  EXPECT_EQ(named(list_fonts(host), "Qv Late Arrival").size(), 1u);
}

}  // namespace
