// A body streamed into a temporary file: nothing of it in the folder until it is finished, nothing left
// when it is not, and at its finish the temporary name met exactly as a write from memory meets it.
#include "host/streamed_temp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using quorvina::host::KeyLocks;
using quorvina::host::Permissions;
using quorvina::host::replace_durably;
using quorvina::host::StreamedTemp;
using quorvina::host::TempFile;
using quorvina::host::write_all;
using quorvina::host::testing::put;
using quorvina::host::testing::slurp;
using quorvina::host::testing::TempDir;

// Sorted because a directory iterator gives names in no fixed order, and the callers compare the
// result with a written-out list. Every kind of entry counts, so a stray temporary file or folder
// would show.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// write_file's temporary file and the recovery store's.
TempFile save_temp(const fs::path& target) {
  // The name is the target's whole path with ".tmp" after it, so "b.qvd" gives "b.qvd.tmp" in the
  // same folder. O_EXCL makes a creating open fail when the name is taken, even by a dangling
  // link, hence remove_first beside it.
  return TempFile{.path = target.native() + ".tmp",
                  .flags = O_EXCL,
                  .permissions = Permissions::OfTarget,
                  .remove_first = true,
                  .folder_sync_counts = false,
                  .discard_on_failure = true};
}
TempFile copy_temp(const fs::path& target) {
  // The opposite way to meet a leftover: O_TRUNC empties a file that is already there and writes
  // into it, while O_NOFOLLOW makes the open fail if the name is a symbolic link.
  return TempFile{.path = target.native() + ".tmp",
                  .flags = O_TRUNC | O_NOFOLLOW,
                  .mode = 0600,
                  .permissions = Permissions::ExactlyMode};
}

// Two bodies for one target, one after the other: the first is destroyed without finish(), the
// second is finished. The second also shows that the abandoned one does not keep its key in
// `locks` from being opened again.
TEST(StreamedTemp, NothingIsInTheFolderUntilItIsFinishedAndNothingStaysWhenItIsNot) {
  TempDir dir;
  const fs::path target = dir.path() / "b.qvd";
  put(target, "old bytes");
  KeyLocks locks;
  {
    auto body = StreamedTemp::open(locks, target.native(), target, save_temp(target));
    ASSERT_TRUE(body);
    ASSERT_TRUE(write_all(body->fd(), "half of it"));
    // Checked while the body is still open and partly written: not even the ".tmp" name may be
    // visible yet.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.qvd"});
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.qvd"});
  EXPECT_EQ(slurp(target), "old bytes");

  auto body = StreamedTemp::open(locks, target.native(), target, copy_temp(target));
  ASSERT_TRUE(body);
  ASSERT_TRUE(write_all(body->fd(), "new bytes"));
  ASSERT_TRUE(body->finish());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.qvd"});
  EXPECT_EQ(slurp(target), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  // The 0600 comes from copy_temp's mode, so the finished file has exactly that.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(StreamedTemp, AFailedWriteOfTheBodyIsTheFinishsFailure) {
  for (bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "discarded" : "kept");
    TempDir dir;
    const fs::path target = dir.path() / "b.qvd";
    put(target, "old bytes");
    TempFile temp = save_temp(target);
    temp.discard_on_failure = discard;
    KeyLocks locks;
    auto body = StreamedTemp::open(locks, target.native(), target, temp);
    ASSERT_TRUE(body);
    ASSERT_TRUE(write_all(body->fd(), "what came"));
    // The write before this succeeded, so the error can only come from this call. finish() must
    // hand back the same ENOSPC and leave the target alone.
    body->failed(ENOSPC);
    auto r = body->finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ENOSPC);
    EXPECT_EQ(slurp(target), "old bytes");
    // As from memory: what the file took stays under the temporary name unless it is to be discarded.
    EXPECT_EQ(fs::exists(temp.path), !discard);
    if (!discard) {
      EXPECT_EQ(slurp(temp.path), "what came");
    }
  }
}

// What may stand under the temporary name when the body is finished.
enum class Left { Nothing, File, LinkOut, Folder };
// `name` becomes the last part of the test's name, so it must be unique in the suite and hold only
// letters, digits and underscores, as GoogleTest requires.
struct NameCase {
  const char* name;
  Left left;
  bool copy;  // the recovery store's temporary file, else write_file's
};

class TemporaryName : public ::testing::TestWithParam<NameCase> {};

// The outcome of a replacement of `target` with whatever the case leaves under the temporary name, and
// the bytes of the file a link there leads to.
struct Outcome {
  // Zero for success, otherwise the error of the replacement. The streamed way uses -1 when the
  // body does not open and -2 when its bytes cannot be written, values no errno has.
  int error = 0;
  std::string target, outside;
  bool operator==(const Outcome&) const = default;
};

// Each call builds a new folder with the same contents, so the two ways start alike and neither
// sees what the other left.
Outcome replace_with(const NameCase& c, bool streamed) {
  TempDir dir;
  const fs::path target = dir.path() / "b.qvd";
  const fs::path outside = dir.path() / "outside";
  put(target, "old bytes");
  put(outside, "outside bytes");
  const TempFile temp = c.copy ? copy_temp(target) : save_temp(target);
  // The leftover is placed before the streamed body is opened and is still there when finish()
  // comes to need the name.
  switch (c.left) {
    case Left::Nothing:
      break;
    case Left::File:
      put(temp.path, "left by a crash");
      break;
    case Left::LinkOut:
      fs::create_symlink(outside, temp.path);
      break;
    case Left::Folder:
      fs::create_directory(temp.path);
      break;
  }
  Outcome out;
  if (streamed) {
    KeyLocks locks;
    auto body = StreamedTemp::open(locks, target.native(), target, temp);
    if (!body) return Outcome{-1, {}, {}};
    if (!write_all(body->fd(), "new bytes")) return Outcome{-2, {}, {}};
    if (auto r = body->finish(); !r) out.error = r.error();
  } else if (auto r = replace_durably(target, "new bytes", temp); !r) {
    out.error = r.error();
  }
  // Both files are read after a failure too, so the comparison also covers what a refused
  // replacement leaves in the target.
  out.target = slurp(target);
  out.outside = slurp(outside);
  return out;
}

// The error and the target's bytes are not spelled out for each case, only required to agree: if a
// folder under the name makes the write from memory fail, streaming must fail with the same
// number. The file behind the link is held to fixed bytes, since two ways that both overwrote it
// would still agree.
TEST_P(TemporaryName, IsMetAsAWriteFromMemoryMeetsIt) {
  const Outcome from_memory = replace_with(GetParam(), false);
  const Outcome streamed = replace_with(GetParam(), true);
  EXPECT_EQ(streamed.error, from_memory.error);
  EXPECT_EQ(streamed.target, from_memory.target);
  EXPECT_EQ(streamed.outside, "outside bytes");
  EXPECT_EQ(from_memory.outside, "outside bytes");
}

// Four leftovers times two kinds of temporary file make the eight cases. A new value of Left needs
// a row for each kind here and a branch in replace_with.
INSTANTIATE_TEST_SUITE_P(Left, TemporaryName,
                         ::testing::Values(NameCase{"SaveNothing", Left::Nothing, false},
                                           NameCase{"SaveFile", Left::File, false},
                                           NameCase{"SaveLinkOut", Left::LinkOut, false},
                                           NameCase{"SaveFolder", Left::Folder, false},
                                           NameCase{"CopyNothing", Left::Nothing, true},
                                           NameCase{"CopyFile", Left::File, true},
                                           NameCase{"CopyLinkOut", Left::LinkOut, true},
                                           NameCase{"CopyFolder", Left::Folder, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
