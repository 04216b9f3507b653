// replace_durably when the disk refuses the bytes: the target keeps its old bytes, and the temporary file
// is taken away when the caller asks for it (write_file does) or left as it stands (the recovery store).
#include "host/durable_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using quorvina::host::replace_durably;
using quorvina::host::TempFile;
using quorvina::host::testing::put;
using quorvina::host::testing::slurp;
using quorvina::host::testing::TempDir;

// The failing disk: the first write takes half of what it is given, every later one fails with `refusal`.
int refusal = 0;
int writes = 0;
ssize_t failing_write(int fd, const void* data, std::size_t size) {
  if (writes++ == 0) return ::write(fd, data, size / 2);
  errno = refusal;
  return -1;
}

struct Refusal {
  const char* name;
  int error;
};

void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

class RefusedWrite : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedWrite, TheTargetStaysAndTheTemporaryGoesWhenAsked) {
  for (bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "discarded" : "kept");
    TempDir dir;
    const fs::path target = dir.path() / "b.qvd";
    put(target, "old bytes");
    const TempFile temp{.path = target.native() + ".tmp",
                        .flags = O_EXCL,
                        .remove_first = true,
                        .discard_on_failure = discard};
    refusal = GetParam().error;
    writes = 0;
    auto r = replace_durably(target, std::string(100000, 'n'), temp, &failing_write);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
    EXPECT_EQ(slurp(target), "old bytes");
    EXPECT_EQ(fs::exists(temp.path), !discard);
    if (!discard) {
      EXPECT_EQ(fs::file_size(temp.path), 50000u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Disk, RefusedWrite,
                         ::testing::Values(Refusal{"FullDisk", ENOSPC}, Refusal{"FileSizeLimit", EFBIG},
                                           Refusal{"OverQuota", EDQUOT}, Refusal{"InputOutputError", EIO}),
                         [](const auto& info) { return std::string(info.param.name); });

// A temporary name that cannot be created is not ours: nothing is deleted in its place.
TEST(ReplaceDurably, ATemporaryNameThatCannotBeMadeIsLeftAlone) {
  TempDir dir;
  const fs::path target = dir.path() / "b.qvd";
  put(target, "old bytes");
  fs::create_directory(target.native() + ".tmp");
  put(target.native() + ".tmp/keep", "k");
  const TempFile temp{.path = target.native() + ".tmp", .flags = O_EXCL, .discard_on_failure = true};
  auto r = replace_durably(target, "new", temp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EEXIST);
  EXPECT_EQ(slurp(target), "old bytes");
  EXPECT_EQ(slurp(target.native() + ".tmp/keep"), "k");
}

}  // namespace
