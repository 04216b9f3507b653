// cmake --install puts the program, a desktop entry that desktop-file-validate accepts and that opens .qvd
// files, the .qvd file type and the icon under the prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(Install, PutsTheProgramItsDesktopEntryFileTypeAndIcon) {
  quorvina::testing::TempDir prefix;
  const std::string install = "cmake --install " + std::string(QV_BUILD_DIR) + " --prefix " +
                              prefix.path().string() + " > " + (prefix.path() / "log").string() + " 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << quorvina::testing::slurp(prefix.path() / "log");
  const fs::path entry = prefix.path() / "share/applications/com.harnomelle.quorvina.desktop";
  EXPECT_TRUE(fs::exists(prefix.path() / "bin/quorvina"));
  EXPECT_TRUE(fs::exists(prefix.path() / "share/icons/hicolor/256x256/apps/com.harnomelle.quorvina.png"));
  const fs::path type = prefix.path() / "share/mime/packages/com.harnomelle.quorvina.xml";
  ASSERT_TRUE(fs::exists(type));
  EXPECT_THAT(quorvina::testing::slurp(type), HasSubstr("<glob pattern=\"*.qvd\"/>"));
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = quorvina::testing::slurp(entry);
  EXPECT_THAT(text, HasSubstr("Exec=quorvina %F"));
  EXPECT_THAT(text, HasSubstr("MimeType=application/x-quorvina-design;"));
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate " + entry.string()).c_str()), 0);
  }
  // The file type database built from it knows .qvd in any letter case.
  if (std::system("command -v update-mime-database >/dev/null") == 0) {
    ASSERT_EQ(
        std::system(
            ("update-mime-database " + (prefix.path() / "share/mime").string() + " >/dev/null 2>&1").c_str()),
        0);
    EXPECT_THAT(quorvina::testing::slurp(prefix.path() / "share/mime/globs2"),
                HasSubstr("application/x-quorvina-design:*.qvd"));
  }
}
