// The layout checker finds each kind of fault.
#include "nest/tests/checker.hpp"

#include <gtest/gtest.h>

#include "nest/tests/support.hpp"

namespace quorvina::core::nest {
namespace {

// Starts from one sound layout and breaks it in one way per case. It asks that something is
// reported, not which message.
TEST(CheckLayout, FindsEachFault) {
  NestRequest req =
      testing::request_of(10, {testing::rect("a", 2, 2, {0, 90}), testing::rect("b", 3, 1, {0, 90})}, 1);
  // With spacing 1, a fills columns 0 to 1 and b columns 4 to 6. The sheet is 2 long, the larger
  // of the bottoms 2 and 1.
  const NestResult good{{{"a", 0, 0, 0, 0.0, 2, 2, 0}, {"b", 4, 0, 0, 0.0, 3, 1, 0}}, {}, 2, {2}, 1};
  EXPECT_TRUE(testing::check_layout(req, good).empty())
      << testing::describe(testing::check_layout(req, good));
  struct Case {
    std::string name;
    NestResult result;
  };
  // Works on a copy of `good`, so changes don't add up from case to case.
  auto with = [&](auto change) {
    NestResult r = good;
    change(r);
    return r;
  };
  // At x 2, b touches a without overlapping; at x 8 it ends at 11, past width 10. The sheet length
  // case moves lengthCells along to 3, so the sum still agrees and the pieces' bottom of 2 gives
  // the fault away.
  const std::vector<Case> cases = {
      {"overlap", with([](NestResult& r) { r.placements[1].x = 1; })},
      {"spacing", with([](NestResult& r) { r.placements[1].x = 2; })},
      {"outside the width", with([](NestResult& r) { r.placements[1].x = 8; })},
      {"rotation not allowed", with([](NestResult& r) { r.placements[0].rotation = 180; })},
      {"wrong size", with([](NestResult& r) { r.placements[1].w = 1; })},
      {"unknown tilt", with([](NestResult& r) { r.placements[1].tilt = 2; })},
      {"missing id", with([](NestResult& r) { r.placements.pop_back(); })},
      {"placed and unplaced", with([](NestResult& r) { r.unplaced = {"b"}; })},
      {"sheet length", with([](NestResult& r) { r.sheets = {3}, r.lengthCells = 3; })},
      {"length sum", with([](NestResult& r) { r.lengthCells = 5; })},
      {"sheet beyond", with([](NestResult& r) { r.placements[1].sheet = 1; })},
  };
  for (const auto& c : cases) EXPECT_FALSE(testing::check_layout(req, c.result).empty()) << c.name;
  req.maxLengthCells = 1;
  EXPECT_TRUE(testing::check_layout(req, good).empty());  // a, the first piece of its sheet, may pass it
  // b now reaches row 2, past the limit of 1, while the sheet length stays 2.
  const NestResult late = with([](NestResult& r) { r.placements[1].y = 1; });
  EXPECT_FALSE(testing::check_layout(req, late).empty());
}

}  // namespace
}  // namespace quorvina::core::nest
