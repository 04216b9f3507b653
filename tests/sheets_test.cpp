// Technical sheets and team links through the real host, against the stand-in backend over TLS and a
// private Secret Service: the publishing sequence, the pictures at their size limits, the links with and
// without a picture, and what bad input sends (nothing but the session's refresh).
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/secret_service.hpp"
#include "support/standin.hpp"

namespace quorvina::testing {
namespace {

using nlohmann::json;

// The host receives kKey and kSite through its environment in SetUp, and the tests look for them
// again in the `apikey` header and in the links it answers. kToken is the path by which sent()
// tells session refreshes from the requests under test.
constexpr const char* kKey = "sb_publishable_StandInKeyForQuorvinaTests_0001";
constexpr const char* kEmail = "ana@taller.test";
constexpr const char* kPassword = "Contraseña-secreta-8841";
constexpr const char* kSite = "https://sitio.test";
constexpr const char* kToken = "/auth/v1/token";

std::string sha256(std::string_view bytes) {
  return quorvina::testing::sha256_hex(bytes);
}

std::string base64(const std::string& bytes) {
  // sodium's length counts the terminating NUL, which it also writes, so one character is dropped
  // at the end: 3 bytes need 5, and 4 remain. The ORIGINAL variant uses + and / and pads with =.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// A JPEG-looking picture of `n` bytes: the marker, then random bytes.
std::string picture(std::size_t n, unsigned seed = 1) {
  // The generator's output is fixed by the C++ standard, so the same size and seed give the same
  // bytes on every run, while different seeds keep the digests of the pictures apart. Sizes 0 and
  // 1 work too, since each marker byte is written only when there is room for it.
  std::mt19937 rng(seed);
  std::string b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  if (n > 0) b[0] = '\xFF';
  if (n > 1) b[1] = '\xD8';
  return b;
}

// The application's headers of a recorded request, in the order they came.
std::vector<std::string> our_headers(const Recorded& r) {
  // The names are compared exactly, so they have to be in lower case like the recorded ones.
  // Headers outside this set, such as `host`, are left out; one sent twice would show up twice,
  // because the result is a list.
  static const std::set<std::string> ours = {"apikey", "authorization", "content-type", "x-upsert"};
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (ours.count(k)) out.push_back(k);
  return out;
}

// Each test gets a new fixture, with its own folder, backend, keyring and host, so no sheet, link
// or session passes from one test to the next. The keyring and the host are optionals so that
// SetUp can build them in order and TearDown can end them in order. Tests act through the host
// with answer() or failure(), then compare what the backend recorded, through sent(), and what it
// holds, through sheets().
class Sheets : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init gives 1 when the library is already initialised, as it is from the second test
    // in one process on, so only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    // The keyring has to be up before the host, whose environment carries its bus address.
    keyring_.emplace(root_.path() / "keyring");
    Host::Options o;
    o.root = root_.path() / "host";
    o.env = {{"QUORVINA_BACKEND_URL", server_.url()},
             {"QUORVINA_CA_FILE", server_.ca_file()},
             {"QUORVINA_PUBLISHABLE_KEY", kKey},
             {"QUORVINA_SITE_URL", kSite},
             {"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()}};
    host_.emplace(std::move(o));
  }
  void TearDown() override {
    // The host goes first, while the bus it was given still exists.
    host_.reset();
    keyring_.reset();
  }

  // The account is created in the backend before the host signs in with it. The closing sent()
  // passes over the traffic of signing in, so the next look starts with the test's own requests.
  // On failure ASSERT leaves only this helper, not the test that called it.
  void sign_in() {
    server_.control({{"op", "user"}, {"email", kEmail}, {"password", kPassword}});
    auto r = host().invoke("account_sign_in", {{"email", kEmail}, {"password", kPassword}});
    ASSERT_EQ(r.status, 200) << r.body;
    sent();
  }
  Host& host() { return *host_; }
  json sheets() { return server_.control({{"op", "sheets"}}); }

  // ASSERT needs a function that returns void, so a wrong status is recorded with EXPECT and the
  // caller goes on with a null value. Reading a text out of that null throws, which ends the test.
  json answer(const std::string& command, const std::string& action, const json& payload) {
    auto r = host().invoke(command, {{"action", action}, {"payload", payload}});
    EXPECT_EQ(r.status, 200) << command << " " << action << ": " << r.body;
    return r.status == 200 ? r.json() : json();
  }
  std::string failure(const std::string& command, const std::string& action, const json& payload) {
    auto r = host().invoke(command, {{"action", action}, {"payload", payload}});
    EXPECT_EQ(r.status, 400) << command << " " << action << ": " << r.body;
    return r.body;
  }
  // The requests since the last look (the stand-in keeps them all), without the session's refreshes (each
  // call makes one), which are counted instead.
  std::vector<Recorded> sent(std::size_t* refreshes = nullptr) {
    std::vector<Recorded> out;
    std::size_t n = 0;
    // seen_ is an index into the full record, so it moves on by all new requests, refreshes
    // included, not by the number returned. After a save, for example, two are new: seen_ grows by
    // 2, one request is returned and `refreshes` becomes 1. A request is returned only once, so a
    // bare sent() skips what came before the next step.
    auto fresh = server_.requests(seen_);
    seen_ += fresh.size();
    for (auto& r : fresh) {
      if (r.path == kToken) {
        ++n;
        continue;
      }
      out.push_back(std::move(r));
    }
    if (refreshes) *refreshes = n;
    return out;
  }
  std::size_t seen_ = 0;

  TempDir root_;
  StandIn server_{"backend.py"};
  std::optional<SecretService> keyring_;
  std::optional<Host> host_;
};

TEST_F(Sheets, PublishingSequenceSaveImagesPruneAndDeleteEndToEnd) {
  sign_in();
  const std::string host_header = "127.0.0.1:" + std::to_string(server_.port());

  // save: a new sheet.
  json doc = {{"trabajo", "Club Atlético"}, {"prendas", {{{"talle", "M"}, {"cantidad", 3}}}}};
  auto saved = answer("tech_sheet", "save", {{"title", "Club Atlético"}, {"data", doc}, {"extra", 1}});
  ASSERT_TRUE(saved.is_object());
  const std::string code = saved["code"];
  EXPECT_EQ(saved, json({{"code", code}, {"url", std::string(kSite) + "/f/" + code}}));
  std::size_t refreshes = 0;
  auto requests = sent(&refreshes);
  EXPECT_EQ(refreshes, 1u);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/rest/v1/rpc/tech_sheet_save");
  // The order is part of the check and differs by kind of request: JSON posts put `content-type`
  // before `authorization`, while uploads, deletions with a body and the PATCH put it after.
  EXPECT_EQ(our_headers(requests[0]), (std::vector<std::string>{"apikey", "content-type", "authorization"}));
  EXPECT_EQ(requests[0].header("apikey"), kKey);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_TRUE(requests[0].header("authorization").value_or("").starts_with("Bearer at-"));
  // The unknown field `extra` is dropped and the absent code goes out as null. The text can be
  // compared whole because nlohmann keeps the keys of an object sorted: data, sheet_code, title.
  EXPECT_EQ(requests[0].body,
            json({{"data", doc}, {"sheet_code", nullptr}, {"title", "Club Atlético"}}).dump());

  // image, image, and one more that the new version will not keep.
  const std::string cover = picture(200'000, 1), garment = picture(90'000, 2), old = picture(1'000, 3);
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"portada.jpg", cover}, {"prenda-1.jpg", garment}, {"vieja.jpg", old}}) {
    EXPECT_EQ(answer("tech_sheet", "image", {{"code", code}, {"name", name}, {"data", base64(bytes)}}),
              json({{"name", name}}));
    auto up = sent();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].method, "POST");
    EXPECT_EQ(up[0].target, "/storage/v1/object/tech-sheets/" + code + "/" + name);
    EXPECT_EQ(our_headers(up[0]),
              (std::vector<std::string>{"apikey", "authorization", "content-type", "x-upsert"}));
    EXPECT_EQ(up[0].header("content-type"), "image/jpeg");
    EXPECT_EQ(up[0].header("x-upsert"), "true");
    EXPECT_EQ(up[0].header("host"), host_header);
    // Length and digest are those of the decoded picture: the cover goes out as its 200,000 bytes,
    // not as the 266,668 characters of base64 the host was given.
    EXPECT_EQ(up[0].length, bytes.size());
    EXPECT_EQ(up[0].sha256, sha256(bytes));
  }
  // The same name again replaces the picture (x-upsert).
  const std::string cover2 = picture(150'000, 4);
  EXPECT_EQ(
      answer("tech_sheet", "image", {{"code", code}, {"name", "portada.jpg"}, {"data", base64(cover2)}}),
      json({{"name", "portada.jpg"}}));
  sent();
  EXPECT_EQ(sheets()["objects"]["tech-sheets/" + code + "/portada.jpg"]["sha256"], sha256(cover2));

  // prune: keep the two pictures of this version (and a name that was never uploaded).
  EXPECT_EQ(answer("tech_sheet", "prune",
                   {{"code", code}, {"keep", {"portada.jpg", "prenda-1.jpg", "nunca.jpg", 7, nullptr}}}),
            json({{"removed", 1}}));
  requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/storage/v1/object/list/tech-sheets");
  EXPECT_EQ(our_headers(requests[0]), (std::vector<std::string>{"apikey", "content-type", "authorization"}));
  EXPECT_EQ(requests[0].body, json({{"limit", 1000}, {"offset", 0}, {"prefix", code}}).dump());
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/storage/v1/object/tech-sheets");
  EXPECT_EQ(our_headers(requests[1]), (std::vector<std::string>{"apikey", "authorization", "content-type"}));
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  // The deletion has to name the picture with its folder, the code and then /vieja.jpg, though
  // `keep` holds bare names.
  EXPECT_EQ(requests[1].body, json({{"prefixes", {code + "/vieja.jpg"}}}).dump());
  auto objects = sheets()["objects"];
  EXPECT_EQ(objects.size(), 2u);
  EXPECT_TRUE(objects.contains("tech-sheets/" + code + "/prenda-1.jpg"));

  // Pruning again finds nothing to remove and sends no deletion.
  EXPECT_EQ(answer("tech_sheet", "prune", {{"code", code}, {"keep", {"portada.jpg", "prenda-1.jpg"}}}),
            json({{"removed", 0}}));
  requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/storage/v1/object/list/tech-sheets");

  // save again with the code (trimmed): the same sheet is updated.
  auto again = answer("tech_sheet", "save", {{"code", " " + code + "\u3000"}, {"title", "Club Atlético 2"}});
  EXPECT_EQ(again["code"], code);
  requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            json({{"data", nullptr}, {"sheet_code", code}, {"title", "Club Atlético 2"}}).dump());

  // list: the backend's answer as it is.
  auto list = answer("tech_sheet", "list", nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["code"], code);
  EXPECT_EQ(list[0]["title"], "Club Atlético 2");
  requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/rest/v1/tech_sheets?select=code,title,created_at,updated_at&order=updated_at.desc&limit=100");
  EXPECT_EQ(our_headers(requests[0]), (std::vector<std::string>{"apikey", "authorization"}));

  // delete: the pictures first, the row last.
  EXPECT_EQ(answer("tech_sheet", "delete", {{"code", code}}), json({{"deleted", code}}));
  requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/storage/v1/object/list/tech-sheets");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/storage/v1/object/tech-sheets");
  EXPECT_EQ(json::parse(requests[1].body)["prefixes"].size(), 2u);
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].target, "/rest/v1/tech_sheets?code=eq." + code);
  EXPECT_EQ(our_headers(requests[2]), (std::vector<std::string>{"apikey", "authorization"}));
  EXPECT_EQ(requests[2].length, 0u);
  auto state = sheets();
  EXPECT_TRUE(state["sheets"].empty());
  EXPECT_TRUE(state["objects"].empty());

  // Deleting a sheet without pictures sends no deletion of pictures.
  auto other = answer("tech_sheet", "save", {{"title", "Otra"}})["code"].get<std::string>();
  sent();
  EXPECT_EQ(answer("tech_sheet", "delete", {{"code", other}}), json({{"deleted", other}}));
  requests = sent();
  // The listing still goes out, because its empty answer is what tells that there are no pictures
  // to delete.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/rest/v1/tech_sheets?code=eq." + other);
}

TEST_F(Sheets, PicturesAtTheirSizeLimitsAndTheBase64Rule) {
  sign_in();
  const std::string code = answer("tech_sheet", "save", {{"title", "Bordes"}})["code"];
  sent();
  auto upload = [&](const std::string& text) {
    return host().invoke(
        "tech_sheet",
        {{"action", "image"}, {"payload", {{"code", code}, {"name", "borde.jpg"}, {"data", text}}}});
  };
  // 3 x 1024 x 1024 bytes is the largest sheet picture accepted, and the limit counts decoded
  // bytes: the base64 text of this one has 4,194,304 characters.
  const std::string at_limit = picture(3'145'728);
  auto r = upload(base64(at_limit));
  ASSERT_EQ(r.status, 200) << r.body;
  auto up = sent();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].length, 3'145'728u);
  EXPECT_EQ(up[0].sha256, sha256(at_limit));

  std::size_t refreshes = 0;
  // One byte more is turned away before the upload. The single refresh shows that the session is
  // renewed before the picture is judged.
  r = upload(base64(picture(3'145'729)));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Imagen no válida.");
  EXPECT_TRUE(sent(&refreshes).empty());
  EXPECT_EQ(refreshes, 1u);

  // Line breaks and equals signs anywhere inside are skipped; a comma makes the text unreadable.
  const std::string small = picture(10'001, 9);
  std::string text = base64(small), broken;
  // A line break goes in after every 76 characters (first after index 75) and == after every 1000
  // (first after index 999), so padding signs stand in the middle of the text. Dividing 10,001
  // bytes by 3 leaves 2, so the text also ends in a real = of its own.
  for (std::size_t i = 0; i < text.size(); ++i) {
    broken += text[i];
    if (i % 76 == 75) broken += "\r\n";
    if (i % 1000 == 999) broken += "==";
  }
  r = upload(broken);
  ASSERT_EQ(r.status, 200) << r.body;
  up = sent();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].sha256, sha256(small));
  // The prefix of a data URL holds a comma too, so callers have to send the bare base64.
  EXPECT_EQ(upload("data:image/jpeg;base64," + text).body, "Imagen ilegible.");
  EXPECT_EQ(upload(text + ",").body, "Imagen ilegible.");
  EXPECT_TRUE(sent().empty());

  // Team links take pictures up to 5 MiB.
  const std::string team_limit = picture(5'242'880, 5);
  auto made = answer("team_link", "create",
                     {{"title", "Los Pumas"}, {"sizes", {"S", "M"}}, {"image", base64(team_limit)}});
  EXPECT_EQ(made["image"], true);
  auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].length, 5'242'880u);
  EXPECT_EQ(requests[1].sha256, sha256(team_limit));
  // A picture one byte too large does not undo the link, unlike the sheet's image command, which
  // fails. The creation succeeds, the `image` field carries the sentence, and neither upload nor
  // PATCH follows.
  made = answer("team_link", "create",
                {{"title", "Los Pumas B"}, {"sizes", {"S"}}, {"image", base64(picture(5'242'881, 6))}});
  EXPECT_EQ(made["image"], "imagen no válida");
  requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/rest/v1/rpc/team_link_create");
}

TEST_F(Sheets, TeamLinksWithAndWithoutAPictureReadAndDeleted) {
  sign_in();
  // Only the title: the other fields take their defaults, keys sorted.
  auto plain = answer("team_link", "create", {{"title", "Sub 14"}, {"sizes", {"10", "12"}}});
  const std::string code = plain["code"];
  EXPECT_EQ(plain, json({{"code", code}, {"image", nullptr}, {"url", std::string(kSite) + "/e/" + code}}));
  auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/rest/v1/rpc/team_link_create");
  EXPECT_EQ(requests[0].body, R"({"ask_notes":false,"closes_at":null,"notes_label":null,"show_list":true,)"
                              R"("sizes":["10","12"],"title":"Sub 14"})");

  // An image that is not a text counts as none.
  auto numbered =
      answer("team_link", "create", {{"title", "Sub 16"}, {"sizes", json::array()}, {"image", 5}});
  // In the answer null stands for no picture, true for one that was stored and linked, and a text
  // for the reason it was not.
  EXPECT_EQ(numbered["image"], nullptr);
  EXPECT_EQ(sent().size(), 1u);

  // With a picture: the upload to the account's folder, then the PATCH that links it.
  const std::string design = picture(40'000, 8);
  auto with = answer("team_link", "create",
                     {{"title", "Primera"},
                      {"sizes", {"M"}},
                      {"show_list", false},
                      {"ask_notes", true},
                      {"notes_label", "Apodo"},
                      {"closes_at", "2027-01-31T23:59:00Z"},
                      {"image", base64(design)}});
  const std::string linked = with["code"];
  EXPECT_EQ(with["image"], true);
  requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"ask_notes":true,"closes_at":"2027-01-31T23:59:00Z","notes_label":"Apodo",)"
                              R"("show_list":false,"sizes":["M"],"title":"Primera"})");
  // The test does not know the id the backend gave to the user, so it takes the path from the
  // recorded upload. The checks below compare the PATCH, the backend's state and the later
  // deletion with this same value.
  const std::string folder = requests[1].path.substr(std::string("/storage/v1/object/team-links/").size());
  const std::string image_path = folder;  // user id "/" code ".jpg"
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_TRUE(requests[1].target.starts_with("/storage/v1/object/team-links/"));
  EXPECT_TRUE(image_path.ends_with("/" + linked + ".jpg")) << image_path;
  EXPECT_EQ(our_headers(requests[1]), (std::vector<std::string>{"apikey", "authorization", "content-type"}));
  // Unlike sheet pictures, this upload does not ask to replace an existing object.
  EXPECT_FALSE(requests[1].header("x-upsert"));
  EXPECT_EQ(requests[1].sha256, sha256(design));
  EXPECT_EQ(requests[2].method, "PATCH");
  EXPECT_EQ(requests[2].target, "/rest/v1/team_links?code=eq." + linked);
  EXPECT_EQ(our_headers(requests[2]), (std::vector<std::string>{"apikey", "authorization", "content-type"}));
  EXPECT_EQ(requests[2].header("content-type"), "application/json");
  EXPECT_EQ(requests[2].body, json({{"image_path", image_path}}).dump());
  auto state = sheets();
  EXPECT_EQ(state["links"][linked]["image_path"], image_path);
  EXPECT_EQ(state["objects"]["team-links/" + image_path]["content_type"], "image/jpeg");

  // A picture that is not base64 never fails the command: the link exists.
  auto unreadable =
      answer("team_link", "create", {{"title", "Veteranos"}, {"sizes", {"L"}}, {"image", "no*base64"}});
  EXPECT_EQ(unreadable["image"], "imagen ilegible");
  sent();
  // A refused upload reports its step, status and the first 200 characters of the body; the link stays.
  const std::string user = image_path.substr(0, image_path.find('/'));
  server_.route("POST", "/rest/v1/rpc/team_link_create", {{"json", "Fijo1234"}}, 1);
  server_.route("POST", "/storage/v1/object/team-links/" + user + "/Fijo1234.jpg",
                {{"status", 400}, {"body", std::string(150, 'a') + std::string(100, 'b')}}, 1);
  auto refused =
      answer("team_link", "create", {{"title", "Rechazada"}, {"sizes", {"M"}}, {"image", base64(design)}});
  // The body has 250 characters, 150 a and 100 b, and the report keeps 200, hence 50 b.
  EXPECT_EQ(refused, json({{"code", "Fijo1234"},
                           {"image", "subir: 400 " + std::string(150, 'a') + std::string(50, 'b')},
                           {"url", std::string(kSite) + "/e/Fijo1234"}}));
  EXPECT_EQ(sent().size(), 2u);  // no PATCH after a refused upload

  // entries: the first row with its entries.
  server_.control({{"op", "team_entry"},
                   {"code", linked},
                   {"entry",
                    {{"name", "Juana"},
                     {"number", 10},
                     {"size", "M"},
                     {"qty", 1},
                     {"notes", "Juani"},
                     {"created_at", "2026-12-21T10:00:00Z"}}}});
  auto entries = answer("team_link", "entries", {{"code", " " + linked + " "}});
  EXPECT_EQ(entries["code"], linked);
  EXPECT_EQ(entries["team_entries"].size(), 1u);
  EXPECT_EQ(entries["team_entries"][0]["name"], "Juana");
  requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].target,
      "/rest/v1/team_links?select=code,title,ask_notes,notes_label,team_entries(name,number,size,qty,notes,"
      "created_at)&code=eq." +
          linked);
  // A link with no entries gives an empty array, while a code of valid form that matches no row
  // gives the sentence for a link that is gone.
  EXPECT_EQ(answer("team_link", "entries", {{"code", code}})["team_entries"], json::array());
  EXPECT_EQ(failure("team_link", "entries", {{"code", "Zz99Zz99"}}), "Ese link ya no existe.");
  sent();

  // list: every link with the quantities of its entries.
  auto list = answer("team_link", "list", json::object());
  EXPECT_EQ(list.size(), 4u);  // "Fijo1234" was never made by the stand-in
  requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/rest/v1/team_links?select=code,title,closed_at,closes_at,created_at,"
            "team_entries(qty)&order=created_at.desc&limit=50");

  // delete: the picture (best effort), then the row.
  EXPECT_EQ(answer("team_link", "delete", {{"code", linked}}), json({{"deleted", linked}}));
  requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, "/storage/v1/object/team-links/" + image_path);
  EXPECT_EQ(requests[0].length, 0u);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/rest/v1/team_links?code=eq." + linked);
  state = sheets();
  EXPECT_FALSE(state["links"].contains(linked));
  EXPECT_FALSE(state["objects"].contains("team-links/" + image_path));
  // A link without a picture: the picture's removal fails at the backend and is ignored.
  EXPECT_EQ(answer("team_link", "delete", {{"code", code}}), json({{"deleted", code}}));
  // Both requests go out even so, because the picture's deletion is tried whether or not there is
  // one.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(Sheets, BadInputGetsItsSentenceAndSendsNothingButTheRefresh) {
  // Signed out: each feature's own sign-in sentence, and nothing leaves the machine.
  EXPECT_EQ(failure("tech_sheet", "list", nullptr),
            "Entrá a tu cuenta en Ayuda > Mi cuenta para publicar la ficha en la web.");
  EXPECT_EQ(failure("team_link", "list", nullptr),
            "Entrá a tu cuenta en Ayuda > Mi cuenta para usar los links para equipos.");
  EXPECT_TRUE(sent().empty());

  sign_in();
  // An unknown action or an argument error: not even the refresh.
  EXPECT_EQ(failure("tech_sheet", "List", nullptr), "Pedido desconocido.");
  EXPECT_EQ(failure("team_link", "image", nullptr), "Pedido desconocido.");
  // Leaving `payload` out is an argument error, while an explicit null is accepted, as the list
  // calls show.
  auto r = host().invoke("tech_sheet", {{"action", "list"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("invalid args `payload` for command `tech_sheet`"), std::string::npos) << r.body;
  r = host().invoke("team_link", {{"action", 3}, {"payload", nullptr}});
  EXPECT_NE(r.body.find("invalid args `action` for command `team_link`"), std::string::npos) << r.body;
  std::size_t refreshes = 0;
  EXPECT_TRUE(sent(&refreshes).empty());
  EXPECT_EQ(refreshes, 0u);

  const std::string jpeg = base64(picture(100));
  // Starts with FF D9 where a JPEG has FF D8, so the second byte has to be checked too. The space
  // after D9 also ends the hex escape.
  const std::string not_jpeg = base64("\xFF\xD9 not a jpeg");
  // Sheet codes that pass in these tests have eight characters: seven are refused, and so are
  // eight good ones followed by an @, a slash or a ?. Link codes vary in length: four characters
  // pass in other tests, three and thirteen do not. An empty code is refused on save rather than
  // taken as a new sheet. A code given as a number, or a payload that is an array or a bare text,
  // counts as an unknown code.
  struct Case {
    std::string command, action;
    json payload;
    std::string sentence;
  };
  // The picture cases separate two sentences. Data that is missing, not a text or outside the
  // standard alphabet, like the - and _ of /9j/-_, is unreadable. Data that decodes but is no JPEG
  // is invalid: the empty text gives zero bytes, and /w== gives the single byte FF, too short for
  // the two-byte marker.
  const std::vector<Case> cases = {
      {"tech_sheet", "save", {{"code", ""}, {"title", "x"}}, "Ficha desconocida."},
      {"tech_sheet", "save", {{"code", "Ab12cd34@evil.test"}, {"title", "x"}}, "Ficha desconocida."},
      {"tech_sheet", "save", {{"code", 12345678}}, "Ficha desconocida."},
      {"tech_sheet", "image", {{"code", "Ab12cd3"}, {"name", "a.jpg"}, {"data", jpeg}}, "Ficha desconocida."},
      {"tech_sheet",
       "image",
       {{"code", "Ab12cd34/../x"}, {"name", "a.jpg"}, {"data", jpeg}},
       "Ficha desconocida."},
      {"tech_sheet",
       "image",
       {{"code", "Ab12cd34"}, {"name", "../x.jpg"}, {"data", jpeg}},
       "Nombre de imagen no válido."},
      {"tech_sheet",
       "image",
       {{"code", "Ab12cd34"}, {"name", "a.jpg?x=1"}, {"data", jpeg}},
       "Nombre de imagen no válido."},
      {"tech_sheet",
       "image",
       {{"code", "Ab12cd34"}, {"name", "Portada.jpg"}, {"data", jpeg}},
       "Nombre de imagen no válido."},
      {"tech_sheet", "image", {{"code", "Ab12cd34"}, {"name", "a.jpg"}}, "Imagen ilegible."},
      {"tech_sheet", "image", {{"code", "Ab12cd34"}, {"name", "a.jpg"}, {"data", 5}}, "Imagen ilegible."},
      {"tech_sheet",
       "image",
       {{"code", "Ab12cd34"}, {"name", "a.jpg"}, {"data", "/9j/-_"}},
       "Imagen ilegible."},
      {"tech_sheet", "image", {{"code", "Ab12cd34"}, {"name", "a.jpg"}, {"data", ""}}, "Imagen no válida."},
      {"tech_sheet",
       "image",
       {{"code", "Ab12cd34"}, {"name", "a.jpg"}, {"data", "/w=="}},
       "Imagen no válida."},
      {"tech_sheet",
       "image",
       {{"code", "Ab12cd34"}, {"name", "a.jpg"}, {"data", not_jpeg}},
       "Imagen no válida."},
      {"tech_sheet", "prune", {{"keep", {"a.jpg"}}}, "Ficha desconocida."},
      {"tech_sheet", "delete", json::array({"Ab12cd34"}), "Ficha desconocida."},
      {"tech_sheet", "delete", {{"code", "Ab12cd34?x"}}, "Ficha desconocida."},
      {"team_link", "entries", {{"code", "Ab1"}}, "Link desconocido."},
      {"team_link", "entries", "Ab12cd34", "Link desconocido."},
      {"team_link", "delete", {{"code", "Ab12@evil.test"}}, "Link desconocido."},
      {"team_link", "delete", {{"code", "Ab12cd34Ef567"}}, "Link desconocido."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.command, c.action, c.payload), c.sentence) << c.action << " " << c.payload;
    std::size_t refreshes = 0;
    EXPECT_TRUE(sent(&refreshes).empty()) << c.action << " " << c.payload;
    // These checks run after the session is renewed, hence one refresh per case, while the unknown
    // actions and argument errors above stop before it.
    EXPECT_EQ(refreshes, 1u);
  }
}

TEST_F(Sheets, BackendRefusalsInTheirSentences) {
  sign_in();
  struct Case {
    std::string method, path;
    json response;
    std::string command, action;
    json payload;
    std::string sentence;
  };
  const json image = {{"code", "Ab12cd34"}, {"name", "a.jpg"}, {"data", base64(picture(64))}};
  // The sentence depends on the status, the message and the command. 401 wins over a message with
  // "too big", while the same words choose the sentence under 413. "too many sheets" counts in a
  // JSON message with status 400, but not in an HTML body with 500. "too many links" counts for
  // `create`, while a `delete` with the same answer gets the general sentence with the status
  // code.
  const std::vector<Case> cases = {
      {"POST",
       "/rest/v1/rpc/tech_sheet_save",
       {{"status", 400}, {"json", {{"message", "too many sheets (500)"}}}},
       "tech_sheet",
       "save",
       {{"title", "x"}},
       "Llegaste a 500 fichas publicadas, que es el máximo. Borrá las que ya no uses."},
      {"POST",
       "/rest/v1/rpc/tech_sheet_save",
       {{"status", 400}, {"json", {{"message", "sheet too big"}}}},
       "tech_sheet",
       "save",
       {{"title", "x"}},
       "La ficha tiene demasiados datos para publicarla."},
      {"", "", json(), "tech_sheet", "save", {{"data", {{"a", 1}}}}, "Falta el nombre del trabajo."},
      {"POST",
       "/rest/v1/rpc/tech_sheet_save",
       {{"status", 401}, {"json", {{"message", "too big"}}}},
       "tech_sheet",
       "save",
       {{"title", "x"}},
       "Entrá a tu cuenta en Ayuda > Mi cuenta para publicar la ficha en la web."},
      {"POST",
       "/rest/v1/rpc/tech_sheet_save",
       {{"json", "Ab-12"}},
       "tech_sheet",
       "save",
       {{"title", "x"}},
       "Ficha desconocida."},
      {"GET",
       "/rest/v1/tech_sheets",
       {{"status", 500}, {"body", "<html>too many sheets</html>"}},
       "tech_sheet",
       "list",
       nullptr,
       "No se pudo hacer el pedido (código 500)."},
      {"GET",
       "/rest/v1/tech_sheets",
       {{"json", json::array({1, 2, 3})}, {"cut", true}},
       "tech_sheet",
       "list",
       nullptr,
       "No se pudo conectar. Revisá tu internet e intentá de nuevo."},
      {"POST",
       "/storage/v1/object/tech-sheets/Ab12cd34/a.jpg",
       {{"status", 413},
        {"json",
         {{"statusCode", "413"}, {"message", "The object exceeded the maximum allowed size, too big"}}}},
       "tech_sheet",
       "image",
       image,
       "La ficha tiene demasiados datos para publicarla."},
      {"POST",
       "/storage/v1/object/tech-sheets/Ab12cd34/a.jpg",
       {{"status", 403}, {"body", "denied"}},
       "tech_sheet",
       "image",
       image,
       "No se pudo hacer el pedido (código 403)."},
      {"POST",
       "/storage/v1/object/list/tech-sheets",
       {{"status", 400}, {"json", {{"message", "bad data"}}}},
       "tech_sheet",
       "prune",
       {{"code", "Ab12cd34"}},
       "Falta el nombre del trabajo."},
      {"DELETE",
       "/rest/v1/tech_sheets",
       {{"status", 409}, {"json", {{"message", "locked"}}}},
       "tech_sheet",
       "delete",
       {{"code", "Ab12cd34"}},
       "No se pudo hacer el pedido (código 409)."},
      {"POST",
       "/rest/v1/rpc/team_link_create",
       {{"status", 400}, {"json", {{"message", "too many links"}}}},
       "team_link",
       "create",
       {{"title", "x"}, {"sizes", {"M"}}},
       "Tenés 100 links abiertos, que es el máximo. Cerrá los que ya no uses desde Mi cuenta."},
      {"", "", json(), "team_link", "create", {{"title", "x"}}, "Revisá el nombre del equipo y los talles."},
      {"POST",
       "/rest/v1/rpc/team_link_create",
       {{"json", {{"code", "Ab12"}}}},
       "team_link",
       "create",
       {{"title", "x"}, {"sizes", {"M"}}},
       "Link desconocido."},
      {"GET",
       "/rest/v1/team_links",
       {{"status", 401}},
       "team_link",
       "list",
       nullptr,
       "Entrá a tu cuenta en Ayuda > Mi cuenta para usar los links para equipos."},
      {"GET",
       "/rest/v1/team_links",
       {{"json", json::object()}},
       "team_link",
       "entries",
       {{"code", "Ab12"}},
       "Ese link ya no existe."},
      {"DELETE",
       "/rest/v1/team_links",
       {{"status", 400}, {"json", {{"message", "too many links"}}}},
       "team_link",
       "delete",
       {{"code", "Ab12"}},
       "No se pudo hacer el pedido (código 400)."},
  };
  for (const auto& c : cases) {
    // Prepared just before its own call, because several cases give the same method and path
    // different answers.
    if (!c.path.empty()) server_.route(c.method, c.path, c.response, 1);
    EXPECT_EQ(failure(c.command, c.action, c.payload), c.sentence) << c.action << " " << c.path;
  }
}

}  // namespace
}  // namespace quorvina::testing
