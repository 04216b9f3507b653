// JSON of the nesting result and events.
#include "nest/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvina::core::nest {
namespace {

// Compares the writers' output with literal JSON text, which makes key order, number format and
// the lack of spaces part of what is checked.
TEST(WriteNestResult, EmptyResult) {
  EXPECT_EQ(nest_result_json({}),
            R"({"placements":[],"unplaced":[],"lengthCells":0,"sheets":[],"passes":0})");
}

TEST(WriteNestResult, KeysInOrderAndFloats) {
  NestResult r;
  r.placements.push_back({"a\"b", 1, -2, 90, 0.0, 3, 4, 0});
  r.placements.push_back({"c", 5, 6, 0, -2.5, 7, 8, 1});
  // JSON has no NaN, so this tilt is written as null, while a tilt of 0.0 keeps its decimal.
  r.placements.push_back({"d", 0, 0, 0, std::numeric_limits<double>::quiet_NaN(), 1, 1, 1});
  r.unplaced = {"z"};
  r.sheets = {10, 20};
  r.lengthCells = 30;
  r.passes = 7;
  // The text already in the string must survive, because the writer appends.
  std::string out = "prefix";
  write_nest_result(r, out);
  EXPECT_EQ(out,
            "prefix"
            R"({"placements":[{"id":"a\"b","x":1,"y":-2,"rotation":90,"tilt":0.0,"w":3,"h":4,"sheet":0},)"
            R"({"id":"c","x":5,"y":6,"rotation":0,"tilt":-2.5,"w":7,"h":8,"sheet":1},)"
            R"({"id":"d","x":0,"y":0,"rotation":0,"tilt":null,"w":1,"h":1,"sheet":1}],)"
            R"("unplaced":["z"],"lengthCells":30,"sheets":[10,20],"passes":7})");
}

TEST(EventPayloads, Shapes) {
  // The largest 32-bit unsigned job number must not turn negative.
  EXPECT_EQ(nest_progress_payload(4294967295u, 12), R"({"job":4294967295,"passes":12})");
  NestResult r;
  r.sheets = {0};
  r.passes = 1;
  EXPECT_EQ(nest_preview_payload(3, r),
            R"({"job":3,"result":{"placements":[],"unplaced":[],"lengthCells":0,"sheets":[0],"passes":1}})");
}

TEST(BlockLayoutWords, RoundTrip) {
  for (auto l : {BlockLayout::Auto, BlockLayout::Row, BlockLayout::Column})
    EXPECT_EQ(block_layout_from(block_layout_name(l)), l);
  // Words are matched by case, and an unknown one gives an empty optional.
  EXPECT_FALSE(block_layout_from("Auto").has_value());
}

}  // namespace
}  // namespace quorvina::core::nest
