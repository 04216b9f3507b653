// The readers of what the page sends for sheets and team links (base64 pictures, codes, picture names,
// the JPEG checks) and the sentences of failed requests.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

#include "backend/team_link.hpp"
#include "backend/tech_sheet.hpp"

namespace {

using namespace quorvina::backend;

// The failure text, or "(accepted)".
template <class T>
std::string failure(const std::expected<T, std::string>& r) {
  // A result that was wrongly accepted gives a readable mismatch this way, instead of error()
  // being called on a result that has none.
  return r ? std::string("(accepted)") : r.error();
}
using nlohmann::json;

// A separate encoder, so the round trip below does not depend on the code under test. Three bytes
// become four characters of 6 bits: "Man" is 4D 61 6E, which splits into 19, 22, 5 and 46, giving
// "TWFu".
std::string encode_base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as FF would otherwise turn into a
    // negative number and set bits that belong to its neighbours.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  // One byte is left over: its 8 bits fill two characters, the last 4 bits being zero, so "M"
  // gives "TQ==".
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    // No mask is needed here, as the value has at most 24 bits and the shift leaves 6.
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    // Two bytes left over give three characters with two zero bits at the end: "Ma" becomes
    // "TWE=".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

TEST(DecodeBase64, ReadsLeniently) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // "=" is skipped like white space wherever it stands and does not end the text, so "T=W=F=u"
  // reads as "TWFu". A last group of two characters gives one byte and one of three gives two. In
  // "TR==" the values are 19 and 17: the first 8 bits are "M" and the remaining 0001 is dropped.
  const std::vector<Case> cases = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TWE", "Ma"},
      {"TQ==", "M"},
      {"TQ", "M"},
      {"T", ""},  // a last group of one value gives nothing
      {"TWFuT", "Man"},
      {"TR==", "M"},  // left-over low bits need not be zero
      {"TWG", "Ma"},  // nor here (G leaves 10 behind)
      {"TW\r\nFu", "Man"},
      {"T=W=F=u", "Man"},
      {"====", ""},
      {" \tTW\fFu\n\r ", "Man"},
      {"TWFu\nTWFu\n", "ManMan"},
      {"+/+/", "\xFB\xFF\xBF"},
      // Anything outside the alphabet refuses the whole text.
      {"data:image/jpeg;base64,/9j/", std::nullopt},
      {"TWFu,", std::nullopt},
      {"TW-u", std::nullopt},  // the URL-safe alphabet is not read
      {"TW_u", std::nullopt},
      {"TWFu\v", std::nullopt},  // vertical tab is not among the white space skipped
      {std::string("TW\0u", 4), std::nullopt},
      {"TWF\xC3\xA1", std::nullopt},
      {"TWFu\xA0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

TEST(DecodeBase64, EncodedBytesOfEveryLengthComeBackWithLineBreaksAnywhere) {
  // A fixed seed gives the same bytes and breaks in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The lengths 0 to 199 cover the three possible remainders of a division by 3, and so the three
  // endings the encoder can write.
  for (std::size_t n = 0; n < 200; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string text = encode_base64(bytes);
    EXPECT_EQ(decode_base64(text), bytes) << n;
    std::string broken;
    for (std::size_t i = 0; i < text.size(); ++i) {
      broken += text[i];
      // After about one character in five comes a line break or a "=", also in the middle of a
      // group of four. The reader must carry its unfinished group across them.
      if (rng() % 5 == 0) broken += (rng() % 2) ? "\r\n" : "=";
    }
    EXPECT_EQ(decode_base64(broken), bytes) << broken;
  }
}

// libsodium's reader, with the same characters to skip, refuses what ours must read: left-over bits that
// are not zero and a last group of one value. (It also skips NUL bytes, through strchr on the list.)
TEST(DecodeBase64, LibsodiumRefusesLeftOverBitsSoItIsNotUsed) {
  // sodium_init returns 0 the first time, 1 when the library is already set up and a negative
  // number on failure, so both 0 and 1 are fine.
  ASSERT_GE(sodium_init(), 0);
  auto sodium = [](const std::string& text) -> std::optional<std::string> {
    // As large as the text, which is more than enough because four characters give at most three
    // bytes. It is cut to the real length after decoding.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    // "=" is in the list of characters to skip, which is why the variant without padding is
    // chosen. With a null end pointer, text that is not read to its end makes the call fail
    // instead of reporting where it stopped.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\n\f\r=", &len, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
      return std::nullopt;
    out.resize(len);
    return out;
  };
  EXPECT_EQ(sodium("TQ=="), "M");
  EXPECT_EQ(decode_base64("TQ=="), "M");
  EXPECT_EQ(sodium("TR=="), std::nullopt);
  EXPECT_EQ(decode_base64("TR=="), "M");
  EXPECT_EQ(sodium("TWFuT"), std::nullopt);
  EXPECT_EQ(decode_base64("TWFuT"), "Man");
  // The length is given because a NUL would otherwise end the literal after "TW".
  EXPECT_EQ(sodium(std::string("TW\0Fu", 5)), "Man");
  EXPECT_EQ(decode_base64(std::string("TW\0Fu", 5)), std::nullopt);
}

TEST(Codes, SheetAndLinkCodes) {
  struct Case {
    json value;
    std::optional<std::string> sheet;
    std::optional<std::string> link;
  };
  // Sheet codes are accepted at 8 and 12 characters and refused at 7 and 13; link codes are
  // accepted at 4 and refused at 3 and 13. White space goes only from the ends, so a space inside
  // refuses the code. The number 12345678 has enough digits but is refused, because the value must
  // be text.
  const std::vector<Case> cases = {
      {"Ab12cd34", "Ab12cd34", "Ab12cd34"},
      {" Ab12cd34 ", "Ab12cd34", "Ab12cd34"},
      {"\t\u3000\u00A0Ab12cd34\u2028\n", "Ab12cd34", "Ab12cd34"},
      {"Ab12cd3", std::nullopt, "Ab12cd3"},
      {"Ab12cd34Ef56", "Ab12cd34Ef56", "Ab12cd34Ef56"},
      {"Ab12cd34Ef567", std::nullopt, std::nullopt},
      {"Ab1", std::nullopt, std::nullopt},
      {"Ab12", std::nullopt, "Ab12"},
      {" Ab12 ", std::nullopt, "Ab12"},
      {"Ab12-cd34", std::nullopt, std::nullopt},
      {"Ab12cdé4", std::nullopt, std::nullopt},
      {"Ab12 cd34", std::nullopt, std::nullopt},
      {"Ab12\u200Bcd34", std::nullopt, std::nullopt},  // a zero-width space is not white space
      {"\u200BAb12cd34", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"        ", std::nullopt, std::nullopt},
      {12345678, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {json::array({"Ab12cd34"}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both readers get the same value, so a row shows where they part: "Ab12" is a link code but
    // too short for a sheet.
    auto sheet = tech_sheet_code(c.value);
    auto link = team_link_code(c.value);
    if (c.sheet)
      EXPECT_EQ(sheet, *c.sheet) << c.value;
    else
      EXPECT_EQ(failure(sheet), "Ficha desconocida.") << c.value;
    if (c.link)
      EXPECT_EQ(link, *c.link) << c.value;
    else
      EXPECT_EQ(failure(link), "Link desconocido.") << c.value;
  }
}

TEST(Codes, BytesThatAreNotUtf8AreNeitherTrimmedNorAccepted) {
  // The literal is split because the letters and digits after \xA0 would be read as part of the
  // escape. A0 alone is not a no-break space in UTF-8, where that character is C2 A0, so it is not
  // trimmed and the code is refused.
  EXPECT_FALSE(
      tech_sheet_code(std::string_view("\xA0"
                                       "Ab12cd34")));
  // E3 80 is the beginning of the wide space U+3000, whose third byte is missing. The next line
  // does the same with C2, the first byte of a no-break space.
  EXPECT_FALSE(tech_sheet_code(std::string_view("Ab12cd34\xE3\x80")));
  EXPECT_FALSE(team_link_code(std::string_view("Ab12\xC2")));
}

TEST(ImageName, StemOfOneToFortyLowercaseLettersDigitsOrHyphens) {
  const std::string forty(40, 'a');
  struct Case {
    json value;
    bool ok;
  };
  // Unlike the codes, a name is not trimmed: a space at either end refuses it. The extension must
  // be exactly ".jpg" in lower case, and a dot or slash in the stem is refused, which keeps out
  // paths such as "../x.jpg". Forty letters pass and 41 do not.
  const std::vector<Case> cases = {
      {"a.jpg", true},
      {forty + ".jpg", true},
      {"portada-2.jpg", true},
      {"0-9.jpg", true},
      {".jpg", false},
      {forty + "a.jpg", false},
      {"Portada.jpg", false},
      {"portada.JPG", false},
      {"portada.jpeg", false},
      {"portada.png", false},
      {"por_tada.jpg", false},
      {"por.tada.jpg", false},
      {"por tada.jpg", false},
      {" portada.jpg", false},
      {"portada.jpg ", false},
      {"../x.jpg", false},
      {"a/b.jpg", false},
      {nullptr, false},
      {5, false},
  };
  for (const auto& c : cases) {
    auto name = sheet_image_name(c.value);
    if (c.ok)
      EXPECT_EQ(name, c.value.get<std::string>());
    else
      EXPECT_EQ(failure(name), "Nombre de imagen no válido.") << c.value;
  }
}

TEST(Jpeg, TwoBytesUpToTheLimitBeginningWithTheMarker) {
  // Builds n bytes with as much of the FF D8 marker as fits, so lengths 0 and 1 work too. The rest
  // is just "x": the check looks at the size and the first two bytes and does not decode a
  // picture.
  auto jpeg = [](std::size_t n) {
    std::string b(n, 'x');
    if (n > 0) b[0] = '\xFF';
    if (n > 1) b[1] = '\xD8';
    return b;
  };
  EXPECT_TRUE(jpeg_within(jpeg(2), kSheetImageMax));
  // The limit itself is allowed and one byte more is refused; the same holds for the team limit
  // below.
  EXPECT_TRUE(jpeg_within(jpeg(kSheetImageMax), kSheetImageMax));
  EXPECT_FALSE(jpeg_within(jpeg(kSheetImageMax + 1), kSheetImageMax));
  EXPECT_TRUE(jpeg_within(jpeg(kTeamImageMax), kTeamImageMax));
  EXPECT_FALSE(jpeg_within(jpeg(kTeamImageMax + 1), kTeamImageMax));
  EXPECT_FALSE(jpeg_within(jpeg(1), kSheetImageMax));
  EXPECT_FALSE(jpeg_within("", kSheetImageMax));
  // A right first byte with a wrong second one, and then the marker in reversed order: both bytes
  // count, and so does their order.
  EXPECT_FALSE(jpeg_within("\xFF\xD9rest", kSheetImageMax));
  EXPECT_FALSE(jpeg_within("\xD8\xFFrest", kSheetImageMax));
}

TEST(Sentences, SheetErrors) {
  struct Case {
    std::uint16_t status;
    json body;
    std::string sentence;
  };
  // Status 0 and 401 decide before the message. After that, phrases are looked for inside
  // "message" with exact case, and "too big" comes before "bad data" when both are there. The same
  // phrase under "error", or in an array, is not found and gives the general sentence with the
  // code.
  const std::vector<Case> cases = {
      {0, nullptr, "No se pudo conectar. Revisá tu internet e intentá de nuevo."},
      {0, {{"message", "too big"}}, "No se pudo conectar. Revisá tu internet e intentá de nuevo."},
      {401,
       {{"message", "too many sheets"}},
       "Entrá a tu cuenta en Ayuda > Mi cuenta para publicar la ficha en la web."},
      {400,
       {{"message", "account has too many sheets already"}},
       "Llegaste a 500 fichas publicadas, que es el máximo. Borrá las que ya no uses."},
      {400, {{"message", "Too many sheets"}}, "No se pudo hacer el pedido (código 400)."},
      {413, {{"message", "sheet too big"}}, "La ficha tiene demasiados datos para publicarla."},
      {400, {{"message", "bad data: title"}}, "Falta el nombre del trabajo."},
      {400, {{"message", "too big, bad data"}}, "La ficha tiene demasiados datos para publicarla."},
      {400, {{"message", 5}}, "No se pudo hacer el pedido (código 400)."},
      {400, {{"error", "too big"}}, "No se pudo hacer el pedido (código 400)."},
      {400, json::array({"too big"}), "No se pudo hacer el pedido (código 400)."},
      {500, nullptr, "No se pudo hacer el pedido (código 500)."},
  };
  for (const auto& c : cases) EXPECT_EQ(sheet_error_message(c.status, c.body), c.sentence) << c.body;
}

TEST(Sentences, SheetRequestErrorsReadTheBodyAsJson) {
  // The values are the status, the transport's text, the body and a flag. The transport's text is
  // not shown for a sheet, unlike in image_step_error below.
  EXPECT_EQ(sheet_request_error({0, "Could not connect", "", true}),
            "No se pudo conectar. Revisá tu internet e intentá de nuevo.");
  EXPECT_EQ(sheet_request_error({413, "", R"({"message":"payload too big"})", true}),
            "La ficha tiene demasiados datos para publicarla.");
  // The page contains "too big", but it is not JSON, so the phrase is not found and the general
  // sentence is used.
  EXPECT_EQ(sheet_request_error({500, "", "<html>too big</html>", true}),
            "No se pudo hacer el pedido (código 500).");
  EXPECT_EQ(sheet_request_error({401, "", "", false}),
            "Entrá a tu cuenta en Ayuda > Mi cuenta para publicar la ficha en la web.");
}

TEST(Sentences, TeamErrors) {
  struct Case {
    std::uint16_t status;
    json body;
    std::string sentence;
  };
  // The phrases are separate from those for sheets: "too many sheets" means nothing here and gives
  // the general sentence, while "too many links" is found anywhere in the message.
  const std::vector<Case> cases = {
      {0, nullptr, "No se pudo conectar. Revisá tu internet e intentá de nuevo."},
      {401,
       {{"message", "too many links"}},
       "Entrá a tu cuenta en Ayuda > Mi cuenta para usar los links para equipos."},
      {400,
       {{"message", "you have too many links open"}},
       "Tenés 100 links abiertos, que es el máximo. Cerrá los que ya no uses desde Mi cuenta."},
      {400, {{"message", "bad data"}}, "Revisá el nombre del equipo y los talles."},
      {400, {{"message", "too many sheets"}}, "No se pudo hacer el pedido (código 400)."},
      {503, nullptr, "No se pudo hacer el pedido (código 503)."},
  };
  for (const auto& c : cases) EXPECT_EQ(team_error_message(c.status, c.body), c.sentence) << c.body;
}

TEST(Sentences, ImageSteps) {
  std::string long_body;
  for (int i = 0; i < 100; ++i) long_body += "ñx";  // 200 characters, 300 bytes
  // With status 0 there was no answer, so the transport's own text follows the name of the step.
  EXPECT_EQ(image_step_error("subir", {0, "Failed to connect to 127.0.0.1", "", true}),
            "subir: Failed to connect to 127.0.0.1");
  // The body is cut after 200 characters, not bytes: all 300 bytes of the two-byte "ñ" and "x"
  // pairs stay and "TAIL" goes.
  EXPECT_EQ(image_step_error("subir", {400, "", long_body + "TAIL", true}), "subir: 400 " + long_body);
  EXPECT_EQ(image_step_error("asociar", {500, "", "", true}), "asociar: 500 ");
  // The byte FF is not valid UTF-8 and is replaced by U+FFFD, written EF BF BD. The literals are
  // split because "b" is a hex digit and would join the escape.
  EXPECT_EQ(image_step_error("asociar", {404, "",
                                         "a\xFF"
                                         "b",
                                         true}),
            "asociar: 404 a\xEF\xBF\xBD"
            "b");
  // With the flag false the body is left out completely, though the status and the space after it
  // remain.
  EXPECT_EQ(image_step_error("subir", {400, "", "cut", false}), "subir: 400 ");
  // One byte over kMaxErrorBody also drops the whole body. Exactly at the limit it is kept and
  // then cut to 200 characters, as the next check shows.
  EXPECT_EQ(image_step_error("subir", {400, "", std::string(kMaxErrorBody + 1, 'x'), true}), "subir: 400 ");
  EXPECT_EQ(image_step_error("subir", {400, "", std::string(kMaxErrorBody, 'x'), true}),
            "subir: 400 " + std::string(200, 'x'));
}

}  // namespace
