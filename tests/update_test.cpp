// Application updates through the real host, with real minisign signatures (key pairs made by Debian's
// minisign program at test time): the feed on a stand-in backend, the download with its events, the
// program replaced in a copy of the host in a temporary folder and started again with the same command
// line, every refusal leaving the program untouched, a folder that cannot be written, and hosts killed at
// random moments of an installation.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "support/host.hpp"
#include "support/kill_trials.hpp"
#include "support/standin.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorvina::testing::Host;
using quorvina::testing::put;
using quorvina::testing::slurp;
using quorvina::testing::StandIn;
using quorvina::testing::TempDir;
namespace fs = std::filesystem;

const std::string kFeed = "/storage/v1/object/public/releases/latest.json";
const std::string kNothing = "No hay ninguna actualización pendiente.";

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The "new program": a small executable of this machine (tests/standin/program.cpp) that answers
// --version as a release of $QV_RELEASE_VERSION and otherwise records how it was started and which
// descriptors it got; `padding` bytes after its end make it larger.
std::string new_program(std::size_t padding = 0) {
  static const std::string bytes = slurp(QV_STANDIN_PROGRAM);
  return bytes + std::string(padding, 'p');
}

// The host itself built as `version` (its version text is the one place it appears in the executable).
std::string host_built_as(const std::string& version) {
  std::string bytes = slurp(quorvina::testing::quorvina_executable());
  const std::string running = "1.0.38";
  auto at = bytes.find(running);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(running, at + 1), std::string::npos);
  EXPECT_EQ(version.size(), running.size());
  if (at != std::string::npos) bytes.replace(at, running.size(), version);
  return bytes;
}

// The lines of a record that start with `prefix`, without it.
std::string record_lines(const std::string& record, const std::string& prefix) {
  std::istringstream in(record);
  std::string line, out;
  while (std::getline(in, line))
    if (line.starts_with(prefix)) out += line.substr(prefix.size()) + "\n";
  return out;
}

// The descriptors of a record beyond the standard streams.
std::string extra_descriptors(const std::string& record) {
  std::istringstream in(record_lines(record, "fd "));
  std::string line, out;
  while (std::getline(in, line))
    if (std::stoi(line) > 2) out += line + "\n";
  return out;
}

// A copy of the built host, the program an update replaces.
struct ProgramCopy {
  TempDir dir{"quorvina-program-"};
  fs::path exe = dir.path() / "bin" / "quorvina";
  ProgramCopy() {
    fs::create_directories(exe.parent_path());
    // Written through a descriptor that no child started meanwhile by another thread keeps open (which
    // would make the copy busy, ETXTBSY, when it is started).
    static const std::string bytes = slurp(quorvina::testing::quorvina_executable());
    int fd = ::open(exe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
};

// Makes a folder unwritable, even for root (the immutable attribute; permission bits stop others), and
// writable again at the end.
class Unwritable {
 public:
  explicit Unwritable(const fs::path& folder) : folder_(folder) {
    if (::geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
      ok_ = true;
      return;
    }
    ok_ = set(true);
  }
  ~Unwritable() {
    if (::geteuid() != 0)
      fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    else if (ok_)
      set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  fs::path folder_;
  bool ok_ = false;
};

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    server_ = new StandIn("standin.py");
    keys_ = new TempDir("quorvina-keys-");
    const fs::path k = keys_->path();
    run("minisign -G -W -p " + (k / "trusted.pub").string() + " -s " + (k / "trusted.key").string());
    run("minisign -G -W -p " + (k / "other.pub").string() + " -s " + (k / "other.key").string());
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete server_;
  }
  void SetUp() override { server_->clear(); }

  // Signs `file` with the key `name` (prehashed unless `legacy`): the signature file's text.
  static std::string sign(const fs::path& file, const std::string& name = "trusted", bool legacy = false) {
    fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
        (keys_->path() / (name + ".key")).string() + " -m " + file.string() + " -x " + sig.string() +
        " -t 'quorvina 1.0.39'");
    return slurp(sig);
  }
  // Publishes a release: the feed names /releases/<name>, which serves `served`; the signature is of
  // `signed_file`.
  static void publish(const std::string& version, const std::string& signature, json extra = json::object()) {
    json feed = {{"version", version},
                 {"notes", "Mejoras"},
                 {"pub_date", "2026-12-20T10:00:00Z"},
                 {"platforms",
                  {{"linux-x86_64",
                    {{"url", server_->url() + "/releases/quorvina"}, {"signature", base64(signature)}}},
                   {"windows-x86_64", {{"url", "https://example.invalid/setup.exe"}, {"signature", "x"}}}}}};
    feed.update(extra);
    server_->route("GET", kFeed, {{"status", 200}, {"json", feed}});
  }
  static void serve_release(const fs::path& file, json change = json::object()) {
    json response = {{"status", 200}, {"file", file.string()}};
    response.update(change);
    server_->route("GET", "/releases/quorvina", response);
  }

  // Offers `bytes` as release 1.0.39, signed with the trusted key and served, from `folder`; its path.
  static fs::path offer(const fs::path& folder, const std::string& bytes) {
    const fs::path release = folder / "quorvina-1.0.39";
    put(release, bytes);
    publish("1.0.39", sign(release));
    serve_release(release);
    return release;
  }

  // `record` is where the new program leaves its record: "quorvina.txt" in a folder of the test's.
  static Host::Options options(const ProgramCopy& program, const fs::path& record,
                               const std::string& version = "1.0.39") {
    Host::Options o;
    o.executable = program.exe;
    o.args = {"uno", "dos tres"};
    o.env = {{"QUORVINA_BACKEND_URL", server_->url()},
             {"QUORVINA_RELEASE_PUBKEY", slurp(keys_->path() / "trusted.pub")},
             {"QUORVINA_CA_FILE", server_->ca_file()},
             {"QV_RECORD_DIR", record.parent_path().string()},
             {"QV_RELEASE_VERSION", version}};
    return o;
  }

  // update_install answers null, or the program ends before the answer is out.
  static std::optional<quorvina::testing::Response> install(Host& h) {
    try {
      return h.invoke("update_install");
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  static bool wait_for(const fs::path& file, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(file) && !slurp(file).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static StandIn* server_;
  static TempDir* keys_;
};
StandIn* UpdateTest::server_ = nullptr;
TempDir* UpdateTest::keys_ = nullptr;

TEST_F(UpdateTest, InstalledReleaseReplacesTheProgramAndStartsItWithTheSameArguments) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    server_->clear();
    TempDir work;
    const fs::path release = work.path() / "quorvina-1.0.39";
    const std::string program_text = new_program(200000);
    put(release, program_text);
    publish("1.0.39", sign(release, "trusted", legacy));
    serve_release(release);
    ProgramCopy program;
    const fs::path record = work.path() / "quorvina.txt";
    Host h(options(program, record));

    EXPECT_EQ(h.invoke("update_install").body, kNothing);
    auto check = h.invoke("update_check");
    ASSERT_EQ(check.status, 200) << check.body;
    EXPECT_EQ(check.body, R"({"version":"1.0.39","notes":"Mejoras"})");
    h.events();
    auto answer = install(h);
    if (answer && !answer->body.empty()) {
      EXPECT_EQ(answer->body, "null");  // when it came out whole
    }
    ASSERT_TRUE(wait_for(record));
    EXPECT_EQ(record_lines(slurp(record), "arg "), program.exe.string() + "\n--headless\nuno\ndos tres\n");
    // The new program starts with the standard streams alone.
    EXPECT_EQ(extra_descriptors(slurp(record)), "") << slurp(record);
    EXPECT_TRUE(slurp(program.exe) == program_text);
    EXPECT_EQ(fs::status(program.exe).permissions(),
              fs::status(quorvina::testing::quorvina_executable()).permissions());
    // Beside it the old program, kept until the new one has started (which this stand-in does not tell).
    const fs::path kept = program.exe.parent_path() / ".quorvina.old";
    EXPECT_TRUE(slurp(kept) == slurp(quorvina::testing::quorvina_executable()));
    EXPECT_EQ(std::distance(fs::directory_iterator(program.exe.parent_path()), fs::directory_iterator()), 2);

    // update-progress: the first received block's length first, growing to the whole length.
    std::vector<quorvina::testing::Event> events;
    for (const auto& e : h.events())
      if (e.name == "update-progress") events.push_back(e);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().data, R"({"done":)" + events.front().payload["done"].dump() + R"(,"total":)" +
                                       std::to_string(program_text.size()) + "}");
    EXPECT_GT(events.front().payload["done"].get<std::uint64_t>(), 0u);
    EXPECT_LE(events.front().payload["done"].get<std::uint64_t>(), 65536u);
    // The last events may be lost as the program ends (a failure to deliver an event is ignored).
    for (std::size_t i = 1; i < events.size(); ++i)
      EXPECT_GT(events[i].payload["done"].get<std::uint64_t>(),
                events[i - 1].payload["done"].get<std::uint64_t>());
    EXPECT_LE(events.back().payload["done"].get<std::uint64_t>(), program_text.size());
    auto download = server_->requests("/releases/quorvina");
    ASSERT_EQ(download.size(), 1u);
    EXPECT_EQ(download[0].header("accept"), "application/octet-stream");
  }
}

TEST_F(UpdateTest, EveryRefusalLeavesTheProgramUntouched) {
  TempDir work;
  const fs::path release = work.path() / "quorvina-1.0.39";
  const fs::path changed = work.path() / "changed";
  put(release, new_program());
  put(changed, new_program(1));
  const std::string good = sign(release);
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_->listen(false));
  std::string bad_comment = good;
  bad_comment.replace(bad_comment.find("\ntrusted comment: ") + 18, 8, "tampered");

  struct Case {
    const char* what;
    std::string signature;
    json download;  // the answer to the release's request
    std::string failure;
  };
  const Case cases[] = {
      {"signed by another key",
       sign(release, "other"),
       {{"file", release.string()}},
       "the update is signed by another key"},
      {"changed after signing",
       good,
       {{"file", changed.string()}},
       "the update's signature does not match the downloaded file"},
      {"bad trusted comment",
       bad_comment,
       {{"file", release.string()}},
       "the trusted comment of the update's signature does not verify"},
      {"not found",
       good,
       {{"status", 404}, {"body", "no"}},
       "Download request failed with status: 404 Not Found"},
      {"status without a phrase",
       good,
       {{"status", 599}, {"body", "no"}},
       "Download request failed with status: 599 <unknown status code>"},
      {"a status with a registered phrase",
       good,
       {{"status", 421}, {"body", "no"}},
       "Download request failed with status: 421 Misdirected Request"},
      {"a status line without an HTTP status",
       good,
       {{"status_line", "HTTP/21.1 302 Found"}, {"body", "no"}},
       "the update could not be downloaded: the answer's status line holds no HTTP status"},
      {"a redirect to plain http",
       good,
       {{"status", 302}, {"headers", {{"Location", plain + "/releases/quorvina"}}}},
       "the update could not be downloaded: a redirect to an address that is not https: is not followed"},
      {"not a signature",
       "nothing of the kind",
       {{"file", release.string()}},
       "the update's signature cannot be read: "},
  };
  ProgramCopy program;
  const std::string before = slurp(program.exe);
  const fs::path record = work.path() / "quorvina.txt";
  Host h(options(program, record));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->clear();
    publish("1.0.39", c.signature);
    json response = {{"status", 200}};
    response.update(c.download);
    server_->route("GET", "/releases/quorvina", response);
    ASSERT_EQ(h.invoke("update_check").status, 200);
    auto r = h.invoke("update_install");
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, ::testing::StartsWith(c.failure));
    EXPECT_EQ(h.invoke("update_install").body, kNothing);  // a new check is needed
    EXPECT_TRUE(slurp(program.exe) == before);
    EXPECT_EQ(std::distance(fs::directory_iterator(program.exe.parent_path()), fs::directory_iterator()), 1);
    for (const auto& rec : server_->requests()) EXPECT_EQ(rec.port, server_->port()) << rec.target;
  }
  // Nothing is downloaded for a release the trusted key did not sign.
  server_->clear();
  publish("1.0.39", sign(release, "other"));
  serve_release(release);
  ASSERT_EQ(h.invoke("update_check").status, 200);
  EXPECT_EQ(h.invoke("update_install").status, 400);
  EXPECT_TRUE(server_->requests("/releases/quorvina").empty());

  // Older, equal and pre-release versions are not offered, and a check that finds nothing empties what an
  // earlier one found.
  for (const char* version : {"1.0.38", "1.0.9", "0.9.99", "1.0.38-rc.1"}) {
    SCOPED_TRACE(version);
    server_->clear();
    publish("1.0.39", good);
    ASSERT_EQ(h.invoke("update_check").status, 200);
    publish(version, good);
    auto r = h.invoke("update_check");
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(h.invoke("update_install").body, kNothing);
  }
  EXPECT_TRUE(slurp(program.exe) == before);
  EXPECT_TRUE(h.running());
  EXPECT_FALSE(fs::exists(record));
}

// Signed releases that cannot run here: each is refused with the updater's text before it replaces
// anything, and the program keeps working.
struct BadRelease {
  const char* name;
  std::function<std::string()> bytes;
  std::string failure;                          // the beginning of update_install's failure
  std::map<std::string, std::string> env = {};  // changes to the host's environment; "" removes a name
};

void PrintTo(const BadRelease& c, std::ostream* os) {
  *os << c.name;
}

std::string with_machine(std::string elf, std::uint16_t machine) {
  std::memcpy(elf.data() + 18, &machine, sizeof machine);  // e_machine
  return elf;
}

std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

const std::string kNotHere = "the update is not a program for this computer: ";

const BadRelease kBadReleases[] = {
    {"BuiltForAnotherMachine", [] { return with_machine(new_program(), 183); },
     kNotHere + "it is built for another architecture (ELF machine 183; this computer runs ELF machine 62)"},
    {"RandomBytes", [] { return random_bytes(100000); }, kNotHere + "it is not an ELF executable"},
    {"EmptyFile", [] { return std::string(); }, kNotHere + "it is not an ELF executable"},
    {"CutShort", [] { return new_program().substr(0, new_program().size() / 2); },
     kNotHere + "it is cut short (a segment ends at byte "},
    {"AnOldBuildOfTheHost", [] { return slurp(quorvina::testing::quorvina_executable()); },
     "the update is not version 1.0.39: asked for its version, it printed \"quorvina 1.0.38\""},
    {"FailsWhenAskedItsVersion",
     [] { return new_program(); },
     "the update does not start: asked for its version, it exited with status 1",
     {{"QV_RELEASE_VERSION", ""}}},
    {"NeverAnswers",
     [] { return new_program(); },
     "the update does not start: asked for its version, it did not answer within 10 seconds",
     {{"QV_RELEASE_HANGS", "1"}}},
};

class BadReleases : public UpdateTest, public ::testing::WithParamInterface<BadRelease> {};

TEST_P(BadReleases, AreRefusedAndTheProgramKeepsWorking) {
  const BadRelease& c = GetParam();
  TempDir work;
  offer(work.path(), c.bytes());
  ProgramCopy program;
  const std::string before = slurp(program.exe);
  const fs::path record = work.path() / "quorvina.txt";
  Host::Options o = options(program, record);
  for (const auto& [k, v] : c.env) {
    if (v.empty())
      o.env.erase(k);
    else
      o.env[k] = v;
  }
  Host h(o);
  ASSERT_EQ(h.invoke("update_check").status, 200);
  auto r = h.invoke("update_install");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, ::testing::StartsWith(c.failure));
  EXPECT_TRUE(slurp(program.exe) == before);
  EXPECT_EQ(std::distance(fs::directory_iterator(program.exe.parent_path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(record));
  // Still the same program, serving.
  EXPECT_TRUE(h.running());
  EXPECT_EQ(h.invoke("plugin:app|version").body, "\"1.0.38\"");
  EXPECT_EQ(h.invoke("update_install").body, kNothing);
}

INSTANTIATE_TEST_SUITE_P(Signed, BadReleases, ::testing::ValuesIn(kBadReleases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, FeedVariants) {
  ProgramCopy program;
  TempDir work;
  Host h(options(program, work.path() / "quorvina.txt"));
  publish("1.0.39-beta.2", "sig", {{"notes", nullptr}});
  EXPECT_EQ(h.invoke("update_check").body, R"({"version":"1.0.39-beta.2","notes":""})");
  publish("2.0.0", "sig", {{"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}});
  EXPECT_EQ(h.invoke("update_check").body, "the release feed has no build for linux-x86_64");
  publish("v1.1", "sig");
  EXPECT_EQ(h.invoke("update_check").body, "the release feed's version `v1.1` is not a semantic version");
  server_->route("GET", kFeed, {{"status", 200}, {"body", "{\"version\": "}});
  EXPECT_THAT(h.invoke("update_check").body, ::testing::StartsWith("the release feed is not valid JSON: "));
  server_->route("GET", kFeed, {{"status", 404}, {"body", "{}"}});
  EXPECT_EQ(h.invoke("update_check").body, "the release feed answered 404 Not Found");
  // A failed check keeps what the last good one found.
  EXPECT_EQ(h.invoke("update_install").body.find("No hay"), std::string::npos);
}

TEST_F(UpdateTest, DownloadWithoutALengthHasNoTotal) {
  TempDir work;
  const fs::path release = work.path() / "quorvina-1.0.39";
  const std::string text = new_program(150000);
  put(release, text);
  publish("1.0.40", sign(release));
  serve_release(release, {{"no_length", true}});
  ProgramCopy program;
  const fs::path record = work.path() / "quorvina.txt";
  Host h(options(program, record, "1.0.40"));
  ASSERT_EQ(h.invoke("update_check").status, 200);
  h.events();
  install(h);
  ASSERT_TRUE(wait_for(record));
  std::uint64_t before = 0;
  int seen = 0;
  for (const auto& e : h.events()) {
    if (e.name != "update-progress") continue;
    ++seen;
    EXPECT_TRUE(e.payload["total"].is_null());
    EXPECT_GT(e.payload["done"].get<std::uint64_t>(), before);
    before = e.payload["done"];
  }
  EXPECT_GT(seen, 0);
  EXPECT_LE(before, text.size());  // the last events may be lost as the program ends
}

// On a slow link the bar moves with every block that arrives, not once per 64 KiB.
TEST_F(UpdateTest, ProgressComesWithEveryReceivedBlock) {
  TempDir work;
  const fs::path release = work.path() / "quorvina-1.0.39";
  const std::string text = new_program(150000);
  put(release, text);
  publish("1.0.39", sign(release));
  server_->route(
      "GET", "/releases/quorvina",
      {{"status", 200}, {"body_base64", base64(text)}, {"drip", {{"bytes", 4096}, {"every", 0.01}}}});
  ProgramCopy program;
  const fs::path record = work.path() / "quorvina.txt";
  Host h(options(program, record));
  ASSERT_EQ(h.invoke("update_check").status, 200);
  h.events();
  install(h);
  ASSERT_TRUE(wait_for(record));
  std::vector<std::uint64_t> done;
  for (const auto& e : h.events()) {
    if (e.name != "update-progress") continue;
    EXPECT_EQ(e.payload["total"], text.size());
    done.push_back(e.payload["done"]);
  }
  // Some 40 pieces of at most 4 KiB: far more events than 64 KiB blocks (3), however the pieces were read.
  ASSERT_GE(done.size(), 10u);
  EXPECT_LE(done.front(), 65536u);
  for (std::size_t i = 1; i < done.size(); ++i) EXPECT_GT(done[i], done[i - 1]);
  EXPECT_LE(done.back(), text.size());  // the last events may be lost as the program ends
}

TEST_F(UpdateTest, AFolderThatCannotBeWrittenChangesNothing) {
  TempDir work;
  const fs::path release = offer(work.path(), new_program());
  ProgramCopy program;
  const std::string before = slurp(program.exe);
  Host h(options(program, work.path() / "quorvina.txt"));
  Unwritable locked(program.exe.parent_path());
  if (!locked.ok()) GTEST_SKIP() << "this file system keeps no immutable attribute";
  ASSERT_EQ(h.invoke("update_check").status, 200);
  auto r = h.invoke("update_install");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, ::testing::StartsWith("the program's folder " + program.exe.parent_path().string() +
                                            " cannot be written, so the update cannot be installed: "));
  EXPECT_TRUE(slurp(program.exe) == before);
  EXPECT_TRUE(server_->requests("/releases/quorvina").empty());
}

// Whether the host's process, started again in place, runs `bytes` from its program file and listens on
// the single-instance socket, and `also` holds (within a liveness bound).
bool listens_again(
    Host& h, const ProgramCopy& program, const std::string& bytes,
    const std::function<bool()>& also = [] { return true; }) {
  const fs::path socket = h.root() / "run" / "com.harnomelle.quorvina" / "socket";
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_for(20ms);
    if (slurp(program.exe) != bytes || !fs::exists(socket) || !also()) continue;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (listening) return true;
  }
  return false;
}

// The restarted program is the host again (the release is the host itself, built as 1.0.39): it starts
// as the running instance, whose socket the old one closed first, and once started it drops the old
// program that was kept beside it.
TEST_F(UpdateTest, TheRestartedHostOwnsTheSingleInstanceSocket) {
  TempDir work;
  const fs::path release = offer(work.path(), host_built_as("1.0.39"));
  ProgramCopy program;
  Host h(options(program, work.path() / "quorvina.txt"));
  ASSERT_EQ(h.invoke("update_check").status, 200);
  install(h);
  // The same process runs the new program (with the same command line) and listens again.
  const fs::path kept = program.exe.parent_path() / ".quorvina.old";
  EXPECT_TRUE(listens_again(h, program, slurp(release), [&] { return !fs::exists(kept); }));
  EXPECT_EQ(::kill(h.pid(), 0), 0);
  std::string cmdline = slurp("/proc/" + std::to_string(h.pid()) + "/cmdline");
  EXPECT_EQ(cmdline, program.exe.string() + std::string("\0--headless\0uno\0dos tres\0", 25));
  EXPECT_EQ(std::distance(fs::directory_iterator(program.exe.parent_path()), fs::directory_iterator()), 1);
}

// A release that passes every check and then does not start (here it takes the execute bits off its own
// file when it is asked for its version): the old program goes back in its place and starts again in the
// same process, and says so on standard error.
TEST_F(UpdateTest, ANewProgramThatDoesNotStartGivesWayToTheOldOne) {
  TempDir work;
  offer(work.path(), new_program());
  ProgramCopy program;
  const std::string before = slurp(program.exe);
  Host::Options o = options(program, work.path() / "quorvina.txt");
  o.env["QV_RELEASE_BREAKS_ITSELF"] = "1";
  o.stderr_file = work.path() / "stderr.txt";
  Host h(o);
  ASSERT_EQ(h.invoke("update_check").status, 200);
  install(h);
  EXPECT_TRUE(listens_again(h, program, before, [&] {
    return slurp(work.path() / "stderr.txt").find("previous program is back") != std::string::npos;
  }));
  EXPECT_THAT(
      slurp(work.path() / "stderr.txt"),
      ::testing::HasSubstr("quorvina: the update could not be started (Permission denied (os error 13)); "
                           "the previous program is back in its place and starts again\n"));
  EXPECT_EQ(::kill(h.pid(), 0), 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(h.pid()) + "/exe"), program.exe);
  EXPECT_FALSE(fs::exists(work.path() / "quorvina.txt"));  // the new program never ran
  EXPECT_EQ(std::distance(fs::directory_iterator(program.exe.parent_path()), fs::directory_iterator()), 1);
}

// A package upgrade renames a new file over the program while it runs: the update still lands on the
// program's own path, not beside it under "quorvina (deleted)".
TEST_F(UpdateTest, AProgramReplacedWhileItRunsIsUpdatedAtItsRealPath) {
  TempDir work;
  const std::string release_text = new_program(10);
  offer(work.path(), release_text);
  ProgramCopy program;
  const fs::path record = work.path() / "quorvina.txt";
  Host h(options(program, record));
  const std::string upgraded = slurp(program.exe) + "upgraded";
  put(program.exe.string() + ".new", upgraded);
  fs::permissions(program.exe.string() + ".new", fs::perms::owner_all);
  fs::rename(program.exe.string() + ".new", program.exe);
  ASSERT_THAT(fs::read_symlink("/proc/" + std::to_string(h.pid()) + "/exe").string(),
              ::testing::EndsWith(" (deleted)"));

  ASSERT_EQ(h.invoke("update_check").status, 200);
  install(h);
  ASSERT_TRUE(wait_for(record));
  EXPECT_EQ(record_lines(slurp(record), "arg ").substr(0, program.exe.string().size() + 1),
            program.exe.string() + "\n");
  EXPECT_TRUE(slurp(program.exe) == release_text);
  EXPECT_FALSE(fs::exists(program.exe.parent_path() / "quorvina (deleted)"));
  // What was kept is the file that was there: the upgraded one.
  EXPECT_TRUE(slurp(program.exe.parent_path() / ".quorvina.old") == upgraded);
}

// Hosts killed at random moments of an installation: the program is always the old file or the whole new
// one.
TEST_F(UpdateTest, KilledAtAnyMomentTheProgramIsOldOrNew) {
  TempDir work;
  const std::string new_text = new_program(3 << 20);
  offer(work.path(), new_text);
  const std::string old_text = slurp(quorvina::testing::quorvina_executable());

  std::chrono::microseconds whole{0};
  {
    ProgramCopy program;
    Host h(options(program, work.path() / "quorvina.txt"));
    ASSERT_EQ(h.invoke("update_check").status, 200);
    auto start = std::chrono::steady_clock::now();
    install(h);
    ASSERT_TRUE(wait_for(work.path() / "quorvina.txt"));
    whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }

  using quorvina::testing::Found;
  quorvina::testing::kill_trials(200, 4, whole * 5 / 4, 120s, [&](std::chrono::microseconds delay) {
    ProgramCopy program;
    TempDir scratch;
    std::optional<Host> h;
    // A child started by another worker between its fork and its exec may still hold the copy open.
    for (int attempt = 0; !h; ++attempt) {
      try {
        h.emplace(options(program, scratch.path() / "quorvina.txt"));
      } catch (const std::exception& e) {
        if (attempt == 20) {
          ADD_FAILURE() << "no host: " << e.what();
          return Found::Old;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    auto check = h->invoke("update_check");
    EXPECT_EQ(check.status, 200) << check.body;
    std::thread call([&] { install(*h); });
    std::this_thread::sleep_for(delay);
    h->kill();
    call.join();
    const std::string now = slurp(program.exe);
    return now == old_text ? Found::Old : now == new_text ? Found::New : Found::Neither;
  });
}

}  // namespace
