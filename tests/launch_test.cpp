// The program's options as a person meets them, with the real executable: --version and --help answer and
// end with 0 whether or not a display is there and an instance runs, an unknown option is refused with a
// clear message and status 2; and the ending signals end a headless host cleanly, its socket removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/host.hpp"
#include "support/window.hpp"

namespace qt = quorvina::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using qt::Ran;

// Runs the program in the folders of `root` to its end: status, standard output and standard error.
Ran run_quorvina(const fs::path& root, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
  // Only the environment is set here; the root goes to run_host_to_end as its own argument,
  // whereas the instance started in AnswerAndEnd takes it through Options::root.
  qt::Host::Options options;
  options.env = env;
  return qt::run_host_to_end(root, options, args, 30s);
}

// Folders that already exist are accepted. The `run` folder, under which the tests look for the
// socket, gets exactly mode 0700, whatever the umask left.
void make_folders(const fs::path& root) {
  for (const char* d : {"home/Documents", "data", "run", "tmp"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores. `args` needs at least one entry, because the test reads args[0].
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out_starts;  // the start of standard output ("" when it must be empty)
  std::string err_has;     // a part of standard error ("" when it must be empty)
};

// The version text is matched up to its newline, so these rows must change along with the
// program's version. The rows with a.qvd or b.qvd show that the option wins over a document,
// whichever comes first.
const OptionCase kOptionCases[] = {
    {"LongVersion", {"--version"}, 0, "quorvina 1.0.38\n", ""},
    {"ShortVersion", {"-V"}, 0, "quorvina 1.0.38\n", ""},
    {"VersionWithADocument", {"--headless", "a.qvd", "--version"}, 0, "quorvina 1.0.38\n", ""},
    {"LongHelp", {"--help"}, 0, "Usage: quorvina [--headless] [FILE.qvd ...]\n", ""},
    {"ShortHelp", {"-h", "b.qvd"}, 0, "Usage: quorvina [--headless] [FILE.qvd ...]\n", ""},
    {"UnknownLong",
     {"--bogus", "a.qvd"},
     2,
     "",
     "quorvina: unknown option '--bogus'\nTry 'quorvina --help' for more information.\n"},
    {"UnknownShort", {"-x"}, 2, "", "quorvina: unknown option '-x'\n"},
};

// Two independent conditions, a display and a running instance, flattened into one parameter:
// seven option cases in four settings give 28 tests.
enum class Setting { Alone, AloneOnADisplay, BesideAnInstance, BesideAnInstanceOnADisplay };

std::string setting_name(Setting s) {
  switch (s) {
    case Setting::Alone:
      return "Alone";
    case Setting::AloneOnADisplay:
      return "AloneOnADisplay";
    case Setting::BesideAnInstance:
      return "BesideAnInstance";
    case Setting::BesideAnInstanceOnADisplay:
      return "BesideAnInstanceOnADisplay";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new one isn't handled.
  return "";
}

// GoogleTest builds a new fixture object for every test, so the display is static: the first test
// that needs it starts it, later ones reuse it, and it ends with the suite.
class Options : public ::testing::TestWithParam<std::tuple<OptionCase, Setting>> {
 protected:
  static void TearDownTestSuite() { display_.reset(); }
  static std::optional<qt::VirtualDisplay> display_;
};
std::optional<qt::VirtualDisplay> Options::display_;

TEST_P(Options, AnswerAndEnd) {
  const auto& [c, setting] = GetParam();
  const bool on_display =
      setting == Setting::AloneOnADisplay || setting == Setting::BesideAnInstanceOnADisplay;
  const bool beside = setting == Setting::BesideAnInstance || setting == Setting::BesideAnInstanceOnADisplay;
  std::map<std::string, std::string> env;
  if (on_display) {
    // The skip returns from the test body before any folder or host exists.
    if (!qt::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
    if (!display_) display_.emplace();
    ASSERT_GT(display_->pid, 0);
    env["DISPLAY"] = display_->name;
  }
  qt::TempDir root;
  make_folders(root.path());
  // Declared after `root`, so that the instance is destroyed before the folder it runs in.
  std::optional<qt::Host> running;
  qt::Host::Options in_root;
  in_root.root = root.path();
  // This instance is not given `env`: the display's name goes only to the program under test.
  if (beside) running.emplace(in_root);

  Ran ran = run_quorvina(root.path(), c.args, env);
  EXPECT_EQ(ran.status, c.status) << ran.err;
  if (c.out_starts.empty())
    EXPECT_EQ(ran.out, "");
  else
    EXPECT_THAT(ran.out, StartsWith(c.out_starts));
  if (c.err_has.empty())
    EXPECT_EQ(ran.err, "");
  else
    EXPECT_THAT(ran.err, HasSubstr(c.err_has));
  if (c.args[0] == "--help" || c.args[0] == "-h") {
    EXPECT_THAT(ran.out, HasSubstr("--headless"));
  }
  // Nothing was handed over, and the running instance still runs.
  if (running) {
    // A document forwarded by the second process, such as a.qvd in LongVersion's neighbour
    // VersionWithADocument, would show up in this list.
    EXPECT_EQ(running->invoke("opened_files").json(), nlohmann::json::array());
    // Signal 0 delivers nothing; kill only reports whether the process can be signalled.
    EXPECT_EQ(::kill(running->pid(), 0), 0);
  } else {
    EXPECT_FALSE(fs::exists(root.path() / "run" / "com.harnomelle.quorvina" / "socket"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Options,
                         ::testing::Combine(::testing::ValuesIn(kOptionCases),
                                            ::testing::Values(Setting::Alone, Setting::AloneOnADisplay,
                                                              Setting::BesideAnInstance,
                                                              Setting::BesideAnInstanceOnADisplay)),
                         [](const auto& info) {
                           // Joins both names, as in "LongVersion_Alone".
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  setting_name(std::get<1>(info.param));
                         });

struct SignalCase {
  const char* name;
  int signal;
};

class HeadlessSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(HeadlessSignal, EndsCleanlyAndRemovesTheSocket) {
  qt::TempDir root;
  make_folders(root.path());
  auto started = qt::start_quorvina(root.path(), {}, {"--headless"});
  // Waiting for the address line keeps the signal from arriving while the host is still starting.
  // The checks are EXPECT, not ASSERT, so that after a failed one the host is still signalled and
  // waited for.
  EXPECT_THAT(qt::read_address_line(started.out, 20s), StartsWith("http://127.0.0.1:"));
  const fs::path socket = root.path() / "run" / "com.harnomelle.quorvina" / "socket";
  // Without this check, the absence at the end would also hold for a socket that was never made.
  EXPECT_TRUE(fs::exists(socket));
  ::kill(started.pid, GetParam().signal);
  // By default each of these signals terminates a process with no cleanup, so a status of 0
  // depends on the host handling it. The wait must also come before the last check, since the
  // socket may still exist during shutdown.
  EXPECT_EQ(qt::wait_exit(started.pid, 30s), 0);
  ::close(started.out);
  EXPECT_FALSE(fs::exists(socket));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadlessSignal,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT}, SignalCase{"Terminate", SIGTERM},
                                           SignalCase{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
