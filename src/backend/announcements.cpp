// The announcements feed: one public JSON file of the backend's storage, fetched without any key, its
// address changed once a minute so that no cache in between keeps an old copy for long.
#include <array>

#include "backend/commands.hpp"
#include "backend/module.hpp"
#include "host/app.hpp"

namespace quorvina::backend {
namespace {

std::string transport_failure(const platform::HttpError& e, const std::string& address) {
  if (e.head_received) return "error reading response body for url (" + address + "): " + e.message;
  return "error sending request for url (" + address + "): " + e.message;
}

Result<host::Reply> announcements(host::Call&, host::App& app) {
  Backend backend = Backend::of(app);
  std::string address = announcements_address(backend.config.backend_url, std::chrono::system_clock::now());
  Agent agent = backend_agent(backend, std::chrono::seconds(15));
  auto sent = agent.http->send(agent.request("GET", address));  // no header of ours
  if (!sent) return fail(transport_failure(sent.error(), address));
  int status = sent->head.status;
  if (status == 400 || status == 404) return reply(Json::array());
  if (status >= 400) {
    std::string kind = status < 500 ? "client" : "server";
    return fail("HTTP status " + kind + " error (" + sent->head.status_line() + ") for url (" + address +
                ")");
  }
  std::string why;
  auto value = read_json(sent->body, &why);
  if (!value) return fail("error decoding response body: " + why);
  return reply(*value);
}

}  // namespace

long long minute_number(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  // 100-nanosecond units divided by 600,000,000, rounded down: whole minutes.
  return std::chrono::duration_cast<std::chrono::minutes>(since).count();
}

std::string announcements_address(const std::string& base, std::chrono::system_clock::time_point now) {
  return base + "/storage/v1/object/public/releases/avisos.json?t=" + std::to_string(minute_number(now));
}

std::span<const host::Command> announcement_commands() {
  static const std::array<host::Command, 1> table = {{
      {"announcements", host::Runs::Blocking, announcements},
  }};
  return table;
}

}  // namespace quorvina::backend
