// cmake --install into a prefix, as a packager or a user with a prefix of their own does it, and then the
// desktop as it finds the install once its databases are refreshed: the desktop entry (valid, starting the
// installed program by its path, so with the prefix's bin folder off PATH), the .qvd file type (a kind of
// ZIP archive, in any letter case), the default application for it, and the icon at each hicolor size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/window.hpp"

namespace fs = std::filesystem;
namespace qt = quorvina::testing;
using ::testing::HasSubstr;

namespace {

constexpr const char* kEntry = "com.harnomelle.quorvina.desktop";
constexpr const char* kType = "application/x-quorvina-design";
constexpr const char* kSystemPath = "PATH=/usr/bin:/bin";

// Installs the build into `prefix` (with `destdir` as DESTDIR when given); the install's log on failure.
std::optional<std::string> install(const fs::path& prefix, const fs::path& log,
                                   const std::string& destdir = "") {
  std::string command = "cmake --install '" + std::string(QV_BUILD_DIR) + "' --prefix '" + prefix.string() +
                        "' > '" + log.string() + "' 2>&1";
  if (!destdir.empty()) command = "DESTDIR='" + destdir + "' " + command;
  if (std::system(command.c_str()) != 0) return qt::slurp(log);
  return std::nullopt;
}

// The value of `key` in the [Desktop Entry] group, as written.
std::string entry_value(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return {};
}

// The command line of an Exec value, by the desktop entry rules: the value's string escapes, then
// arguments split at spaces, double-quoted ones with \", \`, \$ and \\ inside; "%%" is "%", and each field
// code for files (%f, %F) stands for `files`.
std::vector<std::string> exec_command(const std::string& value, const std::vector<std::string>& files) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    char c = value[++i];
    text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  std::vector<std::string> args;
  std::string arg;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        arg += text[++i];
      } else {
        arg += c;
      }
    } else if (c == ' ') {
      if (in_arg) args.push_back(std::exchange(arg, {}));
      in_arg = false;
    } else if (c == '"') {
      quoted = in_arg = true;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(arg);
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a == "%F" || a == "%f") {
      out.insert(out.end(), files.begin(), files.end());
      continue;
    }
    std::string plain;
    for (std::size_t i = 0; i < a.size(); ++i) {
      plain += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    out.push_back(plain);
  }
  return out;
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

// A ZIP archive holding one empty stored file "a".
std::string tiny_zip() {
  using namespace std::string_literals;
  const std::string local = "PK\x03\x04\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0a"s;
  const std::string central =
      "PK\x01\x02\x14\0\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0a"s;
  std::string end = "PK\x05\x06\0\0\0\0\x01\0\x01\0"s;
  for (std::uint32_t v :
       {static_cast<std::uint32_t>(central.size()), static_cast<std::uint32_t>(local.size())})
    for (int i = 0; i < 4; ++i) end += static_cast<char>(v >> (8 * i) & 0xff);
  end += "\0\0"s;
  return local + central + end;
}

}  // namespace

// One install into a plain prefix, shared by the tests of what it puts there and how the desktop sees it.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new qt::TempDir();
    prefix_ = root_->path() / "prefix";
    failed_ = install(prefix_, root_->path() / "install.log");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(failed_) << *failed_; }

  // The environment of a generic desktop (none named) whose data folders are the prefix's and the system's,
  // with an empty home, and a PATH without the prefix's bin folder.
  std::vector<std::string> desktop_env() const {
    const fs::path home = root_->path() / "home";
    for (const char* d : {"data", "config", "config-dirs"}) fs::create_directories(home / d);
    return {kSystemPath,
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_DATA_DIRS=" + (prefix_ / "share").string() + ":/usr/share",
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CONFIG_DIRS=" + (home / "config-dirs").string()};
  }

  static qt::TempDir* root_;
  static fs::path prefix_;
  static std::optional<std::string> failed_;
};
qt::TempDir* Installed::root_ = nullptr;
fs::path Installed::prefix_;
std::optional<std::string> Installed::failed_;

TEST_F(Installed, PutsTheProgramItsEntryTheFileTypeAndTheIconAtEachHicolorSize) {
  EXPECT_TRUE(fs::exists(prefix_ / "bin/quorvina"));
  for (std::uint32_t size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    const std::string png =
        qt::slurp(prefix_ / "share/icons/hicolor" / name / "apps/com.harnomelle.quorvina.png");
    EXPECT_EQ(png_size(png), std::make_pair(size, size)) << name;
  }
  EXPECT_THAT(qt::slurp(prefix_ / "share/icons/hicolor/scalable/apps/com.harnomelle.quorvina.svg"),
              HasSubstr("<svg"));
  const std::string type = qt::slurp(prefix_ / "share/mime/packages/com.harnomelle.quorvina.xml");
  EXPECT_THAT(type, HasSubstr("<glob pattern=\"*.qvd\"/>"));
  EXPECT_THAT(type, HasSubstr("<sub-class-of type=\"application/zip\"/>"));
  const fs::path entry = prefix_ / "share/applications" / kEntry;
  const std::string text = qt::slurp(entry);
  EXPECT_EQ(entry_value(text, "Exec"), (prefix_ / "bin/quorvina").string() + " %F");
  EXPECT_EQ(entry_value(text, "MimeType"), std::string(kType) + ";");
  EXPECT_EQ(entry_value(text, "Icon"), "com.harnomelle.quorvina");
  EXPECT_EQ(qt::run_program({"desktop-file-validate", entry.string()}, {kSystemPath}).status, 0);
}

// After update-mime-database and update-desktop-database into the prefix, as the README asks.
TEST_F(Installed, TheDesktopKnowsTheFileTypeAndOpensItWithTheInstalledProgram) {
  for (const char* tool : {"update-mime-database", "update-desktop-database", "xdg-mime", "mimetype"})
    ASSERT_TRUE(qt::on_path(tool)) << tool << " is needed (scripts/setup installs it)";
  const auto env = desktop_env();
  ASSERT_EQ(qt::run_program({"update-mime-database", (prefix_ / "share/mime").string()}, env).status, 0);
  ASSERT_EQ(
      qt::run_program({"update-desktop-database", (prefix_ / "share/applications").string()}, env).status, 0);
  EXPECT_THAT(qt::slurp(prefix_ / "share/mime/subclasses"),
              HasSubstr(std::string(kType) + " application/zip"));

  struct Case {
    const char* file;
    std::string type;
  };
  const Case cases[] = {{"Camiseta.qvd", kType},
                        {"CAMISETA.QVD", kType},
                        {"Camiseta.QVD", kType},
                        {"pedido.zip", "application/zip"}};
  const fs::path files = root_->path() / "files";
  fs::create_directories(files);
  for (const auto& c : cases) {
    qt::put(files / c.file, tiny_zip());
    EXPECT_EQ(qt::run_program({"xdg-mime", "query", "filetype", (files / c.file).string()}, env).out,
              c.type + "\n")
        << c.file;
  }

  const std::string id = qt::run_program({"xdg-mime", "query", "default", kType}, env).out;
  ASSERT_EQ(id, std::string(kEntry) + "\n");
  const auto command =
      exec_command(entry_value(qt::slurp(prefix_ / "share/applications" / kEntry), "Exec"), {"--version"});
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(command.front(), (prefix_ / "bin/quorvina").string());
  const auto ran = qt::run_program(command, env);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "quorvina 1.0.38\n");
}

// The prefix's path goes into the Exec line quoted and escaped as the desktop entry rules ask, whatever
// characters it holds; the entry stays valid and still starts the installed program.
struct PrefixCase {
  const char* name;
  const char* folder;
};
void PrintTo(const PrefixCase& c, std::ostream* os) {
  *os << c.folder;
}
class InstallInto : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(InstallInto, TheEntryStartsTheInstalledProgramByItsPath) {
  qt::TempDir root;
  const fs::path prefix = root.path() / GetParam().folder;
  const auto failed = install(prefix, root.path() / "install.log");
  ASSERT_FALSE(failed) << *failed;
  const fs::path entry = prefix / "share/applications" / kEntry;
  EXPECT_EQ(qt::run_program({"desktop-file-validate", entry.string()}, {kSystemPath}).status, 0);
  const auto command = exec_command(entry_value(qt::slurp(entry), "Exec"), {"--version"});
  ASSERT_EQ(command.size(), 2u);
  EXPECT_EQ(command[0], (prefix / "bin/quorvina").string());
  const auto ran = qt::run_program(command, {kSystemPath, "HOME=" + root.path().string()});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "quorvina 1.0.38\n");
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstallInto,
                         ::testing::Values(PrefixCase{"Plain", "opt"},
                                           PrefixCase{"WithSpaces", "Mis programas/Quorvina 1"},
                                           PrefixCase{"WithShellCharacters", "a$HOME \"b\" `c` (copia)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A staged install (DESTDIR) writes under the staging folder an entry that names the program where the
// package will put it.
TEST(Install, AStagedInstallNamesTheProgramWhereItWillBe) {
  qt::TempDir stage;
  const auto failed =
      install("/opt/quorvina", stage.path() / "install.log", (stage.path() / "root").string());
  ASSERT_FALSE(failed) << *failed;
  EXPECT_TRUE(fs::exists(stage.path() / "root/opt/quorvina/bin/quorvina"));
  EXPECT_EQ(entry_value(qt::slurp(stage.path() / "root/opt/quorvina/share/applications" / kEntry), "Exec"),
            "/opt/quorvina/bin/quorvina %F");
}
