// The readers of what the page sends for sheets: codes, picture names, base64 pictures; and the
// sentences of failed sheet requests.
#include <array>
#include <bit>
#include <cstring>

#include "backend/client.hpp"
#include "backend/tech_sheet.hpp"
#include "host/utf8.hpp"

namespace quorvina::backend {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Base64 values of the bytes: 0..63 in the alphabet, kSkip for white space and "=", kBad for the rest.
constexpr std::uint8_t kSkip = 0x40;
constexpr std::uint8_t kBad = 0x80;
constexpr std::array<std::uint8_t, 256> base64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  for (unsigned char c : std::string_view(" \t\n\f\r=")) t[c] = kSkip;
  return t;
}
constexpr auto kBase64 = base64_table();

// For whole groups: the value of the byte at place k of a group, already shifted to where its bits land in
// the three output bytes read as a little-endian word; any byte outside the alphabet sets bit 24.
static_assert(std::endian::native == std::endian::little);
constexpr std::uint32_t kOutside = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> group_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint32_t v = kBase64[c];
    if (v >= 64) {
      for (auto& table : t) table[c] = kOutside;
      continue;
    }
    t[0][c] = v << 2;
    t[1][c] = v >> 4 | (v & 0x0F) << 12;
    t[2][c] = (v >> 2) << 8 | (v & 0x03) << 22;
    t[3][c] = v << 16;
  }
  return t;
}
constexpr auto kGroup = group_tables();

}  // namespace

std::optional<std::string_view> text_of(const core::json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->string();
}

std::optional<std::string_view> text_of(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

std::optional<std::string> alnum_code(std::optional<std::string_view> text, std::size_t min,
                                      std::size_t max) {
  std::string_view code = host::trim_white_space(text.value_or(std::string_view()));
  if (code.size() < min || code.size() > max) return std::nullopt;
  for (char c : code)
    if (!ascii_alnum(c)) return std::nullopt;
  return std::string(code);
}

std::expected<std::string, std::string> tech_sheet_code(std::optional<std::string_view> text) {
  auto code = alnum_code(text, 8, 12);
  if (!code) return std::unexpected(std::string(kUnknownSheet));
  return std::move(*code);
}

std::expected<std::string, std::string> sheet_image_name(std::optional<std::string_view> text) {
  auto refuse = [] { return std::unexpected(std::string(kBadImageName)); };
  if (!text || text->size() < 5 || text->size() > 44 || !text->ends_with(".jpg")) return refuse();
  for (char c : text->substr(0, text->size() - 4))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return refuse();
  return std::string(*text);
}

std::optional<std::string> decode_base64(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  bool bad = false;
  std::string out;
  // Every four bytes of text give at most three; the buffer is written once, never zero-filled first.
  out.resize_and_overwrite(n / 4 * 3 + 3, [&](char* buffer, std::size_t) {
    auto* o = reinterpret_cast<unsigned char*>(buffer);
    std::size_t i = 0;
    std::uint32_t acc = 0;  // the values of the group being read
    int held = 0;           // how many
    while (i < n) {
      // Whole groups of four alphabet bytes, the common case.
      if (held == 0) {
        // Each group is written as a whole word, one byte past its three; the buffer leaves room for it.
        while (i + 4 <= n) {
          std::uint32_t v =
              kGroup[0][in[i]] | kGroup[1][in[i + 1]] | kGroup[2][in[i + 2]] | kGroup[3][in[i + 3]];
          if (v & kOutside) break;
          std::memcpy(o, &v, 4);
          o += 3;
          i += 4;
        }
        if (i == n) break;
      }
      std::uint8_t v = kBase64[in[i++]];
      if (v == kSkip) continue;
      if (v == kBad) {
        bad = true;
        return std::size_t{0};
      }
      acc = acc << 6 | v;
      if (++held == 4) {
        o[0] = static_cast<unsigned char>(acc >> 16);
        o[1] = static_cast<unsigned char>(acc >> 8);
        o[2] = static_cast<unsigned char>(acc);
        o += 3;
        acc = 0;
        held = 0;
      }
    }
    // A last group of three values gives two bytes, of two one byte, of one none; low bits are dropped.
    if (held == 3) {
      o[0] = static_cast<unsigned char>(acc >> 10);
      o[1] = static_cast<unsigned char>(acc >> 2);
      o += 2;
    } else if (held == 2) {
      *o++ = static_cast<unsigned char>(acc >> 4);
    }
    return static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(buffer));
  });
  if (bad) return std::nullopt;
  return out;
}

bool jpeg_within(std::string_view bytes, std::size_t max_bytes) {
  return bytes.size() >= 2 && bytes.size() <= max_bytes && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

std::string sheet_error_message(std::uint16_t status, const nlohmann::json& body) {
  const std::string message = text_field(body, "message");
  if (status == 0) return std::string(kNetwork);
  if (status == 401) return sign_in_sentence(kSheetWords);
  if (message.find("too many sheets") != std::string::npos)
    return "Llegaste a 500 fichas publicadas, que es el máximo. Borrá las que ya no uses.";
  if (message.find("too big") != std::string::npos) return "La ficha tiene demasiados datos para publicarla.";
  if (message.find("bad data") != std::string::npos) return "Falta el nombre del trabajo.";
  return "No se pudo hacer el pedido (código " + std::to_string(status) + ").";
}

std::string sheet_request_error(const RequestFailure& failure) {
  if (failure.status == 0 || !failure.body_read) return sheet_error_message(failure.status, nullptr);
  auto body = read_json(failure.body);
  return sheet_error_message(failure.status, body ? *body : nlohmann::json());
}

}  // namespace quorvina::backend
