// tech_sheet and team_link over a scripted HTTP client: what the stand-in server cannot easily show
// (transport failures, error bodies past their limit, a session without a user id) and the edges of the
// listing and pruning rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "backend/team_link.hpp"
#include "backend/tech_sheet.hpp"
#include "backend/tests/fakes.hpp"

namespace quorvina::backend::testing {
namespace {

using nlohmann::json;
using Kind = platform::HttpError::Kind;

class SheetCommands : public ::testing::Test {
 protected:
  // The scripted answers of a path are taken in order (the last one stays), so each test scripts its
  // session first.
  void signed_in(const std::string& user_id = "user-1") {
    http().on("/auth/v1/token", {200, refresh_answer(user_id)});
    app_.platform.fake_credentials.entries[{"Quorvina", "sesion"}] = "rt-1";
  }
  static std::string refresh_answer(const std::string& user_id) {
    json a = {{"access_token", "at-1"}, {"refresh_token", "rt-1"}};
    if (!user_id.empty()) a["user"] = {{"id", user_id}};
    return a.dump();
  }
  FakeHttp& http() { return app_.platform.fake_http; }

  // Runs a command as the dispatcher would; the reply's JSON, or the failure text as a JSON string.
  host::Result<json> run(std::span<const host::Command> table, const std::string& action,
                         const json& payload) {
    host::Call call;
    call.name = std::string(table[0].name);
    call.is_json = true;
    auto args = core::json::parse(json({{"action", action}, {"payload", payload}}).dump());
    call.args = std::move(*args);
    auto r = table[0].run(call, app_.app);
    if (!r) return std::unexpected(r.error());
    return json::parse(r->data);
  }
  // The requests after the session's refresh, as method and address without the base.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : http().requests())
      if (r.url.find("/auth/v1/token") == std::string::npos)
        out.push_back(r.method + " " + r.url.substr(std::strlen(kBase)));
    return out;
  }

  BackendApp app_;
};

std::string jpeg64(std::size_t n) {
  // "/9j/" is 0xFF 0xD8 0xFF; "AAAA" three zero bytes.
  std::string t = "/9j/";
  for (std::size_t i = 3; i < n; i += 3) t += "AAAA";
  return t;
}

TEST_F(SheetCommands, AnUploadThatGetsNoAnswerIsTheConnectionSentence) {
  signed_in();
  http().on("/storage/v1/object/tech-sheets/Ab12cd34/a.jpg", {0, "", Kind::Connect});
  auto r =
      run(tech_sheet_commands(), "image", {{"code", "Ab12cd34"}, {"name", "a.jpg"}, {"data", jpeg64(30)}});
  EXPECT_EQ(r.error(), "No se pudo conectar. Revisá tu internet e intentá de nuevo.");
}

TEST_F(SheetCommands, TeamPictureStepsReportTheirFailuresAndNeverFailTheCommand) {
  signed_in();
  http().on("/rest/v1/rpc/team_link_create", {200, R"("Ab12")"});
  http().on("/storage/v1/object/team-links/user-1/Ab12.jpg", {400, std::string((10u << 20) + 1, 'x')});
  http().on("/storage/v1/object/team-links/user-1/Ab12.jpg", {200, "{}"});
  http().on("/rest/v1/team_links", {0, "", Kind::Timeout});
  // An error body past 10 MiB counts as empty.
  auto r = run(team_link_commands(), "create", {{"title", "x"}, {"image", jpeg64(30)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["image"], "subir: 400 ");

  // The PATCH that gets no answer: its step and the client's description.
  r = run(team_link_commands(), "create", {{"title", "x"}, {"image", jpeg64(30)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["image"], "asociar: fake failure");
}

TEST_F(SheetCommands, ASessionWithoutAUserIdAttachesNoPictureAndRemovesNone) {
  signed_in("");
  http().on("/rest/v1/rpc/team_link_create", {200, R"("Ab12")"});
  auto r = run(team_link_commands(), "create", {{"title", "x"}, {"image", jpeg64(30)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["image"], "imagen no válida");
  EXPECT_EQ(sent(), std::vector<std::string>{"POST /rest/v1/rpc/team_link_create"});

  http().on("/rest/v1/team_links", {204, ""});
  r = run(team_link_commands(), "delete", {{"code", "Ab12"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sent().back(), "DELETE /rest/v1/team_links?code=eq.Ab12");
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(SheetCommands, PruneWithoutAKeepListRemovesEveryListedPicture) {
  signed_in();
  http().on("/storage/v1/object/list/tech-sheets",
            {200, R"([{"name":"a.jpg"},{"name":5},"b.jpg",{"id":"x"},{"name":"c.jpg"}])"});
  http().on("/storage/v1/object/list/tech-sheets", {200, R"({"name":"a.jpg"})"});
  http().on("/storage/v1/object/tech-sheets", {200, "[]"});
  auto r = run(tech_sheet_commands(), "prune", {{"code", "Ab12cd34"}, {"keep", "a.jpg"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json({{"removed", 2}}));
  auto requests = http().requests();
  EXPECT_EQ(*requests.back().body, R"({"prefixes":["Ab12cd34/a.jpg","Ab12cd34/c.jpg"]})");

  // A listing that is not an array lists nothing; nothing is deleted.
  r = run(tech_sheet_commands(), "prune", {{"code", "Ab12cd34"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json({{"removed", 0}}));
  EXPECT_EQ(sent().back(), "POST /storage/v1/object/list/tech-sheets");
}

TEST_F(SheetCommands, DeleteStopsAtAFailedPictureDeletionAndKeepsTheRow) {
  signed_in();
  http().on("/storage/v1/object/list/tech-sheets", {200, R"([{"name":"a.jpg"}])"});
  http().on("/storage/v1/object/tech-sheets", {500, "oops"});
  auto r = run(tech_sheet_commands(), "delete", {{"code", "Ab12cd34"}});
  EXPECT_EQ(r.error(), "No se pudo hacer el pedido (código 500).");
  EXPECT_EQ(sent().back(), "DELETE /storage/v1/object/tech-sheets");
}

}  // namespace
}  // namespace quorvina::backend::testing
