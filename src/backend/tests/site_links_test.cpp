// The addresses of the page keys, the rule for outside links and the encoding of shared texts.
#include "backend/site_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorvina::backend;

// The failure text, or "(accepted)".
template <class T>
std::string failure(const std::expected<T, std::string>& r) {
  // An accepted result has no error to read, so it yields a fixed marker instead; a case that
  // should have been refused then shows up as a plain text mismatch.
  return r ? std::string("(accepted)") : r.error();
}

// A made-up site with the three kinds of address the keys build on. The share address ends in
// "text=" because the encoded text is appended to it directly: "share:" with nothing after it
// gives this address unchanged.
quorvina::host::Config config() {
  quorvina::host::Config c;
  c.site_url = "https://site.test";
  c.share_url = "https://chat.test/?text=";
  c.support_url =
      "https://chat.test/5491150000000?text=Hola%2C%20uso%20Quorvina%20y%20quiero%20hacer%20una%20consulta.";
  c.link_hosts = {"video.test",     "www.video.test", "vid.test",      "photo.test",
                  "www.photo.test", "site.test",      "www.site.test", "chat.test"};
  return c;
}

// Page names are matched exactly, with case and spaces counting, while the part after a prefix
// such as "team:" follows that prefix's own rule and has its own failure text.
TEST(SiteAddress, Keys) {
  struct Case {
    std::string page;
    std::string address;  // or the failure text
    // Chooses which side of the result is compared with the text above.
    bool ok;
  };
  // White space around a team or sheet code is dropped, including the no-break and ideographic
  // spaces, but a link is never trimmed: one leading space refuses it. "Ab12" is long enough for a
  // team and too short for a sheet. The NUL case passes its length, 27, because the literal would
  // otherwise end at the NUL, and "\x7F" is split from "b" because the escape would take the "b"
  // as another hex digit.
  const std::vector<Case> cases = {
      {"home", "https://site.test", true},
      {"tutorial", "https://site.test/tutorial", true},
      {"account", "https://site.test/cuenta", true},
      {"credits", "https://site.test/cuenta#creditos", true},
      {"credits-history", "https://site.test/cuenta#movimientos", true},
      {"register", "https://site.test/registro", true},
      {"whatsapp", config().support_url, true},
      {"Home", "Página desconocida", false},
      {"home ", "Página desconocida", false},
      {"", "Página desconocida", false},
      {"cuenta", "Página desconocida", false},
      {"team:Ab12", "https://site.test/cuenta/equipos/Ab12", true},
      {"team: Ab12cd34 ", "https://site.test/cuenta/equipos/Ab12cd34", true},
      {"team:", "Link desconocido.", false},
      {"team:Ab1", "Link desconocido.", false},
      {"team:Ab12/../x", "Link desconocido.", false},
      {"Team:Ab12", "Página desconocida", false},
      {"sheet:Ab12cd34", "https://site.test/f/Ab12cd34", true},
      {"sheet:\u00A0Ab12cd34\u3000", "https://site.test/f/Ab12cd34", true},
      {"sheet:Ab12", "Ficha desconocida.", false},
      {"sheet:Ab12cd34?x=1", "Ficha desconocida.", false},
      {"share:", "https://chat.test/?text=", true},
      {"share:Hola mundo", "https://chat.test/?text=Hola%20mundo", true},
      {"share:á*'~-._", "https://chat.test/?text=%C3%A1%2A%27~-._", true},
      {"share:a&text=b#c", "https://chat.test/?text=a%26text%3Db%23c", true},
      {"link:https://video.test/watch?v=1", "https://video.test/watch?v=1", true},
      {"link:https://VIDEO.Test/watch", "https://VIDEO.Test/watch", true},
      {"link:https://vid.test", "https://vid.test", true},
      {"link:https://chat.test#x", "https://chat.test#x", true},
      {"link:https://photo.test?x", "https://photo.test?x", true},
      {"link:http://video.test/", "Enlace no permitido", false},
      {"link:HTTPS://video.test/", "Enlace no permitido", false},
      {"link:https://video.test:443/", "Enlace no permitido", false},
      {"link:https://user@video.test/", "Enlace no permitido", false},
      {"link:https://video.test@evil.test/", "Enlace no permitido", false},
      {"link:https://video.test./", "Enlace no permitido", false},
      {"link:https://evil.test/video.test", "Enlace no permitido", false},
      {"link:https://evil.test/https://video.test/", "Enlace no permitido", false},
      {"link:https://evil.test?https://video.test", "Enlace no permitido", false},
      {"link:https://evil.test\\@video.test", "Enlace no permitido", false},
      {"link:https://video.test\\.evil.test/", "Enlace no permitido", false},
      {"link:https://video.test.evil.test/", "Enlace no permitido", false},
      {"link:https://xvideo.test/", "Enlace no permitido", false},
      {"link:https:///video.test", "Enlace no permitido", false},
      {"link:https://", "Enlace no permitido", false},
      {"link:", "Enlace no permitido", false},
      {"link: https://video.test/", "Enlace no permitido", false},
      {"link:https://video.test/a b", "Enlace no permitido", false},
      {"link:https://video.test/a\tb", "Enlace no permitido", false},
      {"link:https://video.test/\n", "Enlace no permitido", false},
      {"link:https://video.test/a\u00A0b", "Enlace no permitido", false},
      {"link:https://video.test/a\u3000b", "Enlace no permitido", false},
      {"link:https://video.test/a\u2028b", "Enlace no permitido", false},
      {"link:https://video.test/a\u0085b", "Enlace no permitido", false},
      {"link:https://video.test/a\u0090b", "Enlace no permitido", false},
      {"link:https://video.test/a\x7F"
       "b",
       "Enlace no permitido", false},
      {std::string("link:https://video.test/a\0b", 27), "Enlace no permitido", false},
      {"link:https://video.test/\u00E1", "https://video.test/\u00E1", true},
  };
  for (const auto& c : cases) {
    auto r = site_address(config(), c.page);
    // Comparing the result itself with a string holds only for an accepted address, so a refusal
    // cannot pass here even if its text were the same.
    if (c.ok)
      EXPECT_EQ(r, c.address) << c.page;
    else
      EXPECT_EQ(failure(r), c.address) << c.page;
  }
}

// The limit counts characters of the original text, neither its bytes nor the longer encoded form.
TEST(SiteAddress, ShareTextIsCutToAThousandCharacters) {
  std::string text;
  // One-byte and two-byte characters alternate, so the first 1000 characters take 1500 bytes and a
  // cut by bytes would end elsewhere.
  for (int i = 0; i < 1500; ++i) text += (i % 2) ? "é" : "a";
  std::string expected = "https://chat.test/?text=";
  // The kept part is 500 "a" and 500 "%C3%A9", 3500 characters once encoded, which shows that the
  // cut comes before the encoding.
  for (int i = 0; i < 1000; ++i) expected += (i % 2) ? "%C3%A9" : "a";
  EXPECT_EQ(site_address(config(), "share:" + text), expected);
  // Four-byte characters count once each.
  std::string emoji;
  // One character more than the limit, so exactly one has to be dropped.
  for (int i = 0; i < 1001; ++i) emoji += "\U0001F600";
  std::string encoded = share_text(emoji);
  // Four bytes, each written as three characters, make 12 for every emoji kept.
  EXPECT_EQ(encoded.size(), 1000u * 12);
  EXPECT_TRUE(encoded.starts_with("%F0%9F%98%80"));
}

}  // namespace
