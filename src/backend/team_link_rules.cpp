// The readers and sentences of team links.
#include "host/utf8.hpp"
#include "team_link.hpp"

namespace quorvina::backend {

std::expected<std::string, std::string> team_link_code(std::optional<std::string_view> text) {
  auto code = alnum_code(text, 4, 12);
  if (!code) return std::unexpected(std::string(kUnknownLink));
  return std::move(*code);
}

std::string team_error_message(std::uint16_t status, const nlohmann::json& body) {
  std::string message;
  if (body.is_object())
    if (auto it = body.find("message"); it != body.end() && it->is_string()) message = it->get<std::string>();
  if (status == 0) return "No se pudo conectar. Revisá tu internet e intentá de nuevo.";
  if (status == 401) return "Entrá a tu cuenta en Ayuda > Mi cuenta para " + std::string(kTeamWords);
  if (message.find("too many links") != std::string::npos)
    return "Tenés 100 links abiertos, que es el máximo. Cerrá los que ya no uses desde Mi cuenta.";
  if (message.find("bad data") != std::string::npos) return "Revisá el nombre del equipo y los talles.";
  return "No se pudo hacer el pedido (código " + std::to_string(status) + ").";
}

std::string image_step_error(std::string_view step, const RequestFailure& failure) {
  std::string out = std::string(step) + ": ";
  if (failure.status == 0) return out + failure.description;
  out += std::to_string(failure.status) + " ";
  if (!failure.body_read || failure.body.size() > kMaxErrorBody) return out;
  // 200 characters take at most 800 bytes (a character of four bytes, or one bad byte to each U+FFFD).
  std::string text = host::utf8_lossy(std::string_view(failure.body).substr(0, 800));
  std::size_t end = 0;
  for (int n = 0; n < 200 && end < text.size(); ++n) end += host::scalar_at(text, end).length;
  return out + text.substr(0, end);
}

}  // namespace quorvina::backend
