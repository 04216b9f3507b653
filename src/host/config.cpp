/*
 * Settles the configuration once at start: each value comes from its QUORVINA_ environment
 * variable or else from the QV_ macro compiled in, and the command line is sorted into options and
 * arguments. The values are read independently, so overriding the model's address alone keeps the
 * built-in digest and size. The page's security policy is derived afterwards from the finished
 * configuration, and so follows an overridden site address.
 */
#include "host/config.hpp"

#include <cstdlib>
#include <string_view>

namespace quorvina::host {
namespace {

std::string configured(const char* name, const char* built_in) {
  // A variable that is set but empty still counts as an override; only an unset one gives the
  // built-in value.
  const char* v = std::getenv((std::string("QUORVINA_") + name).c_str());
  return v ? std::string(v) : std::string(built_in);
}

// A configured count: decimal digits; anything else keeps the built-in value.
std::uint64_t configured_number(const char* name, std::uint64_t built_in) {
  std::string text = configured(name, "");
  // Nineteen digits always fit in 64 bits (the largest value has twenty), so stoull cannot throw
  // after this check.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return built_in;
  return std::stoull(text);
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // The last item has no comma after it; going on would remove npos + 1 = 0 characters and loop
    // forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// "https://www.example.com/x" -> "https://www.example.com"
std::string site_origin(const std::string& url) {
  auto scheme = url.find("://");
  std::string host = scheme == std::string::npos ? url : url.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  if (!host.starts_with("www.")) host = "www." + host;
  return "https://" + host;
}

}  // namespace

Config build_config(int argc, char** argv) {
  Config c;
  c.backend_url = configured("BACKEND_URL", QV_BACKEND_URL);
  c.publishable_key = configured("PUBLISHABLE_KEY", QV_PUBLISHABLE_KEY);
  c.site_url = configured("SITE_URL", QV_SITE_URL);
  c.ca_file = configured("CA_FILE", QV_CA_FILE);
  c.account_function = configured("ACCOUNT_FUNCTION", QV_ACCOUNT_FUNCTION);
  c.model_url = configured("MODEL_URL", QV_MODEL_URL);
  c.model_sha256 = configured("MODEL_SHA256", QV_MODEL_SHA256);
  c.model_size = configured_number("MODEL_SIZE", QV_MODEL_SIZE);
  c.download_stall = std::chrono::milliseconds(configured_number("DOWNLOAD_STALL_MS", QV_DOWNLOAD_STALL_MS));
  c.release_pubkey = configured("RELEASE_PUBKEY", QV_RELEASE_PUBKEY);
  c.link_hosts = split_list(configured("LINK_HOSTS", QV_LINK_HOSTS));
  c.share_url = configured("SHARE_URL", QV_SHARE_URL);
  c.support_url = configured("SUPPORT_URL", QV_SUPPORT_URL);
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    c.command_line.push_back(a);
    // The option is taken out of args but stays in command_line; position 0 is exempt, so args[0]
    // remains the program whatever its name.
    if (i > 0 && a == "--headless") {
      c.headless = true;
      continue;
    }
    c.args.push_back(std::move(a));
  }
  return c;
}

std::string content_security_policy(const Config& config) {
  std::string site = site_origin(config.site_url);
  // Only images and media may come from the site; a kind of resource with no directive here falls
  // back to 'self'.
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: " +
         site + "; media-src " + site +
         "; font-src 'self' data:; "
         "connect-src 'self' ipc: http://ipc.localhost blob: data:; worker-src 'self' blob:; "
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
}

}  // namespace quorvina::host
