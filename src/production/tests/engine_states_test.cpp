// The job tables of the engine's commands, driven through the command functions: TIFF job numbering
// with its wrap, and the cancel flags that cancel_nest leaves in NestJobs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "host/app.hpp"
#include "host/file_scope.hpp"
#include "host/tests/support.hpp"
#include "production/nest_commands.hpp"
#include "production/tiff_commands.hpp"

namespace quorvina::production {
namespace {

using namespace host;

// Throws on an unknown name, so a renamed command fails the test with an exception. The reference
// points into the command's static table and outlives the span.
const Command& command(std::span<const Command> list, std::string_view name) {
  for (const auto& c : list)
    if (c.name == name) return c;
  throw std::logic_error("no such command");
}

// The text must be valid JSON, as the parse result is dereferenced unchecked. Calls with a raw
// body are built by hand in the tests.
Call json_call(const std::string& name, const std::string& args) {
  Call call;
  call.name = name;
  call.is_json = true;
  call.args = *json::parse(args);
  return call;
}

class EngineStates : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.manage<FileScope>();
    app_.manage<NestJobs>();
    app_.manage<TiffJobs>();
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("qv-engine-states-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    target_ = dir_ / "out.tif";
    app_.state<FileScope>().allow(target_, true);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opens a job for a 2 x 1 image on the shared target; the reply's data is the new job number as
  // text.
  Result<Reply> begin() {
    Call call =
        json_call("tiff_begin", R"({"path":)" + json::dump(json::Json(target_.string())) +
                                    R"(,"meta":{"width":2,"height":1,"dpi":72,"names":[],"colors":[]}})");
    return command(tiff_commands(), "tiff_begin").run(call, app_);
  }

  // Must stay declared before app_, which is constructed with it.
  host::testing::NoEvents events_;
  App app_{Config{}, platform::system_platform(), events_};
  std::filesystem::path dir_, target_;
};

TEST_F(EngineStates, TiffJobNumbersWrapAndReplace) {
  auto& jobs = app_.state<TiffJobs>();
  // One below the 32-bit maximum, so the three calls give the maximum, then 0 after the wrap, then
  // 1.
  jobs.last_job = 4294967294u;
  EXPECT_EQ(begin()->data, "4294967295");
  EXPECT_EQ(begin()->data, "0");
  EXPECT_EQ(begin()->data, "1");
  jobs.last_job = 4294967295u;  // job 0 is still open: the new job takes its place
  EXPECT_EQ(begin()->data, "0");
  // Still three, namely 4294967295, 0 and 1, because the second job 0 replaced the first instead
  // of adding an entry.
  EXPECT_EQ(jobs.open_jobs.size(), 3u);
  Call rows;
  rows.name = "tiff_rows";
  // Eight bytes cover the two pixels of the single row at four bytes each.
  rows.body = std::string(8, '\x7f');
  rows.headers.add("x-job", "0");
  ASSERT_TRUE(command(tiff_commands(), "tiff_rows").run(rows, app_));
  Call finish = json_call("tiff_finish", R"({"job":0})");
  ASSERT_TRUE(command(tiff_commands(), "tiff_finish").run(finish, app_));
  EXPECT_TRUE(std::filesystem::exists(target_));
  EXPECT_EQ(jobs.open_jobs.size(), 2u);
}

TEST_F(EngineStates, CancelLeavesASetFlagUntilAJobEnds) {
  auto& jobs = app_.state<NestJobs>();
  Call cancel = json_call("cancel_nest", R"({"job":42})");
  auto r = command(nest_commands(), "cancel_nest").run(cancel, app_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "null");
  // Asked before flag(42), which would itself create a missing entry and hide a failure.
  ASSERT_TRUE(jobs.contains(42));
  EXPECT_TRUE(jobs.flag(42)->load());
  EXPECT_FALSE(jobs.flag(43)->load());  // a fresh flag starts clear

  // A job under that number starts cancelled, answers an empty result and removes the entry.
  std::string head =
      R"({"job":42,"masks":[{"id":"a","w":1,"h":1,"rotations":[0]}],"widthCells":4,"spacingCells":0,)"
      R"("passes":5,"timeLimitMs":1000,"keepGarments":false,"maxLengthCells":0})";
  Call nest;
  nest.name = "nest_pieces";
  // Writes the head's length lowest byte first, as read_nest_request expects; the one byte after
  // the head is the cell of the 1 x 1 mask.
  for (int i = 0; i < 4; ++i) nest.body.push_back(static_cast<char>((head.size() >> (8 * i)) & 0xFF));
  nest.body += head + "\1";
  auto answer = command(nest_commands(), "nest_pieces").run(nest, app_);
  ASSERT_TRUE(answer) << answer.error();
  // Zero passes although five were asked for, which shows that the earlier cancel reached the
  // search.
  EXPECT_EQ(answer->data, R"({"placements":[],"unplaced":[],"lengthCells":0,"sheets":[],"passes":0})");
  EXPECT_FALSE(jobs.contains(42));

  Call refused = json_call("cancel_nest", R"({"job":"x"})");
  EXPECT_FALSE(command(nest_commands(), "cancel_nest").run(refused, app_));
  Call bad_body;
  bad_body.name = "nest_pieces";
  // Three bytes are too few for the length prefix, so the call fails before any JSON is read.
  bad_body.body = "abc";
  EXPECT_EQ(command(nest_commands(), "nest_pieces").run(bad_body, app_).error(),
            "El pedido de acomodado no es válido");
  // Number 0 is what a NestJob holds by default, so an entry made before the body was accepted
  // would appear there.
  EXPECT_FALSE(jobs.contains(0));  // a refused request registers nothing
}

}  // namespace
}  // namespace quorvina::production
