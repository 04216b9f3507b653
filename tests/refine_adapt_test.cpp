// refine_pieces and adapt_unit through the real host: answers, refusal sentences and argument errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support/host.hpp"

namespace {

using nlohmann::json;
using quorvina::testing::Host;

// The host starts on the first call and the function-local static keeps it for the whole run, so
// the tests here share one process. A request that brought it down would therefore fail the calls
// after it too.
Host& host() {
  static Host h;
  return h;
}

// The rows of `fill` stay arrays because nlohmann makes an object of a braced list only when each
// element is a pair that starts with a string, as in the outer list.
json square(const std::string& id, int x, int y, int sheet = 0) {
  return {{"id", id}, {"w", 2}, {"h", 2}, {"fill", {{0, 1}, {0, 1}}}, {"x", x}, {"y", y}, {"sheet", sheet}};
}

TEST(RefinePieces, SlidesAndAnswersPositionsAndSheets) {
  json request = {{"items", {square("a", 5, 7), square("b", 9, 9), square("c", 3, 3, 2)}},
                  {"widthCells", 20},
                  {"spacingCells", 1}};
  auto r = host().invoke("refine_pieces", {{"request", request}});
  ASSERT_EQ(r.status, 200) << r.body;
  json got = r.json();
  EXPECT_EQ(got["positions"]["a"], (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(got["positions"]["b"], (json{{"x", 3}, {"y", 0}}));  // one free column between them
  // Indexed by sheet number, with 0 for sheet 1, which no piece uses. The other values match the
  // height the pieces reach, not how many there are: sheet 0 holds two pieces and sheet 2 one, yet
  // both give 2.
  EXPECT_EQ(got["sheets"], (json{2, 0, 2}));
  EXPECT_THAT(r.body, ::testing::StartsWith(R"({"positions":{)"));
  EXPECT_EQ(host()
                .invoke("refine_pieces",
                        {{"request", {{"items", json::array()}, {"widthCells", 1}, {"spacingCells", 0}}}})
                .body,
            R"({"positions":{},"sheets":[]})");
}

TEST(RefinePieces, Refusals) {
  auto base = json{{"items", {square("a", 0, 0)}}, {"widthCells", 20}, {"spacingCells", 0}};
  struct Case {
    const char* pointer;
    json value;
  } cases[] = {{"/widthCells", 0},        {"/spacingCells", -1},
               {"/spacingCells", 1001},   {"/items/0/w", 0},
               {"/items/0/h", 0},         {"/items/0/x", -10000000},
               {"/items/0/y", 10000000},  {"/items/0/x", -2147483648LL},
               {"/items/0/sheet", 100001}};
  for (const auto& c : cases) {
    json request = base;
    // The pointer replaces one value in a fresh copy of the valid request, so each refusal has a
    // single cause. The case -2147483648 tests more than the range: negating it overflows a 32-bit
    // int, so a check through the absolute value could let it pass.
    request[json::json_pointer(c.pointer)] = c.value;
    auto r = host().invoke("refine_pieces", {{"request", request}});
    EXPECT_EQ(r.body, "El pedido de ajuste no es válido") << c.pointer << " " << c.value;
  }
  // A field that is absent fails while the arguments are read, so the answer names the field
  // instead of giving the refusal sentence.
  json missing = base;
  missing.erase("spacingCells");
  auto r = host().invoke("refine_pieces", {{"request", missing}});
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, ::testing::HasSubstr("missing field `spacingCells`"));
  EXPECT_THAT(host().invoke("refine_pieces", {}).body, ::testing::HasSubstr("request"));
}

TEST(AdaptUnit, AnswersTheResultRecord) {
  json request = {{"baseFrame", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 200}}},
                  {"frame", {{"x", 10}, {"y", 20}, {"w", 100}, {"h", 200}}},
                  {"fit", "cover"},
                  {"anchor", "center"},
                  {"content", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 200}}},
                  {"contentBoxes", {{{"x", 0}, {"y", 0}, {"w", 100}, {"h", 200}}, nullptr}},
                  {"items", {{{"x", 40}, {"y", 40}, {"w", 10}, {"h", 10}}}},
                  {"elementPercent", nullptr}};
  auto r = host().invoke("adapt_unit", {{"request", request}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Both frames measure 100 by 200, so the scale is 1 and only the shift from (0, 0) to (10, 20)
  // is left in each matrix, also for the content whose box is null.
  EXPECT_EQ(r.body, R"({"contents":[[1.0,0.0,0.0,1.0,10.0,20.0],[1.0,0.0,0.0,1.0,10.0,20.0]],)"
                    R"("items":[[1.0,0.0,0.0,1.0,10.0,20.0]],"fixes":["none"],"holds":["span"]})");
  request["fit"] = "fill";
  auto bad = host().invoke("adapt_unit", {{"request", request}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, ::testing::HasSubstr("unknown variant \"fill\""));
  request["fit"] = "cover";
  request["baseFrame"]["w"] = 0;  // degenerate geometry is answered, with null for non-finite numbers
  auto odd = host().invoke("adapt_unit", {{"request", request}});
  EXPECT_EQ(odd.status, 200);
  EXPECT_THAT(odd.body, ::testing::HasSubstr("null"));
}

// A piece outline flattened from curves has tens of thousands of points: it is answered; past the bound
// the request is refused with the argument error, and the host answers the next call.
TEST(AdaptUnit, LongOutlinesAnsweredUpToTheBound) {
  // An ellipse of half-width r and half-height 1.5 r, without repeating the first point: r = 100
  // fills the 200 by 300 base frame and r = 90 the 180 by 270 one.
  auto outline = [](std::size_t n, double cx, double cy, double r) {
    json pts = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const double t = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n);
      pts.push_back({cx + r * std::cos(t), cy + 1.5 * r * std::sin(t)});
    }
    return pts;
  };
  json request = {
      {"baseFrame", {{"x", 0}, {"y", 0}, {"w", 200}, {"h", 300}}},
      {"frame", {{"x", 0}, {"y", 0}, {"w", 180}, {"h", 270}}},
      {"fit", "cover"},
      {"anchor", "center"},
      {"contentBoxes", json::array()},
      {"items",
       {{{"x", 90}, {"y", 20}, {"w", 20}, {"h", 20}}, {{"x", 10}, {"y", 140}, {"w", 180}, {"h", 20}}}},
      {"baseOutline", outline(20'000, 100, 150, 100)},
      {"outline", outline(20'000, 90, 135, 90)}};
  auto r = host().invoke("adapt_unit", {{"request", request}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  // The wide item spans x 10 to 190, about 10 clear of each side of the base outline at that
  // height. The new outline is only 180 wide, the item's own width, so at that size it cannot keep
  // the distance.
  EXPECT_EQ(r.json()["fixes"], (json{"none", "moved"}));  // the wide one no longer clears the narrower piece

  request["outline"] = outline(200'001, 90, 135, 90);
  auto refused = host().invoke("adapt_unit", {{"request", request}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body,
              ::testing::StartsWith("invalid args `request` for command `adapt_unit`: invalid length "
                                    "200001, expected at most 200000 points at line 1 column"));
  request["outline"] = outline(3, 90, 135, 90);
  EXPECT_EQ(host().invoke("adapt_unit", {{"request", request}}).status, 200);
}

}  // namespace
