// Site links: `open_site` opens the product web site's pages, a sheet's or a team link's page, a share or
// support address of the messaging service, or an allowed outside link, in the user's browser. Every
// address is built here from configured values; the page only names which.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "host/command.hpp"
#include "host/config.hpp"

namespace quorvina::backend {

inline constexpr std::string_view kUnknownPage = "Página desconocida";
inline constexpr std::string_view kLinkRefused = "Enlace no permitido";

// The address that the page key `page` stands for, or the failure text (nothing is opened then).
std::expected<std::string, std::string> site_address(const host::Config& config, std::string_view page);

// Whether an outside address may be opened: "https://", a host part (up to the first "/", "?" or "#")
// equal to an allowed host once lower-cased in ASCII, and no white space or control character anywhere.
bool link_allowed(std::string_view address, std::span<const std::string> allowed_hosts);

// The UTF-8 bytes of the first 1000 characters of `text`, each byte but the unreserved ones ("A"-"Z",
// "a"-"z", "0"-"9", "-", ".", "_", "~") as "%" and two upper-case hexadecimal digits.
std::string share_text(std::string_view text);

// The commands of this file: open_site.
std::span<const host::Command> site_link_commands();

}  // namespace quorvina::backend
