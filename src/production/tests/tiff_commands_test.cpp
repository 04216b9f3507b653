// The TIFF job pieces on their own: the x-job reader, the meta reader and the band conversion.
#include "production/tiff_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvina::production {
namespace {

using namespace host;

// The table covers the largest 32-bit value, 4294967295, and the next one, which is refused and
// not wrapped to 0. One plus is dropped, so "++7" still fails on its second.
TEST(TiffJobNumber, DecimalWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {{"7", 7},    {"+7", 7},  {"0007", 7}, {"4294967295", 4294967295u},
               {"-7", {}},  {" 7", {}}, {"7 ", {}},  {"7a", {}},
               {"", {}},    {"+", {}},  {"++7", {}}, {"4294967296", {}},
               {"0x7", {}}, {"\t7", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_job_number(c.text), c.value) << '"' << c.text << '"';
}

TEST(TiffMetaReader, FieldsAndFaults) {
  auto ok =
      read_tiff_meta(*json::parse(R"({"width":3,"height":2,"dpi":300,"names":["A"],"colors":[[1,2,3]]})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->width, 3u);
  EXPECT_EQ(ok->colors.at(0)[2], 3);
  // Each text breaks one rule: a negative or fractional width, a dpi that is text, a colour part
  // of 256, colours of two and four parts, no colors, and a repeated width.
  const char* bad[] = {
      R"({"width":-1,"height":2,"dpi":300,"names":[],"colors":[]})",
      R"({"width":1.5,"height":2,"dpi":300,"names":[],"colors":[]})",
      R"({"width":1,"height":2,"dpi":"x","names":[],"colors":[]})",
      R"({"width":1,"height":2,"dpi":1,"names":[],"colors":[[256,0,0]]})",
      R"({"width":1,"height":2,"dpi":1,"names":[],"colors":[[1,2]]})",
      R"({"width":1,"height":2,"dpi":1,"names":[],"colors":[[1,2,3,4]]})",
      R"({"width":1,"height":2,"dpi":1,"names":[]})",
      R"({"width":1,"width":1,"height":2,"dpi":1,"names":[],"colors":[]})",
  };
  for (const char* text : bad) {
    auto v = json::parse(text);
    if (!v) continue;  // a repeated key is already a reader fault
    EXPECT_FALSE(read_tiff_meta(*v)) << text;
  }
}

// With 349,542 pixels even the smallest record, 4 bytes, makes 1,398,168 bytes, more than the
// 1,048,576 of the buffer. Spot counts 0, 1 and 2 take the fixed conversions and 5 takes
// convert_any, so both paths are held to the same layout.
TEST(TiffWriter, BandRecordsInvertCoverageAndSpanBufferFlushes) {
  // The process id keeps test runs going on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("qv-tiff-writer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (std::size_t spots : {0u, 1u, 2u, 5u}) {
    std::string path = (dir / ("w" + std::to_string(spots))).string();
    auto w = TiffWriter::create(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("PFX"));
    // More pixels than one buffer holds, so that records straddle flushes.
    const std::size_t pixels = TiffWriter::kBufferSize / 3 + 17;
    std::string body(pixels * (4 + spots), '\0');
    // 31 is odd, so the bytes run through all 256 values before repeating (7, 38, 69 and on), and
    // a byte taken from a neighbouring place shows up.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
    ASSERT_TRUE(w->write_band(reinterpret_cast<const unsigned char*>(body.data()), pixels, spots));
    // sync_and_close drops what is still buffered, so the flush has to come first.
    ASSERT_TRUE(w->flush());
    ASSERT_TRUE(w->sync_and_close());
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string got = s.str();
    ASSERT_EQ(got.size(), 3 + pixels * (4 + spots));
    EXPECT_EQ(got.substr(0, 3), "PFX");
    bool same = true;
    // The loop ends at the first wrong pixel, which gives one failure message and not hundreds of
    // thousands.
    for (std::size_t i = 0; i < pixels && same; ++i) {
      const std::size_t at = 3 + i * (4 + spots);
      same = got.compare(at, 4, body, 4 * i, 4) == 0;
      for (std::size_t k = 0; k < spots; ++k)
        same = same && static_cast<unsigned char>(got[at + 4 + k]) ==
                           255 - static_cast<unsigned char>(body[4 * pixels + k * pixels + i]);
      EXPECT_TRUE(same) << "pixel " << i << " spots " << spots;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(TiffWriter, CoverageExtremes) {
  auto path = (std::filesystem::temp_directory_path() / ("qv-tiff-x-" + std::to_string(::getpid()))).string();
  auto w = TiffWriter::create(path);
  ASSERT_TRUE(w);
  const unsigned char body[] = {1, 2, 3, 4, 9, 8, 7, 6, 255, 0};  // two pixels, one spot plane
  ASSERT_TRUE(w->write_band(body, 2, 1));
  ASSERT_TRUE(w->flush());
  w->close();
  std::ifstream in(path, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // The length 10 is given because the fifth byte is NUL, where a plain C string would end. It is
  // the inverse of coverage 255; coverage 0 becomes the final FF.
  EXPECT_EQ(got, std::string("\x01\x02\x03\x04\x00\x09\x08\x07\x06\xFF", 10));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorvina::production
