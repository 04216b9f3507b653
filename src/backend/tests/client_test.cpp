// The backend client with stand-ins for the network and the credential store: the JSON reader's limits,
// the outcome classification, the request headers and bodies, and every answer of the session refresh.
#include "backend/client.hpp"

#include <gtest/gtest.h>

#include "backend/commands.hpp"
#include "fakes.hpp"

namespace quorvina::backend {
namespace {

using testing::BackendApp;
using testing::Canned;
using Kind = platform::HttpError::Kind;

// Gives valid JSON whose nesting equals the argument: nested(2) is "[[]]". The depth checks can
// therefore fail only on depth, never on syntax.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Checks both sides of the limit: 128 levels are read, 129 are refused with a fixed description.
// The 100000-level text must come back as an ordinary refusal, which a reader that recursed
// without a bound could not promise.
TEST(ReadJson, DepthIsBoundedAndTextMustBeUtf8) {
  EXPECT_TRUE(read_json(nested(kMaxDepth)));
  std::string why;
  EXPECT_FALSE(read_json(nested(kMaxDepth + 1), &why));
  EXPECT_EQ(why, "recursion limit exceeded");
  EXPECT_FALSE(read_json(nested(100000)));
  // The two bytes stand inside an otherwise well-formed string, so only the encoding can be the
  // reason for refusal. The same `why` is reused, so the reader has to replace the earlier depth
  // message for the next check to pass.
  EXPECT_FALSE(read_json("{\"a\":\"\xff\xfe\"}", &why));
  EXPECT_NE(why.find("UTF-8"), std::string::npos) << why;
  EXPECT_FALSE(read_json(""));
  EXPECT_FALSE(read_json("<html></html>"));
  EXPECT_FALSE(read_json("{\"a\":1"));
  // White space around the value is accepted. The dump shows the keys sorted, "a" before "b"
  // although "b" came first, and 1 and 2.5 keeping their own number forms.
  EXPECT_EQ(read_json(" {\"b\":2,\"a\":[1,2.5]} ")->dump(), "{\"a\":[1,2.5],\"b\":2}");
}

// Covers how status and readability combine. Below 400 the body decides: 302 with "[]" succeeds,
// while 204 with an empty body fails with status 0, because an empty text is not JSON. From 400 up
// the status is always kept, and an unreadable body such as the 404 page becomes null.
TEST(Classify, Outcomes) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    // Compared only when `ok` is false; the successful rows carry 0 as filler.
    int failure_status;
    std::string value;  // the answer, or the failure body, as compact JSON
  };
  for (const Case& c : {
           Case{200, "{\"a\":1}", true, 0, "{\"a\":1}"},
           Case{200, "\"stamp\"", true, 0, "\"stamp\""},
           Case{204, "", false, 0, "null"},
           Case{200, "<html>", false, 0, "null"},
           Case{302, "[]", true, 0, "[]"},
           Case{404, "<html>nope</html>", false, 404, "null"},
           Case{429, "{\"error\":\"busy\"}", false, 429, "{\"error\":\"busy\"}"},
           Case{599, "", false, 599, "null"},
       }) {
    platform::HttpResponse r;
    r.head.status = c.status;
    r.body = c.body;
    auto out = classify(r);
    // An assertion rather than an expectation, because the branches below read either the value or
    // the error, and reading the wrong one is not allowed.
    ASSERT_EQ(out.has_value(), c.ok) << c.status << " " << c.body;
    if (c.ok) {
      EXPECT_EQ(out->dump(), c.value);
    } else {
      EXPECT_EQ(out.error().status, c.failure_status) << c.status;
      EXPECT_EQ(out.error().body.dump(), c.value) << c.status;
    }
  }
  // No answer at all gives the same failure as an unreadable successful answer: status 0 and a
  // null body. Callers therefore need only one test, status 0, for the connection sentence.
  auto lost = classify(std::unexpected(platform::HttpError{Kind::Connect, "refused", false}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().status, 0);
  EXPECT_TRUE(lost.error().body.is_null());
}

// Sends the same body twice, without and with a token, then does a GET, and compares what the fake
// network recorded. The keys are set with "samples" first, so the expected text also proves that
// they are written sorted and without spaces.
TEST(BackendSend, HeadersAndSortedCompactBody) {
  BackendApp t;
  t.platform.fake_http.on("/x", {200, "{}"});
  auto b = t.backend();
  Json body;
  body["samples"] = Json::array({1});
  body["app_version"] = "1.0.38";
  // With no token the "authorization" header must be absent, not empty; the first header list
  // below checks that.
  ASSERT_TRUE(
      backend_send(b, backend_agent(b, std::chrono::seconds(60)), b.address("/x"), std::nullopt, body));
  ASSERT_TRUE(backend_send(b, backend_agent(b, std::chrono::seconds(180)), b.address("/x"), "tok", body));
  auto sent = t.platform.fake_http.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(*sent[0].body, "{\"app_version\":\"1.0.38\",\"samples\":[1]}");
  EXPECT_EQ(sent[0].headers,
            (platform::HttpHeaderList{{"apikey", testing::kKey}, {"content-type", "application/json"}}));
  EXPECT_EQ(sent[1].headers, (platform::HttpHeaderList{{"apikey", testing::kKey},
                                                       {"content-type", "application/json"},
                                                       {"authorization", "Bearer tok"}}));
  // The overall limit follows the agent given to each call, 60 and then 180 seconds, while the
  // connect limit and the redirect count come from the agent's fixed settings.
  EXPECT_EQ(sent[0].total_timeout, std::chrono::seconds(60));
  EXPECT_EQ(sent[1].total_timeout, std::chrono::seconds(180));
  EXPECT_EQ(sent[0].connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(sent[0].max_redirects, 5);

  // The GET goes through the same recorder, so it is the last entry. It has no body and hence no
  // "content-type", but it still carries the key and the token.
  ASSERT_TRUE(backend_get(b, b.address("/x"), "tok"));
  auto get = t.platform.fake_http.requests().back();
  EXPECT_EQ(get.method, "GET");
  EXPECT_FALSE(get.body);
  EXPECT_EQ(get.headers,
            (platform::HttpHeaderList{{"apikey", testing::kKey}, {"authorization", "Bearer tok"}}));
}

// An "action" sent by the page must not win over the command's own: "y" becomes "milestone" and
// the other keys stay. A null or array payload first becomes an empty object, so the result holds
// the action alone.
TEST(SetAction, ReplacesAnEarlierAction) {
  EXPECT_EQ(set_action(Json{{"kind", "x"}, {"action", "y"}}, "milestone").dump(),
            "{\"action\":\"milestone\",\"kind\":\"x\"}");
  EXPECT_EQ(set_action(object_or_empty(Json()), "list").dump(), "{\"action\":\"list\"}");
  EXPECT_EQ(set_action(object_or_empty(Json::array({1})), "list").dump(), "{\"action\":\"list\"}");
}

// The value is returned whatever its kind, so the number 7 comes back as a number; narrowing to
// text is left to the caller. Where "user" is a text or an array, or the root is an array, the
// pointer leads nowhere and the answer must be none, not an exception.
TEST(JsonUserId, Pointer) {
  EXPECT_EQ(json_user_id(Json::parse(R"({"user":{"id":"u1"}})")), Json("u1"));
  EXPECT_EQ(json_user_id(Json::parse(R"({"user":{"id":7}})")), Json(7));
  EXPECT_FALSE(json_user_id(Json::parse(R"({"user":"u1"})")));
  EXPECT_FALSE(json_user_id(Json::parse(R"({"user":["id"]})")));
  EXPECT_FALSE(json_user_id(Json::parse(R"([1])")));
}

// The path under which the fake network is given its answer. The recorded address also has the
// base and a query, so the fake does not need the full address to match.
const char* kRefresh = "/auth/v1/token";

// Without a readable refresh token there is nothing to send, so both cases end in the
// not-signed-in sentence with no request recorded. The entry is added before the store is broken,
// so that the second refusal comes from the store and not from a missing entry.
TEST(AccountSession, NoEntryOrNoStoreSendsNothing) {
  BackendApp t;
  auto none = account_session(t.backend());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNotSignedIn);
  t.platform.fake_credentials.entries[{"Quorvina", "sesion"}] = "rt-old";
  t.platform.fake_credentials.broken = true;
  auto broken = account_session(t.backend());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), kNotSignedIn);
  EXPECT_TRUE(t.platform.fake_http.requests().empty());
}

// g++ 12 at -O2 takes the clean-up path of the braced list below for a read of a string it never built.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// One row per kind of refresh answer. 400 and 401 mean the session is refused; 429, 503, a timeout
// and an unreadable 200 count as connection trouble; readable JSON without an access token is
// unexpected. No failure removes the stored token, so a passing outage does not sign the user out.
TEST(AccountSession, EveryRefreshAnswer) {
  struct Case {
    Canned answer;
    std::string sentence;  // "" for success
    // Is "rt-new" even in the row that fails for want of an access token, because the rotated
    // token is stored before that check. A "refresh_token" that is not a text, such as 5, leaves
    // "rt-old" in place.
    std::string stored;    // the token stored afterwards
    // Stays "" when the answer has no user, and also when the id is not a text, as with the number
    // 9; neither case makes the session fail.
    std::string user_id;
  };
  for (const Case& c : {
           Case{
               {400, R"({"error_code":"refresh_token_not_found"})"}, std::string(kNotSignedIn), "rt-old", ""},
           Case{{401, ""}, std::string(kNotSignedIn), "rt-old", ""},
           Case{{429, ""}, std::string(kNetwork), "rt-old", ""},
           Case{{503, ""}, std::string(kNetwork), "rt-old", ""},
           Case{{0, "", Kind::Timeout}, std::string(kNetwork), "rt-old", ""},
           Case{{200, "<html>"}, std::string(kNetwork), "rt-old", ""},
           Case{{200, "[]"}, std::string(kUnexpected), "rt-old", ""},
           Case{{200, R"({"refresh_token":"rt-new"})"}, std::string(kUnexpected), "rt-new", ""},
           Case{{200, R"({"access_token":"at","refresh_token":"rt-new"})"}, "", "rt-new", ""},
           Case{{200, R"({"access_token":"at","refresh_token":5,"user":{"id":"u1"}})"}, "", "rt-old", "u1"},
           Case{{200, R"({"access_token":"at","user":{"id":9}})"}, "", "rt-old", ""},
       }) {
    // Built anew for each row, so that neither a rotated token nor the recorded requests of one
    // row reach the next.
    BackendApp t;
    t.platform.fake_credentials.entries[{"Quorvina", "sesion"}] = "rt-old";
    t.platform.fake_http.on(kRefresh, c.answer);
    auto s = account_session(t.backend());
    auto label = std::to_string(c.answer.status) + " " + c.answer.body;
    if (c.sentence.empty()) {
      ASSERT_TRUE(s) << label << ": " << s.error();
      EXPECT_EQ(s->access_token, "at");
      EXPECT_EQ(s->user_id, c.user_id) << label;
    } else {
      ASSERT_FALSE(s) << label;
      EXPECT_EQ(s.error(), c.sentence) << label;
    }
    EXPECT_EQ(t.platform.fake_credentials.session(), c.stored) << label;
    auto sent = t.platform.fake_http.requests();
    // Exactly one request for every answer: a 429, a 503 or a timeout is reported at once and not
    // tried again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, std::string(testing::kBase) + "/auth/v1/token?grant_type=refresh_token");
    EXPECT_EQ(*sent[0].body, "{\"refresh_token\":\"rt-old\"}");
    // The refresh token travels in the body only. There is no access token yet at this point, so
    // no "authorization" header may appear.
    for (const auto& [name, value] : sent[0].headers) EXPECT_NE(name, "authorization");
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A failed write of the rotated token is ignored: the access token just received is still good for
// the current command, so the session is given all the same.
TEST(AccountSession, AStoreThatFailsToWriteStillGivesTheSession) {
  // Overrides writing alone; reading still works through the inherited fake, so the refresh can
  // start.
  struct ReadOnly : testing::FakeCredentials {
    std::expected<void, std::string> write(const std::string&, const std::string&,
                                           const std::string&) override {
      return std::unexpected(std::string("locked"));
    }
  };
  BackendApp t;
  t.platform.fake_credentials.entries[{"Quorvina", "sesion"}] = "rt-old";
  t.platform.fake_http.on(kRefresh, {200, R"({"access_token":"at","refresh_token":"rt-new"})"});
  ReadOnly store;
  store.entries = t.platform.fake_credentials.entries;
  // Put together by hand so that it uses the read-only store in place of the app's own. Backend
  // holds references, so the store has to outlive it.
  Backend b{t.app.config(), t.platform.fake_http, store};
  auto s = account_session(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->access_token, "at");
}

// One refused request and its expected sentence. The body is JSON text, where "null" stands for an
// error answer that could not be read.
struct SentenceCase {
  int status;
  const char* body;
  std::string text;
};

// Takes the sentence function as a pointer, since the three features share one signature. Each
// body goes through Json::parse, which throws on bad text, so every case must hold valid JSON.
void expect_sentences(std::string (*sentence)(std::uint16_t, const Json&),
                      const std::vector<SentenceCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(sentence(static_cast<std::uint16_t>(c.status), Json::parse(c.body)), c.text)
        << c.status << " " << c.body;
}

// Pins the order and the matching. 401 wins over the message "too big"; otherwise that phrase is
// found anywhere in the message, but only in lower case. A message that is not a text, such as 5,
// falls through to the sentence with the status.
TEST(Sentences, ShopRules) {
  expect_sentences(
      shop_rules_error,
      {
          SentenceCase{0, "null", std::string(kNetwork)},
          SentenceCase{401, R"({"message":"too big"})",
                       "Entrá a tu cuenta en Ayuda > Mi cuenta para guardar las reglas de tu taller."},
          SentenceCase{400, R"({"message":"payload is too big for the row"})",
                       "Los logos son muy pesados para guardarlos. Usá imágenes más chicas."},
          SentenceCase{400, R"({"message":"TOO BIG"})", "No se pudieron guardar las reglas (código 400)."},
          SentenceCase{500, "null", "No se pudieron guardar las reglas (código 500)."},
          SentenceCase{429, R"({"message":5})", "No se pudieron guardar las reglas (código 429)."},
      });
}

// Status 0 and 401 come before the error code; codes match exactly, so "Busy" with 503 gets the
// server sentence. Quota failures become "quota:spent:budget", where anything but a signed 64-bit
// integer counts as 0: 3.5, 1e2, the text "5", a missing field and 18446744073709551615 all give
// 0, while -2 and 9223372036854775807 pass unchanged.
TEST(Sentences, Assistant) {
  expect_sentences(
      assistant_error,
      {
          SentenceCase{0, "null",
                       "No se pudo conectar con el asistente. Revisá tu internet e intentá de nuevo."},
          SentenceCase{401, R"({"error":"busy"})",
                       "Entrá a tu cuenta en Ayuda > Mi cuenta para usar el asistente."},
          SentenceCase{429, R"({"error":"busy"})",
                       "El asistente está con mucho trabajo. Probá de nuevo en un minuto."},
          SentenceCase{429, "null", "El asistente no pudo hacer el pedido (código 429)."},
          SentenceCase{402, R"({"error":"no_credits"})", "no_credits"},
          SentenceCase{402, R"({"error":"quota","spent":12,"budget":10})", "quota:12:10"},
          SentenceCase{402, R"({"error":"quota","spent":3.5})", "quota:0:0"},
          SentenceCase{402, R"({"error":"quota","spent":-2,"budget":7})", "quota:-2:7"},
          SentenceCase{402, R"({"error":"quota","spent":1e2,"budget":18446744073709551615})", "quota:0:0"},
          SentenceCase{402, R"({"error":"quota","spent":9223372036854775807,"budget":"5"})",
                       "quota:9223372036854775807:0"},
          SentenceCase{413, R"({"error":"too_big"})", "La conversación quedó muy larga. Empezá una nueva."},
          SentenceCase{426, R"({"error":"outdated"})",
                       "Hay una versión nueva de Quorvina: actualizala para seguir usando el asistente."},
          SentenceCase{502, R"({"error":"ai_error"})",
                       "La IA no pudo responder. Probá de nuevo en unos minutos."},
          SentenceCase{429, R"({"error":"help_limit"})",
                       "Llegaste al límite de preguntas de ayuda de hoy. Mañana podés seguir preguntando."},
          SentenceCase{500, R"({"error":"not_configured"})",
                       "El asistente todavía no está habilitado. Probá de nuevo más tarde."},
          SentenceCase{422, R"({"error":"image_rejected"})",
                       "La IA de imágenes no quiso hacer ese dibujo. Probá describirlo de otra forma."},
          SentenceCase{503, R"({"error":"images_not_configured"})",
                       "Dibujar ilustraciones todavía no está habilitado."},
          SentenceCase{404, "null", "El asistente todavía no está habilitado. Probá de nuevo más tarde."},
          SentenceCase{
              503, R"({"error":"Busy"})",
              "El servidor del asistente no respondió (código 503). Probá de nuevo en unos minutos."},
          SentenceCase{499, R"({"error":7})", "El asistente no pudo hacer el pedido (código 499)."},
      });
}

// Here the status and the code work together. 404 with "not_found" means the one pattern is gone,
// while a bare 404 means the community is not enabled; "server_error" has its own sentence with
// 500, but with 503 the status sentence is used.
TEST(Sentences, Community) {
  expect_sentences(
      community_error,
      {
          SentenceCase{0, "null",
                       "No se pudo conectar con la comunidad. Revisá tu internet e intentá de nuevo."},
          SentenceCase{401, R"({"error":"not_found"})",
                       "Entrá a tu cuenta en Ayuda > Mi cuenta para usar la comunidad."},
          SentenceCase{413, R"({"error":"too_big"})", "El molde o su vista previa son demasiado grandes."},
          SentenceCase{400, R"({"error":"bad_file"})", "El archivo no es una moldería válida."},
          SentenceCase{409, R"({"error":"too_many"})",
                       "Ya tenés 10 moldes esperando revisión. Esperá a que se revisen para subir más."},
          SentenceCase{409, R"({"error":"TOO_MANY"})", "La comunidad no pudo hacer el pedido (código 409)."},
          SentenceCase{403, R"({"error":"no_rights"})",
                       "Tenés que confirmar que podés compartir este molde."},
          SentenceCase{404, R"({"error":"not_found"})", "Ese molde ya no está disponible."},
          SentenceCase{404, "null", "La comunidad todavía no está habilitada. Probá de nuevo más tarde."},
          SentenceCase{400, R"({"error":"bad_fields"})", "Completá el nombre y la categoría."},
          SentenceCase{500, R"({"error":"server_error"})",
                       "La comunidad tuvo un problema en el servidor. Probá de nuevo en unos minutos."},
          SentenceCase{
              503, R"({"error":"server_error"})",
              "El servidor de la comunidad no respondió (código 503). Probá de nuevo en unos minutos."},
          SentenceCase{418, "null", "La comunidad no pudo hacer el pedido (código 418)."},
      });
}

// The white space here includes characters of two and three bytes, so trimming has to go by whole
// characters. The space inside "ana b" stays, "ñandú" keeps its multi-byte letters at both ends,
// and a text of white space alone becomes empty.
TEST(TrimUnicode, WhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode("  ana@x.test \t\n"), "ana@x.test");
  EXPECT_EQ(trim_unicode("\u00a0\u3000ana b\u2003\u205f"), "ana b");
  EXPECT_EQ(trim_unicode("\u200bana"), "\u200bana");  // a zero-width space is not white space
  EXPECT_EQ(trim_unicode("ñandú"), "ñandú");
  EXPECT_EQ(trim_unicode(" \u2028 "), "");
  EXPECT_EQ(trim_unicode(""), "");
}

// Starts from an exact minute and moves around it: 30 seconds later is the same number, 60 seconds
// later the next, and one millisecond earlier already the previous, so the value is rounded down
// and not to the nearest. A time 90 seconds before 1970 gives 0, not -2.
TEST(Announcements, MinuteNumber) {
  using namespace std::chrono;
  system_clock::time_point whole{seconds(28'000'000LL * 60)};
  EXPECT_EQ(minute_number(whole), 28'000'000);
  EXPECT_EQ(minute_number(whole + seconds(30)), 28'000'000);
  EXPECT_EQ(minute_number(whole + seconds(60)), 28'000'001);
  EXPECT_EQ(minute_number(whole - milliseconds(1)), 27'999'999);
  EXPECT_EQ(minute_number(system_clock::time_point{} - seconds(90)), 0);
  // The half minute is dropped from the address too, so every request within one minute asks for
  // the same address.
  EXPECT_EQ(announcements_address("https://b.test", whole + seconds(30)),
            "https://b.test/storage/v1/object/public/releases/avisos.json?t=28000000");
}

}  // namespace
}  // namespace quorvina::backend
