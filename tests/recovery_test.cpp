// Recovery copies through the real host: two instances sharing one recovery folder, names that try to leave
// the folder, saves that fail or crash part-way, the start-up clean-up and the heartbeat.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "support/host.hpp"

namespace {

using namespace std::chrono_literals;
using quorvina::testing::Host;
using quorvina::testing::mode_bits;
using quorvina::testing::percent_encode;
using quorvina::testing::put;
using quorvina::testing::Response;
using quorvina::testing::set_mtime;
using quorvina::testing::slurp;
using quorvina::testing::TempDir;
using quorvina::testing::write_program;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

const std::string kOtherInstance = "Esa copia es de otro Quorvina abierto";
const std::string kBadName = "Nombre de copia inválido";
const std::string kBadExt = "Extensión inválida";

fs::path recovery_folder(const fs::path& root) {
  return root / "data" / "com.harnomelle.quorvina" / "recuperacion";
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

Response save(Host& h, const std::string& tab, std::string body, const nlohmann::json& meta) {
  return h.invoke_raw("recovery_save", std::move(body),
                      {{"x-tab", tab}, {"x-meta", percent_encode(meta.dump())}});
}

// The liveness file an instance keeps, once its heartbeat has written it.
fs::path wait_alive(const fs::path& folder, const std::string& session,
                    std::chrono::milliseconds limit = 5s) {
  fs::path alive = folder / (session + ".alive");
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(alive) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return alive;
}

// The session of an instance, read from the name of the copy it just saved.
std::string session_of(Host& h, const std::string& tab) {
  auto list = h.invoke("recovery_list").json();
  for (const auto& e : list) {
    std::string id = e["id"];
    if (id.ends_with("_" + tab)) return id.substr(0, id.size() - tab.size() - 1);
  }
  ADD_FAILURE() << "no copy of tab " << tab << " in " << list.dump();
  return "";
}

std::vector<std::string> ids(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["id"]);
  return out;
}

Host::Options second_instance(const fs::path& root) {
  // Same data folder, its own runtime folder, so that it is a second running instance and not a later
  // launch handed to the first.
  fs::create_directories(root / "run-b");
  fs::permissions(root / "run-b", fs::perms::owner_all, fs::perm_options::replace);
  Host::Options o;
  o.root = root;
  o.env["XDG_RUNTIME_DIR"] = (root / "run-b").string();
  return o;
}

TEST(Recovery, TwoInstancesShareTheFolderButNotTheirLiveCopies) {
  TempDir root;
  Host a(Host::Options{.root = root.path()});
  Host b(second_instance(root.path()));
  const fs::path folder = recovery_folder(root.path());
  const fs::path doc = root.path() / "home" / "Documents" / "plan de pedido.qvd";

  const std::string copy1 = random_bytes(300000, 1), copy2 = random_bytes(1000, 2),
                    image = random_bytes(5000, 3);
  ASSERT_EQ(save(a, "tab-1", copy1, {{"path", doc.string()}, {"title", "Plan"}}).status, 200);
  ASSERT_EQ(save(a, "tab-2", copy2, {{"path", nullptr}}).status, 200);
  ASSERT_EQ(a.invoke_raw("recovery_asset", image, {{"x-asset", "img1"}, {"x-ext", "png"}}).status, 200);
  const std::string sa = session_of(a, "tab-1");
  ASSERT_EQ(save(b, "mine", "b's own", {{"path", nullptr}}).status, 200);
  const std::string sb = session_of(b, "mine");
  ASSERT_NE(sa, sb);
  const fs::path alive_a = wait_alive(folder, sa);
  ASSERT_TRUE(fs::exists(alive_a));

  // While A runs, B neither lists nor reads nor discards A's copies.
  auto listed = b.invoke("recovery_list");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(ids(listed.json()), std::vector<std::string>{sb + "_mine"});
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"recovery_read", {{"id", sa + "_tab-1"}}},
           {"recovery_read_asset", {{"id", sa + "_tab-1"}, {"asset", "img1"}, {"ext", "png"}}},
           {"recovery_discard", {{"id", sa + "_tab-1"}}}}) {
    auto r = b.invoke(cmd, args);
    EXPECT_EQ(r.status, 400) << cmd;
    EXPECT_EQ(r.body, kOtherInstance) << cmd;
  }
  EXPECT_EQ(slurp(folder / (sa + "_tab-1.copia")), copy1);

  // A dies without a word; its liveness file stays fresh for a while, so its copies stay its own.
  a.kill(SIGKILL);
  EXPECT_EQ(b.invoke("recovery_read", {{"id", sa + "_tab-1"}}).body, kOtherInstance);

  // Once the file is 75 s old or more A counts as gone. Distinct times show the newest-first order.
  set_mtime(alive_a, Clock::now() - 76s);
  set_mtime(folder / (sa + "_tab-1.copia"), Clock::now() - 300s);
  set_mtime(folder / (sa + "_tab-2.copia"), Clock::now() - 200s);
  listed = b.invoke("recovery_list");
  ASSERT_EQ(listed.status, 200);
  auto list = listed.json();
  EXPECT_EQ(ids(list), (std::vector<std::string>{sb + "_mine", sa + "_tab-2", sa + "_tab-1"}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["meta"], (nlohmann::json{{"path", doc.string()}, {"title", "Plan"}}));
  EXPECT_EQ(list[2]["bytes"], copy1.size());
  EXPECT_EQ(list[1]["bytes"], copy2.size());
  EXPECT_GT(list[1]["modified"].get<std::uint64_t>(), list[2]["modified"].get<std::uint64_t>());

  // Reading the copy puts its document into the file scope: it can then be saved over.
  const quorvina::testing::HeaderList to_doc = {{"x-path", percent_encode(doc.string())}};
  auto refused = b.invoke_raw("write_file", "restored", to_doc);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Quorvina no tiene permiso para escribir " + doc.string());
  auto read = b.invoke("recovery_read", {{"id", sa + "_tab-1"}});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.content_type, "application/octet-stream");
  EXPECT_TRUE(read.body == copy1);
  auto written = b.invoke_raw("write_file", "restored", to_doc);
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(slurp(doc), "restored");
  auto asset = b.invoke("recovery_read_asset", {{"id", sa + "_tab-1"}, {"asset", "img1"}, {"ext", "png"}});
  ASSERT_EQ(asset.status, 200) << asset.body;
  EXPECT_TRUE(asset.body == image);

  // Discarding one of A's two copies keeps A's assets; discarding the last removes them and its liveness.
  ASSERT_EQ(b.invoke("recovery_discard", {{"id", sa + "_tab-1"}}).status, 200);
  EXPECT_FALSE(fs::exists(folder / (sa + "_tab-1.copia")));
  EXPECT_TRUE(fs::exists(folder / (sa + "_asset-img1.png")));
  EXPECT_TRUE(fs::exists(alive_a));
  ASSERT_EQ(b.invoke("recovery_discard", {{"id", sa + "_tab-2"}}).status, 200);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{sb + ".alive", sb + "_mine.copia", sb + "_mine.json"}));
}

// Every file under a folder: its kind, its bytes and its last-write time.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::string& skip_suffix) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (rel.ends_with(skip_suffix)) continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
    if (it->is_regular_file()) v += ":" + slurp(it->path());
    out[rel] = v;
  }
  return out;
}

TEST(Recovery, NamesThatLeaveTheFolderAreRefusedAndTouchNothing) {
  TempDir root;
  Host h(Host::Options{.root = root.path()});
  const fs::path folder = recovery_folder(root.path());
  ASSERT_EQ(save(h, "good", "kept", {{"path", nullptr}}).status, 200);
  ASSERT_EQ(h.invoke_raw("recovery_asset", "img", {{"x-asset", "a1"}, {"x-ext", "png"}}).status, 200);
  const std::string s = session_of(h, "good");
  // Bait beside and above the folder with the names a climb would reach.
  put(folder.parent_path() / "x.copia", "outside");
  put(folder.parent_path() / "x.json", "{}");
  put(root.path() / "data" / "t.copia", "outside");
  wait_alive(folder, s);
  std::this_thread::sleep_for(1100ms);  // so that a change of a file's time would show
  const auto before = snapshot(root.path(), ".alive");

  const std::string nul("a\0b", 3);
  const std::vector<std::string> bad_names = {"/",
                                              "..",
                                              "_",
                                              "a_b",
                                              "../x",
                                              "../../t",
                                              "a/b",
                                              "/etc/passwd",
                                              ".",
                                              "",
                                              nul,
                                              "pe\xc3\xb1"
                                              "a",
                                              "\xff",
                                              std::string(81, 'a'),
                                              "a b",
                                              "a.copia"};
  int n = 0;
  for (const std::string& name : bad_names) {
    SCOPED_TRACE("name #" + std::to_string(n++) + " of " + std::to_string(name.size()) + " bytes");
    const bool header_safe = name.find('\0') == std::string::npos;
    const bool header_ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (header_safe) {
      // As a header the name is either refused as not plain ASCII or by the name rule.
      auto r = save(h, name, "evil", {{"path", "/tmp/evil.qvd"}});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, header_ascii ? kBadName : "Falta x-tab");
      r = h.invoke_raw("recovery_asset", "evil", {{"x-asset", name}, {"x-ext", "png"}});
      EXPECT_EQ(r.body, header_ascii ? kBadName : "Falta x-asset");
      r = h.invoke_raw("recovery_asset", "evil", {{"x-asset", "ok"}, {"x-ext", name}});
      EXPECT_EQ(r.body, header_ascii ? kBadExt : "Falta x-ext");
    }
    nlohmann::json jname = nlohmann::json::parse(
        nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (jname.get<std::string>() != name) continue;  // not UTF-8: cannot travel as JSON
    EXPECT_EQ(h.invoke("recovery_drop", {{"tab", name}}).body, kBadName);
    std::vector<std::string> bad_ids = {s + "_" + name, name + "_good", "1-1_" + name};
    if (name.find('_') == std::string::npos) bad_ids.push_back(name);
    for (const std::string& id : bad_ids) {
      EXPECT_EQ(h.invoke("recovery_read", {{"id", id}}).body, kBadName) << id;
      EXPECT_EQ(h.invoke("recovery_discard", {{"id", id}}).body, kBadName) << id;
      EXPECT_EQ(h.invoke("recovery_read_asset", {{"id", id}, {"asset", "a1"}, {"ext", "png"}}).body,
                kBadName);
    }
    EXPECT_EQ(h.invoke("recovery_read_asset", {{"id", s + "_good"}, {"asset", name}, {"ext", "png"}}).body,
              kBadName);
    EXPECT_EQ(h.invoke("recovery_read_asset", {{"id", s + "_good"}, {"asset", "a1"}, {"ext", name}}).body,
              kBadExt);
  }
  // The refused calls created, changed and removed nothing anywhere under the root.
  EXPECT_EQ(snapshot(root.path(), ".alive"), before);
  auto read = h.invoke("recovery_read", {{"id", s + "_good"}});
  EXPECT_EQ(read.body, "kept");
  EXPECT_EQ(h.invoke("recovery_save", {{"tab", "good"}}, {{"x-tab", "good"}, {"x-meta", "{}"}}).body,
            "Se esperaban datos binarios");
}

// A host started through a shell that limits the size of the files it may write.
fs::path limited_launcher(const fs::path& dir, long kib, bool ignore_signal) {
  fs::path script = dir / (ignore_signal ? "limited-ignoring.sh" : "limited.sh");
  write_program(script, std::string("#!/bin/bash\n") + (ignore_signal ? "trap '' XFSZ\n" : "") +
                            "ulimit -f " + std::to_string(kib) + "\n" + "exec '" +
                            quorvina::testing::quorvina_executable().string() + "' \"$@\"\n");
  return script;
}

TEST(Recovery, SaveThatFailsPartWayKeepsThePreviousCopy) {
  TempDir root, scripts;
  const fs::path folder = recovery_folder(root.path());
  const std::string v1 = random_bytes(256 << 10, 7);
  std::string id;
  {
    // The limit holds for root as well; with the signal ignored the write fails with EFBIG.
    Host h(Host::Options{.root = root.path(), .executable = limited_launcher(scripts.path(), 1024, true)});
    ASSERT_EQ(save(h, "doc", v1, {{"n", 1}}).status, 200);
    id = session_of(h, "doc") + "_doc";
    auto r = save(h, "doc", random_bytes(4 << 20, 8), {{"n", 2}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "No se pudo hacer la copia de seguridad: File too large (os error 27)");
    EXPECT_TRUE(slurp(folder / (id + ".copia")) == v1);
    EXPECT_EQ(slurp(folder / (id + ".json")), R"({"n":1})");
    auto read = h.invoke("recovery_read", {{"id", id}});
    ASSERT_EQ(read.status, 200);
    EXPECT_TRUE(read.body == v1);
  }
  {
    // Without the trap the host ignores the signal itself: the same answer, and it serves the next call.
    Host h(Host::Options{.root = root.path(), .executable = limited_launcher(scripts.path(), 1024, false)});
    ASSERT_EQ(save(h, "doc", v1, {{"n", 3}}).status, 200);
    const std::string own = session_of(h, "doc") + "_doc";
    auto r = save(h, "doc", random_bytes(4 << 20, 9), {{"n", 4}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "No se pudo hacer la copia de seguridad: File too large (os error 27)");
    EXPECT_TRUE(slurp(folder / (own + ".copia")) == v1);
    EXPECT_EQ(slurp(folder / (own + ".json")), R"({"n":3})");
    EXPECT_EQ(h.invoke("recovery_list").status, 200);
  }
  {
    // Killed while it writes the next copy: a crash at the worst moment leaves the old copy or the new one.
    Host h(Host::Options{.root = root.path()});
    ASSERT_EQ(save(h, "doc", v1, {{"n", 5}}).status, 200);
    const std::string own = session_of(h, "doc") + "_doc";
    const std::string v2 = random_bytes(64 << 20, 10);
    std::thread saving([&] {
      try {
        save(h, "doc", v2, {{"n", 6}});
      } catch (...) {
      }
    });
    const fs::path temp = folder / (own + ".tmp");
    std::error_code ec;
    for (int i = 0; i < 20000 && !(fs::file_size(temp, ec) > 0 && !ec); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    h.kill(SIGKILL);
    saving.join();
    const std::string copy = slurp(folder / (own + ".copia"));
    EXPECT_TRUE(copy == v1 || copy == v2);
  }
  // The earlier copies are whole for the next instance.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".alive") set_mtime(e.path(), Clock::now() - 80s);
  Host next(Host::Options{.root = root.path()});
  auto list = next.invoke("recovery_list").json();
  ASSERT_EQ(list.size(), 3u) << list.dump();
  for (const auto& e : list) {
    auto read = next.invoke("recovery_read", {{"id", e["id"]}});
    ASSERT_EQ(read.status, 200);
    EXPECT_TRUE(read.body == v1 || read.body.size() == (64u << 20)) << e["id"];
  }
}

TEST(Recovery, CopiesAndTheirFolderAreTheUsersAlone) {
  // Whatever the umask, and also over a folder and files that an older build left open to others.
  for (bool left_open : {false, true}) {
    TempDir root;
    const fs::path folder = recovery_folder(root.path());
    if (left_open) {
      fs::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    const mode_t old_mask = ::umask(0);
    std::optional<Host> h;
    try {
      h.emplace(Host::Options{.root = root.path()});
    } catch (...) {
    }
    ::umask(old_mask);
    ASSERT_TRUE(h);
    ASSERT_EQ(save(*h, "doc", "privado", {{"path", nullptr}}).status, 200);
    const std::string s = session_of(*h, "doc");
    if (left_open) {
      // Copies of an older build, written open to others, become private when they are written again.
      for (const char* ext : {".copia", ".json", ".tmp"}) {
        put(folder / (s + "_doc" + ext), "old");
        ASSERT_EQ(::chmod((folder / (s + "_doc" + ext)).c_str(), 0666), 0);
      }
      ASSERT_EQ(::chmod(wait_alive(folder, s).c_str(), 0666), 0);
      ASSERT_EQ(save(*h, "doc", "privado", {{"path", nullptr}}).status, 200);
    }
    ASSERT_EQ(h->invoke_raw("recovery_asset", "img", {{"x-asset", "i"}, {"x-ext", "png"}}).status, 200);
    EXPECT_EQ(mode_bits(folder), 0700u) << left_open;
    for (const fs::path& file : {folder / (s + "_doc.copia"), folder / (s + "_doc.json"),
                                 folder / (s + "_asset-i.png"), wait_alive(folder, s)})
      EXPECT_EQ(mode_bits(file), 0600u) << file << " " << left_open;
  }
}

TEST(Recovery, StartUpCleanUpDeletesOnlyWhatIsOlderThanThirtyDays) {
  TempDir root;
  const fs::path folder = recovery_folder(root.path());
  fs::create_directories(folder);
  const auto now = Clock::now();
  const std::chrono::seconds days30{2'592'000};
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool kept;
  } cases[] = {
      {"1000-1_old.copia", days30 + 120s, false},     {"1000-1_old.json", days30 + 120s, false},
      {"1000-1_asset-a.png", days30 + 86400s, false}, {"1000-1.alive", days30 + 120s, false},
      {"1000-1_old.tmp", days30 + 120s, false},       {"stray", days30 * 3, false},
      {"2000-2_young.copia", days30 - 120s, true},    {"2000-2_young.json", days30 - 120s, true},
      {"3000-3_future.copia", -86400s, true},
  };
  for (const auto& c : cases) {
    put(folder / c.name, "x");
    set_mtime(folder / c.name, now - c.age);
  }
  Host h(Host::Options{.root = root.path()});
  // The clean-up runs before the heartbeat starts; the liveness file shows that it has run.
  auto list = h.invoke("recovery_list");
  ASSERT_EQ(list.status, 200);
  bool alive = false;
  for (int i = 0; i < 250 && !alive; ++i) {
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".alive" && e.path().filename() != "1000-1.alive") alive = true;
    if (!alive) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(alive);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.kept) << c.name;
}

TEST(Recovery, ClearRemovesTheSessionAndTheHeartbeatBringsTheLivenessFileBack) {
  TempDir root;
  Host h(Host::Options{.root = root.path()});
  const fs::path folder = recovery_folder(root.path());
  ASSERT_EQ(save(h, "a", "1", {{"path", nullptr}}).status, 200);
  ASSERT_EQ(h.invoke_raw("recovery_asset", "img", {{"x-asset", "i"}, {"x-ext", "png"}}).status, 200);
  const std::string s = session_of(h, "a");
  const fs::path alive = wait_alive(folder, s);
  ASSERT_TRUE(fs::exists(alive));
  ASSERT_EQ(h.invoke("recovery_drop", {{"tab", "a"}}).status, 200);
  EXPECT_TRUE(fs::exists(folder / (s + "_asset-i.png")));
  ASSERT_EQ(save(h, "a", "1", {{"path", nullptr}}).status, 200);

  ASSERT_EQ(h.invoke("recovery_clear").status, 200);
  EXPECT_TRUE(fs::is_empty(folder));
  const auto gone = std::chrono::steady_clock::now();
  while (!fs::exists(alive) && std::chrono::steady_clock::now() - gone < 25s)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(alive));
  EXPECT_LE(std::chrono::steady_clock::now() - gone, 20500ms);

  // A save does not wait for the heartbeat: the session is marked running before its copy exists.
  ASSERT_EQ(h.invoke("recovery_clear").status, 200);
  ASSERT_FALSE(fs::exists(alive));
  ASSERT_EQ(save(h, "b", "2", {{"path", nullptr}}).status, 200);
  EXPECT_TRUE(fs::exists(alive));
}

}  // namespace

TEST(Recovery, ACopyCutOffByTheClientKeepsThePreviousOne) {
  TempDir root;
  const fs::path folder = recovery_folder(root.path());
  Host h(Host::Options{.root = root.path()});
  const std::string v1 = random_bytes(2 << 20, 11), v2 = random_bytes(4 << 20, 12);
  ASSERT_EQ(save(h, "doc", v1, {{"n", 1}}).status, 200);
  const std::string id = session_of(h, "doc") + "_doc";
  {
    // Half of a large copy, then the client is gone.
    quorvina::testing::Client leaver(h.port());
    ASSERT_TRUE(leaver.send("POST /ipc/recovery_save HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(h.port()) + "\r\nx-quorvina-token: " + h.token() +
                            "\r\nx-tab: doc\r\nx-meta: %7B%7D\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Length: 8388608\r\n\r\n"));
    ASSERT_TRUE(leaver.send(random_bytes(3 << 20, 13)));
  }
  const fs::path temp = folder / (id + ".tmp");
  for (int i = 0; i < 1000 && fs::exists(temp); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(slurp(folder / (id + ".copia")) == v1);
  EXPECT_EQ(slurp(folder / (id + ".json")), R"({"n":1})");
  // The next save of the tab is not held up, and it is read back whole.
  ASSERT_EQ(save(h, "doc", v2, {{"n", 2}}).status, 200);
  auto read = h.invoke("recovery_read", {{"id", id}});
  ASSERT_EQ(read.status, 200);
  EXPECT_TRUE(read.body == v2);
}
