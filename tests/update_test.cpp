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
#include <random>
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

// The "new program": records how it was started, then ends; `padding` bytes after its end make it larger.
std::string new_program(std::size_t padding = 0) {
  return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$QV_RECORD.part\"\nmv \"$QV_RECORD.part\" "
         "\"$QV_RECORD\"\nexit 0\n# " +
         std::string(padding, 'p') + "\n";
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

  static Host::Options options(const ProgramCopy& program, const fs::path& record) {
    Host::Options o;
    o.executable = program.exe;
    o.args = {"uno", "dos tres"};
    o.env = {{"QUORVINA_BACKEND_URL", server_->url()},
             {"QUORVINA_RELEASE_PUBKEY", slurp(keys_->path() / "trusted.pub")},
             {"QUORVINA_CA_FILE", server_->ca_file()},
             {"QV_RECORD", record.string()}};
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
    const fs::path record = work.path() / "record.txt";
    Host h(options(program, record));

    EXPECT_EQ(h.invoke("update_install").body, kNothing);
    auto check = h.invoke("update_check");
    ASSERT_EQ(check.status, 200) << check.body;
    EXPECT_EQ(check.body, R"({"version":"1.0.39","notes":"Mejoras"})");
    h.events();
    auto answer = install(h);
    if (answer && !answer->body.empty()) EXPECT_EQ(answer->body, "null");  // when it came out whole
    ASSERT_TRUE(wait_for(record));
    EXPECT_EQ(slurp(record), program.exe.string() + "\n--headless\nuno\ndos tres\n");
    EXPECT_TRUE(slurp(program.exe) == program_text);
    EXPECT_EQ(fs::status(program.exe).permissions(),
              fs::status(quorvina::testing::quorvina_executable()).permissions());
    EXPECT_EQ(std::distance(fs::directory_iterator(program.exe.parent_path()), fs::directory_iterator()), 1);

    // update-progress: the first block's length first, growing to the whole length.
    std::vector<quorvina::testing::Event> events;
    for (const auto& e : h.events())
      if (e.name == "update-progress") events.push_back(e);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().data, R"({"done":65536,"total":)" + std::to_string(program_text.size()) + "}");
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
      {"not a signature",
       "nothing of the kind",
       {{"file", release.string()}},
       "the update's signature cannot be read: "},
  };
  ProgramCopy program;
  const std::string before = slurp(program.exe);
  const fs::path record = work.path() / "record.txt";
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

TEST_F(UpdateTest, FeedVariants) {
  ProgramCopy program;
  TempDir work;
  Host h(options(program, work.path() / "record.txt"));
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
  const fs::path record = work.path() / "record.txt";
  Host h(options(program, record));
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

TEST_F(UpdateTest, AFolderThatCannotBeWrittenChangesNothing) {
  TempDir work;
  const fs::path release = work.path() / "quorvina-1.0.39";
  put(release, new_program());
  publish("1.0.39", sign(release));
  serve_release(release);
  ProgramCopy program;
  const std::string before = slurp(program.exe);
  Host h(options(program, work.path() / "record.txt"));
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

// The restarted program is the host again (the release is the host itself with a byte more): it starts
// as the running instance, whose socket the old one closed first.
TEST_F(UpdateTest, TheRestartedHostOwnsTheSingleInstanceSocket) {
  TempDir work;
  const fs::path release = work.path() / "quorvina-1.0.39";
  put(release, slurp(quorvina::testing::quorvina_executable()) + "\n");
  publish("1.0.39", sign(release));
  serve_release(release);
  ProgramCopy program;
  Host h(options(program, work.path() / "record.txt"));
  ASSERT_EQ(h.invoke("update_check").status, 200);
  install(h);
  const fs::path socket = h.root() / "run" / "com.harnomelle.quorvina" / "socket";
  // The same process runs the new program (with the same command line) and listens again.
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    std::this_thread::sleep_for(20ms);
    if (slurp(program.exe) != slurp(release) || !fs::exists(socket)) continue;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
  }
  EXPECT_TRUE(listening);
  EXPECT_EQ(::kill(h.pid(), 0), 0);
  std::string cmdline = slurp("/proc/" + std::to_string(h.pid()) + "/cmdline");
  EXPECT_EQ(cmdline, program.exe.string() + std::string("\0--headless\0uno\0dos tres\0", 25));
}

// Hosts killed at random moments of an installation: the program is always the old file or the whole new
// one.
TEST_F(UpdateTest, KilledAtAnyMomentTheProgramIsOldOrNew) {
  TempDir work;
  const fs::path release = work.path() / "quorvina-1.0.39";
  const std::string new_text = new_program(3 << 20);
  put(release, new_text);
  publish("1.0.39", sign(release));
  serve_release(release);
  const std::string old_text = slurp(quorvina::testing::quorvina_executable());

  std::chrono::microseconds whole{0};
  {
    ProgramCopy program;
    Host h(options(program, work.path() / "first.txt"));
    ASSERT_EQ(h.invoke("update_check").status, 200);
    auto start = std::chrono::steady_clock::now();
    install(h);
    ASSERT_TRUE(wait_for(work.path() / "first.txt"));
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
        h.emplace(options(program, scratch.path() / "record.txt"));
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
