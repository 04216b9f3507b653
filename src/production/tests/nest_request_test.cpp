// The nest_pieces body reader on its own: the computed workers and passes, cells, bounds and faults.
#include <gtest/gtest.h>

#include "nest/nest.hpp"
#include "production/nest_commands.hpp"

namespace quorvina::production {
namespace {

using namespace host;

std::string body(const std::string& json, const std::string& cells) {
  std::string b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((json.size() >> (8 * i)) & 0xFF));
  return b + json + cells;
}

std::string meta(const std::string& passes, const std::string& masks = "[]") {
  return R"({"job":9,"masks":)" + masks + R"(,"widthCells":5,"spacingCells":1,"passes":)" + passes +
         R"(,"timeLimitMs":10,"keepGarments":true,"maxLengthCells":-3})";
}

TEST(NestRequest, WorkersAndTotalPasses) {
  struct Case {
    const char* passes;
    unsigned processors;
    std::uint32_t workers, total;
  } cases[] = {
      {"3", 8, 7, 21}, {"3", 2, 1, 3}, {"3", 1, 1, 3}, {"3", 0, 1, 3}, {"4294967295", 3, 2, 4294967295u},
      {"0", 8, 7, 0}};
  for (const auto& c : cases) {
    auto r = read_nest_request(body(meta(c.passes), ""), c.processors);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->request.workers, c.workers) << c.passes << " " << c.processors;
    EXPECT_EQ(r->request.totalPasses, c.total) << c.passes << " " << c.processors;
  }
}

TEST(NestRequest, FieldsAndCells) {
  const std::string masks =
      R"([{"id":"a","w":2,"h":1,"rotations":[0,0,270],"garment":null,"tilted":[{"tilt":-45,"w":1,"h":1}]},
          {"id":"b","w":1,"h":2,"rotations":[],"garment":-7,"x":1}])";
  auto r = read_nest_request(body(meta("1", masks), std::string("\x01\x00\x07\x00\x02", 5) + "tail"), 4);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->job, 9u);
  const auto& q = r->request;
  ASSERT_EQ(q.masks.size(), 2u);
  EXPECT_EQ(q.masks[0].cells, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(q.masks[0].tilts.at(0).cells, (std::vector<std::uint8_t>{7}));
  EXPECT_EQ(q.masks[0].tilts.at(0).tilt, -45);
  EXPECT_EQ(q.masks[1].cells, (std::vector<std::uint8_t>{0, 2}));
  EXPECT_FALSE(q.masks[0].garment);
  EXPECT_EQ(q.masks[1].garment, -7);
  EXPECT_EQ(q.masks[0].rotations, (std::vector<std::int32_t>{0, 0, 270}));
  EXPECT_TRUE(q.keepGarments);
  EXPECT_EQ(q.blockLayout, core::nest::BlockLayout::Auto);
  EXPECT_EQ(q.maxLengthCells, -3);
  EXPECT_EQ(q.spacingCells, 1);
}

TEST(NestRequest, BoundsAreRefusedWithTheSentence) {
  const std::string invalid = "El pedido de acomodado no es válido";
  std::string many = "[";
  for (int i = 0; i < 17; ++i) many += std::string(i ? "," : "") + "0";
  many += "]";
  const std::string cases[] = {
      body(
          R"({"job":1,"masks":[{"id":"a","w":1,"h":1,"rotations":)" + many +
              R"(}],"widthCells":5,"spacingCells":0,"passes":1,"timeLimitMs":1,"keepGarments":false,"maxLengthCells":0})",
          "\1"),
      body(
          R"({"job":1,"masks":[],"widthCells":5,"spacingCells":1001,"passes":1,"timeLimitMs":1,"keepGarments":false,"maxLengthCells":0})",
          ""),
      body(
          R"({"job":1,"masks":[],"widthCells":5,"spacingCells":0,"passes":1,"timeLimitMs":3600001,"keepGarments":false,"maxLengthCells":0})",
          ""),
      // 20000 x 20000 cells claimed: beyond the body, and beyond the bound on all cells together.
      body(
          R"({"job":1,"masks":[{"id":"a","w":20000,"h":20000,"rotations":[0]}],"widthCells":5,"spacingCells":0,"passes":1,"timeLimitMs":1,"keepGarments":false,"maxLengthCells":0})",
          "\1"),
      body(
          R"({"job":1,"masks":[{"id":"a","w":2147483647,"h":2147483647,"rotations":[0]}],"widthCells":5,"spacingCells":0,"passes":1,"timeLimitMs":1,"keepGarments":false,"maxLengthCells":0})",
          "\1"),
      std::string("\xff\xff\xff\xff", 4),
  };
  for (const auto& b : cases) {
    auto r = read_nest_request(b, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), invalid);
  }
}

// Two pieces of one garment, w x 1 and 1 x h (w > h), laid out side by side: a block of (w + 1) x h cells,
// and its copy turned by 0, the only rotation both allow. 20171 + 6653 cells of masks and 2 * 20172 * 6653
// of the block come to 256 MiB exactly; one more cell anywhere is refused before any block is built.
TEST(NestRequest, GarmentBlocksCountIntoTheCellBound) {
  const int w = 20171, h = 6653;
  auto request = [&](bool keep, int extra) {
    std::string masks = R"([{"id":"a","w":)" + std::to_string(w) + R"(,"h":1,"rotations":[0],"garment":4},)" +
                        R"({"id":"b","w":1,"h":)" + std::to_string(h) + R"(,"rotations":[0],"garment":4})";
    if (extra) masks += R"(,{"id":"c","w":)" + std::to_string(extra) + R"(,"h":1,"rotations":[0]})";
    return body(R"({"job":1,"masks":)" + masks + R"(],"widthCells":30000,"spacingCells":0,"passes":1,)" +
                    R"("timeLimitMs":1,"keepGarments":)" + (keep ? "true" : "false") +
                    R"(,"maxLengthCells":0})",
                std::string(static_cast<std::size_t>(w + h + extra), '\1'));
  };
  EXPECT_EQ(std::uint64_t{w} + h + 2ull * (w + 1) * h, kMaxNestCells);
  auto edge = read_nest_request(request(true, 0), 4);
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->request.masks.at(0).cells.size(), std::size_t{w});  // the masks are back in place
  EXPECT_EQ(edge->request.masks.at(1).cells.size(), std::size_t{h});
  EXPECT_EQ(edge->request.masks.at(1).id, "b");
  EXPECT_TRUE(edge->request.keepGarments);
  auto over = read_nest_request(request(true, 1), 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "El pedido de acomodado no es válido");
  EXPECT_TRUE(read_nest_request(request(false, 1), 4));  // without blocks only the body's cells count
}

// A mask 1 x h that may lie at 0 or 90 with spacing 1: runs and dilated runs of h + (h + 2) and 1 + 3 rows,
// and one pass's sheets of h + 1 rows, 3h + 7 in all. At h = 5,592,403 that is the row bound exactly; one
// row more is refused before any piece is built, whatever the processors.
TEST(NestRequest, TallMasksCountIntoTheRowBound) {
  auto request = [](int h) {
    return body(R"({"job":1,"masks":[{"id":"a","w":1,"h":)" + std::to_string(h) +
                    R"(,"rotations":[0,90]}],"widthCells":6000000,"spacingCells":1,"passes":1,)" +
                    R"("timeLimitMs":1,"keepGarments":false,"maxLengthCells":0})",
                std::string(static_cast<std::size_t>(h), '\1'));
  };
  const int h = 5'592'403;
  EXPECT_EQ(3ull * h + 7, core::nest::kMaxNestRows);
  for (unsigned processors : {1u, 64u}) {
    auto edge = read_nest_request(request(h), processors);
    ASSERT_TRUE(edge) << edge.error();
    EXPECT_EQ(edge->request.masks.at(0).cells.size(), std::size_t{h});
    auto over = read_nest_request(request(h + 1), processors);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "El pedido de acomodado no es válido");
  }
}

// Two masks 1 x 2,000,000 of one garment hold 12,000,000 rows on their own (runs, dilated runs and one
// pass's sheets); kept together as a block of 2 x 2,000,000 they add 6,000,000 more, beyond the bound.
TEST(NestRequest, GarmentBlockRowsCountIntoTheRowBound) {
  const int h = 2'000'000;
  auto request = [&](bool keep) {
    const std::string mask =
        R"({"id":"a","w":1,"h":)" + std::to_string(h) + R"(,"rotations":[0],"garment":1})";
    return body(R"({"job":1,"masks":[)" + mask + "," + mask +
                    R"(],"widthCells":10,"spacingCells":0,"passes":1,"timeLimitMs":1,"keepGarments":)" +
                    (keep ? "true" : "false") + R"(,"maxLengthCells":0})",
                std::string(2 * static_cast<std::size_t>(h), '\1'));
  };
  EXPECT_TRUE(read_nest_request(request(false), 4));
  auto kept = read_nest_request(request(true), 4);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "El pedido de acomodado no es válido");
}

TEST(NestRequest, JsonFaultsAreTheReadersDescription) {
  auto r = read_nest_request(body(R"({"job":1,"job":2})", ""), 4);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("duplicate field `job`"), std::string::npos) << r.error();
  r = read_nest_request(body(meta("1") + "x", ""), 4);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  r = read_nest_request(body(R"({"job":1,"masks":[],"widthCells":2147483648})", ""), 4);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("i32"), std::string::npos) << r.error();

  // Neither a byte-order mark before the object nor a NUL byte and text after it are blanks.
  struct Case {
    std::string head;
    const char* fault;
  } cases[] = {
      {"\xEF\xBB\xBF" + meta("1"), "expected value at line 1 column 1"},
      {meta("1") + std::string(1, '\0'), "trailing characters at line 1 column "},
      {meta("1") + std::string("\n \0xyz", 6), "trailing characters at line 2 column 2"},
  };
  for (const auto& c : cases) {
    r = read_nest_request(body(c.head, ""), 4);
    ASSERT_FALSE(r) << c.fault;
    EXPECT_NE(r.error().find(c.fault), std::string::npos) << r.error();
  }
  EXPECT_TRUE(read_nest_request(body(" \t\r\n" + meta("1") + "\n ", ""), 4));
}

}  // namespace
}  // namespace quorvina::production
