// Calling conventions shared by every command: headers, arguments, raw bodies and percent-decoding.
#include "host/command.hpp"

#include "host/utf8.hpp"

namespace quorvina::host {
namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// An empty value passes; DEL (0x7F) and the bytes of a non-ASCII character fail.
bool plain_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The standard unsigned integer reader in base 16 over the two bytes of an escape: one leading "+" is
// accepted, then only hexadecimal digits. Two bytes can never overflow a byte.
Result<unsigned char> read_escape(std::string_view two) {
  // The two bytes can split a character: in "%aé" they are "a" and the first byte of "é", which
  // fails here rather than as a bad digit.
  if (auto bad = utf8_error(two)) return std::unexpected(describe(*bad));
  std::string_view digits = two;
  // "%+5" gives byte 5, while "%++" fails on the second sign.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  unsigned value = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return std::unexpected(std::string("invalid digit found in string"));
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<unsigned char>(value);
}

}  // namespace

std::optional<std::string> Headers::text(std::string_view name) const {
  for (const auto& [key, value] : list_) {
    if (!same_name(key, name)) continue;
    // The first header of that name decides: when its value is not plain text, a later duplicate
    // is not tried.
    if (!plain_text(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string argument_error(const Call& call, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + std::string(detail);
}

const json::Value* find_arg(const Call& call, std::string_view key) {
  if (!call.is_json || !call.args.is_object()) return nullptr;
  return call.args.find(key);
}

Result<std::string*> raw_body(Call& call) {
  if (call.is_json) return std::unexpected(std::string("Se esperaban datos binarios"));
  // The pointer leads into the call itself, so it must not outlive the call.
  return &call.body;
}

Result<std::string> header(const Call& call, std::string_view name) {
  auto value = call.headers.text(name);
  // A header that is present but holds a raw "é" gets this same text, so such values have to
  // arrive percent-encoded.
  if (!value) return std::unexpected("Falta " + std::string(name));
  return std::move(*value);
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // An escape needs two bytes after the sign: "%41" (0 + 2 < 3) becomes "A", while a cut-off
    // "%4" at the end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      auto byte = read_escape(text.substr(i + 1, 2));
      if (!byte) return std::unexpected(std::move(byte.error()));
      out.push_back(static_cast<char>(*byte));
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  // Checked on the whole result, because one character can span several escapes: "%C3%A9" is "é",
  // but "%C3" alone fails.
  if (auto bad = utf8_error(out)) return std::unexpected(describe(*bad));
  return out;
}

}  // namespace quorvina::host
