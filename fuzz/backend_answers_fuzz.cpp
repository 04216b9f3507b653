// Fuzzes what the online commands read of the backend's answers: each command of the backend module runs
// as the dispatcher runs it, over an HTTP client that answers its requests, in order, with the answers of
// the input, and the error readers of the relays, sheets and team links read each answer on their own.
//
// The input: one byte, then answers separated by the line "\n~~~\n". The byte's low five bits pick the
// command and its arguments (the table below), its top bit stores a session before it runs. An answer is
// two bytes of status (16-bit little-endian, signed; -1 is a connection that failed) and the body. A
// request past the last answer fails to connect.
//
// Whatever the answers, a command answers JSON or a failure text of valid UTF-8 that never quotes the
// password or the stored refresh token unless the input itself does, and nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/commands.hpp"
#include "backend/team_link.hpp"
#include "backend/tech_sheet.hpp"
#include "host/app.hpp"
#include "host/utf8.hpp"
#include "platform/credentials.hpp"
#include "platform/http_client.hpp"

namespace {

namespace bk = quorvina::backend;
namespace pf = quorvina::platform;
using quorvina::backend::Json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

constexpr std::string_view kPassword = "pw-Secreto-7";
constexpr std::string_view kRefresh = "rt-Secreto-1";

struct Answer {
  int status = 200;
  std::string body;
};

class ScriptedHttp : public pf::HttpClient {
 public:
  std::deque<Answer> answers;
  std::expected<pf::HttpHead, pf::HttpError> stream(const pf::HttpRequest&,
                                                    const pf::HttpStreamHandlers& h) override {
    if (answers.empty() || answers.front().status == -1) {
      if (!answers.empty()) answers.pop_front();
      return std::unexpected(pf::HttpError{pf::HttpError::Kind::Connect, "connection refused", false});
    }
    Answer a = std::move(answers.front());
    answers.pop_front();
    pf::HttpHead head;
    head.status = a.status;
    head.reason = std::string(pf::standard_reason(a.status));
    head.url = "https://backend.test/";
    if (h.on_head && !h.on_head(head))
      return std::unexpected(pf::HttpError{pf::HttpError::Kind::Aborted, "stopped", true});
    // The body in two pieces, as it may come off the connection.
    std::string_view body = a.body;
    std::size_t half = body.size() / 2;
    for (std::string_view piece : {body.substr(0, half), body.substr(half)})
      if (!piece.empty() && h.on_data && !h.on_data(piece))
        return std::unexpected(pf::HttpError{pf::HttpError::Kind::Aborted, "stopped", true});
    return head;
  }
};

class MemoryCredentials : public pf::CredentialStore {
 public:
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::expected<std::string, std::string> read(const std::string& s, const std::string& u) override {
    auto it = entries.find({s, u});
    if (it == entries.end()) return std::unexpected(std::string("no such entry"));
    return it->second;
  }
  std::expected<void, std::string> write(const std::string& s, const std::string& u,
                                         const std::string& secret) override {
    entries[{s, u}] = secret;
    return {};
  }
  std::expected<void, std::string> remove(const std::string& s, const std::string& u) override {
    if (!entries.erase({s, u})) return std::unexpected(std::string("no entry"));
    return {};
  }
};

class ScriptedPlatform : public pf::Platform {
 public:
  ScriptedHttp scripted;
  MemoryCredentials memory;
  std::expected<void, std::string> open_with_default_app(const std::string&) override { return {}; }
  pf::HttpClient& http() override { return scripted; }
  pf::CredentialStore& credentials() override { return memory; }
};

class NoEvents : public quorvina::host::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

quorvina::host::Config config() {
  quorvina::host::Config c;
  c.backend_url = "https://backend.test";
  c.publishable_key = "sb_publishable_FuzzKeyOfTheBackendAnswers000";
  c.site_url = "https://www.site.test";
  c.account_function = "/functions/v1/cuenta";
  return c;
}

struct Case {
  std::string_view command;
  std::string_view args;
};

const Case kCases[] = {
    {"account_sign_in", R"({"email":" ana@example.com ","password":"pw-Secreto-7"})"},
    {"account_recover", R"({"email":"ana@example.com"})"},
    {"account", R"({"action":"contact","payload":{"text":"hola"}})"},
    {"account", R"({"action":"milestone","payload":null})"},
    {"shop_rules", R"({"action":"get","payload":null})"},
    {"shop_rules", R"({"action":"save","payload":{"data":{"logos":[1,2]}}})"},
    {"assistant", R"({"payload":{"messages":[{"role":"user","text":"hola"}]}})"},
    {"piece_feedback", R"({"samples":[{"a":1}],"appVersion":"1.0.38"})"},
    {"community", R"({"action":"list","payload":{}})"},
    {"community", R"({"action":"upload","payload":{"name":"molde"}})"},
    {"announcements", R"({})"},
    {"tech_sheet", R"({"action":"list","payload":null})"},
    {"tech_sheet", R"({"action":"save","payload":{"code":null,"title":"Camisetas","data":{}}})"},
    {"tech_sheet", R"({"action":"image","payload":{"code":"Ab12cd34","name":"a.jpg","data":"/9j/AAAA"}})"},
    {"tech_sheet", R"({"action":"prune","payload":{"code":"Ab12cd34","keep":["a.jpg"]}})"},
    {"tech_sheet", R"({"action":"delete","payload":{"code":"Ab12cd34"}})"},
    {"team_link", R"({"action":"list","payload":null})"},
    {"team_link", R"({"action":"entries","payload":{"code":"Ab12"}})"},
    {"team_link", R"({"action":"create","payload":{"title":"Equipo","image":"/9j/AAAA"}})"},
    {"account_sign_out", R"({})"},
};

const quorvina::host::Command* find_command(std::string_view name) {
  static const std::vector<quorvina::host::Command> all = [] {
    std::vector<quorvina::host::Command> v;
    for (auto part : {bk::backend_commands(), bk::tech_sheet_commands(), bk::team_link_commands()})
      v.insert(v.end(), part.begin(), part.end());
    return v;
  }();
  for (const auto& c : all)
    if (c.name == name) return &c;
  return nullptr;
}

void check_text(const std::string& text, std::string_view input) {
  check(!text.empty(), "an empty failure text");
  check(quorvina::host::is_utf8(text), "a failure text that is not UTF-8");
  if (input.find(kPassword) == std::string_view::npos)
    check(text.find(kPassword) == std::string::npos, "the password in a failure text");
  if (input.find(kRefresh) == std::string_view::npos)
    check(text.find(kRefresh) == std::string::npos, "the refresh token in a failure text");
}

// The readers of an error answer, on their own.
void read_error(const Answer& a, std::string_view input) {
  auto status = static_cast<std::uint16_t>(a.status);
  std::string why;
  auto body = bk::read_json(a.body, &why);
  if (!body) check(!why.empty(), "a refusal without its reason");
  if (body) (void)body->dump();  // strict UTF-8: throws on text the reader should have refused
  const Json value = body ? *body : Json();
  for (const std::string& t : {bk::shop_rules_error(status, value), bk::assistant_error(status, value),
                               bk::community_error(status, value), bk::sheet_error_message(status, value),
                               bk::team_error_message(status, value)})
    check_text(t, input);
  bk::RequestFailure failure{status, "connection refused", a.body, a.body.size() % 3 != 0};
  check_text(bk::sheet_request_error(failure), input);
  std::string step = bk::image_step_error("subir", failure);
  check(quorvina::host::is_utf8(step), "a step report that is not UTF-8");
  (void)bk::json_user_id(value);
  (void)bk::text_field(value, "message");

  pf::HttpResponse response;
  response.head.status = a.status;
  response.body = a.body;
  auto outcome = bk::classify(response);
  if (outcome) {
    check(a.status > 0 && a.status < 400, "an error status taken as an answer");
  } else {
    auto s = outcome.error().status;
    check(s == 0 || (s >= 400 && s <= 599), "a failure status outside 400 to 599");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Case& c = kCases[(data[0] & 31) % std::size(kCases)];
  const bool signed_in = (data[0] & 128) != 0;

  std::vector<Answer> answers;
  std::string_view rest = input.substr(1);
  constexpr std::string_view sep = "\n~~~\n";
  while (true) {
    auto at = rest.find(sep);
    std::string_view one = rest.substr(0, at);
    Answer a;
    if (one.size() >= 2) {
      a.status = static_cast<std::int16_t>(static_cast<std::uint16_t>(
          static_cast<unsigned char>(one[0]) | static_cast<unsigned char>(one[1]) << 8));
      a.body = std::string(one.substr(2));
    }
    answers.push_back(std::move(a));
    if (at == std::string_view::npos || answers.size() >= 16) break;
    rest.remove_prefix(at + sep.size());
  }
  for (const auto& a : answers) read_error(a, input);

  ScriptedPlatform platform;
  NoEvents events;
  quorvina::host::App app(config(), platform, events);
  platform.scripted.answers.assign(answers.begin(), answers.end());
  if (signed_in) platform.memory.entries[{"Quorvina", "sesion"}] = std::string(kRefresh);

  const auto* command = find_command(c.command);
  check(command != nullptr, "a command missing from the tables");
  quorvina::host::Call call;
  call.name = std::string(c.command);
  call.is_json = true;
  auto args = quorvina::core::json::parse(c.args);
  check(args.has_value(), "arguments that do not read");
  call.args = std::move(*args);
  auto result = command->run(call, app);
  if (!result) {
    check_text(result.error(), input);
  } else if (result->kind == quorvina::host::Reply::Kind::Json) {
    auto reply = Json::parse(result->data, nullptr, false);
    check(!reply.is_discarded(), "a reply that is not JSON");
  }
  return 0;
}
