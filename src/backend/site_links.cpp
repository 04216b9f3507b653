/*
 * Turns a page key into a web address and hands that address to the platform's opener. The command
 * reads one argument, has it resolved against the configuration, and returns the failure text
 * before anything is opened when the key is refused. Prefixed keys carry data after the colon,
 * which goes through a code reader, percent-encoding or a host allow-list; the remaining keys are
 * fixed words matched whole. No mutable state is kept between calls.
 */
#include "backend/site_links.hpp"

#include <array>

#include "backend/team_link.hpp"
#include "backend/tech_sheet.hpp"
#include "host/app.hpp"
#include "host/utf8.hpp"

namespace quorvina::backend {
namespace {

using host::Call;
using host::Command;
using host::Reply;
using host::Result;
using host::Runs;

struct PlainPage {
  std::string_view key;
  std::string_view path;
};
constexpr std::array<PlainPage, 6> kSitePages{{
    {"home", ""},
    {"tutorial", "/tutorial"},
    {"account", "/cuenta"},
    {"credits", "/cuenta#creditos"},
    {"credits-history", "/cuenta#movimientos"},
    {"register", "/registro"},
}};

bool control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// open_site: the address of the page key, handed to the user's browser through the opener.
Result<Reply> open_site(Call& call, host::App& app) {
  QV_TRY(page, host::arg<std::string>(call, "page"));
  QV_TRY(address, site_address(app.config(), page));
  auto opened = app.platform().open_with_default_app(address);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Reply::null();
}

constexpr std::array kCommands{
    Command{"open_site", Runs::Main, &open_site},
};

}  // namespace

std::expected<std::string, std::string> site_address(const host::Config& config, std::string_view page) {
  // The reader leaves only ASCII letters and digits, so the joined code cannot add a path segment
  // or a query: "team: ab12 " ends in "/cuenta/equipos/ab12".
  if (page.starts_with("team:")) {
    auto code = team_link_code(page.substr(5));
    if (!code) return std::unexpected(std::move(code.error()));
    return config.site_url + "/cuenta/equipos/" + *code;
  }
  if (page.starts_with("sheet:")) {
    auto code = tech_sheet_code(page.substr(6));
    if (!code) return std::unexpected(std::move(code.error()));
    return config.site_url + "/f/" + *code;
  }
  // The encoded text is appended with no separator, so share_url has to end exactly where the text
  // belongs.
  if (page.starts_with("share:")) return config.share_url + share_text(page.substr(6));
  if (page.starts_with("link:")) {
    std::string_view address = page.substr(5);
    if (!link_allowed(address, config.link_hosts)) return std::unexpected(std::string(kLinkRefused));
    return std::string(address);
  }
  for (const auto& p : kSitePages)
    if (page == p.key) return config.site_url + std::string(p.path);
  if (page == "whatsapp") return config.support_url;
  return std::unexpected(std::string(kUnknownPage));
}

bool link_allowed(std::string_view address, std::span<const std::string> allowed_hosts) {
  constexpr std::string_view scheme = "https://";
  if (!address.starts_with(scheme)) return false;
  std::string_view rest = address.substr(scheme.size());
  // Without a delimiter find_first_of gives npos and the whole rest is the host. A port stays part
  // of it, so "host:8443" matches only an entry written that way.
  std::string host(rest.substr(0, rest.find_first_of("/?#")));
  for (char& c : host) c = ascii_lower(c);
  bool known = false;
  // Only the address was lower-cased; an allowed entry containing capitals can therefore never
  // match.
  for (const auto& allowed : allowed_hosts) known = known || host == allowed;
  if (!known) return false;
  for (std::size_t i = 0; i < address.size();) {
    host::Scalar c = host::scalar_at(address, i);
    if (host::is_white_space(c.value) || control(c.value)) return false;
    i += c.length;
  }
  return true;
}

std::string share_text(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t end = 0;
  // Advances by whole characters, so the cut never splits a multi-byte sequence.
  for (int n = 0; n < 1000 && end < text.size(); ++n) end += host::scalar_at(text, end).length;
  out.reserve(end * 3);
  // The byte must be unsigned for the shift to index the digits: 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char c : text.substr(0, end)) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::span<const Command> site_link_commands() {
  return kCommands;
}

}  // namespace quorvina::backend
