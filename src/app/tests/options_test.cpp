// The command line: which arguments are options, which name documents, what decides the action, and the
// working folder a later launch hands over.
#include "app/options.hpp"

#include <gtest/gtest.h>

namespace {

using quorvina::app::CommandLine;
using Action = CommandLine::Action;

// One command line and what reading it must yield. All four results are compared in each case, so
// a row also pins what must stay untouched, such as an empty refused beside Action::Version.
struct LineCase {
  // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits or underscores, as GoogleTest requires.
  const char* name;
  std::vector<std::string> args;  // after the program
  Action action;
  // The refused argument as typed, dashes included; empty unless the action is Refuse.
  std::string refused;
  bool headless;
  std::vector<std::string> documents;
};

class ReadCommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadCommandLine, TakesOptionsAndDocuments) {
  const auto& c = GetParam();
  // The program's path goes first, as in argv. The row "Nothing" leaves it alone in the list and
  // expects no document from it.
  std::vector<std::string> args = {"/usr/bin/quorvina"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  CommandLine line = quorvina::app::read_command_line(args);
  EXPECT_EQ(line.action, c.action);
  EXPECT_EQ(line.refused, c.refused);
  EXPECT_EQ(line.headless, c.headless);
  EXPECT_EQ(line.documents, c.documents);
}

// The first deciding option wins: "--bogus --help" is a refusal, while "--version --bogus" is
// Version with nothing refused. Documents are still gathered after the decision, as "-V a.qvd"
// shows. The ending outranks the dash, so "-x.qvd" is a document though "-x" is refused, and
// "notes.txt" is dropped without a refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCommandLine,
    ::testing::Values(
        LineCase{"Nothing", {}, Action::Run, "", false, {}},
        LineCase{"DocumentsInAnyCase",
                 {"a.QVD", "notes.txt", "b.qvd", ".qvd"},
                 Action::Run,
                 "",
                 false,
                 {"a.QVD", "b.qvd", ".qvd"}},
        LineCase{"Headless", {"--headless", "x.qvd"}, Action::Run, "", true, {"x.qvd"}},
        LineCase{"LongVersion", {"--version"}, Action::Version, "", false, {}},
        LineCase{"ShortVersion", {"-V", "a.qvd"}, Action::Version, "", false, {"a.qvd"}},
        LineCase{"LongHelp", {"--help"}, Action::Help, "", false, {}},
        LineCase{"ShortHelp", {"--headless", "-h"}, Action::Help, "", true, {}},
        LineCase{"UnknownLong", {"--bogus", "a.qvd"}, Action::Refuse, "--bogus", false, {"a.qvd"}},
        LineCase{"UnknownShort", {"-x"}, Action::Refuse, "-x", false, {}},
        LineCase{"LowerCaseVIsUnknown", {"-v"}, Action::Refuse, "-v", false, {}},
        LineCase{"FirstDecidesVersion", {"--version", "--bogus"}, Action::Version, "", false, {}},
        LineCase{"FirstDecidesRefusal", {"--bogus", "--help"}, Action::Refuse, "--bogus", false, {}},
        LineCase{"DashedDocumentIsADocument",
                 {"-x.qvd", "--y.QVD"},
                 Action::Run,
                 "",
                 false,
                 {"-x.qvd", "--y.QVD"}},
        LineCase{"LoneDashesAreIgnored", {"-", "--"}, Action::Run, "", false, {}},
        LineCase{"AutomationIsKnown", {"--automation"}, Action::Run, "", false, {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

struct FolderCase {
  const char* name;
  std::vector<std::string> documents;
  // No value stands for a working folder that is gone, which differs from the empty text, a folder
  // that is present but not absolute.
  std::optional<std::string> cwd;
  // No value means that the hand-over is refused.
  std::optional<std::string> folder;
};

class HandOverFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(HandOverFolder, IsAbsoluteOrRefused) {
  const auto& c = GetParam();
  CommandLine line;
  line.documents = c.documents;
  EXPECT_EQ(quorvina::app::hand_over_folder(line, c.cwd), c.folder);
}

// With the folder gone, one relative document is enough to refuse, since "a.qvd" could not be
// resolved even beside "/p/b.qvd". When no document depends on the folder, "/" serves instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandOverFolder,
    ::testing::Values(FolderCase{"OwnFolder", {"a.qvd"}, "/home/ana/trabajos", "/home/ana/trabajos"},
                      FolderCase{
                          "GoneWithARelativeDocument", {"/p/b.qvd", "a.qvd"}, std::nullopt, std::nullopt},
                      FolderCase{"GoneWithAbsoluteDocuments", {"/p/b.qvd"}, std::nullopt, "/"},
                      FolderCase{"GoneWithNoDocument", {}, std::nullopt, "/"},
                      FolderCase{"RelativeFolderIsNotOne", {"a.qvd"}, "trabajos", std::nullopt},
                      FolderCase{"EmptyFolderIsNotOne", {"a.qvd"}, "", std::nullopt}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

}  // namespace
