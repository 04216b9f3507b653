// The Ghostscript conversion: candidates, command line, output name, the watched run with an injected
// clock and stand-in processes, real stand-in programs, and the real Ghostscript on awkward file names.
#include "fonts/eps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <regex>
#include <set>

#include "host/tests/support.hpp"
#include "platform/process.hpp"

namespace quorvina::fonts {
namespace {

using namespace host;

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// QV_TESTS_DIR has to be defined for this file by the build as the path of the tests folder.
const fs::path kFixtures = fs::path(QV_TESTS_DIR) / "fixtures/eps";

using host::testing::put;
using host::testing::slurp;
using host::testing::TempDir;
using host::testing::write_program;

// Finds the output path as the program would receive it. ghostscript_arguments doubles each "%",
// so the result equals the real path only while that has none, as with the folders used here.
// Empty when the switch is absent.
std::string output_of(const std::vector<std::string>& args) {
  const std::string prefix = "-sOutputFile=";
  for (const std::string& a : args)
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  return {};
}

// A process that ends after a given number of checks (never when none) and optionally writes the output.
struct FakeChild : platform::ChildProcess {
  // Lives outside the child because eps_to_pdf_job owns the process and destroys it before
  // returning; the counters can then still be read by the test.
  struct Script {
    std::optional<int> checks_until_exit;
    int exit_code = 0;
    bool fail_check = false;
    int checks = 0;
    int kills = 0;
  };
  explicit FakeChild(Script& s) : script(s) {}
  std::expected<std::optional<int>, std::string> try_wait() override {
    // Answered before the counter moves, so a failed check is not counted in `checks`.
    if (script.fail_check) return std::unexpected(std::string("No child processes (os error 10)"));
    ++script.checks;
    // With 3, the first two checks say "still running" and the third returns the exit code.
    if (script.checks_until_exit && script.checks >= *script.checks_until_exit) return script.exit_code;
    // An empty optional means the process is still running, which is different from the error case
    // above.
    return std::optional<int>{};
  }
  // Only counts: the job returns straight after killing, without another check.
  void kill() override { ++script.kills; }
  Script& script;
};

// Starts no program. It keeps what it was asked to start and hands out a FakeChild driven by
// `script`, so a test sets the script before the job and reads the counters after it.
struct FakePlatform : platform::Platform {
  std::expected<void, std::string> open_with_default_app(const std::string&) override { return {}; }
  std::expected<std::unique_ptr<platform::ChildProcess>, std::string> spawn(
      const std::string& program, const std::vector<std::string>& args) override {
    // Noted before spawn_error is considered, so a start that fails is recorded too.
    programs.push_back(program);
    last_args = args;
    if (spawn_error) return std::unexpected(*spawn_error);
    // The output is there before the first check, whatever exit code follows. That lets a test
    // pair a written file with a failing code.
    if (write_output) std::ofstream(output_of(args)) << "%PDF-1.7 stand-in";
    return std::make_unique<FakeChild>(script);
  }
  std::vector<std::string> programs;
  std::vector<std::string> last_args;
  std::optional<std::string> spawn_error;
  bool write_output = true;
  FakeChild::Script script;
};

// A run with a scripted clock: each call of now() takes the next instant (after the start at 0).
struct ScriptedClock {
  // The job asks for the time once before its loop, so the first entry is the start and the
  // following ones belong to the checks.
  std::deque<std::chrono::milliseconds> instants;
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::milliseconds last{0};
  void install(GhostscriptRun& run) {
    // Both functions keep a pointer to this clock, so it must outlive the run and not be moved
    // after install().
    run.now = [this] {
      // Once the list is used up the clock stands at `last` and moves only through the sleeps
      // below.
      if (!instants.empty()) {
        last = instants.front();
        instants.pop_front();
      }
      return std::chrono::steady_clock::time_point(last);
    };
    run.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      // A pause moves the clock by its own length, but an instant still in the list replaces that
      // value at the next now().
      last += d;
    };
  }
};

// Gives each test one candidate, an empty output folder, a clock that never really waits and a
// platform that starts nothing.
class EpsJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gs_ = dir_.path() / "bin" / "gs";
    fs::create_directories(gs_.parent_path());
    // The job looks for a regular file on the disk, so the candidate has to exist, although
    // FakePlatform never runs it.
    write_program(gs_, "#!/bin/sh\nexit 0\n");
    run_.candidates = {gs_};
    // Kept apart from the program's folder so that a test can check that no output file was left
    // behind.
    run_.output_dir = dir_.path() / "out";
    fs::create_directories(run_.output_dir);
    clock_.install(run_);
  }
  TempDir dir_;
  fs::path gs_;
  GhostscriptRun run_;
  ScriptedClock clock_;
  FakePlatform platform_;
};

TEST(GhostscriptCandidates, PathEntriesThenTheInstalledCopies) {
  // The empty entry between "::" and "relative/bin" are passed over, and "/x/" gives "/x/gs"
  // without a double slash. The two fixed places follow even when PATH already named one, so
  // /usr/bin/gs appears twice.
  EXPECT_THAT(ghostscript_candidates("/opt/gs/bin:/usr/bin::relative/bin:/x/"),
              ElementsAre("/opt/gs/bin/gs", "/usr/bin/gs", "/x/gs", "/usr/bin/gs", "/usr/local/bin/gs"));
  // A null pointer is what getenv gives when PATH is not set.
  EXPECT_THAT(ghostscript_candidates(nullptr), ElementsAre("/usr/bin/gs", "/usr/local/bin/gs"));
  EXPECT_THAT(ghostscript_candidates(""), ElementsAre("/usr/bin/gs", "/usr/local/bin/gs"));
}

TEST(GhostscriptArguments, ExactOrderAndFileNamesThatStayFileNames) {
  EXPECT_THAT(ghostscript_arguments("/tmp/out.pdf", "/home/u/a b.eps"),
              ElementsAre("-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET", "-dEPSCrop", "-dNoOutputFonts",
                          "-sDEVICE=pdfwrite", "-sOutputFile=/tmp/out.pdf", "/home/u/a b.eps"));
  struct Case {
    std::string input, passed;
  };
  // Relative names get "./" whatever they begin with, the empty one included. The absolute one
  // passes unchanged: its "%d" is not doubled, since only the output path is read as a page-number
  // format.
  const std::vector<Case> cases = {
      {"-sDEVICE=bbox", "./-sDEVICE=bbox"},
      {"@args.txt", "./@args.txt"},
      {"%stdin", "./%stdin"},
      {"-", "./-"},
      {"--", "./--"},
      {"rel/x.eps", "./rel/x.eps"},
      {"", "./"},
      {"/a/(x)\\y%d.eps", "/a/(x)\\y%d.eps"},
  };
  for (const Case& c : cases) EXPECT_EQ(ghostscript_arguments("/o.pdf", c.input).back(), c.passed) << c.input;
  // "%d" in the output path would be a page number; "%%" is a plain "%".
  EXPECT_EQ(ghostscript_arguments("/tmp/a%d/b%%.pdf", "/x")[7], "-sOutputFile=/tmp/a%%d/b%%%%.pdf");
}

TEST(OutputFile, NamedByProcessAndMillisecondsCreatedExclusively) {
  TempDir dir;
  const std::regex pattern("quorvina-eps-" + std::to_string(::getpid()) + "-([0-9]+)\\.pdf");
  std::set<std::string> names;
  std::uint64_t previous = 0;
  // Read from the system clock, the same one that the names are made from.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Many of these calls fall in the same millisecond. The name then takes the last value plus one:
  // if 1000 was used and the clock still says 1000, the next name gets 1001. Numbers can therefore
  // run ahead of the clock, so the checks are a lower bound and a strict increase.
  for (int i = 0; i < 50; ++i) {
    auto path = create_output_file(dir.path());
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->parent_path(), dir.path());
    std::smatch m;
    std::string name = path->filename().string();
    ASSERT_TRUE(std::regex_match(name, m, pattern)) << name;
    std::uint64_t ms = std::stoull(m[1]);
    EXPECT_GE(ms, static_cast<std::uint64_t>(before));
    EXPECT_GT(ms, previous);  // same-millisecond calls still get their own names
    previous = ms;
    names.insert(name);
    EXPECT_TRUE(fs::is_regular_file(*path));
    EXPECT_EQ(fs::file_size(*path), 0u);
    // Owner read and write is mode 0600; the file must not be open to others even while it is
    // still empty.
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(names.size(), 50u);
  // A missing folder is not a taken name, so the attempts end at the first error and its text is
  // returned.
  auto missing = create_output_file(dir.path() / "no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("(os error 2)"));
}

TEST_F(EpsJobTest, NoGhostscriptAnswersNoneWithoutStartingAnything) {
  // A folder that is itself called "gs" exists but is no regular file, so it must not count as the
  // program.
  fs::create_directories(dir_.path() / "folder" / "gs");
  for (std::vector<fs::path> candidates : std::vector<std::vector<fs::path>>{
           {}, {dir_.path() / "missing" / "gs"}, {dir_.path() / "folder" / "gs", dir_.path() / "nope"}}) {
    run_.candidates = candidates;
    auto outcome = eps_to_pdf_job("/any/file.eps", platform_, run_);
    ASSERT_TRUE(outcome);
    // Success without a value stands for "no Ghostscript", kept apart from the error texts; the
    // command turns it into a null reply.
    EXPECT_FALSE(outcome->has_value());
  }
  EXPECT_TRUE(platform_.programs.empty());
  // The search for the program comes before the output file is created, so there is no placeholder
  // to clean up.
  EXPECT_TRUE(fs::is_empty(run_.output_dir));
}

TEST_F(EpsJobTest, FirstExistingCandidateAndTheOutputPath) {
  fs::create_directories(dir_.path() / "folder" / "gs");
  // Links are followed when the candidate is tested, so one that leads to a regular file is
  // accepted.
  fs::create_symlink(gs_, dir_.path() / "link-gs");
  run_.candidates = {dir_.path() / "missing", dir_.path() / "folder" / "gs", dir_.path() / "link-gs", gs_};
  platform_.script.checks_until_exit = 1;
  auto outcome = eps_to_pdf_job("/in/shape.eps", platform_, run_);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->has_value());
  // The link is started under its own name, not its target's, and the later candidate gs_ is not
  // tried.
  EXPECT_THAT(platform_.programs, ElementsAre((dir_.path() / "link-gs").string()));
  EXPECT_EQ(platform_.last_args.back(), "/in/shape.eps");
  EXPECT_EQ(**outcome, output_of(platform_.last_args));
  EXPECT_EQ(fs::path(**outcome).parent_path(), run_.output_dir);
  EXPECT_EQ(platform_.script.kills, 0);
  // The process had ended by the first check, so the job returned before its first pause.
  EXPECT_TRUE(clock_.sleeps.empty());
}

// Success needs both exit code 0 and a non-empty output file. The file exists from the start as an
// empty placeholder, so its mere presence proves nothing: code 0 with nothing written fails, and
// so does code 1 with a written file.
TEST_F(EpsJobTest, ExitCodeAndOutputDecide) {
  struct Case {
    int exit_code;
    bool writes;
    bool ok;
  };
  for (Case c : {Case{0, true, true}, Case{0, false, false}, Case{1, true, false}, Case{137, false, false}}) {
    // A fresh script sets the counters back to zero, so the exact counts below hold for each case.
    // The clock runs on between cases, which does no harm because the job measures from its own
    // start.
    platform_.script = {};
    platform_.script.checks_until_exit = 3;
    platform_.script.exit_code = c.exit_code;
    platform_.write_output = c.writes;
    clock_.sleeps.clear();
    auto outcome = eps_to_pdf_job("/in/x.eps", platform_, run_);
    SCOPED_TRACE(c.exit_code);
    if (c.ok) {
      ASSERT_TRUE(outcome);
      EXPECT_TRUE(outcome->has_value());
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), "Ghostscript no pudo leer este archivo.");
    }
    EXPECT_EQ(platform_.script.checks, 3);
    // Three checks have two pauses between them; there is none after the check that sees the end.
    EXPECT_THAT(clock_.sleeps, ElementsAre(100ms, 100ms));
  }
}

// Three places where a run can break: starting the program, checking on it, and creating the
// output file before either.
TEST_F(EpsJobTest, StartAndCheckFailures) {
  platform_.spawn_error = "Permission denied (os error 13)";
  auto outcome = eps_to_pdf_job("/in/x.eps", platform_, run_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "No se pudo iniciar Ghostscript: Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(run_.output_dir));  // the placeholder of a program that never ran is gone

  platform_.spawn_error.reset();
  platform_.script.fail_check = true;
  outcome = eps_to_pdf_job("/in/x.eps", platform_, run_);
  ASSERT_FALSE(outcome);
  // An error from the check is passed on as it is, without the "No se pudo iniciar" prefix,
  // because the program had already started.
  EXPECT_EQ(outcome.error(), "No child processes (os error 10)");

  // The folder does not exist, so creating the output file fails and the program is never started,
  // though the text is still the one for a failed start.
  run_.output_dir = dir_.path() / "gone";
  platform_.programs.clear();
  outcome = eps_to_pdf_job("/in/x.eps", platform_, run_);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), ::testing::StartsWith("No se pudo iniciar Ghostscript: "));
  EXPECT_TRUE(platform_.programs.empty());
}

TEST_F(EpsJobTest, TimeLimitCountsWholeSeconds) {
  // Start at 0; checks at 1 s, 180.95 s (still polled) and 181 s (ended).
  clock_.instants = {0ms, 1000ms, 180950ms, 181000ms};
  // The script sets no exit, so only the limit can end this run. Elapsed time is cut to whole
  // seconds: 180.95 s counts as 180, below 181, and gets another pause, while 181 s reaches the
  // limit.
  auto outcome = eps_to_pdf_job("/in/x.eps", platform_, run_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Ghostscript tardó demasiado en leer este archivo.");
  EXPECT_EQ(platform_.script.checks, 3);
  EXPECT_EQ(platform_.script.kills, 1);
  // The check that reaches the limit kills at once and does not pause again.
  EXPECT_THAT(clock_.sleeps, ElementsAre(100ms, 100ms));
}

TEST_F(EpsJobTest, TimeLimitWithASteadyPoll) {
  // With the clock moved only by the 100 ms pauses, the process is ended at the check at exactly 181 s.
  auto outcome = eps_to_pdf_job("/in/x.eps", platform_, run_);
  ASSERT_FALSE(outcome);
  // The first check is at 0 and check n at (n - 1) x 100 ms. 181 s is therefore reached after 1810
  // pauses, at check 1811.
  EXPECT_EQ(platform_.script.checks, 1811);
  EXPECT_EQ(clock_.sleeps.size(), 1810u);
  EXPECT_EQ(platform_.script.kills, 1);
}

// --- Real child processes: stand-in programs written as shell scripts.

// The platform with its own spawn (posix_spawn).
platform::Platform& real_processes() {
  // One instance for all the tests below; being static, it outlives the children started through
  // it.
  static host::testing::NoPlatform real;
  return real;
}

// Signal 0 delivers nothing and only asks whether the process exists. A killed child that has not
// been waited for still exists as a zombie, so ESRCH shows that it was reaped as well as ended.
bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(StandInGhostscript, EndedAtTheLimitAndReaped) {
  TempDir dir;
  fs::path gs = dir.path() / "gs", pid_file = dir.path() / "pid";
  // exec puts sleep in the shell's place under the same process number. The number written to the
  // file is thus the one that gets killed, with no sleep left behind as a child of the shell.
  write_program(gs, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  GhostscriptRun run;
  run.candidates = {gs};
  run.output_dir = dir.path();
  run.limit = 1s;
  auto& platform = real_processes();
  auto start = std::chrono::steady_clock::now();
  auto outcome = eps_to_pdf_job("/in/x.eps", platform, run);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Ghostscript tardó demasiado en leer este archivo.");
  // The limit counts whole seconds, so the run cannot be ended before a full second has passed.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1500ms);  // ended at the first 100 ms check after the limit
  pid_t pid = std::stoi(slurp(pid_file));
  EXPECT_TRUE(process_gone(pid));
}

TEST(StandInGhostscript, AQuickProgramIsSeenAtTheNextPoll) {
  TempDir dir;
  fs::path gs = dir.path() / "gs", record = dir.path() / "record";
  // Records its arguments and where its descriptors lead, then writes the output file.
  write_program(
      gs,
      "#!/bin/bash\n"
      "exec 3>'" +
          record.string() +
          "'\n"
          "for a in \"$@\"; do printf '%s\\n' \"$a\" >&3; done\n"
          "ls -l /proc/$$/fd >&3\n"
          "out=''; for a in \"$@\"; do case $a in -sOutputFile=*) out=${a#-sOutputFile=};; esac; done\n"
          "printf '%%PDF-1.4 stand-in' > \"$out\"\n");
  // A pipe made with plain pipe() is inherited across exec unless something closes it. It stays
  // open during the run so that its absence in the child means something.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // without close-on-exec: must still not reach the child
  GhostscriptRun run;
  run.candidates = {gs};
  run.output_dir = dir.path();
  auto start = std::chrono::steady_clock::now();
  auto outcome = eps_to_pdf_job("-odd name.eps", real_processes(), run);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->has_value());
  // Far below the default limit of 181 s: the end is noticed at one of the 100 ms checks.
  EXPECT_LT(took, 1s);
  EXPECT_EQ(slurp(**outcome), "%PDF-1.4 stand-in");
  std::string text = slurp(record);
  // One line per argument, so this pins their order and that none was split or joined on the way.
  EXPECT_THAT(text, ::testing::HasSubstr("-dSAFER\n-dBATCH\n-dNOPAUSE\n-dQUIET\n-dEPSCrop\n-dNoOutputFonts\n"
                                         "-sDEVICE=pdfwrite\n-sOutputFile=" +
                                         **outcome + "\n./-odd name.eps\n"));
  // The listing is of the script's own descriptors. Input, output and error all lead to /dev/null,
  // so the program can neither wait for typed input nor write into the host's output.
  for (std::string fd : {"0", "1", "2"})
    EXPECT_TRUE(std::regex_search(text, std::regex(" " + fd + " -> /dev/null\n"))) << text;
  // /proc shows a pipe as "pipe:[number]", so one such line would be the pipe opened above.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("pipe:")));
}

TEST(StandInGhostscript, NotExecutable) {
  TempDir dir;
  fs::path gs = dir.path() / "gs";
  // The search for candidates tests for a regular file and not for the execute bit. This one is
  // therefore chosen, and the refusal comes from the attempt to start it.
  write_program(gs, "#!/bin/sh\nexit 0\n", /*executable=*/false);
  GhostscriptRun run;
  run.candidates = {gs};
  run.output_dir = dir.path();
  auto outcome = eps_to_pdf_job("/x.eps", real_processes(), run);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "No se pudo iniciar Ghostscript: Permission denied (os error 13)");
}

// --- The real Ghostscript.

std::string page_size(const fs::path& pdf) {
  // pdfinfo's output, errors included, goes to a file beside the PDF. The paths stand in single
  // quotes in the shell command, so they may not contain one themselves.
  fs::path info = pdf.string() + ".info";
  std::string command = "pdfinfo '" + pdf.string() + "' > '" + info.string() + "' 2>&1";
  if (std::system(command.c_str()) != 0) return "pdfinfo refused: " + slurp(info);
  std::smatch m;
  std::string text = slurp(info);
  std::regex size("Page size: +([0-9.]+ x [0-9.]+) pts");
  // Gives the size as "144 x 72", in points. When the line is not found the whole text is
  // returned, so a failed comparison prints what pdfinfo said.
  return std::regex_search(text, m, size) ? m[1].str() : text;
}

TEST(RealGhostscript, NamesThatLookLikeSwitchesOrDevicesReachItAsFiles) {
  // Skipped, not failed, where the program is not installed.
  if (!fs::exists("/usr/bin/gs")) GTEST_SKIP() << "no Ghostscript installed";
  TempDir dir;
  const std::string eps = slurp(kFixtures / "shape.eps");
  // Unprefixed, these would be read as a switch, an argument file, a device or standard input. The
  // last has characters special to PostScript strings, and a "%d".
  const std::vector<std::string> names = {"-sDEVICE=bbox", "@args", "%stdin", "-", "--", "a (b) \\c%d.eps"};
  for (const std::string& n : names) put(dir.path() / n, eps);
  // The names are passed as relative ones, so the working folder, which the child inherits, must
  // be the one holding the files. It is process-wide and is set back at the end.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  GhostscriptRun run = default_ghostscript_run();
  // Names the program checked for above, so a different "gs" earlier in PATH is not used.
  run.candidates = {"/usr/bin/gs"};
  run.output_dir = dir.path();
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    auto outcome = eps_to_pdf_job(n, real_processes(), run);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(page_size(**outcome), "144 x 72");  // the fixture's bounding box, not a default page
  }
  // The same file by its absolute path, which goes through without the "./" prefix.
  auto absolute = eps_to_pdf_job((dir.path() / "a (b) \\c%d.eps").string(), real_processes(), run);
  ASSERT_TRUE(absolute && absolute->has_value());
  EXPECT_EQ(page_size(**absolute), "144 x 72");
  // Set back before `dir` is destroyed, so the process does not stand in its folder by then.
  fs::current_path(old);
}

}  // namespace
}  // namespace quorvina::fonts
