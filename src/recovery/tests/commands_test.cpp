// The recovery commands called as the dispatcher calls them, over a real folder.
#include "recovery/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/app.hpp"
#include "host/file_scope.hpp"
#include "host/tests/support.hpp"
#include "recovery/session.hpp"
#include "recovery/store.hpp"

namespace quorvina::recovery {
namespace {

using namespace std::chrono_literals;

using host::testing::put;
using host::testing::set_age;
using host::testing::slurp;

// Both identifiers have the shape session_id builds, milliseconds, "-" and process id. They share
// the milliseconds and differ only in the process id, so the tests depend on the whole identifier
// being compared.
const std::string kMe = "1766300000000-11";
const std::string kOther = "1766300000000-22";

// Each test works in its own temporary data folder with a hand-made session. setup_app is not
// called, so no heartbeat thread runs and no start-up clean-up happens: a liveness file exists
// only when a test puts one there or a command creates it.
class RecoveryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // This only computes the path. The folder itself does not exist yet, so a test that puts files
    // there before running a command must create it first.
    folder_ = root_ / "data" / "com.harnomelle.quorvina" / "recuperacion";
    app_.manage<host::FileScope>();
    // The identifier is fixed instead of taken from the clock and the process, so that tests can
    // spell out the file names they expect.
    app_.manage<RecoverySession>(kMe);
  }

  // Finds the command in the real table by name. An unknown name is recorded as a test failure and
  // also returned as an error, so the calling test can go on to its own checks.
  host::Result<host::Reply> run(const std::string& name, host::Call call) {
    call.name = name;
    for (const auto& c : recovery_commands())
      if (c.name == name) return c.run(call, app_);
    ADD_FAILURE() << "no command " << name;
    return std::unexpected(std::string("no command"));
  }
  host::Result<host::Reply> raw(const std::string& name, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers) {
    host::Call call;
    call.body = std::move(body);
    for (auto& [k, v] : headers) call.headers.add(k, v);
    return run(name, std::move(call));
  }
  host::Result<host::Reply> with_json(const std::string& name, const std::string& args,
                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    host::Call call;
    call.is_json = true;
    call.args = core::json::parse(args).value();
    for (auto& [k, v] : headers) call.headers.add(k, v);
    return run(name, std::move(call));
  }
  // The metadata travels in a header that the command percent-decodes. Text without a percent
  // sign, such as the default "{}", arrives unchanged, so short cases need no encoding.
  host::Result<host::Reply> save(const std::string& tab, const std::string& body,
                                 const std::string& meta = "{}") {
    return raw("recovery_save", body, {{"x-tab", tab}, {"x-meta", meta}});
  }
  // A success becomes a text no command error uses here, so an unexpected success shows up as a
  // plain mismatch instead of reading an error that is not there.
  static std::string error_of(const host::Result<host::Reply>& r) { return r ? "(success)" : r.error(); }
  // A freshly written liveness file is younger than kAliveWindow, which makes session_alive answer
  // true for the other session. The file's content plays no part, only its time.
  void make_other_running() {
    fs::create_directories(folder_);
    put(alive_path(folder_, kOther), "");
  }

  host::testing::TempDir temp_;
  fs::path root_, folder_;
  host::testing::TestApp app_;
};

TEST_F(RecoveryCommands, TableSaysWhereEachRuns) {
  std::map<std::string, host::Runs> expected = {
      {"recovery_save", host::Runs::Runtime},       {"recovery_asset", host::Runs::Runtime},
      {"recovery_drop", host::Runs::Main},          {"recovery_clear", host::Runs::Main},
      {"recovery_list", host::Runs::Runtime},       {"recovery_read", host::Runs::Runtime},
      {"recovery_read_asset", host::Runs::Runtime}, {"recovery_discard", host::Runs::Main}};
  ASSERT_EQ(recovery_commands().size(), expected.size());
  for (const auto& c : recovery_commands()) EXPECT_EQ(c.runs, expected.at(std::string(c.name))) << c.name;
}

TEST_F(RecoveryCommands, SaveFailuresInOrder) {
  // Each "%22" decodes to one quote, so 65,535 letters and two quotes give one byte more than
  // kMaxMeta. The text is otherwise a valid JSON string, so only its size can cause the refusal.
  const std::string big_meta = "%22" + std::string(kMaxMeta - 1, 'x') + "%22";  // 65,537 bytes decoded
  // Headers are given as raw bytes. A tab header with non-ASCII bytes counts as missing, while an
  // empty one is present and fails the name rule instead. That non-ASCII literal is split in two
  // because "a" is a hexadecimal digit and would otherwise be read as part of the "\xb1" escape
  // before it.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool json_body;
    std::string error;
  } cases[] = {
      {{}, false, "Falta x-tab"},
      {{{"x-meta", "{}"}}, false, "Falta x-tab"},
      {{{"x-tab",
         "pe\xc3\xb1"
         "a"},
        {"x-meta", "{}"}},
       false,
       "Falta x-tab"},
      {{{"x-tab", "t"}}, false, "Falta x-meta"},
      {{{"x-tab", "t"}, {"x-meta", "\x01"}}, false, "Falta x-meta"},
      {{{"x-tab", "t"}, {"x-meta", "%zz"}}, false, "invalid digit found in string"},
      {{{"x-tab", "t"}, {"x-meta", "%C3"}}, false, "incomplete utf-8 byte sequence from index 0"},
      {{{"x-tab", "t"}, {"x-meta", ""}}, false, "Ficha de copia inválida"},
      {{{"x-tab", "t"}, {"x-meta", "%7B"}}, false, "Ficha de copia inválida"},
      {{{"x-tab", "t"}, {"x-meta", "%7B%7D%00x"}}, false, "Ficha de copia inválida"},
      {{{"x-tab", "t"}, {"x-meta", "%EF%BB%BF%7B%7D"}}, false, "Ficha de copia inválida"},
      {{{"x-tab", "t"}, {"x-meta", big_meta}}, false, "Ficha de copia inválida"},
      {{{"x-tab", "t"}, {"x-meta", "{}"}}, true, "Se esperaban datos binarios"},
      // The name is checked only after the body; a bad name with a JSON body is a body failure.
      {{{"x-tab", "a_b"}, {"x-meta", "{}"}}, true, "Se esperaban datos binarios"},
      {{{"x-tab", "a_b"}, {"x-meta", "{}"}}, false, "Nombre de copia inválido"},
      {{{"x-tab", ".."}, {"x-meta", "{}"}}, false, "Nombre de copia inválido"},
      {{{"x-tab", "a/b"}, {"x-meta", "{}"}}, false, "Nombre de copia inválido"},
      {{{"x-tab", ""}, {"x-meta", "{}"}}, false, "Nombre de copia inválido"},
      {{{"x-tab", std::string(81, 'a')}, {"x-meta", "{}"}}, false, "Nombre de copia inválido"},
  };
  for (const auto& c : cases) {
    auto r =
        c.json_body ? with_json("recovery_save", "{}", c.headers) : raw("recovery_save", "doc", c.headers);
    EXPECT_EQ(error_of(r), c.error);
  }
  // Nothing but the folder itself was made.
  ASSERT_TRUE(fs::is_directory(folder_));
  // Every case must fail before its first write: a leftover temporary file, or even a liveness
  // file, would make this check fail.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(RecoveryCommands, SaveStoresBytesAndMetadataAsSent) {
  // The uneven spacing is deliberate: parsing and writing the JSON out again would change it, so
  // an exact match shows that the text was stored as sent.
  const std::string meta = R"({ "path" : "/docs/a b.qvd", "z":[1, 2] })";
  std::string encoded;
  for (char c : meta) {
    char buf[4];
    // Every byte is encoded, even those that need no encoding: "{" becomes "%7B". The buffer holds
    // those three characters and the terminating NUL, and the cast keeps a negative char from
    // printing as a longer number.
    std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
    encoded += buf;
  }
  // The length is passed because the text contains a NUL: 3 + 1 + 5 + 1 = 10 bytes. Without it the
  // string would end after "doc".
  std::string body("doc\0bytes\xff", 10);
  auto r = save("Tab-1", body, encoded);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data, "null");
  EXPECT_EQ(slurp(folder_ / (kMe + "_Tab-1.copia")), body);
  EXPECT_EQ(slurp(folder_ / (kMe + "_Tab-1.json")), meta);
  // temp_path replaces only the extension, so the copy and its metadata share this one temporary
  // name. It must be gone once both have been renamed into place.
  EXPECT_FALSE(fs::exists(folder_ / (kMe + "_Tab-1.tmp")));

  // The largest metadata accepted, then a later save of the same tab replaces both files.
  std::string at_limit = "\"" + std::string(kMaxMeta - 2, 'm') + "\"";
  // Here 65,534 letters and two quotes make exactly kMaxMeta bytes, which valid_meta accepts
  // because it refuses only larger texts.
  ASSERT_TRUE(save("Tab-1", "second", at_limit));
  EXPECT_EQ(slurp(folder_ / (kMe + "_Tab-1.copia")), "second");
  EXPECT_EQ(slurp(folder_ / (kMe + "_Tab-1.json")), at_limit);
  // Three limits in one call: the longest tab name allowed, an empty document, which still gets a
  // copy file, and metadata that is valid JSON without being an object.
  ASSERT_TRUE(save(std::string(80, 'x'), "", "null"));
  EXPECT_EQ(fs::file_size(folder_ / (kMe + "_" + std::string(80, 'x') + ".copia")), 0u);
}

TEST_F(RecoveryCommands, AssetWrittenOnceAndChecked) {
  auto asset = [&](std::string id, std::string ext, std::string body) {
    return raw("recovery_asset", std::move(body), {{"x-asset", std::move(id)}, {"x-ext", std::move(ext)}});
  };
  EXPECT_EQ(error_of(raw("recovery_asset", "x", {{"x-ext", "png"}})), "Falta x-asset");
  EXPECT_EQ(error_of(raw("recovery_asset", "x", {{"x-asset", "a"}})), "Falta x-ext");
  EXPECT_EQ(error_of(with_json("recovery_asset", "{}", {{"x-asset", "a"}, {"x-ext", "png"}})),
            "Se esperaban datos binarios");
  // Both the name and the extension are bad here, and the name's error is the one reported, so the
  // name is checked first.
  EXPECT_EQ(error_of(asset("a_b", "p.g", "x")), "Nombre de copia inválido");
  EXPECT_EQ(error_of(asset("ok", "p.g", "x")), "Extensión inválida");
  EXPECT_EQ(error_of(asset("ok", "123456", "x")), "Extensión inválida");
  EXPECT_EQ(error_of(asset("ok", "", "x")), "Extensión inválida");
  EXPECT_TRUE(fs::is_empty(folder_));

  ASSERT_TRUE(asset("img1", "12345", "first"));
  EXPECT_EQ(slurp(folder_ / (kMe + "_asset-img1.12345")), "first");
  ASSERT_TRUE(asset("img1", "12345", "second"));  // already there: nothing written
  EXPECT_EQ(slurp(folder_ / (kMe + "_asset-img1.12345")), "first");
  // For this asset, replacing the extension with "tmp" gives back the target itself. temp_path
  // then appends another ".tmp", so the bytes are written to "_asset-img2.tmp.tmp" and renamed,
  // never written in place.
  ASSERT_TRUE(asset("img2", "tmp", "bytes"));
  EXPECT_EQ(slurp(folder_ / (kMe + "_asset-img2.tmp")), "bytes");
}

TEST_F(RecoveryCommands, DropKeepsAssetsClearRemovesTheSession) {
  ASSERT_TRUE(save("a", "1"));
  ASSERT_TRUE(save("b", "2"));
  ASSERT_TRUE(raw("recovery_asset", "img", {{"x-asset", "i"}, {"x-ext", "png"}}));
  put(alive_path(folder_, kMe), "");
  put(folder_ / (kOther + "_a.copia"), "theirs");
  put(folder_ / (kOther + "_a.json"), "{}");
  put(alive_path(folder_, kOther), "");

  EXPECT_EQ(error_of(with_json("recovery_drop", R"({"tab":"a_b"})")), "Nombre de copia inválido");
  // Dropping a tab that has no copy is a success, so a caller need not know whether the tab was
  // ever saved.
  EXPECT_TRUE(with_json("recovery_drop", R"({"tab":"never-saved"})"));
  ASSERT_TRUE(with_json("recovery_drop", R"({"tab":"a"})"));
  EXPECT_FALSE(fs::exists(folder_ / (kMe + "_a.copia")));
  EXPECT_FALSE(fs::exists(folder_ / (kMe + "_a.json")));
  EXPECT_TRUE(fs::exists(folder_ / (kMe + "_b.copia")));
  // Asset names carry the session but no tab, so an asset cannot be tied to the dropped tab and
  // has to stay while the session goes on.
  EXPECT_TRUE(fs::exists(folder_ / (kMe + "_asset-i.png")));

  ASSERT_TRUE(with_json("recovery_clear", "{}"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder_)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison. "."
  // sorts before "_", which puts the liveness file first.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{kOther + ".alive", kOther + "_a.copia", kOther + "_a.json"}));
  // A save after the clear makes the liveness file at once, before the copy is written.
  ASSERT_TRUE(save("c", "3"));
  // With no heartbeat in this fixture, the file can only come from the save. Without it,
  // session_alive in another instance would answer false and the new copy would look abandoned
  // until the next heartbeat.
  EXPECT_TRUE(fs::exists(alive_path(folder_, kMe)));
}

TEST_F(RecoveryCommands, ListAnswersEntries) {
  auto empty = with_json("recovery_list", "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, "[]");
  // The decoded metadata is {"z":1,"a":{"y":2,"b":3}}, with its keys out of alphabetical order at
  // both levels so that the sorting in the answer can be seen.
  ASSERT_TRUE(save("t", "abcd", "%7B%22z%22%3A1%2C%22a%22%3A%7B%22y%22%3A2%2C%22b%22%3A3%7D%7D"));
  make_other_running();
  put(folder_ / (kOther + "_a.copia"), "theirs");
  put(folder_ / (kOther + "_a.json"), "{}");
  auto list = with_json("recovery_list", "{}");
  ASSERT_TRUE(list);
  auto j = nlohmann::json::parse(list->data);
  ASSERT_EQ(j.size(), 1u);
  // The raw text is compared because nlohmann::json sorts keys when it parses, which would hide
  // the order actually sent. The comparison stops before "modified", whose value depends on the
  // clock.
  EXPECT_EQ(list->data.substr(0, list->data.find(",\"modified\"")),
            R"([{"id":")" + kMe + R"(_t","meta":{"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(j[0]["bytes"], 4);
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  EXPECT_LE(j[0]["modified"].get<std::int64_t>(), now_ms);
  EXPECT_GT(j[0]["modified"].get<std::int64_t>(), now_ms - 60000);
}

TEST_F(RecoveryCommands, ReadOwnAndAbandonedNotRunning) {
  ASSERT_TRUE(save("t", "mine"));
  auto r = with_json("recovery_read", R"({"id":")" + kMe + R"(_t"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, host::Reply::Kind::Bytes);
  EXPECT_EQ(r->data, "mine");

  make_other_running();
  put(folder_ / (kOther + "_a.copia"), "theirs");
  put(folder_ / (kOther + "_asset-i.png"), "img");
  const std::string id = R"({"id":")" + kOther + R"(_a"})";
  const std::string asset_args = R"({"id":")" + kOther + R"(_a","asset":"i","ext":"png"})";
  EXPECT_EQ(error_of(with_json("recovery_read", id)), "Esa copia es de otro Quorvina abierto");
  EXPECT_EQ(error_of(with_json("recovery_read_asset", asset_args)), "Esa copia es de otro Quorvina abierto");
  EXPECT_EQ(error_of(with_json("recovery_discard", id)), "Esa copia es de otro Quorvina abierto");
  EXPECT_TRUE(fs::exists(folder_ / (kOther + "_a.copia")));

  // The window is strict: an age of 75 seconds is no longer less than kAliveWindow, so the session
  // counts as not running and its files open up to this one.
  set_age(alive_path(folder_, kOther), 75s);
  r = with_json("recovery_read", id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data, "theirs");  // no metadata file: read all the same
  r = with_json("recovery_read_asset", asset_args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, host::Reply::Kind::Bytes);
  EXPECT_EQ(r->data, "img");
}

TEST_F(RecoveryCommands, ReadFailures) {
  fs::create_directories(folder_);
  EXPECT_EQ(error_of(with_json("recovery_read", R"({"id":"nounderscore"})")), "Nombre de copia inválido");
  EXPECT_EQ(error_of(with_json("recovery_read", R"({"id":"../x_t"})")), "Nombre de copia inválido");
  // In JSON "\/" is an escaped slash, so the tab part decodes to "../../etc". Its dots and slashes
  // break the name rule before any path is built from it.
  EXPECT_EQ(error_of(with_json("recovery_read", R"({"id":"s_..\/..\/etc"})")), "Nombre de copia inválido");
  // The id is well formed and session "s" has no liveness file, so it counts as not running and
  // the call gets as far as the missing file.
  EXPECT_EQ(error_of(with_json("recovery_read", R"({"id":"s_t"})")),
            "No se pudo leer la copia: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(with_json("recovery_read_asset", R"({"id":"s_t","asset":"a_b","ext":"png"})")),
            "Nombre de copia inválido");
  EXPECT_EQ(error_of(with_json("recovery_read_asset", R"({"id":"s_t","asset":"a","ext":"pngpng"})")),
            "Extensión inválida");
  EXPECT_EQ(error_of(with_json("recovery_read_asset", R"({"id":"s_t","asset":"a","ext":"png"})")),
            "No se pudo leer la imagen de la copia: No such file or directory (os error 2)");
  // Arguments of the wrong kind are the argument error, naming the key.
  auto r = with_json("recovery_read", R"({"id":5})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("`id`"), std::string::npos) << r.error();
  EXPECT_FALSE(raw("recovery_drop", "x", {}));
}

// Reading a copy is what grants write access to the document named in its metadata. The cases show
// when: the metadata is an object whose "path" is absolute and ends in the document extension in
// either letter case. A file called just ".qvd" has no extension and gets nothing.
TEST_F(RecoveryCommands, ReadEntersTheDocumentPath) {
  auto& scope = app_.state<host::FileScope>();
  struct Case {
    std::string meta;  // percent-encoded as needed
    std::string path;
    host::Access access;
  } cases[] = {
      {"%7B%22path%22%3A%22%2Fd%2FA.QVD%22%7D", "/d/A.QVD", host::Access::Write},
      {"%7B%22path%22%3A%22%2Fd%2Fb.qvd%22%2C%22x%22%3A1%7D", "/d/b.qvd", host::Access::Write},
      {"%7B%22path%22%3A%22rel%2Fc.qvd%22%7D", "rel/c.qvd", host::Access::None},
      {"%7B%22path%22%3A%22%2Fd%2Fe.pdf%22%7D", "/d/e.pdf", host::Access::None},
      {"%7B%22path%22%3A%22%2Fd%2F.qvd%22%7D", "/d/.qvd", host::Access::None},
      {"%7B%22path%22%3Anull%7D", "", host::Access::None},
      {"%5B%22%2Fd%2Ff.qvd%22%5D", "/d/f.qvd", host::Access::None},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string tab = "t" + std::to_string(n++);
    ASSERT_TRUE(save(tab, "doc", c.meta)) << c.meta;
    // Saving must not grant access by itself, so the path is looked up before the read too. An
    // empty path marks a case where only the success of the read matters.
    if (!c.path.empty()) {
      EXPECT_EQ(scope.lookup(c.path), host::Access::None);
    }
    ASSERT_TRUE(with_json("recovery_read", R"({"id":")" + kMe + "_" + tab + R"("})"));
    if (!c.path.empty()) {
      EXPECT_EQ(scope.lookup(c.path), c.access) << c.path;
    }
  }
  // Broken metadata: the copy is read, nothing is entered.
  ASSERT_TRUE(save("broken", "doc", "%7B%22path%22%3A%22%2Fd%2Fg.qvd%22%7D"));
  // The closing brace is missing. The file is overwritten directly because recovery_save would
  // refuse such metadata.
  put(folder_ / (kMe + "_broken.json"), R"({"path":"/d/g.qvd")");
  ASSERT_TRUE(with_json("recovery_read", R"({"id":")" + kMe + R"(_broken"})"));
  EXPECT_EQ(scope.lookup("/d/g.qvd"), host::Access::None);
}

TEST_F(RecoveryCommands, DiscardRemovesAssetsWithTheLastCopy) {
  fs::create_directories(folder_);
  for (std::string f : {"_a.copia", "_a.json", "_b.copia", "_b.json", "_asset-i.png", "_asset-j.webp"})
    put(folder_ / (kOther + f), "x");
  put(alive_path(folder_, kOther), "");
  // At 100 seconds the liveness file is past the 75-second window, so this session may discard the
  // other's copies.
  set_age(alive_path(folder_, kOther), 100s);
  const std::string unrelated = "1766300000000-2_z.copia";  // a session whose name extends another's
  put(folder_ / unrelated, "x");

  ASSERT_TRUE(with_json("recovery_discard", R"({"id":")" + kOther + R"(_a"})"));
  EXPECT_FALSE(fs::exists(folder_ / (kOther + "_a.copia")));
  EXPECT_FALSE(fs::exists(folder_ / (kOther + "_a.json")));
  // The session still has copy "_b", and nothing in an asset's name tells which copy uses it, so
  // both assets and the liveness file wait for the last copy to go.
  EXPECT_TRUE(fs::exists(folder_ / (kOther + "_asset-i.png")));
  EXPECT_TRUE(fs::exists(alive_path(folder_, kOther)));

  ASSERT_TRUE(with_json("recovery_discard", R"({"id":")" + kOther + R"(_b"})"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder_)) left.push_back(e.path().filename().string());
  // Removing the last copy took the assets and the liveness file with it. The copy of session
  // 1766300000000-2 stays, although that identifier is the beginning of 1766300000000-22.
  EXPECT_EQ(left, (std::vector<std::string>{unrelated}));
  // Discarding what is already gone answers null.
  EXPECT_TRUE(with_json("recovery_discard", R"({"id":")" + kOther + R"(_b"})"));
}

TEST_F(RecoveryCommands, FolderFailureIsTheSystemText) {
  fs::create_directories(root_ / "data");
  // A regular file stands where the application's data folder should be, so creating the folder
  // fails with ENOTDIR, which is error 20 on Linux.
  put(root_ / "data" / "com.harnomelle.quorvina", "a file where the folder should be");
  const std::string text = "Not a directory (os error 20)";
  EXPECT_EQ(error_of(save("t", "doc")), text);
  EXPECT_EQ(error_of(with_json("recovery_list", "{}")), text);
  EXPECT_EQ(error_of(with_json("recovery_clear", "{}")), text);
  EXPECT_EQ(error_of(with_json("recovery_drop", R"({"tab":"t"})")), text);
  // The text has no "No se pudo leer la copia" prefix, unlike a failure to read the copy itself,
  // because the folder is resolved before the file is touched.
  EXPECT_EQ(error_of(with_json("recovery_read", R"({"id":"s_t"})")), text);
}

}  // namespace
}  // namespace quorvina::recovery
