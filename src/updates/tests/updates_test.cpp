// Version precedence, the forms of a minisign public key, malformed signatures and the feed's reading.
#include "updates/updates.hpp"

#include <gtest/gtest.h>

#include "updates/minisign.hpp"
#include "updates/semver.hpp"

namespace quorvina::updates {
namespace {

TEST(Semver, PrecedenceAndRefusals) {
  // Each is below the next (semver.org's own list, and numbers compared as numbers).
  const char* order[] = {"0.9.99",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                         "1.0.0",       "1.0.9",        "1.0.38-rc.1",   "1.0.38",
                         "1.0.39-beta", "1.0.39",       "1.2.0",         "10.0.0"};
  // Only neighbours are compared, in both directions, so a wrong order is reported with the exact
  // pair that broke it. The ASSERT stops the test before an unread version is dereferenced.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = read_version(order[i]), b = read_version(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i] << " " << order[i + 1];
    EXPECT_LT(compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(compare(*b, *a), 0);
  }
  // The build metadata is checked for form but not stored, so both texts give the same Version.
  EXPECT_EQ(compare(*read_version("1.0.38+build.5"), *read_version("1.0.38")), 0);
  // Each text breaks one rule of the reader. The last has the right shape, but its major number is
  // above 18446744073709551615, the largest 64-bit value, so the conversion overflows and the text
  // is refused.
  for (const char* bad : {"", "1", "1.0", "v1.0.38", "1.0.38.1", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                          "1.0.x", "1.0.0-a_b", " 1.0.0", "99999999999999999999.0.0"})
    EXPECT_FALSE(read_version(bad)) << bad;
}

TEST(Minisign, PublicKeyForms) {
  const std::string line = "RWSbitmz8zbpeIx4Knn+c2mOANgzVHQ6n3v0EEfg9evO6vmZY1HsOBV3";
  const std::string file = "untrusted comment: minisign public key 78E936F3B3D98A9B\n" + line + "\n";
  // The file base64-encoded, as some release tools give it.
  const std::string encoded =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzhFOTM2RjNCM0Q5OEE5QgpSV1NiaXRtejh6YnBlSXg0S25uK2"
      "My"
      "bU9BTmd6VkhRNm4zdjBFRWZnOWV2TzZ2bVpZMUhzT0JWMwo=";
  // The same key goes in as the bare line, as the whole file and as that file encoded, so the
  // three results must agree.
  auto a = read_public_key(line), b = read_public_key(file), c = read_public_key(encoded);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->key, c->key);
  EXPECT_EQ(a->key_id, b->key_id);
  // These cover empty text, a key line cut short, a comment with no key line after it, and text
  // outside the base64 alphabet.
  for (const char* bad : {"", "RWS", "untrusted comment: x\n", "not base64 at all!"})
    EXPECT_FALSE(read_public_key(bad)) << bad;
}

TEST(Minisign, MalformedSignaturesAreRefused) {
  // The second text has all four lines in place but far too few bytes for a signature, so the line
  // count alone must not be enough.
  for (const char* bad : {"", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
                          "untrusted comment: x\nonly two lines\n", "bm90IGEgc2lnbmF0dXJl"})
    EXPECT_FALSE(read_signature(bad)) << bad;
}

TEST(Feed, NewerOnlyAndWhatItMustHold) {
  // The platforms member is kept apart so that the cases below can join it to different heads and
  // differ in one member only.
  const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://h/x","signature":"s"}})";
  auto found = read_feed(R"({"version":"1.0.39","notes":"n",)" + entry + "}", "1.0.38");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "1.0.39");
  EXPECT_EQ((*found)->notes, "n");
  EXPECT_EQ((*found)->url, "https://h/x");
  EXPECT_EQ((*found)->signature, "s");
  // Nothing newer: the rest of the feed does not matter.
  auto same = read_feed(R"({"version":"1.0.38"})", "1.0.38");
  ASSERT_TRUE(same);
  // A feed that is not newer is a success holding an empty optional, not an error, even though
  // this one has no platforms.
  EXPECT_FALSE(*same);
  // The version is newer here, so reading goes past the version comparison and reaches the check
  // of the notes.
  EXPECT_EQ(read_feed(R"({"version":"1.0.39","notes":5,)" + entry + "}", "1.0.38").error(),
            "the release feed's `notes` is not text");
  EXPECT_EQ(read_feed(R"({"notes":"n"})", "1.0.38").error(), "the release feed has no `version` text");
  EXPECT_EQ(read_feed(R"([1])", "1.0.38").error(), "the release feed is not a JSON object");
  EXPECT_EQ(
      read_feed(R"({"version":"1.0.39","platforms":{"linux-x86_64":{"signature":"s"}}})", "1.0.38").error(),
      "the release feed's build for linux-x86_64 has no `url`");
}

}  // namespace
}  // namespace quorvina::updates
