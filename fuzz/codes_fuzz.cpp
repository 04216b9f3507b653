// Fuzzes the code rules of sheets and team links, the picture names, and the addresses that open_site
// builds from them and from outside links: whatever the text, an accepted code is its trimmed self made of
// letters and digits, and every address opened lies on the configured site or messaging service or on an
// allowed host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/site_links.hpp"
#include "backend/team_link.hpp"
#include "backend/tech_sheet.hpp"
#include "host/utf8.hpp"
#include "json/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool alnum(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void check_code(std::string_view text, const std::expected<std::string, std::string>& code, std::size_t min,
                std::size_t max, std::string_view refusal) {
  if (code) {
    check(*code == quorvina::host::trim_white_space(text));
    check(code->size() >= min && code->size() <= max && alnum(*code));
  } else {
    check(code.error() == refusal);
    std::string_view t = quorvina::host::trim_white_space(text);
    check(t.size() < min || t.size() > max || !alnum(t));
  }
}

const quorvina::host::Config& config() {
  static const quorvina::host::Config c = [] {
    quorvina::host::Config c;
    c.site_url = "https://site.test";
    c.share_url = "https://chat.test/?text=";
    c.support_url = "https://chat.test/1?text=Hola";
    c.link_hosts = {"video.test", "www.video.test", "site.test"};
    return c;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvina::backend;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  check_code(text, tech_sheet_code(text), 8, 12, "Ficha desconocida.");
  check_code(text, team_link_code(text), 4, 12, "Link desconocido.");
  auto name = sheet_image_name(text);
  check(!name || (*name == text && text.ends_with(".jpg") && text.size() >= 5 && text.size() <= 44));

  // The same rules over a JSON value read from the text, as the page sends it.
  if (auto value = quorvina::core::json::parse(text)) {
    auto v = quorvina::core::json::to_nlohmann(*value);
    auto sheet = tech_sheet_code(v);
    auto link = team_link_code(v);
    if (!v.is_string()) check(!sheet && !link);
    if (sheet) check(link && *link == *sheet);
  }

  // Every key the page can send: the address is on the site, on the messaging service, or an allowed link.
  for (std::string_view prefix : {"", "team:", "sheet:", "share:", "link:", "link:https://"}) {
    std::string page = std::string(prefix) + std::string(text);
    auto address = site_address(config(), page);
    if (!address) continue;
    if (page.starts_with("link:")) {
      check(*address == page.substr(5));
      check(link_allowed(*address, config().link_hosts));
      std::string_view rest = std::string_view(*address).substr(8);
      std::string host(rest.substr(0, rest.find_first_of("/?#")));
      for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      check(host == "video.test" || host == "www.video.test" || host == "site.test");
      for (unsigned char c : *address) check(c > 0x20 && c != 0x7F);
    } else if (page.starts_with("share:")) {
      check(address->starts_with(config().share_url));
      for (char c : address->substr(config().share_url.size()))
        check(alnum(std::string_view(&c, 1)) || c == '%' || c == '-' || c == '.' || c == '_' || c == '~');
    } else if (page == "whatsapp") {
      check(*address == config().support_url);
    } else {
      check(address->starts_with(config().site_url));
      std::string_view tail = std::string_view(*address).substr(config().site_url.size());
      check(tail.empty() || tail[0] == '/');
      check(alnum(tail.substr(tail.find_last_of("/#") + 1)) || tail.empty());
    }
  }
  return 0;
}
