// The file commands run against a host with a stand-in platform: scope checks, texts, atomic writes.
#include "files/file_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "host/errors.hpp"
#include "host/file_scope.hpp"
#include "host/folders.hpp"
#include "host/tests/support.hpp"
#include "support/case_names.hpp"

namespace quorvina::files {
namespace {

using namespace host;

using host::testing::put;
using host::testing::slurp;

// Temporary folder, HOME and data folder of this program, set before anything reads them.
const fs::path& test_root() {
  // The lambda runs once, on the first call, since the variable is a function-local static. Later
  // calls return the same folder, and the environment is changed a single time.
  static const fs::path root = [] {
    fs::path r = host::testing::own_user_folders("qv-files-test-");
    fs::create_directories(r / "tmp");
    fs::create_directories(r / "home" / "Documents");
    ::setenv("TMPDIR", (r / "tmp").c_str(), 1);
    return r;
  }();
  return root;
}
// Forces test_root() to run during static initialization, before main starts a test, so TMPDIR
// already points into the test's own folder when a command asks for the temporary folder.
const fs::path& root_before_main = test_root();

// Takes the place of the desktop: nothing is opened, the requested paths are kept in order, and a
// test can choose the answer through `failure`.
class FakePlatform : public platform::Platform {
 public:
  std::expected<void, std::string> open_with_default_app(const std::string& path) override {
    // Recorded before `failure` is looked at, so a request that the platform fails still counts in
    // `opened`.
    opened.push_back(path);
    if (!failure.empty()) return std::unexpected(failure);
    return {};
  }
  std::vector<std::string> opened;
  // Empty means success; other text comes back unchanged as the error.
  std::string failure;
};

// Finds commands in file_commands() and calls their functions directly, on the calling thread
// whatever their `runs` value says. Scope entries made through scope() are seen by the next
// command, because both use the FileScope held by app_.
class FileCommands : public ::testing::Test {
 protected:
  FileCommands() : app_(config(), platform_, events_) { app_.manage<FileScope>(); }

  static Config config() {
    Config c;
    // Two arguments end in .qvd when case is ignored. initial_file has to pass over "--flag" and
    // "a.txt", answer "Doc.QVD" and leave "b.qvd" alone.
    c.args = {"quorvina", "--flag", "a.txt", "Doc.QVD", "b.qvd"};
    return c;
  }

  void SetUp() override {
    // One folder per test, named after it. It is emptied first because test_root() stays the same
    // for the whole process, so a repeated test would otherwise meet its own old files.
    dir_ = test_root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // An unknown name gives an error result, so a misspelt command shows up as a failed expectation
  // with a text.
  Result<Reply> run(Call call) {
    for (const Command& c : file_commands())
      if (c.name == call.name) return c.run(call, app_);
    return std::unexpected(std::string("no such command"));
  }
  Result<Reply> json_call(std::string name, std::string args) {
    Call call;
    call.name = std::move(name);
    call.is_json = true;
    call.args = json::parse(args).value();
    return run(std::move(call));
  }
  Result<Reply> read(const std::string& path) {
    return json_call("read_file", nlohmann::json{{"path", path}}.dump());
  }
  // The path goes into the header exactly as given, so the caller does the percent-encoding. A
  // plain path works as it stands while it is ASCII and has no "%".
  Result<Reply> write(const std::string& encoded_path, std::string body) {
    Call call;
    call.name = "write_file";
    call.body = std::move(body);
    call.headers.add("x-path", encoded_path);
    return run(std::move(call));
  }
  FileScope& scope() { return app_.state<FileScope>(); }

  // Members are built in this order and destroyed in reverse, so the platform and the event sink
  // exist before app_ is constructed with them and outlive it.
  FakePlatform platform_;
  host::testing::NoEvents events_;
  App app_;
  fs::path dir_;
};

// Compared as a map: the order of the table is free, but a missing, extra or renamed command
// fails, as does one moved between Runtime and Main.
TEST_F(FileCommands, TableSaysWhereEachRuns) {
  std::map<std::string, Runs> runs;
  for (const Command& c : file_commands()) runs[std::string(c.name)] = c.runs;
  EXPECT_EQ(runs, (std::map<std::string, Runs>{{"read_file", Runs::Runtime},
                                               {"write_file", Runs::Runtime},
                                               {"temp_file_path", Runs::Main},
                                               {"open_with_default_app", Runs::Main},
                                               {"initial_file", Runs::Main},
                                               {"installer_language", Runs::Main}}));
}

TEST_F(FileCommands, WriteThenReadRoundTripsBytes) {
  // The space makes the encoded and the plain path differ. The scope entry has the plain form, so
  // the write below passes only if "%20" is decoded before the scope is asked.
  const fs::path doc = dir_ / "pedido uno.qvd";
  scope().allow(doc, true);
  std::string bytes;
  // 7 has no factor in common with 256, so each run of 256 values holds every byte once, NUL and
  // line ends included. For example i = 37 gives 259, stored as byte 3.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
  auto w = write((dir_ / "pedido%20uno.qvd").native(), bytes);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->data, "null");
  // The temporary file has the target's name plus ".tmp"; after a successful write it must have
  // been moved away.
  EXPECT_FALSE(fs::exists(doc.native() + ".tmp"));
  auto r = read(doc.native());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, Reply::Kind::Bytes);
  EXPECT_EQ(r->data, bytes);
  // An empty body makes an empty file.
  ASSERT_TRUE(write(doc.native(), ""));
  // The same path held 70000 bytes a moment ago, so this also shows that old contents are replaced
  // and not merely overwritten from the start.
  EXPECT_EQ(read(doc.native())->data, "");
}

// Goes through the refusals from no scope entry, to read access, to write access with a wrong
// body. The file keeps its old bytes throughout, which the slurp below confirms.
TEST_F(FileCommands, RefusalsAndTheirTexts) {
  const fs::path doc = dir_ / "b.qvd";
  put(doc, "old");
  EXPECT_EQ(read(doc.native()).error(), "Quorvina no tiene permiso para leer " + doc.native());
  EXPECT_EQ(write(doc.native(), "x").error(), "Quorvina no tiene permiso para escribir " + doc.native());
  // With false the entry grants reading alone: the same file can now be read, while the write is
  // still refused with the same text as before.
  scope().allow(doc, false);
  EXPECT_TRUE(read(doc.native()));
  EXPECT_EQ(write(doc.native(), "x").error(), "Quorvina no tiene permiso para escribir " + doc.native());
  // An empty header is a path that was given but is empty. It gets as far as the scope check and
  // is refused there, unlike the absent header below, which gives "Falta la ruta".
  EXPECT_EQ(write("", "x").error(), "Quorvina no tiene permiso para escribir ");

  Call no_path;
  no_path.name = "write_file";
  EXPECT_EQ(run(std::move(no_path)).error(), "Falta la ruta");
  // The two raw bytes are a UTF-8 "é". A header value that is not plain ASCII is treated like a
  // missing one; such letters have to arrive percent-encoded.
  EXPECT_EQ(write(doc.native() + "\xC3\xA9", "x").error(), "Falta la ruta");
  EXPECT_EQ(write("%zz", "x").error(), "invalid digit found in string");
  // %C3 decodes to the first byte of a two-byte UTF-8 sequence with nothing after it, so the
  // digits are valid but the resulting text is not.
  EXPECT_EQ(write("%C3", "x").error(), "incomplete utf-8 byte sequence from index 0");

  // Write access is granted first, so the JSON body is the one thing left to refuse.
  scope().allow(doc, true);
  Call json_body;
  json_body.name = "write_file";
  json_body.is_json = true;
  json_body.args = json::parse("{}").value();
  json_body.headers.add("x-path", doc.native());
  EXPECT_EQ(run(std::move(json_body)).error(), "Se esperaban datos binarios");
  EXPECT_EQ(slurp(doc), "old");

  // A missing file outside the scope gets the permission text, not "No such file": the scope is
  // asked before the disk.
  EXPECT_EQ(read("/no/such").error(), "Quorvina no tiene permiso para leer /no/such");
  auto bad = json_call("read_file", R"({"path": 1})");
  // rfind with position 0 is a prefix test. The rest of the message describes the type mismatch
  // and is not pinned here; it is printed on failure.
  EXPECT_EQ(bad.error().rfind("invalid args `path` for command `read_file`: ", 0), 0u) << bad.error();
}

// All of these paths are in the scope, so the errors come from the file operation itself and carry
// the system's text and number after the command's own words.
TEST_F(FileCommands, ReadFailuresCarryTheSystemText) {
  const fs::path missing = dir_ / "gone.qvd";
  scope().allow(missing, true);
  EXPECT_EQ(read(missing.native()).error(),
            "No se pudo leer " + missing.native() + ": No such file or directory (os error 2)");
  scope().allow(dir_, false);
  EXPECT_EQ(read(dir_.native()).error(),
            "No se pudo leer " + dir_.native() + ": Is a directory (os error 21)");
  // The length 8 is needed because the literal holds a NUL. Without it the string would end after
  // "/a".
  const std::string with_nul = dir_.native() + std::string("/a\0b.qvd", 8);
  scope().allow(with_nul, true);
  EXPECT_EQ(read(with_nul).error(),
            "No se pudo leer " + with_nul + ": file name contained an unexpected NUL byte");
  EXPECT_EQ(write(dir_.native() + "/a%00b.qvd", "x").error(),
            "No se pudo guardar: file name contained an unexpected NUL byte");
  // A C file call stops at the NUL and would have created "a" instead of the named file; its
  // absence shows that the path was refused before that.
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

// The temporary name is occupied by a folder, so the write fails before the target is touched.
// Both the old document and the occupying folder must survive.
TEST_F(FileCommands, FailedTemporaryWriteLeavesTargetAndTemporary) {
  const fs::path doc = dir_ / "b.qvd";
  put(doc, "old bytes");
  scope().allow(doc, true);
  fs::create_directory(doc.native() + ".tmp");  // the temporary file cannot be made
  // With a file inside, the folder cannot be removed by a plain remove of the temporary name
  // either.
  put(doc.native() + ".tmp/keep", "k");
  auto w = write(doc.native(), "new bytes");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("No se pudo guardar: ", 0), 0u) << w.error();
  // The exact error number is left open; the text must only contain one.
  EXPECT_NE(w.error().find("(os error "), std::string::npos) << w.error();
  EXPECT_EQ(slurp(doc), "old bytes");
  EXPECT_EQ(slurp(doc.native() + ".tmp/keep"), "k");
}

// Here the temporary file can be written and the last step fails, since a file cannot be renamed
// over a folder. The command then has to delete the temporary file it made itself.
TEST_F(FileCommands, FailedMoveDeletesTheTemporary) {
  const fs::path doc = dir_ / "c.qvd";
  fs::create_directory(doc);
  put(doc / "inside", "i");
  scope().allow(doc, true);
  auto w = write(doc.native(), "new bytes");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "No se pudo guardar: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(doc.native() + ".tmp"));
  EXPECT_EQ(slurp(doc / "inside"), "i");
}

TEST_F(FileCommands, LinkUnderTheTemporaryNameIsNotWrittenThrough) {
  const fs::path doc = dir_ / "d.qvd";
  const fs::path other = dir_ / "other.qvd";
  put(doc, "old");
  put(other, "other");
  scope().allow(doc, true);
  // Opening this name for writing in the usual way would follow the link and overwrite other.qvd.
  fs::create_symlink(other, doc.native() + ".tmp");
  ASSERT_TRUE(write(doc.native(), "new"));
  EXPECT_EQ(slurp(doc), "new");
  EXPECT_EQ(slurp(other), "other");
  // Creating the link also needs the ".tmp" name to be free again after the first write. A hard
  // link is the file itself, so refusing to follow symbolic links does not help: truncating it
  // would empty other.qvd. The name has to be replaced by a new file.
  fs::create_hard_link(other, doc.native() + ".tmp");
  ASSERT_TRUE(write(doc.native(), "newer"));
  EXPECT_EQ(slurp(doc), "newer");
  EXPECT_EQ(slurp(other), "other");
}

TEST_F(FileCommands, ConcurrentWritesOfOneTargetEachLandWhole) {
  const fs::path doc = dir_ / "e.qvd";
  scope().allow(doc, true);
  // Each body is 1 MiB of a single letter, so a mixture of two writes or a cut-off file equals
  // neither.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  std::vector<std::thread> writers;
  // Counted instead of asserted inside the threads; atomic because four of them may add to it at
  // once.
  std::atomic<int> failures{0};
  for (const std::string* body : {&a, &b, &a, &b})
    writers.emplace_back([&, body] {
      for (int i = 0; i < 10; ++i) {
        if (!write(doc.native(), *body)) ++failures;
        std::string now = slurp(doc);
        // Another writer may have replaced the file since this thread's write, so either body is
        // right. What may not be seen is a partial file.
        if (now != a && now != b) ++failures;
      }
    });
  // The threads use locals of this test by reference, so they are joined before the count is read
  // and the locals go away.
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
}

// No allow() call is made: the library file at its fixed place in Documents can be written and
// read without a scope entry.
TEST_F(FileCommands, LibraryFileNeedsNoEntry) {
  const fs::path library = test_root() / "home" / "Documents" / "Biblioteca Quorvina.qvlib";
  ASSERT_TRUE(write(library.native(), "lib"));
  EXPECT_EQ(read(library.native())->data, "lib");
  // It lies outside dir_, so SetUp would not clear it away.
  fs::remove(library);
}

// Follows one path from temp_file_path, which enters it in the scope, to open_with_default_app,
// which accepts it because of that entry; then come the paths that must be refused.
TEST_F(FileCommands, TempPathAndOpen) {
  auto t = json_call("temp_file_path", R"({"name": "../../etc/Hoja.PDF"})");
  ASSERT_TRUE(t) << t.error();
  const std::string path = (temp_dir() / "Hoja.PDF").native();
  EXPECT_EQ(t->data, nlohmann::json(path).dump());
  EXPECT_EQ(scope().lookup(path), Access::Write);
  // The command hands out a name and a permission; it does not create the file.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(json_call("temp_file_path", R"({"name": "a.pdf.txt"})").error(),
            "Solo se permiten temporales PDF");

  ASSERT_TRUE(json_call("open_with_default_app", nlohmann::json{{"path", path}}.dump()));
  EXPECT_EQ(platform_.opened, std::vector<std::string>{path});

  platform_.failure = "xdg-open exited with status 3";
  EXPECT_EQ(json_call("open_with_default_app", nlohmann::json{{"path", path}}.dump()).error(),
            "xdg-open exited with status 3");

  // A writable PDF elsewhere, a non-PDF in the temporary folder, or a PDF not in the scope: refused.
  const std::string elsewhere = (dir_ / "x.pdf").native();
  // Each of these has one thing wrong: this one is a writable PDF, but outside the temporary
  // folder.
  scope().allow(elsewhere, true);
  const std::string text = (temp_dir() / "x.txt").native();
  scope().allow(text, true);
  const std::string read_only = (temp_dir() / "r.pdf").native();
  scope().allow(read_only, false);
  // The last path is a PDF below the temporary folder, in a sub-folder and without a scope entry.
  for (const std::string& p : {elsewhere, text, read_only, (temp_dir() / "unknown.pdf").native(),
                               (temp_dir() / "sub" / "s.pdf").native()})
    EXPECT_EQ(json_call("open_with_default_app", nlohmann::json{{"path", p}}.dump()).error(),
              "Quorvina no tiene permiso para abrir " + p);
  // Two requests reached the platform, the success and the failure it reported itself. The five
  // refusals stopped before it.
  EXPECT_EQ(platform_.opened.size(), 2u);
}

TEST_F(FileCommands, InitialFileAddsTheDocument) {
  auto r = json_call("initial_file", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "\"Doc.QVD\"");
  EXPECT_EQ(scope().lookup("Doc.QVD"), Access::Write);
  // Asking again gives the same answer; the document is not used up by the first call.
  EXPECT_EQ(json_call("initial_file", "{}")->data, "\"Doc.QVD\"");
  // The command grants access to the document it answers, not to later .qvd arguments.
  EXPECT_EQ(scope().lookup("b.qvd"), Access::None);
}

// `name` is the text the page asks for, `file` the component expected below the folder.
struct TempCase {
  std::string name;
  std::string file;  // empty: refused
};

class TempPdfPath : public ::testing::TestWithParam<TempCase> {};

// Works on path text alone, so /tmp/qv need not exist.
TEST_P(TempPdfPath, KeepsOnlyTheLastComponent) {
  auto r = temp_pdf_path("/tmp/qv", GetParam().name);
  if (GetParam().file.empty()) {
    EXPECT_EQ(r.error(), "Solo se permiten temporales PDF") << GetParam().name;
  } else {
    ASSERT_TRUE(r) << GetParam().name;
    EXPECT_EQ(r->native(), "/tmp/qv/" + GetParam().file);
  }
}

// Some less obvious rows: a trailing slash is dropped ("a/b.pdf/" gives "b.pdf"), "x.pdf/.." ends
// in a component that is no file name, ".pdf" is a name without an extension, and a backslash is
// an ordinary character on this system.
INSTANTIATE_TEST_SUITE_P(
    Cases, TempPdfPath,
    ::testing::Values(TempCase{"hoja.pdf", "hoja.pdf"}, TempCase{"HOJA.PDF", "HOJA.PDF"},
                      TempCase{"../../etc/x.pdf", "x.pdf"}, TempCase{"/abs/y.Pdf", "y.Pdf"},
                      TempCase{"a/b.pdf/", "b.pdf"}, TempCase{"a.pdf.txt", ""}, TempCase{"x.pdf/..", ""},
                      TempCase{"..", ""}, TempCase{"", ""}, TempCase{"/", ""}, TempCase{".pdf", ""},
                      TempCase{"a.", ""}, TempCase{"con espacio.pdf", "con espacio.pdf"},
                      TempCase{"a\\b.pdf", "a\\b.pdf"}),
    [](const auto& info) { return quorvina::testing::case_name(info.index, info.param.name); });

// ".." adds no component, so the folder itself is what gets tested, and this one happens to end in
// ".pdf". With /tmp/qv above, the same name is refused.
TEST(TempPdfPathEmpty, NoComponentKeepsTheFolder) {
  EXPECT_EQ(temp_pdf_path("/tmp/dir.pdf", "..").value(), fs::path("/tmp/dir.pdf"));
}

struct LanguageCase {
  std::string text;
  std::optional<std::string> code;
};

class InstallerLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(InstallerLanguage, TrimmedAndLowerCased) {
  EXPECT_EQ(installer_language_of(GetParam().text), GetParam().code) << GetParam().text;
}

// The whole text must be one code once white space is trimmed at both ends, so "es-AR" and two
// codes on separate lines give none. Some literals are split in two because "e" is a hexadecimal
// digit: written together, "\x85es" would take the "e" into the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerLanguage,
    ::testing::Values(LanguageCase{"es", "es"}, LanguageCase{"en", "en"}, LanguageCase{"pt", "pt"},
                      LanguageCase{"  EN \r\n", "en"}, LanguageCase{"\tPt\n", "pt"},
                      LanguageCase{"\xC2\xA0"
                                   "es\xE3\x80\x80",
                                   "es"},  // no-break and ideographic spaces
                      LanguageCase{"\xC2\x85"
                                   "es",
                                   "es"},  // NEL is white space
                      LanguageCase{"es-AR", std::nullopt},
                      LanguageCase{"\xEF\xBB\xBF"
                                   "es",
                                   std::nullopt},  // BOM
                      LanguageCase{"", std::nullopt}, LanguageCase{"fr", std::nullopt},
                      LanguageCase{"e s", std::nullopt}, LanguageCase{"es\xFF", std::nullopt},
                      LanguageCase{"\xFF"
                                   "en",
                                   std::nullopt},
                      LanguageCase{"es\n\nen", std::nullopt},
                      LanguageCase{"\xE2\x80\x8B"
                                   "es",
                                   std::nullopt},  // a zero-width space is not white space
                      LanguageCase{"\xEF\xBC\xA5\xEF\xBC\xAE", std::nullopt}),  // full-width EN
    [](const auto& info) { return quorvina::testing::case_name(info.index, info.param.text); });

struct InitialCase {
  std::vector<std::string> args;
  std::optional<std::string> document;
};

class InitialDocument : public ::testing::TestWithParam<InitialCase> {};

TEST_P(InitialDocument, FirstQvdArgumentAfterTheProgram) {
  EXPECT_EQ(initial_document(GetParam().args), GetParam().document);
}

// The test is on the end of the argument's text, not on a path, so ".qvd" alone passes and
// "a.qvd/" does not. Arguments that fail are passed over and the search goes on, as with
// "a.qvd.bak" before "b.qVd".
INSTANTIATE_TEST_SUITE_P(
    Cases, InitialDocument,
    ::testing::Values(InitialCase{{"program", "--flag", "a.txt", "Doc.QVD", "b.qvd"}, "Doc.QVD"},
                      InitialCase{{"program"}, std::nullopt}, InitialCase{{}, std::nullopt},
                      InitialCase{{"x.qvd"}, std::nullopt},  // the program itself is skipped
                      InitialCase{{"p", ".qvd"}, ".qvd"},    // a plain suffix test
                      InitialCase{{"p", "qvd"}, std::nullopt},
                      InitialCase{{"p", "a.qvd.bak", "b.qVd"}, "b.qVd"},
                      InitialCase{{"p", "dir/../x.qvd"}, "dir/../x.qvd"},
                      InitialCase{{"p", "\xFF.qvd", "ok.qvd"}, "ok.qvd"},  // not UTF-8: skipped
                      InitialCase{{"p", "a.qvd/"}, std::nullopt}),
    [](const auto& info) {
      // Joins the arguments into one text for the test's name; the index is passed along too, as
      // different lists may read alike.
      std::string args;
      for (const auto& arg : info.param.args) args += arg + " ";
      return quorvina::testing::case_name(info.index, args);
    });

// Pins the two formats that the error texts compared in the tests above are built from.
TEST(SystemTexts, OsErrorAndSaveError) {
  EXPECT_EQ(os_error(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(13), "Permission denied (os error 13)");
  EXPECT_EQ(save_error("x"), "No se pudo guardar: x");
}

}  // namespace
}  // namespace quorvina::files
