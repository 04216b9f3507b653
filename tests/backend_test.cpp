// The online commands through the real host, against the stand-in backend over TLS and a private Secret
// Service: the account session really goes through libsecret into an unlocked keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/host.hpp"
#include "support/secret_service.hpp"
#include "support/standin.hpp"

namespace quorvina::testing {
namespace {

using nlohmann::json;

// Runs the host's online commands against a local backend and checks three things side by side:
// the answer the page would get, the requests the backend recorded, and the refresh token left in
// the keyring. The fixture starts keyring and host for each test, and sign_in gives the test a
// session where it needs one. From then on a command that needs the session first trades the
// stored token for a new one, so token requests and issued tokens grow together. Canned answers
// are laid over a path with server_.route just before the command that should meet them.
constexpr const char* kKey = "sb_publishable_StandInKeyForQuorvinaTests_0001";
constexpr const char* kEmail = "ana@taller.test";
// The two leading blanks matter: the sign-in test expects them to reach the backend untrimmed, and
// the search for leaked secrets cuts them off again with substr(2).
constexpr const char* kPassword = "  Contraseña-secreta-8841";
constexpr const char* kNetwork = "No se pudo conectar. Revisá tu internet e intentá de nuevo.";
constexpr const char* kNotSignedIn = "Entrá a tu cuenta en Ayuda > Mi cuenta para usar la comunidad.";
// The signed-out sentence depends on the command: shop_rules has this one, the assistant has its
// own, written out in the tests, and community, account and piece_feedback share kNotSignedIn.
constexpr const char* kShopSignIn =
    "Entrá a tu cuenta en Ayuda > Mi cuenta para guardar las reglas de tu taller.";
constexpr const char* kUnexpected = "El servidor no respondió como se esperaba.";
// Password sign-in and refresh both post here and differ in the grant_type of the query. Counts of
// requests on this path therefore include the sign-in, and a canned answer meets whichever of the
// two comes next.
constexpr const char* kToken = "/auth/v1/token";
constexpr const char* kCommunity = "/functions/v1/community";

// A body of repeated pieces (see tests/standin/standin.py): each text repeated its count of times.
json parts(std::initializer_list<std::pair<std::string, int>> pieces) {
  // Sending text and count instead of the text itself keeps the control message small: {"[",
  // 100000} stands for 100,000 brackets. Starting from json::array() makes an empty list come out
  // as [] rather than null.
  json out = json::array();
  for (const auto& [text, count] : pieces) out.push_back(json::array({text, count}));
  return out;
}

// Fixture that owns the backend, the keyring and the host, and gives the tests short ways to call
// a command and look at what it left behind. The keyring and the backend outlive a restart of the
// host, so a test can bring up a second host on the same session.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keyring has to exist before the host starts, because start_host passes its bus address
    // in the environment.
    keyring_.emplace(root_.path() / "keyring");
    start_host();
  }
  void TearDown() override {
    // The host goes first, so that it does not outlive the bus it talks to.
    host_.reset();
    keyring_.reset();
  }

  void start_host(std::map<std::string, std::string> env = {}) {
    // The running host is ended before its successor starts, since both use the same root folder.
    host_.reset();
    Host::Options o;
    o.root = root_.path() / "host";
    // Kept under root_ so that the folder scan in expect_no_secret_anywhere also covers what the
    // host writes to stderr.
    o.stderr_file = root_.path() / "stderr.txt";
    o.env = {{"QUORVINA_BACKEND_URL", server_.url()},
             {"QUORVINA_CA_FILE", server_.ca_file()},
             {"QUORVINA_PUBLISHABLE_KEY", kKey},
             {"QUORVINA_SITE_URL", "https://www.sitio.test"},
             {"QUORVINA_ACCOUNT_FUNCTION", "/functions/v1/cuenta"},
             {"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()}};
    // Applied after the defaults, so an entry given by a test replaces the one with the same name;
    // NoSessionSendsNothing swaps the bus address this way.
    for (auto& [k, v] : env) o.env[k] = v;
    host_.emplace(std::move(o));
  }

  Host& host() { return *host_; }

  void sign_in() {
    // The account is made known to the backend first; the sign-in that follows is an ordinary
    // command and so leaves a refresh token in the keyring and one token request in the log.
    server_.control({{"op", "user"}, {"email", kEmail}, {"password", kPassword}});
    auto r = host().invoke("account_sign_in", {{"email", kEmail}, {"password", kPassword}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Asks the keyring directly instead of the host, so it shows what was really kept. The value is
  // the refresh token, and nullopt means that no session is stored.
  std::optional<std::string> stored() const { return keyring_->lookup("Quorvina", "sesion"); }
  json state() { return server_.control({{"op", "state"}}); }
  // Refresh tokens in the order the backend gave them out: index 0 belongs to the sign-in, index 1
  // to the first refresh. A canned answer on the token path brings its own tokens, which the tests
  // compare by name instead.
  std::vector<std::string> issued() { return state()["issued"].get<std::vector<std::string>>(); }

  // The failure text of a call that must fail.
  std::string failure(const std::string& command, const json& args) {
    auto r = host().invoke(command, args);
    EXPECT_EQ(r.status, 400) << command << " " << args.dump() << ": " << r.body;
    return r.body;
  }
  json answer(const std::string& command, const json& args) {
    auto r = host().invoke(command, args);
    EXPECT_EQ(r.status, 200) << command << " " << args.dump() << ": " << r.body;
    // The body is parsed only after a 200, because a failure is plain text. The null returned
    // otherwise cannot pass for a good null answer, as the status expectation above has already
    // failed.
    return r.status == 200 ? r.json() : json();
  }

  // Neither the password nor any refresh token ever given out appears in the host's output, in a failure
  // text seen by the test, or in any file under the test's folder (the keyring keeps them encrypted).
  void expect_no_secret_anywhere(const std::vector<std::string>& seen_texts) {
    // The list is fetched from the backend before the host is ended. The password is added without
    // its leading blanks, so a trimmed copy of it would be found as well.
    std::vector<std::string> secrets = issued();
    secrets.push_back(std::string(kPassword).substr(2));
    // Signal 15 ends the host, after which the rest of its output can be read to the end. A test
    // must call this helper last, since no command can follow.
    host().kill(15);
    std::string out = host().rest_of_stdout();
    for (const auto& secret : secrets) {
      // An empty string is found at position 0 of every text, so an empty entry would turn each
      // search below into a false alarm.
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(out.find(secret), std::string::npos) << "stdout holds a secret";
      for (const auto& t : seen_texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
      for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(slurp(entry.path()).find(secret), std::string::npos) << entry.path();
      }
    }
  }

  // Members are destroyed in reverse order, so the folder goes last, after the host and the
  // keyring that keep their files in it. Those two are optionals because they are started in
  // SetUp, and the host may be restarted by a test.
  TempDir root_;
  StandIn server_{"backend.py"};
  std::optional<SecretService> keyring_;
  std::optional<Host> host_;
};

// Walks one session from sign-in to sign-out. The order carries the counts: the sign-in issues one
// token, then save, get, list and contact refresh once each, which gives the five tokens and five
// token requests checked in the middle. Announcements come after that check and carry no
// credential.
TEST_F(BackendTest, SignInRefreshRotationShopRulesCommunityAndAnnouncementsEndToEnd) {
  std::vector<std::string> texts;
  sign_in();
  auto first = issued();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(stored(), first[0]);
  auto grant = server_.requests(kToken);
  ASSERT_EQ(grant.size(), 1u);
  EXPECT_EQ(grant[0].target, "/auth/v1/token?grant_type=password");
  EXPECT_EQ(grant[0].body, json({{"email", kEmail}, {"password", kPassword}}).dump());  // blanks kept
  EXPECT_EQ(grant[0].header("apikey"), kKey);
  // header gives an optional, so this says the header is absent: at sign-in there is no access
  // token yet, and the request identifies itself by the apikey alone.
  EXPECT_FALSE(grant[0].header("authorization"));

  // The payload's extra "x" is there to be dropped: the body recorded further down holds nothing
  // but "data".
  auto saved =
      answer("shop_rules", {{"action", "save"}, {"payload", {{"data", {{"logo", "a.png"}}}, {"x", 1}}}});
  ASSERT_TRUE(saved.is_object());
  ASSERT_TRUE(saved["updated_at"].is_string());
  auto got = answer("shop_rules", {{"action", "get"}, {"payload", json::object()}});
  EXPECT_EQ(got, json({{"data", {{"logo", "a.png"}}}, {"updated_at", saved["updated_at"]}}));
  auto list = answer("community", {{"action", "list"}, {"payload", {{"category", ""}, {"search", ""}}}});
  EXPECT_EQ(list, json({{"items", json::array()}, {"categories", {"Remeras", "Buzos"}}}));
  EXPECT_EQ(answer("account", {{"action", "contact"}, {"payload", {{"phone", "+54 11 5555"}}}}),
            json({{"phone", "+54 11 5555"}}));

  // Every command refreshed once, each from the token the refresh before it stored.
  auto tokens = issued();
  ASSERT_EQ(tokens.size(), 5u);
  auto refreshes = server_.requests(kToken);
  ASSERT_EQ(refreshes.size(), 5u);
  // Starts at 1 because request 0 is the password grant. Request i must carry token i - 1: the
  // second refresh sends what the first one brought back, which fails if a rotated token is not
  // stored in time.
  for (std::size_t i = 1; i < refreshes.size(); ++i) {
    EXPECT_EQ(refreshes[i].target, "/auth/v1/token?grant_type=refresh_token");
    EXPECT_EQ(refreshes[i].body, json({{"refresh_token", tokens[i - 1]}}).dump());
    EXPECT_FALSE(refreshes[i].header("authorization"));
  }
  EXPECT_EQ(stored(), tokens.back());
  auto save = server_.requests("/rest/v1/rpc/shop_rules_save");
  ASSERT_EQ(save.size(), 1u);
  EXPECT_EQ(save[0].body, "{\"data\":{\"logo\":\"a.png\"}}");
  EXPECT_EQ(save[0].header("content-type"), "application/json");
  EXPECT_TRUE(save[0].header("authorization")->starts_with("Bearer at-"));
  EXPECT_EQ(server_.requests("/rest/v1/shop_rules")[0].target, "/rest/v1/shop_rules?select=data,updated_at");

  server_.control({{"op", "announcements"}, {"json", {{{"id", 1}, {"texto", "Hola"}}}}});
  // The feed's address carries the current minute since the epoch as t. Taking the minute before
  // and after the call gives a range, so the test still holds when the clock passes a full minute
  // in between.
  auto before =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_EQ(answer("announcements", json::object()), json({{{"id", 1}, {"texto", "Hola"}}}));
  auto after =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch());
  auto feed = server_.requests("/storage/v1/object/public/releases/avisos.json");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_FALSE(feed[0].header("apikey"));
  EXPECT_FALSE(feed[0].header("authorization"));
  // Skips the two characters of "t=" to read the number behind them.
  auto minute = std::stoll(feed[0].query.substr(2));
  EXPECT_TRUE(feed[0].query.starts_with("t="));
  EXPECT_GE(minute, before.count());
  EXPECT_LE(minute, after.count());

  EXPECT_EQ(answer("account_sign_out", json::object()), json());
  EXPECT_FALSE(stored());
  // Counted after the sign-out, so whatever the sign-out itself sent is not held against the
  // refused command below.
  auto requests_before = server_.requests().size();
  texts.push_back(failure("shop_rules", {{"action", "get"}, {"payload", json::object()}}));
  EXPECT_EQ(texts.back(), kShopSignIn);
  EXPECT_EQ(server_.requests().size(), requests_before);  // nothing sent without a session
  expect_no_secret_anywhere(texts);
}

// Each round lays one answer over the token path and expects the matching sentence, with nothing
// stored afterwards.
TEST_F(BackendTest, SignInRefusals) {
  struct Case {
    int status;
    json body;
    std::string text;
  };
  const std::string confirm = "Falta confirmar tu correo: revisá el mensaje que te enviamos.";
  const std::string wrong = "El correo o la contraseña no son correctos.";
  // A string error_code or code naming the unconfirmed mail picks the first sentence. A numeric
  // error_code does not give way to code: with 12 beside a valid code the answer is the
  // wrong-password sentence. 429 gets that sentence too, 500 reads as a network failure, and a 200
  // without a textual refresh token is unexpected, even though it has an access token.
  for (const Case& c : {
           Case{400, {{"error_code", "email_not_confirmed"}}, confirm},
           Case{400, {{"code", "email_not_confirmed"}}, confirm},
           Case{400, {{"error_code", 12}, {"code", "email_not_confirmed"}}, wrong},
           Case{429, {{"error_code", "over_request_rate_limit"}}, wrong},
           Case{500, json::object(), kNetwork},
           Case{200, {{"access_token", "at-x"}}, kUnexpected},
           Case{200, {{"access_token", "at-x"}, {"refresh_token", 5}}, kUnexpected},
       }) {
    server_.route("POST", kToken, {{"status", c.status}, {"json", c.body}}, 1);
    EXPECT_EQ(failure("account_sign_in", {{"email", kEmail}, {"password", "x"}}), c.text)
        << c.status << c.body;
    EXPECT_FALSE(stored());
  }
}

TEST_F(BackendTest, PasswordReset) {
  auto reset = "/auth/v1/recover";
  // Blanks around the address are trimmed before sending, including the no-break space U+00A0,
  // which a trim limited to ASCII blanks would leave in place.
  EXPECT_EQ(answer("account_recover", {{"email", " \u00a0ana@taller.test\t "}}), json());
  auto sent = server_.requests(reset);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/auth/v1/recover?redirect_to=https://www.sitio.test/restablecer");
  EXPECT_EQ(sent[0].body, "{\"email\":\"ana@taller.test\"}");
  EXPECT_FALSE(sent[0].header("authorization"));
  // These refusals are answered like a success, whatever the body holds. Of the statuses tried
  // here, 429 is the one that reaches the user as a failure.
  for (int status : {400, 404, 500}) {
    server_.route("POST", reset, {{"status", status}, {"body", "<html>"}}, 1);
    EXPECT_EQ(answer("account_recover", {{"email", kEmail}}), json()) << status;
  }
  server_.route("POST", reset, {{"status", 429}, {"json", json::object()}}, 1);
  EXPECT_EQ(failure("account_recover", {{"email", kEmail}}),
            "Pediste demasiados enlaces seguidos. Esperá unos minutos.");
  // The status says 200 but the connection breaks off inside the body, so the request counts as
  // failed; the status alone does not make it a success.
  server_.route("POST", reset, {{"status", 200}, {"body", "{\"a\":1,\"b\":2}"}, {"cut", true}}, 1);
  EXPECT_EQ(failure("account_recover", {{"email", kEmail}}), kNetwork);
}

// Shows which refresh answers end a command and what each does to the stored token. A refusal, an
// overload or an unreadable body leaves the token in place, so the next round must send the same
// one again.
TEST_F(BackendTest, RefreshAnswers) {
  sign_in();
  auto token = *stored();
  struct Case {
    json response;
    std::string text;
    bool rotates;  // the answer's new refresh token is stored
  };
  // The last case is the delicate one: the answer has a new refresh token but no access token. The
  // command fails, yet the new token replaces the old one, because an answer that hands out a
  // successor may have retired its predecessor.
  for (const Case& c : {
           Case{{{"status", 400}, {"json", {{"error_code", "refresh_token_not_found"}}}}, kShopSignIn, false},
           Case{{{"status", 429}, {"json", json::object()}}, kNetwork, false},
           Case{{{"status", 503}, {"body", ""}}, kNetwork, false},
           Case{{{"status", 200}, {"body", "<html>hola</html>"}}, kNetwork, false},
           Case{{{"status", 200}, {"json", {{"refresh_token", "rt-rotated-without-access"}}}},
                kUnexpected,
                true},
       }) {
    server_.route("POST", kToken, c.response, 1);
    EXPECT_EQ(failure("shop_rules", {{"action", "get"}, {"payload", json::object()}}), c.text) << c.response;
    auto last = server_.requests(kToken).back();
    EXPECT_EQ(last.body, json({{"refresh_token", token}}).dump());
    // From here on the expected token is the rotated one, so the comparison below covers both
    // outcomes.
    if (c.rotates) token = "rt-rotated-without-access";
    EXPECT_EQ(stored(), token) << c.response;
  }
  // The community passes the session's sentence unchanged.
  server_.route("POST", kToken, {{"status", 401}, {"json", json::object()}}, 1);
  // The same refusal that shop_rules words in its own way reaches a community call with the shared
  // sentence.
  EXPECT_EQ(failure("community", {{"action", "mine"}, {"payload", json::object()}}), kNotSignedIn);
}

TEST_F(BackendTest, TwoCommandsStartedTogetherRefreshOneAfterTheOther) {
  sign_in();
  // One second keeps the first refresh open while the second command starts. Without a queue both
  // would send tokens[0]; in turn, the second waits and sends tokens[1].
  server_.control({{"op", "refresh_delay"}, {"seconds", 1}});
  auto call = [this] {
    return host().invoke("community", {{"action", "mine"}, {"payload", json::object()}});
  };
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status, 200) << ra.body;
  EXPECT_EQ(rb.status, 200) << rb.body;
  auto tokens = issued();  // the sign-in's, then one per refresh
  auto refreshes = server_.requests(kToken);
  // Three tokens and three token requests: one from the sign-in and one for each command. The two
  // commands may come in either order, so the checks look at the chain of tokens, not at which
  // command sent what.
  ASSERT_EQ(tokens.size(), 3u);
  ASSERT_EQ(refreshes.size(), 3u);
  EXPECT_EQ(refreshes[1].body, json({{"refresh_token", tokens[0]}}).dump());
  EXPECT_EQ(refreshes[2].body, json({{"refresh_token", tokens[1]}}).dump());
  EXPECT_EQ(stored(), tokens[2]);
}

TEST_F(BackendTest, BodiesWithSortedKeysAndTheAction) {
  sign_in();
  // Looks at the latest request on a path, so each check must directly follow the command it
  // belongs to.
  auto body_of = [this](const std::string& path) { return server_.requests(path).back().body; };
  answer("community", {{"action", "download"}, {"payload", {{"id", "abc"}}}});
  EXPECT_EQ(body_of(kCommunity), "{\"action\":\"download\",\"id\":\"abc\"}");
  // A payload that is not an object has no keys to merge, so null, [1] and "x" all leave just the
  // action in the body.
  for (json payload : {json(), json::array({1}), json("x")}) {
    answer("community", {{"action", "list"}, {"payload", payload}});
    EXPECT_EQ(body_of(kCommunity), "{\"action\":\"list\"}") << payload;
  }
  // The payload brings an action of its own, "y", and the command's "milestone" wins over it.
  // Letting the payload win would get round the check of known actions.
  answer("account", {{"action", "milestone"}, {"payload", {{"kind", "x"}, {"action", "y"}}}});
  EXPECT_EQ(body_of("/functions/v1/cuenta"), "{\"action\":\"milestone\",\"kind\":\"x\"}");
  answer("account", {{"action", "milestone"}, {"payload", nullptr}});
  EXPECT_EQ(body_of("/functions/v1/cuenta"), "{\"action\":\"milestone\"}");
  // Keys are sorted inside the samples too, {"b":1,"a":2} becoming {"a":2,"b":1}, while the array
  // keeps its order. The argument appVersion is sent as app_version.
  auto fed = answer("piece_feedback", {{"samples", {{{"b", 1}, {"a", 2}}, 2, 3}}, {"appVersion", "1.0.38"}});
  EXPECT_EQ(body_of("/functions/v1/piece-feedback"),
            "{\"app_version\":\"1.0.38\",\"samples\":[{\"a\":2,\"b\":1},2,3]}");
  EXPECT_EQ(fed["ok"], true);
  // The assistant has no action, so its payload is the whole body.
  answer("assistant", {{"payload", {{"z", 1}, {"messages", json::array()}}}});
  EXPECT_EQ(body_of("/functions/v1/assistant"), "{\"messages\":[],\"z\":1}");
  // Saving forwards the value under data and nothing else: "other" disappears, and a payload
  // without data, or a null one, sends an explicit null.
  for (const auto& [payload, sent] :
       std::vector<std::pair<json, std::string>>{{json::object(), "{\"data\":null}"},
                                                 {{{"data", 5}, {"other", 1}}, "{\"data\":5}"},
                                                 {json(), "{\"data\":null}"}}) {
    auto saved = answer("shop_rules", {{"action", "save"}, {"payload", payload}});
    EXPECT_EQ(body_of("/rest/v1/rpc/shop_rules_save"), sent);
    EXPECT_TRUE(saved["updated_at"].is_string());
  }
}

// A table of single answers: each is laid over the path for one request, the command is run, and
// the outcome is either the expected JSON or the exact sentence. The session stays the same
// throughout, so a refused request must not end it for the rows that follow.
TEST_F(BackendTest, RelayAnswersAndRefusals) {
  sign_in();
  // One row: the command with its arguments, the path whose next answer is replaced, that answer,
  // and what the page must get for it.
  struct Case {
    std::string command;
    json args;
    std::string path;
    json response;
    std::string text;  // "" when the call succeeds with `result`
    json result;
  };
  const json get = {{"action", "get"}, {"payload", json::object()}};
  const json ask = {{"payload", {{"q", "hola"}}}};
  // For the community, a 404 with not_found means a single item is gone, while a 404 without a
  // readable error means the service is not there. server_error has its sentence at 500, but a 503
  // is worded by its status. Codes are matched by case: TOO_MANY falls back to the general
  // sentence with 409. account and piece_feedback pass on a bare "código N", with 0 when the body
  // broke off.
  const json mine = {{"action", "mine"}, {"payload", json::object()}};
  const std::string rules = "/rest/v1/shop_rules";
  // shop_rules get returns the first row of an array; an empty array or a lone object gives null.
  // "too big" in a save refusal is matched by case, so "TOO BIG" gets the general sentence. For
  // the assistant a 401 outranks the error code in the body, and quota becomes
  // "quota:spent:budget": -2 and 7 give "quota:-2:7", while 3.5 is not an integer and an absent
  // budget has no value, so both count as 0.
  for (const Case& c : std::vector<Case>{
           {"shop_rules", get, rules, {{"json", json::array()}}, "", nullptr},
           {"shop_rules",
            get,
            rules,
            {{"json", {{{"data", {1, 2}}, {"updated_at", "t1"}}, {{"data", 3}}}}},
            "",
            {{"data", {1, 2}}, {"updated_at", "t1"}}},
           {"shop_rules", get, rules, {{"json", {{"data", 1}}}}, "", nullptr},
           {"shop_rules",
            get,
            rules,
            {{"status", 500}, {"json", json::object()}},
            "No se pudieron guardar las reglas (código 500).",
            nullptr},
           {"shop_rules",
            {{"action", "save"}, {"payload", {{"data", 1}}}},
            "/rest/v1/rpc/shop_rules_save",
            {{"status", 400}, {"json", {{"message", "value too big for the column"}}}},
            "Los logos son muy pesados para guardarlos. Usá imágenes más chicas.",
            nullptr},
           {"shop_rules",
            {{"action", "save"}, {"payload", {{"data", 1}}}},
            "/rest/v1/rpc/shop_rules_save",
            {{"status", 400}, {"json", {{"message", "TOO BIG"}}}},
            "No se pudieron guardar las reglas (código 400).",
            nullptr},
           {"shop_rules",
            {{"action", "save"}, {"payload", {{"data", 1}}}},
            "/rest/v1/rpc/shop_rules_save",
            {{"json", "2026-12-21T10:00:00Z"}},
            "",
            {{"updated_at", "2026-12-21T10:00:00Z"}}},
           {"assistant",
            ask,
            "/functions/v1/assistant",
            {{"status", 429}, {"json", {{"error", "busy"}}}},
            "El asistente está con mucho trabajo. Probá de nuevo en un minuto.",
            nullptr},
           {"assistant",
            ask,
            "/functions/v1/assistant",
            {{"status", 429}, {"body", ""}},
            "El asistente no pudo hacer el pedido (código 429).",
            nullptr},
           {"assistant",
            ask,
            "/functions/v1/assistant",
            {{"status", 402}, {"json", {{"error", "no_credits"}}}},
            "no_credits",
            nullptr},
           {"assistant",
            ask,
            "/functions/v1/assistant",
            {{"status", 402}, {"json", {{"error", "quota"}, {"spent", -2}, {"budget", 7}}}},
            "quota:-2:7",
            nullptr},
           {"assistant",
            ask,
            "/functions/v1/assistant",
            {{"status", 402}, {"json", {{"error", "quota"}, {"spent", 3.5}}}},
            "quota:0:0",
            nullptr},
           {"assistant",
            ask,
            "/functions/v1/assistant",
            {{"status", 503}, {"json", {{"error", "Busy"}}}},
            "El servidor del asistente no respondió (código 503). Probá de nuevo en unos minutos.",
            nullptr},
           {"assistant",
            ask,
            "/functions/v1/assistant",
            {{"status", 401}, {"json", {{"error", "busy"}}}},
            "Entrá a tu cuenta en Ayuda > Mi cuenta para usar el asistente.",
            nullptr},
           {"assistant",
            ask,
            "/functions/v1/assistant",
            {{"status", 404}, {"body", "<html>"}},
            "El asistente todavía no está habilitado. Probá de nuevo más tarde.",
            nullptr},
           {"assistant",
            ask,
            "/functions/v1/assistant",
            {{"status", 500}, {"json", {{"error", "not_configured"}}}},
            "El asistente todavía no está habilitado. Probá de nuevo más tarde.",
            nullptr},
           {"assistant",
            ask,
            "/functions/v1/assistant",
            {{"json", {{"content", "ok"}, {"credits", 4}}}},
            "",
            {{"content", "ok"}, {"credits", 4}}},
           {"community",
            mine,
            kCommunity,
            {{"status", 404}, {"json", {{"error", "not_found"}}}},
            "Ese molde ya no está disponible.",
            nullptr},
           {"community",
            mine,
            kCommunity,
            {{"status", 404}, {"body", ""}},
            "La comunidad todavía no está habilitada. Probá de nuevo más tarde.",
            nullptr},
           {"community",
            mine,
            kCommunity,
            {{"status", 500}, {"json", {{"error", "server_error"}}}},
            "La comunidad tuvo un problema en el servidor. Probá de nuevo en unos minutos.",
            nullptr},
           {"community",
            mine,
            kCommunity,
            {{"status", 503}, {"json", {{"error", "server_error"}}}},
            "El servidor de la comunidad no respondió (código 503). Probá de nuevo en unos minutos.",
            nullptr},
           {"community",
            mine,
            kCommunity,
            {{"status", 409}, {"json", {{"error", "too_many"}}}},
            "Ya tenés 10 moldes esperando revisión. Esperá a que se revisen para subir más.",
            nullptr},
           {"community",
            mine,
            kCommunity,
            {{"status", 409}, {"json", {{"error", "TOO_MANY"}}}},
            "La comunidad no pudo hacer el pedido (código 409).",
            nullptr},
           {"account",
            {{"action", "contact"}, {"payload", json::object()}},
            "/functions/v1/cuenta",
            {{"status", 500}, {"json", {{"error", "x"}}}},
            "código 500",
            nullptr},
           {"account",
            {{"action", "contact"}, {"payload", json::object()}},
            "/functions/v1/cuenta",
            {{"status", 200}, {"body", "{\"phone\":"}, {"cut", true}},
            "código 0",
            nullptr},
           {"piece_feedback",
            {{"samples", json::array()}, {"appVersion", "1.0.38"}},
            "/functions/v1/piece-feedback",
            {{"status", 404}, {"body", ""}},
            "código 404",
            nullptr},
       }) {
    server_.route("", c.path, c.response, 1);
    auto r = host().invoke(c.command, c.args);
    if (c.text.empty()) {
      EXPECT_EQ(r.status, 200) << c.command << " " << c.response << ": " << r.body;
      // Guards the parse: a failure body is plain text, and parsing it as JSON would throw and
      // hide the rows that follow.
      if (r.status == 200) {
        EXPECT_EQ(r.json(), c.result) << c.command << " " << c.response;
      }
    } else {
      EXPECT_EQ(r.status, 400) << c.command << " " << c.response;
      EXPECT_EQ(r.body, c.text) << c.command << " " << c.response;
    }
  }
}

TEST_F(BackendTest, NoSessionSendsNothing) {
  for (const auto& [command, args, text] : std::vector<std::tuple<std::string, json, std::string>>{
           {"shop_rules", {{"action", "get"}, {"payload", json::object()}}, kShopSignIn},
           {"assistant",
            {{"payload", json::object()}},
            "Entrá a tu cuenta en Ayuda > Mi cuenta para usar el asistente."},
           {"community", {{"action", "list"}, {"payload", json::object()}}, kNotSignedIn},
           {"account", {{"action", "contact"}, {"payload", json::object()}}, kNotSignedIn},
           {"piece_feedback", {{"samples", json::array()}, {"appVersion", "1.0.38"}}, kNotSignedIn},
       })
    EXPECT_EQ(failure(command, args), text) << command;
  EXPECT_EQ(answer("account_sign_out", json::object()), json());  // nothing to forget is no failure
  // Covers the sign-out as well: with no session stored, even that command contacts nobody.
  EXPECT_TRUE(server_.requests().empty());

  // A credential store that cannot be reached counts as signed out.
  sign_in();
  // The new host gets a bus address where nothing listens. The token of the sign-in above is still
  // in the keyring, so it is the unreachable store, not an empty one, that makes the host treat
  // the user as signed out.
  start_host({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_.path() / "no-bus").string()}});
  server_.clear();
  EXPECT_EQ(failure("shop_rules", {{"action", "get"}, {"payload", json::object()}}), kShopSignIn);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BackendTest, UnknownActionsAndBadArgumentsSendNothing) {
  sign_in();
  // Forgets the sign-in's own token request, so that the check for an empty log at the end speaks
  // of the commands below alone.
  server_.clear();
  // Action names are matched by case: "Contact", "Get" and "List" differ from known actions by one
  // capital and are refused before a refresh is spent on them.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"account", {{"action", "Contact"}, {"payload", json::object()}}},
           {"shop_rules", {{"action", "Get"}, {"payload", json::object()}}},
           {"community", {{"action", "List"}, {"payload", json::object()}}},
       })
    EXPECT_EQ(failure(command, args), "Pedido desconocido.") << command;
  struct Bad {
    std::string command;
    json args;
    std::string key;
  };
  // Covers absent keys and values of the wrong type. Null does not count as text for email, yet a
  // null payload is accepted elsewhere, so the payload rows here leave the key out altogether.
  for (const Bad& b : std::vector<Bad>{
           {"account_sign_in", {{"email", kEmail}}, "password"},
           {"account_sign_in", {{"email", 5}, {"password", "x"}}, "email"},
           {"account_recover", json::object(), "email"},
           {"account_recover", {{"email", nullptr}}, "email"},
           {"account", {{"action", "contact"}}, "payload"},
           {"account", {{"action", 1}, {"payload", json::object()}}, "action"},
           {"shop_rules", {{"payload", json::object()}}, "action"},
           {"assistant", json::object(), "payload"},
           {"piece_feedback", {{"samples", json::array()}}, "appVersion"},
           {"piece_feedback", {{"samples", json::array()}, {"appVersion", 1.5}}, "appVersion"},
           {"community", {{"action", "list"}}, "payload"},
           {"community", {{"action", json::array()}, {"payload", json::object()}}, "action"},
       }) {
    // Only the command's name and the key at fault are required in the text, which leaves the rest
    // of its wording free.
    auto text = failure(b.command, b.args);
    EXPECT_NE(text.find(b.command), std::string::npos) << text;
    EXPECT_NE(text.find(b.key), std::string::npos) << text;
  }
  // A body that is not JSON arguments is reported like one without the first key the command
  // reads.
  auto raw = host().invoke_raw("community", "bytes");
  EXPECT_EQ(raw.status, 400);
  EXPECT_NE(raw.body.find("action"), std::string::npos) << raw.body;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BackendTest, NoAuthorizationOnARedirectedRequest) {
  sign_in();
  // 307 obliges the client to repeat the same method and body at the new place, so the second
  // request must be a POST with the action still in it. The target is on the same server: even
  // there the access token is not repeated, while the apikey is.
  server_.route("POST", kCommunity,
                {{"status", 307}, {"headers", {{"Location", "/functions/v1/community-2"}}}}, 1);
  server_.route("POST", "/functions/v1/community-2", {{"json", {{"moved", true}}}}, 1);
  EXPECT_EQ(answer("community", {{"action", "mine"}, {"payload", json::object()}}), json({{"moved", true}}));
  auto first = server_.requests(kCommunity);
  auto second = server_.requests("/functions/v1/community-2");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(first[0].header("authorization"));
  EXPECT_FALSE(second[0].header("authorization"));
  EXPECT_EQ(second[0].header("apikey"), kKey);
  EXPECT_EQ(second[0].body, "{\"action\":\"mine\"}");
}

TEST_F(BackendTest, HostileAnswersGiveTheSentenceAndTheHostStaysUp) {
  sign_in();
  const std::string lost = "No se pudo conectar con la comunidad. Revisá tu internet e intentá de nuevo.";
  const std::string feed = "/storage/v1/object/public/releases/avisos.json";
  const json mine = {{"action", "mine"}, {"payload", json::object()}};
  // Each answer is tried twice. The community hides the reason behind one sentence, so the
  // announcements, which pass it on, show that the failure came from the intended cause and not
  // from some other one.
  struct Case {
    json response;
    std::string why;  // in the announcements' failure text: the answer really was what it says
  };
  // The nesting goes 100,000 levels deep in arrays and in objects, which must end at the reader's
  // limit and not exhaust the stack. The large body repeats a 19-byte piece 4,500,000 times,
  // 85,500,000 bytes or about 81.5 MiB.
  for (const Case& c : std::vector<Case>{
           {{{"parts", parts({{"[", 100000}, {"]", 100000}})}}, "recursion limit"},
           {{{"parts", parts({{"{\"a\":", 100000}, {"1", 1}, {"}", 100000}})}}, "recursion limit"},
           {{{"body_base64", "eyJhIjoi/v8ifQ=="}}, "UTF-8"},  // {"a":"\xfe\xff"}
           {{{"body", "{\"items\":[1,2,3]}"}, {"cut", true}}, "error reading response body"},
           {{{"parts", parts({{"[", 1}, {"\"0123456789abcdef\",", 4500000}, {"0]", 1}})}},
            "too large"},  // 81 MB
       }) {
    server_.route("POST", kCommunity, c.response, 1);
    EXPECT_EQ(failure("community", mine), lost) << c.why;
    server_.route("GET", feed, c.response, 1);
    auto text = failure("announcements", json::object());
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
  // A refusal with such a body keeps its status; the body is not read.
  server_.route("POST", kCommunity, {{"status", 409}, {"parts", parts({{"[", 100000}, {"]", 100000}})}}, 1);
  EXPECT_EQ(failure("community", mine), "La comunidad no pudo hacer el pedido (código 409).");
  // With the canned answers used up, the same command succeeds again on the same session, so none
  // of the failures above cost the user the sign-in.
  EXPECT_EQ(answer("community", mine), json({{"ok", true}}));
  EXPECT_EQ(host().invoke("installer_language").status, 200);
}

TEST_F(BackendTest, AnnouncementsAnswers) {
  const std::string feed = "/storage/v1/object/public/releases/avisos.json";
  // A feed that was not published is no error: these two statuses give an empty list, and their
  // JSON body is not passed on.
  for (int status : {400, 404}) {
    server_.route("GET", feed, {{"status", status}, {"json", {{"message", "not found"}}}}, 1);
    EXPECT_EQ(answer("announcements", json::object()), json::array()) << status;
  }
  // The body is a valid empty list on purpose: the status decides, and the failure text has to
  // name it.
  for (int status : {403, 500}) {
    server_.route("GET", feed, {{"status", status}, {"json", json::array()}}, 1);
    auto text = failure("announcements", json::object());
    EXPECT_NE(text.find(std::to_string(status)), std::string::npos) << text;
  }
  for (std::string body : {"", "<html></html>"}) {
    server_.route("GET", feed, {{"status", 200}, {"body", body}}, 1);
    EXPECT_FALSE(failure("announcements", json::object()).empty());
  }
  // Valid JSON is handed over as it came; an object is not turned into a list.
  server_.route("GET", feed, {{"json", {{"a", 1}}}}, 1);
  EXPECT_EQ(answer("announcements", json::object()), json({{"a", 1}}));
}

// A limit on silence would not end this request, as a byte keeps arriving every half second. The
// cut therefore has to come from a limit on the total time, and the failure must name both the
// file and the 15 seconds.
TEST_F(BackendTest, AnnouncementsGiveUpAfterFifteenSecondsEvenWhileDataArrives) {
  // One byte every half second: 60 bytes take 30 seconds, the limit cuts it at 15.
  server_.route("GET", "/storage/v1/object/public/releases/avisos.json",
                {{"json", json::array({std::string(50, 'x')})}, {"drip", {{"bytes", 1}, {"every", 0.5}}}}, 1);
  auto text = failure("announcements", json::object());
  EXPECT_NE(text.find("avisos.json"), std::string::npos) << text;
  EXPECT_NE(text.find("timed out after 15"), std::string::npos) << text;
  EXPECT_EQ(host().invoke("installer_language").status, 200);
}

// Redirects go only to https:, and a request with a credential (the password, a refresh or access token)
// never leaves its origin: the refused ones fail with the request's own network failure, and the second
// server (plain HTTP, or https on another origin with a certificate the host trusts) hears nothing.
TEST_F(BackendTest, RedirectsGoOnlyToHttpsAndNoCredentialLeavesItsOrigin) {
  // Two extra listeners, one plain and one with TLS, stand for the places a redirect might lead
  // to. The second differs from the backend's origin by its port, although its certificate is
  // accepted, so a refusal there cannot be put down to TLS.
  sign_in();
  const int plain = server_.listen(false);
  const int other = server_.listen(true);
  const std::string to_plain = "http://127.0.0.1:" + std::to_string(plain) + "/steal";
  const std::string to_other = "https://localhost:" + std::to_string(other) + "/steal";
  // Given without a count, so it holds for all the rounds. Its body is a complete token answer:
  // had a redirected token request been followed, the command would take it for a success and the
  // test would notice.
  server_.route("", "/steal",
                {{"json", {{"access_token", "at-stolen"}, {"refresh_token", "rt-stolen"}, {"a", 1}}}});
  const json sign_in_args = {{"email", kEmail}, {"password", kPassword}};
  const json list = {{"action", "list"}, {"payload", json::object()}};
  const json get = {{"action", "get"}, {"payload", json::object()}};
  struct Case {
    const char* name;
    std::string command;
    json args;
    std::string method, path;
    int status;
    std::string location;
    std::string text;  // the failure, or "" when the redirect is followed
  };
  const std::string avisos = "/storage/v1/object/public/releases/avisos.json";
  const std::string not_https = "a redirect to an address that is not https: is not followed";
  // 307 and 308 repeat the body, so a followed redirect would carry the password or the refresh
  // token along; with 302 on a GET it is the access token that is at stake. The last row is the
  // counterpart: without a credential another https origin is allowed.
  const Case cases[] = {
      {"password grant 307 to plain http", "account_sign_in", sign_in_args, "POST", kToken, 307, to_plain,
       kNetwork},
      {"password grant 308 to another https origin", "account_sign_in", sign_in_args, "POST", kToken, 308,
       to_other, kNetwork},
      {"refresh 307 to plain http", "community", list, "POST", kToken, 307, to_plain, kNetwork},
      {"refresh 308 to another https origin", "community", list, "POST", kToken, 308, to_other, kNetwork},
      {"GET with the access token from https to http", "shop_rules", get, "GET", "/rest/v1/shop_rules", 302,
       to_plain, kNetwork},
      {"GET with the access token to another https origin", "shop_rules", get, "GET", "/rest/v1/shop_rules",
       302, to_other, kNetwork},
      {"GET without a credential from https to http", "announcements", json::object(), "GET", avisos, 302,
       to_plain, "error sending request for url (" + server_.url() + avisos + "?t="},
      {"GET without a credential to another https origin", "announcements", json::object(), "GET", avisos,
       302, to_other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = *stored();
    // The log only grows within this test, so its length marks where the requests of this round
    // begin.
    const auto since = server_.requests().size();
    server_.route(c.method, c.path, {{"status", c.status}, {"headers", {{"Location", c.location}}}}, 1);
    auto r = host().invoke(c.command, c.args);
    // The listeners write to one common log; the port tells which of them a request reached.
    std::vector<Recorded> second;
    for (auto& rec : server_.requests(since))
      if (rec.port != server_.port()) second.push_back(std::move(rec));
    if (c.text.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json()["a"], 1);
      ASSERT_EQ(second.size(), 1u);
      EXPECT_FALSE(second[0].header("apikey"));
      EXPECT_FALSE(second[0].header("authorization"));
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
      // The announcements pass on the reason for the failure, so here the refusal itself can be
      // checked. Their text is compared by beginning and end because the minute in the middle
      // changes.
      if (c.command == "announcements") {
        EXPECT_TRUE(r.body.ends_with(not_https)) << r.body;
      }
      EXPECT_TRUE(second.empty()) << second.size() << " reached " << second[0].target << ": "
                                  << second[0].body;
    }
    // The session is the one the backend issued: nothing the second server would say was kept.
    EXPECT_NE(stored(), "rt-stolen");
    // A failed sign-in must leave the earlier session as it was. The other commands are not held
    // to this, since a refresh that went through has rightly replaced the token.
    if (c.command == "account_sign_in") {
      EXPECT_EQ(stored(), token);
    }
  }
}

// A sign-out while a refresh or a sign-in is out wins: the token that request brings back is not stored,
// the command that waited for it finds no session, and the next command is signed out without a request.
TEST_F(BackendTest, SignOutWinsOverWhatIsInFlight) {
  struct Case {
    const char* name;
    std::string command;
    json args;
  };
  const Case cases[] = {
      {"a refresh", "community", {{"action", "list"}, {"payload", json::object()}}},
      {"a sign-in", "account_sign_in", {{"email", kEmail}, {"password", kPassword}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    // The token request answers three seconds late (a refresh rotates the token on the backend's side).
    if (c.command == "account_sign_in") {
      // The late sign-in answer is canned and complete, so without the sign-out it would be
      // stored.
      server_.route("POST", kToken,
                    {{"delay", 3}, {"json", {{"access_token", "at-late"}, {"refresh_token", "rt-late"}}}}, 1);
    } else {
      // The refresh is slowed down instead of replaced, so the backend still rotates the token;
      // the successor it hands out is the one that must not reach the keyring.
      server_.control({{"op", "refresh_delay"}, {"seconds", 3}});
    }
    const auto asked = server_.requests(kToken).size();
    auto call = std::async(std::launch::async, [&] { return host().invoke(c.command, c.args); });
    // The request is out once the stand-in has it.
    for (int i = 0; i < 2000 && server_.requests(kToken).size() == asked; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The sign-out may start only once the token request has arrived. Earlier, it would simply
    // come first and the round would prove nothing. The wait polls up to 2000 times at 10 ms, at
    // least 20 seconds, before giving up.
    ASSERT_EQ(server_.requests(kToken).size(), asked + 1);
    EXPECT_EQ(answer("account_sign_out", json::object()), json());
    EXPECT_FALSE(stored());

    auto late = call.get();
    // The late command fails in both rounds: a sign-in whose token was discarded must not report
    // success to the page.
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(late.body, kNotSignedIn);
    EXPECT_FALSE(stored());
    // The waiting community command was given no access token, so its own request was never sent.
    EXPECT_TRUE(server_.requests(kCommunity).empty());

    // The delay would otherwise stay in force on the backend for whatever refreshes next.
    server_.control({{"op", "refresh_delay"}, {"seconds", 0}});
    const auto sent = server_.requests().size();
    EXPECT_EQ(failure("account", {{"action", "contact"}, {"payload", json::object()}}), kNotSignedIn);
    EXPECT_EQ(server_.requests().size(), sent);
    EXPECT_FALSE(stored());
  }
}

// No argument error quotes the password, whatever is wrong with it; the reader's place stays.
TEST_F(BackendTest, ArgumentErrorsNeverQuoteThePassword) {
  struct Case {
    const char* name;
    std::string body;
    std::string secret;  // what must not come back
  };
  // The bodies are put together as raw text because several of them are not valid JSON, and a JSON
  // library would refuse to write them.
  const std::string head = R"({"email":"ana@taller.test","password":)";
  // Two kinds of error: the first five stop the reader in the middle of the string, where quoting
  // the text read so far would give it away; the last two are readable values of the wrong type,
  // where a type error could quote the value.
  const Case cases[] = {
      {"lone surrogate escape", head + R"("PWsecretLEAK\ud800"})", "PWsecretLEAK"},
      {"raw control byte", head + "\"PWsecretLEAK\x01\"}", "PWsecretLEAK"},
      {"invalid UTF-8 byte", head + "\"PWsecretLEAK\xff\"}", "PWsecretLEAK"},
      {"string never closed", head + "\"PWsecretLEAK", "PWsecretLEAK"},
      {"bad escape", head + R"("PWsecretLEAK\q"})", "PWsecretLEAK"},
      {"a number", head + "774102938411}", "774102938411"},
      {"a boolean", head + "true}", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = host().request("POST", "/ipc/account_sign_in", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400);
    // The text must still be of use: it starts as an argument error and keeps line and column,
    // which tell the place without telling the content.
    EXPECT_TRUE(r.body.starts_with("invalid args")) << r.body;
    EXPECT_NE(r.body.find(" at line 1 column "), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(c.secret), std::string::npos) << r.body;
  }
  EXPECT_TRUE(server_.requests(kToken).empty());
}

// A status line from which libcurl reads no HTTP status ("HTTP/21.1 302" as 1, "HTTP/2 3000000000" as a
// negative number) is no answer: each request fails with its own network failure.
TEST_F(BackendTest, AStatusLineWithoutAnHttpStatusIsNoAnswer) {
  const std::string avisos = "/storage/v1/object/public/releases/avisos.json";
  // The body would do as a sign-in answer and as a feed, so a status wrongly taken for success
  // would show up as a 200 or as a stored token.
  const json tokens = {{"access_token", "at-odd"}, {"refresh_token", "rt-odd"}, {"a", 1}};
  struct Case {
    const char* name;
    std::string command;
    json args;
    std::string method, path;
    std::string line;
    std::string text;
  };
  // Ends at "t=" because the minute that follows is not known in advance; the texts are therefore
  // compared by their beginning.
  const std::string no_status = "error sending request for url (" + server_.url() + avisos + "?t=";
  const Case cases[] = {
      {"announcements, HTTP/21.1 302", "announcements", json::object(), "GET", avisos, "HTTP/21.1 302 Found",
       no_status},
      {"announcements, HTTP/2 3000000000", "announcements", json::object(), "GET", avisos,
       "HTTP/2 3000000000 b", no_status},
      {"password grant, HTTP/21.1 302",
       "account_sign_in",
       {{"email", kEmail}, {"password", "x"}},
       "POST",
       kToken,
       "HTTP/21.1 302 Found",
       kNetwork},
      {"password reset, HTTP/21.1 302",
       "account_recover",
       {{"email", kEmail}},
       "POST",
       "/auth/v1/recover",
       "HTTP/21.1 302 Found",
       kNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route(c.method, c.path, {{"status_line", c.line}, {"json", tokens}}, 1);
    auto r = host().invoke(c.command, c.args);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    // This test never signs in, so the keyring has to stay empty through all the rounds.
    EXPECT_FALSE(stored());
  }
}

}  // namespace
}  // namespace quorvina::testing
