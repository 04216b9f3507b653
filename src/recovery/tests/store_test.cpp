// The recovery store's file rules: names, crash-safe writes, ages, liveness, listing and the clean-up.
#include "recovery/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <random>

#include "host/tests/support.hpp"

namespace quorvina::recovery {
namespace {

using namespace std::chrono_literals;

using host::testing::put;
using host::testing::set_mtime;
using host::testing::slurp;
using host::testing::TempDir;

// A fixed "now" with a whole number of nanoseconds that the file system keeps exactly.
const Clock::time_point kNow =
    Clock::time_point(std::chrono::duration_cast<Clock::duration>(1'766'300'000'123'456'789ns));

// Sets a last-write time in whole seconds since 1970, also ones a nanosecond clock cannot hold.
void set_mtime_seconds(const fs::path& p, std::int64_t seconds) {
  // Sets access and modification time alike; on a symbolic link the flag changes the link itself,
  // not its target.
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// 2300-01-01 00:00 UTC: beyond what 64 bits of nanoseconds since 1970 can count.
constexpr std::int64_t kYear2300 = 10'413'792'000;

// The same size and seed give the same bytes on each run, so failures repeat; callers use
// different seeds to tell the old content from the new.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Accepted names have 1 to 80 bytes, all of them ASCII letters, digits or dashes. The underscore
// is refused because it separates session and tab in a copy's identifier, and dots and slashes
// because the name becomes part of a file path.
TEST(RecoveryNames, CopyNameRule) {
  // The explicit length keeps the NUL and the byte after it; built from a plain C string, the name
  // would end at "a" and be valid.
  const std::string nul("a\0b", 3);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {"Tab-1", true},
      {"-", true},
      {std::string(80, 'x'), true},
      {std::string(81, 'x'), false},
      {"", false},
      {"_", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a b", false},
      {nul, false},
      {"peña", false},
      {"tab\t", false},
      {"a\\b", false},
      {"a.b", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    auto r = valid_copy_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << "name of " << c.name.size() << " bytes: " << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "Nombre de copia inválido");
    }
  }
}

// One to five ASCII letters or digits, in either case: "12345" passes and "123456" does not.
TEST(RecoveryNames, AssetExtensionRule) {
  struct Case {
    std::string ext;
    bool ok;
  } cases[] = {{"png", true},  {"12345", true}, {"WebP", true}, {"123456", false}, {"", false},
               {"p.g", false}, {"p-g", false},  {"p/g", false}, {"é", false}};
  for (const auto& c : cases) {
    auto r = check_asset_ext(c.ext);
    EXPECT_EQ(r.has_value(), c.ok) << c.ext;
    if (!r) {
      EXPECT_EQ(r.error(), "Extensión inválida");
    }
  }
}

TEST(RecoveryNames, SplitCopyId) {
  auto r = split_copy_id("1766300000123-42_tab-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session, "1766300000123-42");
  EXPECT_EQ(r->tab, "tab-1");
  // Both halves must be valid names by themselves, which also rules out a second underscore:
  // "s_t_u" has no split that leaves both sides free of one.
  for (std::string bad : {"notab", "_tab", "s_", "s_t_u", "s/x_t", "../x_t", "s_..", "s_a.b", ""}) {
    auto b = split_copy_id(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error(), "Nombre de copia inválido");
  }
}

TEST(RecoveryNames, FilesOfTheFolder) {
  fs::path f = "/r";
  EXPECT_EQ(copy_path(f, "s_t"), "/r/s_t.copia");
  EXPECT_EQ(meta_path(f, "s_t"), "/r/s_t.json");
  EXPECT_EQ(asset_path(f, "s", "a1", "png"), "/r/s_asset-a1.png");
  EXPECT_EQ(alive_path(f, "s"), "/r/s.alive");
  // The last extension is replaced, so the copy and the metadata of one identifier share a single
  // temporary name; a name without an extension simply gains one.
  EXPECT_EQ(temp_path("/r/s_t.copia"), "/r/s_t.tmp");
  EXPECT_EQ(temp_path("/r/s_t.json"), "/r/s_t.tmp");
  EXPECT_EQ(temp_path("/r/plain"), "/r/plain.tmp");
  // An asset stored under "tmp" itself is still written elsewhere first.
  EXPECT_EQ(temp_path("/r/s_asset-a.tmp"), "/r/s_asset-a.tmp.tmp");
}

TEST(RecoveryNames, SessionIdentifier) {
  // 1766300000123.999 ms is cut to 1766300000123, not rounded up. Times before 1970 count as 0,
  // which keeps a minus sign out of the first number.
  EXPECT_EQ(session_id(Clock::time_point(1'766'300'000'123'999us), 4242), "1766300000123-4242");
  EXPECT_EQ(session_id(Clock::time_point(-5s), 7), "0-7");
  EXPECT_EQ(session_id(Clock::time_point(0s), 7), "0-7");
  // Two instances in the same millisecond differ by their process ids.
  EXPECT_NE(session_id(kNow, 100), session_id(kNow, 101));
  // An identifier made here has to pass the copy name rule, otherwise the session could not find
  // its own copies again.
  EXPECT_TRUE(split_copy_id(session_id(Clock::now(), ::getpid()) + "_t"));
}

TEST(RecoveryMeta, SizeDepthAndSyntax) {
  // The two quotes count towards the size: 65534 letters plus 2 make exactly the 65536 bytes
  // allowed, and one more letter in the next check goes over.
  std::string at_limit = "\"" + std::string(kMaxMeta - 2, 'x') + "\"";
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_TRUE(valid_meta(at_limit));
  EXPECT_FALSE(valid_meta("\"" + std::string(kMaxMeta - 1, 'x') + "\""));
  EXPECT_FALSE(valid_meta(""));
  EXPECT_FALSE(valid_meta("{"));
  EXPECT_FALSE(valid_meta("{\"path\":\"/a.qvd\"} x"));
  // What the JSON reader would let through on its own: a byte-order mark in front, a NUL byte and more.
  EXPECT_FALSE(valid_meta("\xEF\xBB\xBF{}"));
  // The length of 7 covers the two braces, the NUL and "junk"; without it the string would end at
  // the NUL and be plain valid JSON.
  EXPECT_FALSE(valid_meta(std::string("{}\0junk", 7)));
  EXPECT_FALSE(valid_meta(std::string("{}\0", 3)));
  // Any JSON value will do, not just an object. Brackets inside a string are text, so the last
  // value is valid although none of them is closed.
  for (std::string ok : {"null", "3", "[]", "{\"path\":null}", " {\"a\":{\"b\":[1,2]}} ", "\"[[[\""})
    EXPECT_TRUE(valid_meta(ok)) << ok;
  // 512 nested levels are the most accepted. The 32768 pairs further down come to exactly 65536
  // bytes, so they pass the size rule and are refused for their depth.
  EXPECT_TRUE(valid_meta(std::string(512, '[') + std::string(512, ']')));
  EXPECT_FALSE(valid_meta(std::string(513, '[') + std::string(513, ']')));
  // The deepest nesting that fits in the size limit is refused, not walked.
  EXPECT_FALSE(valid_meta(std::string(32768, '[') + std::string(32768, ']')));
}

TEST(RecoveryWrite, WritesAndReplaces) {
  TempDir dir;
  fs::path target = dir.path() / "s_t.copia";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  // Empty content is a valid copy and must replace the longer one completely, leaving no tail of
  // "first".
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  std::string big = random_bytes(3 << 20, 1);
  ASSERT_TRUE(write_atomic(target, big));
  EXPECT_EQ(slurp(target), big);
  EXPECT_FALSE(fs::exists(dir.path() / "s_t.tmp"));
}

// A writer that stores half of what it is given, then reports a full disk.
ssize_t half_then_full(int fd, const void* data, std::size_t size) {
  // Remembers between calls which half of the act comes next. A short write is no error by itself,
  // so write_atomic has to call again for the rest, and that second call meets the full disk. The
  // flag is then reset for the next user on this thread.
  static thread_local bool wrote = false;
  if (!wrote) {
    wrote = true;
    return ::write(fd, data, size / 2);
  }
  wrote = false;
  errno = ENOSPC;
  return -1;
}

TEST(RecoveryWrite, FailureLeavesThePreviousCopy) {
  TempDir dir;
  fs::path target = dir.path() / "s_t.copia";
  std::string before = random_bytes(100000, 2);
  ASSERT_TRUE(write_atomic(target, before));
  // The writer takes the place of the system call: of 200000 bytes the first call stores 100000,
  // which is the size found in the temporary file below. The target is untouched because the
  // rename comes only after a complete write.
  auto r = write_atomic(target, random_bytes(200000, 3), &half_then_full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No se pudo hacer la copia de seguridad: No space left on device (os error 28)");
  EXPECT_EQ(slurp(target), before);
  // The unfinished temporary file stays where it was written, under its own name.
  EXPECT_EQ(fs::file_size(dir.path() / "s_t.tmp"), 100000u);
}

TEST(RecoveryWrite, MissingFolderFails) {
  TempDir dir;
  auto r = write_atomic(dir.path() / "gone" / "s_t.copia", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No se pudo hacer la copia de seguridad: No such file or directory (os error 2)");
}

// Here the content was written in full and only the last step fails, so the temporary file is
// deleted, unlike after a failed write, where it stays.
TEST(RecoveryWrite, RenameFailureRemovesTheTemporaryFile) {
  TempDir dir;
  fs::path target = dir.path() / "s_t.copia";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
  auto r = write_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("No se pudo hacer la copia de seguridad: ")) << r.error();
  EXPECT_FALSE(fs::exists(dir.path() / "s_t.tmp"));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(RecoveryWrite, LinkUnderTheTemporaryNameIsNotFollowed) {
  TempDir dir, outside;
  fs::create_directories(dir.path() / "r");
  fs::path victim = outside.path() / "victim.txt";
  put(victim, "keep me");
  fs::create_symlink(victim, dir.path() / "r" / "s_t.tmp");
  // Opening the temporary name through the link would overwrite the victim outside the folder. The
  // write has to fail instead, and no copy may appear under the final name.
  auto r = write_atomic(dir.path() / "r" / "s_t.copia", "evil");
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_FALSE(fs::exists(dir.path() / "r" / "s_t.copia"));
}

// Runs `fn` in a child process under a file-size limit of `limit` bytes; returns the wait status.
template <class F>
int in_child_with_size_limit(rlim_t limit, bool ignore_signal, F fn) {
  // The limit is set in the child alone, since it would otherwise hold for the rest of the test
  // run. The child leaves through _exit, which skips the exit handlers and buffered output it
  // inherited from the test program.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Going over the limit raises SIGXFSZ, which kills the process by default; once ignored, the
    // write returns the error EFBIG instead.
    if (ignore_signal) ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      limit, limit
    };
    // 90 is a code that no `fn` here returns, so a limit that could not be set is not mistaken for
    // a result.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(90);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status, to be read with WIFEXITED, WIFSIGNALED and their companions, not
  // an exit code.
  return status;
}

// The limit holds for root too, so this shows the real system call failing half-way.
TEST(RecoveryWrite, FileSizeLimitPartWayLeavesThePreviousCopy) {
  TempDir dir;
  fs::path target = dir.path() / "s_t.copia";
  std::string before = random_bytes(50000, 4);
  ASSERT_TRUE(write_atomic(target, before));

  // A failed expectation inside the child would not reach the parent, so the outcome travels as an
  // exit code: 0 for the expected error, 1 for an unexpected success, 2 for another message.
  int status = in_child_with_size_limit(100000, true, [&] {
    auto r = write_atomic(target, random_bytes(300000, 5));
    if (r) return 1;
    return r.error() == "No se pudo hacer la copia de seguridad: File too large (os error 27)" ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(target), before);
  // The kernel stores the bytes up to the limit and refuses the next write, so exactly 100000 of
  // the 300000 are left.
  EXPECT_EQ(fs::file_size(dir.path() / "s_t.tmp"), 100000u);

  // Without the signal ignored, the writer is killed in the middle of the write: a crash.
  status = in_child_with_size_limit(100000, false, [&] {
    (void)write_atomic(target, random_bytes(300000, 6));
    // Reached only if the child outlives the write, in which case the WIFSIGNALED check fails.
    return 3;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // The second child started with the first one's unfinished temporary file still in the folder,
  // and the copy survives that as well.
  EXPECT_EQ(slurp(target), before);
}

TEST(RecoveryAge, FileAge) {
  TempDir dir;
  fs::path f = dir.path() / "x";
  put(f, "");
  set_mtime(f, kNow - 10s);
  EXPECT_EQ(file_age(f, kNow), std::chrono::nanoseconds(10s));
  set_mtime(f, kNow);
  EXPECT_EQ(file_age(f, kNow), std::chrono::nanoseconds(0));
  // A single nanosecond ahead of "now" already gives no age, rather than a negative one.
  set_mtime(f, kNow + 1ns);
  EXPECT_FALSE(file_age(f, kNow));
  // Signed 64-bit nanoseconds end at about 9223372036 seconds, in 2262. Converted carelessly, this
  // time would wrap round to one long past and yield a huge age.
  set_mtime_seconds(f, kYear2300);
  EXPECT_FALSE(file_age(f, kNow));
  EXPECT_FALSE(file_age(dir.path() / "missing", kNow));
}

// A session counts as alive while its file is less than 75 seconds old: 74.999999999 s is alive,
// exactly 75 s is not, and neither is a time in the future.
TEST(RecoveryAge, SessionAlive) {
  TempDir dir;
  const std::string other = "100-1", me = "200-2";
  fs::path alive = alive_path(dir.path(), other);
  EXPECT_FALSE(session_alive(dir.path(), other, me, kNow));  // no liveness file
  put(alive, "");
  struct Case {
    std::chrono::nanoseconds age;
    bool alive;
  } cases[] = {{0ns, true}, {10s, true}, {74'999'999'999ns, true}, {75s, false}, {76s, false}, {-1s, false}};
  for (const auto& c : cases) {
    set_mtime(alive, kNow - c.age);
    EXPECT_EQ(session_alive(dir.path(), other, me, kNow), c.alive) << c.age.count();
  }
  // A time far in the future is still in the future.
  set_mtime_seconds(alive, kYear2300);
  EXPECT_FALSE(session_alive(dir.path(), other, me, kNow));
  // An instance's own session is never alive to itself.
  put(alive_path(dir.path(), me), "");
  set_mtime(alive_path(dir.path(), me), kNow);
  // The file is as fresh as can be, so only the comparison of the two identifiers can give false
  // here. That is what lets an instance list its own copies.
  EXPECT_FALSE(session_alive(dir.path(), me, me, kNow));
}

TEST(RecoveryCleanUp, ThirtyDayBoundary) {
  TempDir dir, outside;
  const fs::path& f = dir.path();
  // Only an age above the limit leads to removal: exactly kMaxAge stays and one nanosecond more
  // goes. Names play no part, as "anything" shows, and files dated in the future stay.
  std::map<std::string, std::pair<std::chrono::nanoseconds, bool>> files = {
      // name -> (age, kept)
      {"exactly.copia", {kMaxAge, true}},
      {"older-1ns.json", {kMaxAge + 1ns, false}},
      {"older-1s_asset-a.png", {kMaxAge + 1s, false}},
      {"old.alive", {kMaxAge + 24h, false}},
      {"old.tmp", {kMaxAge + 24h, false}},
      {"anything", {kMaxAge * 10, false}},
      {"day.copia", {24h, true}},
      {"future.copia", {-1h, true}},
      {"far-future.alive", {-kMaxAge * 10, true}},
  };
  for (const auto& [name, c] : files) {
    put(f / name, "x");
    set_mtime(f / name, kNow - c.first);
  }
  // An old link is removed itself; what it points to outside the folder stays.
  fs::path target = outside.path() / "target.txt";
  put(target, "outside");
  // The target is too old as well, so a clean-up that followed the link would reach it.
  set_mtime(target, kNow - kMaxAge * 2);
  fs::create_symlink(target, f / "link.copia");
  set_mtime(f / "link.copia", kNow - kMaxAge * 2);
  // An old folder that is not empty stays (nothing is deleted inside it).
  fs::create_directories(f / "sub");
  put(f / "sub" / "inner", "x");
  // Set after the inner file is made, because adding an entry renews the folder's own time.
  set_mtime(f / "sub", kNow - kMaxAge * 2);

  // A time a nanosecond count since 1970 cannot hold is still in the future.
  put(f / "year-2300.copia", "x");
  set_mtime_seconds(f / "year-2300.copia", kYear2300);
  // Added after the loop that writes the files, so its age is not used; only the "kept" flag is
  // read in the check below.
  files["year-2300.copia"] = {-kMaxAge, true};

  clean_up(f, kNow);
  for (const auto& [name, c] : files) EXPECT_EQ(fs::exists(f / name), c.second) << name;
  // Looks at the link itself, whereas fs::exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(f / "link.copia"));
  EXPECT_EQ(slurp(target), "outside");
  EXPECT_TRUE(fs::exists(f / "sub" / "inner"));
}

TEST(RecoveryList, OffersOwnAndAbandonedCopies) {
  TempDir dir;
  const fs::path& f = dir.path();
  const std::string me = "300-3", running = "100-1", ended = "110-1", vanished = "120-1";
  // Writes the copy, then its metadata unless that is empty, and dates only the copy, since the
  // list takes its order and its `modified` value from there.
  auto copy = [&](const std::string& id, std::string_view meta, Clock::time_point when,
                  std::string body = "doc") {
    put(copy_path(f, id), body);
    if (!meta.empty()) put(meta_path(f, id), meta);
    set_mtime(copy_path(f, id), when);
  };
  copy(me + "_a", R"({"z":1,"path":"/d/a.qvd"})", kNow - 5s, "own");
  // The newest of the well-formed foreign copies, yet absent from the result: its session's
  // liveness file is 10 s old, so another instance still owns it.
  copy(running + "_b", "{}", kNow - 1s);
  copy(ended + "_c", "null", kNow - 3s);
  copy(vanished + "_d", "[1]", kNow - 4s, std::string(1234, 'q'));
  // From here on each entry breaks one rule: no metadata, invalid metadata, a bad session name, an
  // empty identifier or an extension in capitals. The dated ones carry the newest time, so any
  // that slipped through would head the list.
  copy(me + "_nometa", "", kNow);
  copy(me + "_broken", "{", kNow);
  copy(me + "_bom", "\xEF\xBB\xBF{}", kNow);
  copy(me + "_nul", std::string_view("{}\0x", 4), kNow);
  copy("bad.name_e", "{}", kNow);
  put(f / ".copia", "x");
  put(f / (me + "_x.COPIA"), "x");
  put(meta_path(f, me + "_x"), "{}");
  put(alive_path(f, running), "");
  set_mtime(alive_path(f, running), kNow - 10s);
  put(alive_path(f, ended), "");
  // Exactly 75 s old is no longer alive, so this session's copy is offered, like that of the
  // session with no liveness file at all.
  set_mtime(alive_path(f, ended), kNow - 75s);

  auto list = list_copies(f, me, kNow);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e.id);
  // Newest first by the copy's time: 3 s, 4 s and 5 s old, with the instance's own copy getting no
  // precedence.
  EXPECT_EQ(ids, (std::vector<std::string>{ended + "_c", vanished + "_d", me + "_a"}));
  const RecoveryEntry& own = list->back();
  EXPECT_EQ(own.bytes, 3u);
  EXPECT_EQ(
      own.modified,
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>((kNow - 5s).time_since_epoch()).count()));
  // The metadata is parsed and written out again, not passed on as text: its keys come out sorted,
  // "path" before "z", although the file has them the other way round.
  EXPECT_EQ(to_json(own).dump(), R"({"id":"300-3_a","meta":{"path":"/d/a.qvd","z":1},"modified":)" +
                                     std::to_string(own.modified) + R"(,"bytes":3})");
  EXPECT_EQ((*list)[1].bytes, 1234u);

  // A folder that cannot be read is an error, distinct from an empty list.
  EXPECT_FALSE(list_copies(f / "missing", me, kNow));
}

TEST(RecoveryList, ModifiedTruncatesAndStartsAt1970) {
  TempDir dir;
  put(copy_path(dir.path(), "1-1_a"), "");
  put(meta_path(dir.path(), "1-1_a"), "{}");
  // 1.999999 ms is cut to 1, and the time before 1970 further down becomes 0, since the unsigned
  // field cannot hold a negative number.
  set_mtime(copy_path(dir.path(), "1-1_a"), Clock::time_point(1'999'999ns));
  auto list = list_copies(dir.path(), "1-1", kNow);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].modified, 1u);
  set_mtime(copy_path(dir.path(), "1-1_a"), Clock::time_point(-3s));
  list = list_copies(dir.path(), "1-1", kNow);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].modified, 0u);
  // Whole milliseconds also for times a nanosecond count since 1970 cannot hold.
  set_mtime_seconds(copy_path(dir.path(), "1-1_a"), kYear2300);
  list = list_copies(dir.path(), "1-1", kNow);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].modified, static_cast<std::uint64_t>(kYear2300) * 1000);
}

TEST(RecoveryList, StableSortNewestFirst) {
  std::vector<RecoveryEntry> e = {
      {"a", {}, 5, 0}, {"b", {}, 9, 0}, {"c", {}, 5, 0}, {"d", {}, 9, 0}, {"e", {}, 1, 0}};
  sort_recovery_entries(e);
  std::string order;
  for (const auto& x : e) order += x.id;
  // b and d share 9, a and c share 5; each pair keeps the order it came in, and e with 1 is last.
  EXPECT_EQ(order, "bdace");
}

TEST(RecoveryRead, OnlyRegularFilesInsideTheFolder) {
  TempDir dir, outside;
  put(outside.path() / "secret", "secret");
  fs::create_symlink(outside.path() / "secret", dir.path() / "link");
  EXPECT_FALSE(read_store_file(dir.path() / "link"));
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until someone opens it for writing, which would
  // hang the test here.
  auto pipe = read_store_file(dir.path() / "pipe");  // returns at once instead of waiting for a writer
  EXPECT_FALSE(pipe);
  put(dir.path() / "big", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass with 100, and with 99 the whole read fails instead of
  // returning a shortened text.
  EXPECT_FALSE(read_store_file(dir.path() / "big", 99));
  EXPECT_EQ(read_store_file(dir.path() / "big", 100).value(), std::string(100, 'x'));
  auto missing = read_store_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(RecoveryDir, CreatedUnderTheDataFolder) {
  TempDir dir;
  auto r = recovery_dir_in(dir.path() / "a" / "b");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, dir.path() / "a" / "b" / "recuperacion");
  EXPECT_TRUE(fs::is_directory(*r));
  put(dir.path() / "file", "x");
  // The base is a regular file, so no folder can be made below it, and the system's error text is
  // handed on without a prefix.
  auto bad = recovery_dir_in(dir.path() / "file");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quorvina::recovery
