// Later launches with two real processes: the running instance takes the documents of a later launch,
// the later one ends with status 0; a socket left by a killed instance does not stop a new start; two first
// launches at the same moment leave one running instance. Clients that drip, huge command lines, a stopped
// instance, a working folder that is gone and messages with no absolute folder neither block the running
// instance nor make a second one, and nothing relative reaches its queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

#include "support/host.hpp"

using quorvina::testing::Host;
using quorvina::testing::TempDir;
namespace qt = quorvina::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A later launch in the folders of `root`, from the working folder `cwd`: its exit status.
std::optional<int> launch_again(const fs::path& root, const std::vector<std::string>& args,
                                const fs::path& cwd) {
  auto started = qt::start_quorvina(root, {}, args, cwd);
  auto status = qt::wait_exit(started.pid, 30s);
  ::close(started.out);
  return status;
}

using qt::Ran;

// The options of a host in the folders of `root`.
Host::Options in_root(const fs::path& root) {
  Host::Options options;
  options.root = root;
  return options;
}

// A later launch as above, run to its end with its output: `executable` instead of the program when given.
Ran launch_and_read(const fs::path& root, const std::vector<std::string>& args, const fs::path& cwd,
                    const fs::path& executable = {}) {
  Host::Options options;
  options.executable = executable;
  return qt::run_host_to_end(root, options, args, 60s, cwd);
}

// A connection to the running instance's socket, as any program of the user could make.
int connect_instance(const fs::path& root) {
  const fs::path socket = root / "run" / "com.harnomelle.quorvina" / "socket";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A launch message with its length in front: "QVL1", the count, each argument, the working folder, each
// text after its 32-bit little-endian length.
std::string launch_message(const std::vector<std::string>& args, const std::string& cwd) {
  std::string body = "QVL1";
  put_u32(body, static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  put_u32(body, static_cast<std::uint32_t>(cwd.size()));
  body += cwd;
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(body.size()));
  return framed + body;
}

// The running instance's one-byte answer, or nothing when it closes the connection without one.
std::optional<char> answer_of(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return std::nullopt;
  char c;
  if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
  return c;
}

std::size_t count_events(Host& host, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : host.events()) n += e.name == name;
  return n;
}

}  // namespace

TEST(SecondLaunch, QueuesTheDocumentsResolvedAgainstItsOwnFolderAndEmitsOneEvent) {
  TempDir root;
  Host host(in_root(root.path()));
  host.events();  // the stream is open before the launch
  const fs::path elsewhere = root.path() / "home" / "trabajos";
  fs::create_directories(elsewhere);
  EXPECT_EQ(launch_again(root.path(), {"--headless", "a.QVD", "notes.txt", "b.qvd", "/abs/c.qvd"}, elsewhere),
            0);
  ASSERT_TRUE(host.wait_event("open-file", 10s));
  auto queued = host.invoke("opened_files");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(queued.json(), nlohmann::json::array({(elsewhere / "a.QVD").string(),
                                                  (elsewhere / "b.qvd").string(), "/abs/c.qvd"}));
  EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array());
  EXPECT_EQ(count_events(host, "open-file"), 1u);
  EXPECT_EQ(host.wait_event("open-file", 0ms)->payload, nullptr);

  // The queued documents are writable; a launch with no document sends nothing.
  auto put = host.invoke_raw("write_file", "datos",
                             {{"x-path", qt::percent_encode((elsewhere / "b.qvd").string())}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(launch_again(root.path(), {"--headless", "notes.txt"}, elsewhere), 0);
  EXPECT_EQ(launch_again(root.path(), {"--headless"}, root.path()), 0);
  EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array());
  EXPECT_EQ(count_events(host, "open-file"), 1u);
}

TEST(SecondLaunch, TwoLaunchesBeforeThePageAsksAreCollectedTogether) {
  TempDir root;
  Host host(in_root(root.path()));
  EXPECT_EQ(launch_again(root.path(), {"--headless", "/p/uno.qvd"}, "/"), 0);
  EXPECT_EQ(launch_again(root.path(), {"--headless", "/p/dos.QVD"}, "/"), 0);
  EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array({"/p/uno.qvd", "/p/dos.QVD"}));
  EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array());
}

TEST(SecondLaunch, ASocketLeftByAKilledInstanceDoesNotStopANewStart) {
  TempDir root;
  {
    Host first(in_root(root.path()));
    first.kill(SIGKILL);
  }
  ASSERT_TRUE(fs::exists(root.path() / "run" / "com.harnomelle.quorvina" / "socket"));
  Host next(in_root(root.path()));  // throws when it does not start and print its address
  EXPECT_EQ(launch_again(root.path(), {"--headless", "/p/x.qvd"}, "/"), 0);
  EXPECT_EQ(next.invoke("opened_files").json(), nlohmann::json::array({"/p/x.qvd"}));
}

TEST(SecondLaunch, TwoFirstLaunchesAtOnceLeaveOneInstance) {
  for (int round = 0; round < 3; ++round) {
    TempDir root;
    for (const char* d : {"home", "data", "run", "tmp"}) fs::create_directories(root.path() / d);
    fs::permissions(root.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    auto a = qt::start_quorvina(root.path(), {}, {"--headless"});
    auto b = qt::start_quorvina(root.path(), {}, {"--headless"});
    // One prints its address and keeps running; the other hands over and ends with 0.
    std::vector<qt::Started> both = {a, b};
    int ended = -1;
    std::optional<int> status;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ended < 0 && std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 2 && ended < 0; ++i) {
        int st = 0;
        if (::waitpid(both[i].pid, &st, WNOHANG) == both[i].pid) {
          ended = i;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(ended, 0) << "neither launch handed over";
    EXPECT_EQ(status, 0);
    const auto& running = both[1 - ended];
    EXPECT_THAT(qt::read_address_line(running.out, 20s), ::testing::StartsWith("http://127.0.0.1:"));
    EXPECT_FALSE(qt::wait_exit(running.pid, 300ms)) << "the first instance ended";
    for (auto& s : both) ::close(s.out);
  }
}

TEST(SecondLaunch, AFolderOpenToOthersIsClosedToThem) {
  TempDir root;
  fs::create_directories(root.path() / "run" / "com.harnomelle.quorvina");
  fs::permissions(root.path() / "run" / "com.harnomelle.quorvina", fs::perms::all, fs::perm_options::replace);
  Host host(in_root(root.path()));
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / "run" / "com.harnomelle.quorvina").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What a later launch says on standard error and what the running instance queues, for a table of command
// lines: options are read before any hand-over, and documents keep their plain suffix rule.
struct SaysCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> queued;  // "~" stands for the launch's working folder
  std::string err_has;
  bool mentions_headless;
};

class SecondLaunchSays : public ::testing::TestWithParam<SaysCase> {};

TEST_P(SecondLaunchSays, WhatHappenedToIt) {
  const auto& c = GetParam();
  TempDir root;
  Host host(in_root(root.path()));
  const fs::path cwd = root.path() / "home";
  Ran ran = launch_and_read(root.path(), c.args, cwd);
  EXPECT_EQ(ran.status, c.status) << ran.err;
  EXPECT_EQ(ran.out, c.args.size() && c.args[0] == "--version" ? "quorvina 1.0.38\n" : "");
  EXPECT_THAT(ran.err, ::testing::HasSubstr(c.err_has));
  EXPECT_EQ(ran.err.find("--headless starts no second instance") != std::string::npos, c.mentions_headless)
      << ran.err;
  nlohmann::json expected = nlohmann::json::array();
  for (auto q : c.queued) expected.push_back(q.starts_with('~') ? cwd.string() + q.substr(1) : q);
  EXPECT_EQ(host.invoke("opened_files").json(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondLaunchSays,
    ::testing::Values(
        SaysCase{
            "HeadlessWithADocument",
            {"--headless", "/p/a.qvd"},
            0,
            {"/p/a.qvd"},
            "quorvina: Quorvina is already running: it took this launch's document, and this launch ends",
            true},
        SaysCase{"TwoDocuments",
                 {"/p/a.qvd", "b.QVD"},
                 0,
                 {"/p/a.qvd", "~/b.QVD"},
                 "it took this launch's 2 documents",
                 false},
        SaysCase{"NoDocument", {"notes.txt"}, 0, {}, "it took this launch (it names no document)", false},
        SaysCase{"ADashedNameIsADocument", {"-x.qvd"}, 0, {"~/-x.qvd"}, "this launch's document", false},
        SaysCase{"AnUnknownOptionHandsNothingOver",
                 {"--bogus", "/p/a.qvd"},
                 2,
                 {},
                 "quorvina: unknown option '--bogus'",
                 false},
        SaysCase{"TheVersionHandsNothingOver", {"--version", "/p/a.qvd"}, 0, {}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Twenty programs connect, announce a mebibyte and send a byte a second. A later launch is taken at once
// all the same, and each of them is dropped once its message's deadline passes, however steadily it drips.
TEST(SecondLaunch, ClientsThatDripDelayNoOtherLaunchAndAreDropped) {
  TempDir root;
  Host host(in_root(root.path()));
  std::vector<std::future<bool>> drips;
  std::atomic<bool> stop = false;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_instance(root.path());
    ASSERT_GE(fd, 0);
    std::string head;
    put_u32(head, 1u << 20);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 4);
    // True when the instance closed the connection while it still dripped.
    drips.push_back(std::async(std::launch::async, [fd, &stop] {
      bool closed = false;
      for (int n = 0; n < 60 && !stop && !closed; ++n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 1) {
          char c;
          closed = ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
        }
        if (!closed) closed = ::send(fd, "Q", 1, MSG_NOSIGNAL) != 1;
      }
      ::close(fd);
      return closed;
    }));
  }
  Ran ran = launch_and_read(root.path(), {"--headless", "/p/a.qvd"}, "/");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array({"/p/a.qvd"}));
  for (auto& d : drips) EXPECT_TRUE(d.get()) << "a dripping client was kept";
  stop = true;
}

// Nine arguments of 120 KiB each (more than a mebibyte in all, less than the kernel lets a program have).
TEST(SecondLaunch, ACommandLineOfNineHugeArgumentsIsHandedOver) {
  TempDir root;
  Host host(in_root(root.path()));
  std::vector<std::string> args = {"--headless"};
  nlohmann::json expected = nlohmann::json::array();
  for (int i = 0; i < 9; ++i) {
    args.push_back(std::string(120 * 1024 - 5, static_cast<char>('a' + i)) + ".qvd");
    expected.push_back("/" + args.back());
  }
  Ran ran = launch_and_read(root.path(), args, "/");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "") << "it started an instance of its own";
  EXPECT_EQ(host.invoke("opened_files").json(), expected);
}

// A running instance that is stopped: the later launch says so and ends with 1, opens no window and serves
// no page; once the instance goes on, that launch's document does not turn up behind the user's back, and
// the next launch is taken.
TEST(SecondLaunch, AStoppedInstanceIsReportedAndNoSecondOneStarts) {
  TempDir root;
  Host host(in_root(root.path()));
  ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
  Ran ran = launch_and_read(root.path(), {"--headless", "/p/a.qvd"}, "/");
  ::kill(host.pid(), SIGCONT);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "") << "it started an instance of its own";
  EXPECT_THAT(ran.err,
              ::testing::HasSubstr("quorvina: Quorvina is already running, but the running instance"));
  EXPECT_THAT(ran.err, ::testing::HasSubstr("does not answer"));
  EXPECT_EQ(launch_again(root.path(), {"--headless", "/p/b.qvd"}, "/"), 0);
  EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array({"/p/b.qvd"}));
}

// A later launch from a folder that was removed under it (mkdir gone && cd gone && rmdir ../gone): a
// relative document is refused with a clear message, absolute ones are handed over.
struct GoneCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> queued;
  std::string err_has;
};

class FromARemovedFolder : public ::testing::TestWithParam<GoneCase> {};

TEST_P(FromARemovedFolder, OnlyAbsolutePathsGo) {
  const auto& c = GetParam();
  TempDir root;
  Host host(in_root(root.path()));
  std::vector<std::string> args = {"-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$@\"",
                                   qt::quorvina_executable().string(), "--headless"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Ran ran = launch_and_read(root.path(), args, root.path() / "home", "/bin/sh");
  EXPECT_EQ(ran.status, c.status) << ran.err;
  EXPECT_THAT(ran.err, ::testing::HasSubstr(c.err_has));
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& q : c.queued) expected.push_back(q);
  EXPECT_EQ(host.invoke("opened_files").json(), expected);
  EXPECT_FALSE(fs::exists(root.path() / "home" / "gone"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromARemovedFolder,
    ::testing::Values(GoneCase{"RelativeDocumentIsRefused",
                               {"/p/b.qvd", "a.qvd"},
                               1,
                               {},
                               "quorvina: cannot open a.qvd: the working folder cannot be found"},
                      GoneCase{"AbsoluteDocumentGoes", {"/p/b.qvd"}, 0, {"/p/b.qvd"}, "it took"},
                      GoneCase{"NoDocumentGoes", {}, 0, {}, "it took this launch"}),
    [](const auto& info) { return std::string(info.param.name); });

// Messages written straight to the socket: one whose working folder is not absolute is dropped unanswered,
// so no relative path reaches the queue or the scope; an absolute folder is taken.
struct MessageCase {
  const char* name;
  std::string cwd;
  bool taken;
};

class MessageToTheSocket : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageToTheSocket, NeedsAnAbsoluteFolder) {
  const auto& c = GetParam();
  TempDir root;
  Host host(in_root(root.path()));
  int fd = connect_instance(root.path());
  ASSERT_GE(fd, 0);
  std::string message = launch_message({"quorvina", "a.qvd", "/p/b.qvd"}, c.cwd);
  ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  auto answer = answer_of(fd);
  ::close(fd);
  if (c.taken) {
    EXPECT_EQ(answer, 'K');
    EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array({c.cwd + "/a.qvd", "/p/b.qvd"}));
  } else {
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(host.invoke("opened_files").json(), nlohmann::json::array());
    // a.qvd in the instance's own folder did not enter the scope.
    auto read = host.invoke("read_file", {{"path", "a.qvd"}});
    EXPECT_EQ(read.status, 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageToTheSocket,
                         ::testing::Values(MessageCase{"EmptyFolder", "", false},
                                           MessageCase{"RelativeFolder", "trabajos", false},
                                           MessageCase{"DotFolder", ".", false},
                                           MessageCase{"AbsoluteFolder", "/home/ana", true}),
                         [](const auto& info) { return std::string(info.param.name); });
