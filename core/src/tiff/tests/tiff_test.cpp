// The channel TIFF prefix byte by byte.
#include "tiff/tiff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorvina::core::tiff {
namespace {

// Little-endian read. The casts to unsigned char matter where char is signed: a byte such as 0xFA
// would otherwise extend and set the upper half of the result.
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                            << 8);
}
std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
// Big-endian, for the sizes inside the resource blocks; the TIFF fields around them are read with
// u16 and u32.
std::uint32_t be32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
// Takes ints so that values above 127 can be listed without a narrowing error, and keeps zero
// bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

// The value is read as a whole u32 even for an inline SHORT. That works because the writer zeroes
// the two bytes after it.
struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count, value;
};
Entry entry(const std::string& b, int k) {
  // Entries follow the 8-byte file header and the 2-byte entry count, 12 bytes apart: entry 12
  // starts at 154.
  std::size_t at = 10 + 12 * k;
  return {u16(b, at), u16(b, at + 2), u32(b, at + 4), u32(b, at + 8)};
}

// Empty colors are replaced by one colour per name. A failed write is recorded without stopping
// the test, and the caller then gets an empty string.
std::string header(std::vector<std::string> names, std::vector<Rgb> colors = {}, std::uint32_t w = 10,
                   std::uint32_t h = 20, double dpi = 72) {
  if (colors.empty()) colors.assign(names.size(), Rgb{1, 2, 3});
  auto r = write_tiff_header(w, h, dpi, names, colors);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

TEST(TiffHeader, NoSpotChannels) {
  std::string b = header({});
  // 208 bytes up to the resources, then 12 for the empty name block and 16 for the display block,
  // whose data is just its 4-byte version.
  EXPECT_EQ(b.size(), 236u);
  EXPECT_EQ(b.substr(0, 8), bytes({'I', 'I', 42, 0, 8, 0, 0, 0}));
  EXPECT_EQ(u16(b, 8), 14);
  // Each row is tag, type, count, value. Strip bytes are 10 * 20 * 4 = 800, and the strip offset
  // 236 equals the length of the prefix.
  const Entry want[] = {{256, 4, 1, 10},  {257, 4, 1, 20},    {258, 3, 4, 182}, {259, 3, 1, 1},
                        {262, 3, 1, 2},   {273, 4, 1, 236},   {277, 3, 1, 4},   {278, 4, 1, 20},
                        {279, 4, 1, 800}, {282, 5, 1, 192},   {283, 5, 1, 200}, {296, 3, 1, 2},
                        {338, 3, 1, 2},   {34377, 7, 28, 208}};
  for (int k = 0; k < 14; ++k) {
    Entry e = entry(b, k);
    EXPECT_EQ(e.tag, want[k].tag) << k;
    EXPECT_EQ(e.type, want[k].type) << k;
    EXPECT_EQ(e.count, want[k].count) << k;
    EXPECT_EQ(e.value, want[k].value) << k;
  }
  // The next-directory offset sits right after the entries: 10 + 14 * 12 = 178.
  EXPECT_EQ(u32(b, 178), 0u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(u16(b, 182 + 2 * k), 8);
  EXPECT_EQ(u16(b, 190), 2);
  EXPECT_EQ(u32(b, 192), 7200u);
  EXPECT_EQ(u32(b, 196), 100u);
  EXPECT_EQ(u32(b, 200), 7200u);
  EXPECT_EQ(b.substr(208, 12), std::string("8BIM") + bytes({0x03, 0xEE, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.substr(220, 16), std::string("8BIM") + bytes({0x04, 0x35, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1}));
}

TEST(TiffHeader, ExtraSamplesLayoutBySpotCount) {
  std::string one = header({"A"});
  Entry e1 = entry(one, 12);
  EXPECT_EQ(e1.count, 2u);
  // Two SHORTs fill the four value bytes exactly, so the entry holds 2 and 0 themselves instead of
  // an offset. The array is still written at 192.
  EXPECT_EQ(one.substr(10 + 12 * 12 + 8, 4), bytes({2, 0, 0, 0}));
  EXPECT_EQ(u16(one, 192), 2);
  EXPECT_EQ(u16(one, 194), 0);
  EXPECT_EQ(entry(one, 9).value, 196u);
  EXPECT_EQ(entry(one, 6).value, 5u);

  std::string two = header({"A", "B"});
  Entry e2 = entry(two, 12);
  EXPECT_EQ(e2.count, 3u);
  // Three SHORTs take 6 bytes and no longer fit in the entry, so the value becomes the offset 190
  // + 2 * 2.
  EXPECT_EQ(e2.value, 194u);
  EXPECT_EQ(u16(two, 194), 2);
  EXPECT_EQ(u16(two, 196), 0);
  EXPECT_EQ(u16(two, 198), 0);
  EXPECT_EQ(entry(two, 2).count, 6u);
  EXPECT_EQ(entry(two, 8).value, 10u * 20 * 6);
  EXPECT_EQ(entry(two, 5).value, two.size());
  EXPECT_EQ(two.size() % 2, 0u);
}

TEST(TiffHeader, ChannelNameBytes) {
  EXPECT_EQ(channel_name_bytes("Flúor"), bytes({0x46, 0x6C, 0xFA, 0x6F, 0x72}));
  // The euro sign is U+20AC, and only its low byte 0xAC is kept.
  EXPECT_EQ(channel_name_bytes("a€"), bytes({'a', 0xAC}));
  // U+1F600 has the leading surrogate 0xD800 + (0xF600 >> 10) = 0xD83D, whose low byte is 0x3D.
  EXPECT_EQ(channel_name_bytes("\xF0\x9F\x98\x80"), bytes({0x3D}));
  EXPECT_EQ(channel_name_bytes(std::string(300, 'x')).size(), 255u);
  EXPECT_EQ(channel_name_bytes(std::string(300, 'x') + "é").size(), 255u);
  EXPECT_EQ(channel_name_bytes(""), "");
  EXPECT_EQ(channel_name_bytes("\xFF"
                               "a"),
            bytes({0xFD, 'a'}));  // malformed UTF-8 never crashes
  // The cut-off lead byte is replaced and skipped alone, then the stray continuation byte is
  // replaced in turn, giving two marks.
  EXPECT_EQ(channel_name_bytes("\xE2\x82"), bytes({0xFD, 0xFD}));
}

TEST(TiffHeader, NameBlockPaddingAndLongNames) {
  // "Flúor": name data 1 + 5 = 6 bytes (even); "Ab": 3 bytes (odd) -> size 4 and a pad byte.
  std::string odd = header({"Ab"});
  std::size_t at = 192 + 4;  // 208 + 4S with S = 1 is 212
  at = 212;
  EXPECT_EQ(odd.substr(at, 4), "8BIM");
  EXPECT_EQ(be32(odd, at + 8), 4u);
  EXPECT_EQ(odd.substr(at + 12, 4), bytes({2, 'A', 'b', 0}));
  EXPECT_EQ(odd.substr(at + 16, 4), "8BIM");

  // The long name is cut to 255 bytes, so the data is 1 + 255 for it and 1 for the empty name.
  // With two spots the resources start at 208 + 4 * 2 = 216.
  std::string longer = header({std::string(300, 'n'), ""});
  at = 216;
  EXPECT_EQ(static_cast<unsigned char>(longer[at + 12]), 255);
  EXPECT_EQ(longer[at + 12 + 256], '\0');  // the empty name is the single byte 0
  EXPECT_EQ(be32(longer, at + 8), 258u);   // 257 bytes padded to even
}

TEST(TiffHeader, DisplayColours) {
  std::string b = header({"Naranja"}, {Rgb{255, 128, 0}});
  // Name block: 12 + 8 = 20 bytes at 212; display block at 232, data at 244.
  std::size_t d = 212 + 20 + 12;
  EXPECT_EQ(b.substr(d, 4), bytes({0, 0, 0, 1}));
  // Each 8-bit component is widened by 257, so 128 becomes 0x8080 and 255 becomes 0xFFFF.
  EXPECT_EQ(b.substr(d + 4, 14), bytes({0, 0, 0xFF, 0xFF, 0x80, 0x80, 0, 0, 0, 0, 0, 100, 2, 0}));
  EXPECT_EQ(b.size(), d + 18);
}

TEST(TiffHeader, Resolution) {
  EXPECT_EQ(resolution_numerator(299.996), 30000u);
  EXPECT_EQ(resolution_numerator(72), 7200u);
  EXPECT_EQ(resolution_numerator(0.005), 1u);  // half away from zero
  EXPECT_EQ(resolution_numerator(-5), 0u);
  EXPECT_EQ(resolution_numerator(1e300), 4294967295u);
  EXPECT_EQ(resolution_numerator(std::nan("")), 0u);
}

TEST(TiffHeader, SizeLimit) {
  // 25000 * 35000 * 4 is exactly 3,500,000,000, the largest strip accepted; one more row passes
  // it.
  EXPECT_TRUE(write_tiff_header(25000, 35000, 72, {}, {}).has_value());
  auto big = write_tiff_header(25000, 35001, 72, {}, {});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), kTooLarge);
  // Here the product with the sample count exceeds 64 bits, so the refusal comes from the overflow
  // check and not from a wrapped small number.
  auto huge = write_tiff_header(4294967295u, 4294967295u, 72, {}, {});
  ASSERT_FALSE(huge.has_value());
  std::vector<std::string> names(2, "x");
  // Two spots raise the samples to 6, so a size that fits without inks is refused.
  EXPECT_FALSE(write_tiff_header(25000, 35000, 72, names, {}).has_value());
}

TEST(TiffHeader, IfdEntryEncoding) {
  // The filler is not zero, so the comparison shows that the unused half of an inline SHORT is
  // really cleared.
  std::string b(24, '\x55');
  std::size_t pos = 0;
  ifd_entry(b, pos, 259, Short, 1, 0x1234);
  EXPECT_EQ(pos, 12u);
  EXPECT_EQ(b.substr(0, 12), bytes({0x03, 0x01, 3, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0}));
  ifd_entry(b, pos, 338, Short, 2, 2);
  EXPECT_EQ(b.substr(12, 12), bytes({0x52, 0x01, 3, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(TiffHeader, ResourceBlock) {
  EXPECT_EQ(image_resource_block(1006, ""), std::string("8BIM") + bytes({3, 0xEE, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(image_resource_block(0x0102, "abc"),
            std::string("8BIM") + bytes({1, 2, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c', 0}));
}

}  // namespace
}  // namespace quorvina::core::tiff
