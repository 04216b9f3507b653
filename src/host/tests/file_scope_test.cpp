// The file scope: path equality, the extension rule, the flags and the fixed files.
#include "host/file_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/folders.hpp"
#include "host/tests/support.hpp"
#include "support/case_names.hpp"

namespace quorvina::host {
namespace {

// The user folders of this program point into a folder of its own, set before anything reads them.
const fs::path& test_home() {
  // A static local, so the folders are made once, at the first call, whoever makes it. The font
  // test also uses "data", which lies beside this home.
  static const fs::path home = testing::own_user_folders("qv-scope-test-") / "home";
  return home;
}
// Needed for its initializer, which calls test_home() before main and so before a test body can
// ask for a user folder. Without it the setup would wait for the first test that calls
// test_home().
const fs::path& home_before_main = test_home();

struct EqualCase {
  std::string a, b;
  bool same;
};

class PathEquality : public ::testing::TestWithParam<EqualCase> {};

TEST_P(PathEquality, ComponentByComponent) {
  const auto& c = GetParam();
  EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  // Hashing agrees with equality: the scope finds one under the other's name exactly when they are equal.
  FileScope scope;
  // Read-only is enough here: a path that is found gives Read, one that is not gives None.
  scope.allow(c.a, false);
  EXPECT_EQ(scope.lookup(c.b) != Access::None, c.same) << c.a << " vs " << c.b;
}

// Paths are compared as lists of components, with empty ones and "." left out, so "//a///b.pdf"
// equals "/a/b.pdf". A ".." stays a component, since with symbolic links "/a/.." need not be "/".
// The last row has the same letters with the separator elsewhere: "/ab/c" and "/a/bc" must not run
// together into "abc".
INSTANTIATE_TEST_SUITE_P(
    Cases, PathEquality,
    ::testing::Values(EqualCase{"/a/b.pdf", "/a/b.pdf", true}, EqualCase{"/a/b.pdf", "/a//b.pdf", true},
                      EqualCase{"/a/b.pdf", "//a///b.pdf", true}, EqualCase{"/a/b", "/a/b/", true},
                      EqualCase{"/a/b", "/a/./b/.", true}, EqualCase{"./a", "a", true},
                      EqualCase{"/a/b.pdf", "/A/b.pdf", false},  // letter case matters
                      EqualCase{"/a/b.pdf", "/a/B.PDF", false},  //
                      EqualCase{"/a/b.pdf", "a/b.pdf", false},   // absolute is not relative
                      EqualCase{"/a/../b", "/b", false},         // ".." is not resolved
                      EqualCase{"/a/../b", "/a/../b", true},     //
                      EqualCase{"/a/b/..", "/a", false},         //
                      EqualCase{"/a\\b", "/a/b", false},         // only "/" separates
                      EqualCase{"/", "//", true}, EqualCase{"/", "", false},
                      EqualCase{"/a b/c", "/a b/c", true}, EqualCase{"/a/b", "/a/bc", false},
                      EqualCase{"/ab/c", "/a/bc", false}),
    [](const auto& info) {
      return quorvina::testing::case_name(info.index, info.param.a + " vs " + info.param.b);
    });

struct ExtensionCase {
  std::string path, ext;
  bool has;
};

class ExtensionRule : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionRule, LastComponentAfterLastDot) {
  const auto& c = GetParam();
  EXPECT_EQ(has_extension(c.path, c.ext), c.has) << c.path << " ." << c.ext;
}

// Trailing "/" and "." are dropped before the last component is taken, so "/a/b.qvd/." has the
// extension. A dot that opens the name starts no extension: ".qvd" has none, but in "..qvd" the
// last dot is the second character and "qvd" follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionRule,
    ::testing::Values(ExtensionCase{"/a/b.qvd", "qvd", true}, ExtensionCase{"/a/b.QVD", "qvd", true},
                      ExtensionCase{"b.QvD", "qvd", true}, ExtensionCase{"/a/b.qvd.png", "qvd", false},
                      ExtensionCase{"/a/b.png", "qvd", false}, ExtensionCase{"/a/.qvd", "qvd", false},
                      ExtensionCase{"/a/..qvd", "qvd", true},  // last "." is not the only one
                      ExtensionCase{"/a/x.y.qvd", "qvd", true}, ExtensionCase{"/a/..", "qvd", false},
                      ExtensionCase{"/a/b.qvd/", "qvd", true}, ExtensionCase{"/a/b.qvd/.", "qvd", true},
                      ExtensionCase{"/a.qvd/b", "qvd", false}, ExtensionCase{"/a/b.", "qvd", false},
                      ExtensionCase{"/a/b.qvdx", "qvd", false}, ExtensionCase{"/", "qvd", false},
                      ExtensionCase{"", "qvd", false}, ExtensionCase{"/a/b.pdf.txt", "pdf", false},
                      ExtensionCase{"/a/b.PDF", "pdf", true}, ExtensionCase{"/a/b.qv\xC3\xA9", "qvd", false}),
    [](const auto& info) {
      return quorvina::testing::case_name(info.index, info.param.path + " " + info.param.ext);
    });

TEST(FileScope, FlagsOnlyGrow) {
  FileScope scope;
  EXPECT_EQ(scope.lookup("/d/a.qvd"), Access::None);
  scope.allow("/d/a.qvd", true);
  EXPECT_EQ(scope.lookup("/d/a.qvd"), Access::Write);
  scope.allow("/d//a.qvd", false);  // a read-only insertion keeps the writable flag
  EXPECT_EQ(scope.lookup("/d/a.qvd"), Access::Write);
  scope.allow("/d/b.png", false);
  EXPECT_EQ(scope.lookup("/d/b.png"), Access::Read);
  // Another spelling of the same path raises the entry already there from Read to Write instead of
  // adding a second one.
  scope.allow("/d/./b.png", true);
  EXPECT_EQ(scope.lookup("/d/b.png/"), Access::Write);
}

// The extension picks the flag: ".QVD" matches in either letter case and gives Write, while ".png"
// gives Read. The path comes back as it was given, or nothing if it was not added.
TEST(FileScope, AllowPathMakesDocumentsWritable) {
  FileScope scope;
  EXPECT_EQ(allow_path(scope, "/d/Pedido.QVD"), "/d/Pedido.QVD");
  EXPECT_EQ(scope.lookup("/d/Pedido.QVD"), Access::Write);
  EXPECT_EQ(allow_path(scope, "/d/logo.png"), "/d/logo.png");
  EXPECT_EQ(scope.lookup("/d/logo.png"), Access::Read);
  EXPECT_FALSE(read_allowed(scope, "/d/other.png"));
  EXPECT_TRUE(read_allowed(scope, "/d/logo.png"));
  EXPECT_FALSE(write_allowed(scope, "/d/logo.png"));
  EXPECT_TRUE(write_allowed(scope, "/d/Pedido.QVD"));
  // A path that is not UTF-8 is not added.
  EXPECT_EQ(allow_path(scope, "/d/\xFF.qvd"), std::nullopt);
  EXPECT_EQ(scope.lookup("/d/\xFF.qvd"), Access::None);
}

TEST(FontFiles, InsideTheFontFoldersOnly) {
  auto dirs = font_dirs();
  // An ASSERT, because the lines below index the three entries.
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], "/usr/share/fonts");
  EXPECT_EQ(dirs[1], "/usr/local/share/fonts");
  EXPECT_EQ(dirs[2], test_home().parent_path() / "data" / "fonts");

  struct Case {
    std::string path;
    bool font;
  };
  const std::string user = (test_home().parent_path() / "data" / "fonts").native();
  // The files are not created here; the answer comes from the path. It must lie below a font
  // folder by whole components, which rules out "/usr/share/fontsx", and end in an accepted
  // extension, which ".ttc" and ".fon" are not. A ".." is refused even where it would stay inside,
  // as in "a/../b.ttf", while "." and a doubled "/" change nothing.
  for (const Case& c :
       {Case{"/usr/share/fonts/a.ttf", true}, Case{"/usr/share/fonts/truetype/dejavu/a.TTF", true},
        Case{"/usr/share/fonts//b.otf", true}, Case{"/usr/local/share/fonts/x/c.otf", true},
        Case{user + "/mine.ttf", true}, Case{"/usr/share/fonts/a.fon", false},
        Case{"/usr/share/fonts/a.ttc", false}, Case{"/usr/share/fonts", false},
        Case{"/usr/share/fonts/../../../etc/x.ttf", false}, Case{"/usr/share/fonts/a/../b.ttf", false},
        Case{"/usr/share/fontsx/a.ttf", false}, Case{"usr/share/fonts/a.ttf", false},
        Case{"/usr/share/a.ttf", false}, Case{"/usr/share/./fonts/a.ttf", true}}) {
    EXPECT_EQ(is_font_file(c.path), c.font) << c.path;
    // With an empty scope, read access can come only from the font rule, which never grants
    // writing.
    FileScope empty;
    EXPECT_EQ(read_allowed(empty, c.path), c.font) << c.path;
    EXPECT_FALSE(write_allowed(empty, c.path)) << c.path;
  }
}

TEST(LibraryFile, InDocumentsWithoutAnEntry) {
  // Stops the test unless the documents folder is the test's own; the paths below are built on it.
  ASSERT_EQ(documents_dir(), test_home() / "Documents");
  FileScope empty;
  const fs::path library = test_home() / "Documents" / "Biblioteca Quorvina.qvlib";
  EXPECT_TRUE(is_library_file(library));
  EXPECT_TRUE(is_library_file(library.native() + "/"));
  EXPECT_TRUE(is_library_file((test_home() / "Documents" / "." / "Biblioteca Quorvina.qvlib").native()));
  // The name must match in letter case, and the next check shows that the folder must match too.
  EXPECT_FALSE(is_library_file(test_home() / "Documents" / "biblioteca quorvina.qvlib"));
  EXPECT_FALSE(is_library_file(test_home() / "Biblioteca Quorvina.qvlib"));
  EXPECT_TRUE(read_allowed(empty, library));
  // Unlike a font, the library can be written without an entry; its neighbours in the folder get
  // nothing from that.
  EXPECT_TRUE(write_allowed(empty, library));
  EXPECT_FALSE(read_allowed(empty, test_home() / "Documents" / "other.qvd"));
}

TEST(Components, LastAndParent) {
  EXPECT_EQ(last_component("/a/b.pdf"), "b.pdf");
  EXPECT_EQ(last_component("../../x.pdf"), "x.pdf");
  EXPECT_EQ(last_component("a/b/"), "b");
  // A path that ends in ".." names no file, so it has no last component, just like "/" and the
  // empty path.
  EXPECT_EQ(last_component("a/.."), std::nullopt);
  EXPECT_EQ(last_component("/"), std::nullopt);
  EXPECT_EQ(last_component(""), std::nullopt);
  EXPECT_EQ(parent_dir("/tmp/x.pdf"), fs::path("/tmp"));
  EXPECT_EQ(parent_dir("/tmp//x.pdf/"), fs::path("/tmp"));
  // An empty parent and no parent are different answers: a bare name lies in the current folder,
  // while "/" has nothing above it.
  EXPECT_EQ(parent_dir("x.pdf"), fs::path(""));
  EXPECT_EQ(parent_dir("/"), std::nullopt);
}

}  // namespace
}  // namespace quorvina::host
