// The page's path operations with POSIX rules.
#include "shell/paths.hpp"

#include <gtest/gtest.h>

namespace shell = quorvina::shell;

// Each row is an input and its expected result. "a/../.." keeps the second ".." because a relative
// path has nothing left to take back, while "/../x" drops it at the root. "a/b/../../" becomes "."
// without a slash, as no component is left for the slash to follow.
TEST(Paths, NormalizeTakesBackDotDotWhereItCanAndKeepsATrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b/"},
      {"/a/./b/../c", "/a/c"},
      {"a/../..", ".."},
      {"../a/./b", "../a/b"},
      {"/../x", "/x"},
      {"a/b/../../", "."},
      {"Trabajos/ñandú.QVD", "Trabajos/ñandú.QVD"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(shell::normalize(in), out) << in;
}

TEST(Paths, JoinAndResolve) {
  EXPECT_EQ(shell::join({"/home/ana", "trabajos", "../pedidos", "a.qvd"}), "/home/ana/pedidos/a.qvd");
  EXPECT_EQ(shell::join({"", "a", ""}), "a");
  EXPECT_EQ(shell::join({}), ".");
  EXPECT_EQ(shell::resolve({"a", "b/"}, "/w"), "/w/a/b");
  // The walk from the end stops at "/y", so "/x" is not reached.
  EXPECT_EQ(shell::resolve({"/x", "/y", "z"}, "/w"), "/y/z");
  EXPECT_EQ(shell::resolve({}, "/w"), "/w");
  // The first ".." takes back "w"; the second meets the root and is dropped.
  EXPECT_EQ(shell::resolve({"../.."}, "/w"), "/");
}

TEST(Paths, DirnameBasenameExtname) {
  // The columns are input, dirname, basename and extname; std::nullopt means no result.
  const std::tuple<const char*, const char*, std::optional<std::string>, std::optional<std::string>> cases[] =
      {
          {"/a/b/c.qvd", "/a/b", "c.qvd", "qvd"},
          {"/a/b/", "/a", "b", std::nullopt},
          {"/a", "/", "a", std::nullopt},
          {"a", ".", "a", std::nullopt},
          {"/", "/", std::nullopt, std::nullopt},
          {"", ".", std::nullopt, std::nullopt},
          {"x/..", "x", std::nullopt, std::nullopt},
          {"/t/.bashrc", "/t", ".bashrc", std::nullopt},
          {"/t/archivo.tar.gz", "/t", "archivo.tar.gz", "gz"},
          {"//a//b", "//a", "b", std::nullopt},
      };
  for (const auto& [in, dir, base, ext] : cases) {
    EXPECT_EQ(shell::dirname(in), dir) << in;
    EXPECT_EQ(shell::basename(in), base) << in;
    EXPECT_EQ(shell::extname(in), ext) << in;
  }
  EXPECT_EQ(shell::basename("/t/logo.png", ".png"), "logo");
  // Removing the ending would leave an empty name, so it stays.
  EXPECT_EQ(shell::basename("/t/.png", ".png"), ".png");
  EXPECT_TRUE(shell::is_absolute("/x"));
  EXPECT_FALSE(shell::is_absolute("x/y"));
  EXPECT_FALSE(shell::is_absolute(""));
}
