// The file commands through the real host: the command-line document, atomic writes, scope refusals,
// temporary PDFs handed to a stand-in xdg-open, idioma.txt beside the executable, fixed files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "support/host.hpp"

using quorvina::testing::Host;
using quorvina::testing::mode_bits;
using quorvina::testing::put;
using quorvina::testing::Response;
using quorvina::testing::slurp;
using quorvina::testing::TempDir;
using quorvina::testing::write_program;
namespace fs = std::filesystem;

namespace {

// The page's encodeURIComponent.
std::string encode(std::string_view text) {
  return quorvina::testing::percent_encode(text, "-_.!~*'()");
}

Response write_file(Host& host, const fs::path& path, std::string bytes) {
  return host.invoke_raw("write_file", std::move(bytes), {{"x-path", encode(path.native())}});
}

Response read_file(Host& host, const fs::path& path) {
  return host.invoke("read_file", {{"path", path.native()}});
}

std::string pattern(std::size_t size, int seed) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A document folder under a fresh root, with the document named on the command line.
struct DocumentHost {
  explicit DocumentHost(const std::string& name, std::string old_bytes = {}) {
    fs::create_directories(root.path() / "home" / "Documents" / "pedidos");
    doc = root.path() / "home" / "Documents" / "pedidos" / name;
    if (!old_bytes.empty()) put(doc, old_bytes);
  }
  Host::Options options() const {
    Host::Options o;
    o.root = root.path();
    o.args.push_back(doc.native());
    return o;
  }
  TempDir root;
  fs::path doc;
};

TEST(Files, InitialDocumentRoundTripsItsBytes) {
  DocumentHost setup("Camisetas Año 2026.qvd", "old");
  Host host(setup.options());
  auto initial = host.invoke("initial_file");
  ASSERT_EQ(initial.status, 200) << initial.body;
  EXPECT_EQ(initial.json(), setup.doc.native());

  const std::string bytes = pattern(3 << 20, 1);
  auto w = write_file(host, setup.doc, bytes);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "null");
  EXPECT_EQ(slurp(setup.doc), bytes);
  EXPECT_FALSE(fs::exists(setup.doc.native() + ".tmp"));

  auto r = read_file(host, setup.doc);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_EQ(r.body, bytes);

  // The same file under another spelling of its path.
  fs::path other = setup.doc.parent_path().native() + "//./" + setup.doc.filename().native();
  EXPECT_EQ(read_file(host, other).status, 200);
}

TEST(Files, RefusalsCarryThePartTexts) {
  DocumentHost setup("a.qvd", "a");
  Host host(setup.options());
  ASSERT_EQ(host.invoke("initial_file").status, 200);

  const fs::path outside = host.home() / "secret.txt";
  put(outside, "secret");
  auto r = read_file(host, outside);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Quorvina no tiene permiso para leer " + outside.native());
  auto w = write_file(host, outside, "x");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "Quorvina no tiene permiso para escribir " + outside.native());
  EXPECT_EQ(slurp(outside), "secret");

  // Letter case matters in a path.
  fs::path upper = setup.doc.parent_path() / "A.qvd";
  EXPECT_EQ(read_file(host, upper).body, "Quorvina no tiene permiso para leer " + upper.native());

  auto no_path = host.invoke_raw("write_file", "x");
  EXPECT_EQ(no_path.status, 400);
  EXPECT_EQ(no_path.body, "Falta la ruta");
  auto json_body =
      host.invoke("write_file", nlohmann::json::object(), {{"x-path", encode(setup.doc.native())}});
  EXPECT_EQ(json_body.status, 400);
  EXPECT_EQ(json_body.body, "Se esperaban datos binarios");
  EXPECT_EQ(slurp(setup.doc), "a");
  auto bad_escape = host.invoke_raw("write_file", "x", {{"x-path", "%C3"}});
  EXPECT_EQ(bad_escape.body, "incomplete utf-8 byte sequence from index 0");
}

// A large write still on its way holds up no other write of the same file: more smaller writes of it than
// the host has worker threads, sent meanwhile, all go through, and so does the large one once it is in.
TEST(Files, WritesOfAFileWhileALargeOneArrivesAllGoThrough) {
  DocumentHost setup("d.qvd", "old");
  Host host(setup.options());
  ASSERT_EQ(host.invoke("initial_file").status, 200);
  auto head = [&](std::size_t length) {
    return "POST /ipc/write_file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
           "\r\nx-quorvina-token: " + host.token() + "\r\nx-path: " + encode(setup.doc.native()) +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  using quorvina::testing::Client;
  const std::string large = pattern(4 << 20, 7);
  Client large_write(host.port(), std::chrono::seconds(30));
  ASSERT_TRUE(large_write.send(head(large.size()) + large.substr(0, 2 << 20)));
  // The host has begun on the body before the small writes come: it holds a file open in the folder.
  auto writing = [&] {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(host.pid()) + "/fd", ec))
      if (fs::read_symlink(fd.path(), ec).parent_path() == setup.doc.parent_path()) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !writing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(writing());
  std::vector<std::unique_ptr<Client>> small;
  for (unsigned i = 0; i < std::thread::hardware_concurrency() + 2; ++i) {
    small.push_back(std::make_unique<Client>(host.port(), std::chrono::seconds(30)));
    ASSERT_TRUE(small.back()->send(head(5) + "small"));
  }
  ASSERT_TRUE(large_write.send(std::string_view(large).substr(2 << 20)));
  auto answer = large_write.response();
  ASSERT_TRUE(answer) << "the large write got no answer";
  EXPECT_EQ(answer->status, 200) << answer->body;
  for (auto& c : small) {
    auto r = c->response();
    ASSERT_TRUE(r) << "a small write got no answer";
    EXPECT_EQ(r->status, 200) << r->body;
  }
  // Each write was whole: the file is one of them.
  const std::string last = slurp(setup.doc);
  EXPECT_TRUE(last == large || last == "small") << last.size();
  EXPECT_FALSE(fs::exists(setup.doc.native() + ".tmp"));
}

TEST(Files, FailedTemporaryWriteLeavesTheOldTarget) {
  const std::string old_bytes = pattern(100000, 2);
  DocumentHost setup("b.qvd", old_bytes);
  fs::create_directory(setup.doc.native() + ".tmp");  // the temporary file cannot be created
  Host host(setup.options());
  ASSERT_EQ(host.invoke("initial_file").status, 200);
  auto w = write_file(host, setup.doc, pattern(50000, 3));
  EXPECT_EQ(w.status, 400);
  EXPECT_THAT(w.body, ::testing::StartsWith("No se pudo guardar: "));
  EXPECT_THAT(w.body, ::testing::HasSubstr("(os error "));
  EXPECT_EQ(slurp(setup.doc), old_bytes);
  EXPECT_TRUE(fs::is_directory(setup.doc.native() + ".tmp"));
}

TEST(Files, WriteCutShortByTheFileSizeLimitLeavesTheOldTargetAndNoTemporary) {
  const std::string old_bytes = pattern(100000, 4);
  DocumentHost setup("c.qvd", old_bytes);
  // The host inherits a 1 MiB file-size limit with the default action of SIGXFSZ, which ends a process: the
  // host ignores the signal itself, so its write fails with EFBIG and is answered.
  auto old_handler = ::signal(SIGXFSZ, SIG_DFL);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<Host> host;
  try {
    host.emplace(setup.options());
  } catch (...) {
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(host);

  ASSERT_EQ(host->invoke("initial_file").status, 200);
  auto w = write_file(*host, setup.doc, pattern(3 << 20, 5));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "No se pudo guardar: File too large (os error 27)");
  EXPECT_EQ(slurp(setup.doc), old_bytes);
  // The target was never touched, and the cut-short temporary file is gone from the user's folder.
  EXPECT_FALSE(fs::exists(setup.doc.native() + ".tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(setup.doc.parent_path()), fs::directory_iterator()), 1);
  // A write under the limit still goes through.
  auto ok = write_file(*host, setup.doc, "small");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(slurp(setup.doc), "small");
}

TEST(Files, ReplacedDocumentKeepsItsModeAndOwner) {
  DocumentHost setup("privado.qvd", "old");
  Host host(setup.options());
  ASSERT_EQ(host.invoke("initial_file").status, 200);
  for (mode_t mode : {0600, 0640, 0444, 0664}) {
    ASSERT_EQ(::chmod(setup.doc.c_str(), mode), 0);
    const std::string bytes = pattern(70000, static_cast<int>(mode));
    auto w = write_file(host, setup.doc, bytes);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(slurp(setup.doc), bytes);
    EXPECT_EQ(mode_bits(setup.doc), mode) << std::oct << mode;
  }
  // Running as root, the host gives the new file the owner and group of the old one.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(setup.doc.c_str(), 4321, 4322), 0);
    ASSERT_EQ(write_file(host, setup.doc, "otro dueño").status, 200);
    struct stat st {};
    ASSERT_EQ(::stat(setup.doc.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

TEST(Files, NewDocumentFollowsTheUmask) {
  DocumentHost setup("nuevo.qvd");
  const mode_t old_mask = ::umask(027);
  std::optional<Host> host;
  try {
    host.emplace(setup.options());
  } catch (...) {
  }
  ::umask(old_mask);
  ASSERT_TRUE(host);
  ASSERT_EQ(host->invoke("initial_file").status, 200);
  ASSERT_EQ(write_file(*host, setup.doc, "nuevo").status, 200);
  EXPECT_EQ(mode_bits(setup.doc), 0640u);
}

// read_file with a time limit: a read that hangs ends the host and fails the test instead of the suite.
std::optional<Response> read_within(Host& host, const fs::path& path, std::chrono::seconds limit) {
  auto pending = std::async(std::launch::async, [&] { return read_file(host, path); });
  if (pending.wait_for(limit) == std::future_status::ready) return pending.get();
  ADD_FAILURE() << "read_file of " << path << " did not answer";
  host.kill();
  try {
    pending.get();
  } catch (...) {
  }
  return std::nullopt;
}

TEST(Files, ReadRefusesWhatIsNotARegularFileAtOnce) {
  // A FIFO named on the command line: opening it for reading would wait for a writer for ever.
  DocumentHost setup("tubo.qvd");
  ASSERT_EQ(::mkfifo(setup.doc.c_str(), 0600), 0);
  Host host(setup.options());
  ASSERT_EQ(host.invoke("initial_file").status, 200);
  // The library file as a link to a device that never ends.
  const fs::path library = host.documents() / "Biblioteca Quorvina.qvlib";
  fs::create_symlink("/dev/zero", library);
  for (const fs::path& path : {setup.doc, library}) {
    auto r = read_within(host, path, std::chrono::seconds(20));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "No se pudo leer " + path.native() + ": not a regular file");
  }
  // The host is still there for the next call.
  fs::remove(library);
  put(library, "biblioteca");
  auto ok = read_within(host, library, std::chrono::seconds(20));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "biblioteca");
}

TEST(Files, FailedMoveDeletesTheTemporary) {
  DocumentHost setup("d.qvd");
  fs::create_directories(setup.doc / "inside");  // a folder cannot be replaced by a file
  put(setup.doc / "inside" / "keep", "k");
  Host host(setup.options());
  ASSERT_EQ(host.invoke("initial_file").status, 200);
  auto w = write_file(host, setup.doc, "new");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "No se pudo guardar: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(setup.doc.native() + ".tmp"));
  EXPECT_EQ(slurp(setup.doc / "inside" / "keep"), "k");
}

TEST(Files, TemporaryPdfOpensWithTheDefaultApplication) {
  TempDir bin;
  const fs::path record = bin.path() / "opened.txt";
  const fs::path opener = bin.path() / "xdg-open";
  write_program(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.native() + "'\nexit 0\n");
  Host host(Host::Options{.path_prepend = {bin.path().native()}});

  auto t = host.invoke("temp_file_path", {{"name", "../../Hoja de producción.PDF"}});
  ASSERT_EQ(t.status, 200) << t.body;
  const fs::path pdf = host.tmp() / "Hoja de producción.PDF";
  EXPECT_EQ(t.json(), pdf.native());
  EXPECT_FALSE(fs::exists(pdf));

  EXPECT_EQ(host.invoke("temp_file_path", {{"name", "a.pdf.txt"}}).body, "Solo se permiten temporales PDF");

  auto w = write_file(host, pdf, "%PDF-1.7\n");
  ASSERT_EQ(w.status, 200) << w.body;
  auto o = host.invoke("open_with_default_app", {{"path", pdf.native()}});
  ASSERT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(o.body, "null");
  // The path is handed over; the opener runs on its own.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slurp(record), pdf.native() + "\n");

  // Not a temporary PDF of the page: refused, and the opener does not run.
  const fs::path elsewhere = host.home() / "x.pdf";
  auto refused = host.invoke("open_with_default_app", {{"path", elsewhere.native()}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Quorvina no tiene permiso para abrir " + elsewhere.native());
  EXPECT_EQ(slurp(record), pdf.native() + "\n");
}

// The opener is handed the path and not waited for: one that stays (as long as its viewer) or fails later
// holds nothing up; one that cannot be started is the command's failure.
TEST(Files, OpenerIsHandedThePathAndNotWaitedFor) {
  TempDir bin;
  const fs::path release = bin.path() / "release";
  write_program(bin.path() / "xdg-open",
                "#!/bin/sh\nwhile [ ! -e '" + release.native() + "' ]; do sleep 0.05; done\nexit 3\n");
  Host host(Host::Options{.args = {"Pedido.qvd"}, .path_prepend = {bin.path().native()}});
  auto t = host.invoke("temp_file_path", {{"name", "x.pdf"}});
  ASSERT_EQ(t.status, 200);
  auto o = host.invoke("open_with_default_app", {{"path", t.json().get<std::string>()}});
  EXPECT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(host.invoke("initial_file").json(), "Pedido.qvd");
  put(release, "");

  Host alone(Host::Options{.env = {{"PATH", bin.path().native() + "/none"}}});
  auto u = alone.invoke("temp_file_path", {{"name", "y.pdf"}});
  auto failed = alone.invoke("open_with_default_app", {{"path", u.json().get<std::string>()}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "failed to run xdg-open: No such file or directory (os error 2)");
}

TEST(Files, InstallerLanguageReadsIdiomaBesideTheExecutable) {
  TempDir install;
  const fs::path exe = install.path() / "quorvina";
  fs::copy_file(quorvina::testing::quorvina_executable(), exe);
  struct Case {
    const char* text;
    const char* reply;
  };
  for (const Case& c : {Case{" EN \r\n", "\"en\""}, Case{"pt", "\"pt\""}, Case{"es-AR", "null"},
                        Case{"\xEF\xBB\xBF"
                             "es",
                             "null"},
                        Case{"\xFF", "null"}}) {
    put(install.path() / "idioma.txt", c.text);
    Host host(Host::Options{.executable = exe});
    auto r = host.invoke("installer_language");
    EXPECT_EQ(r.status, 200) << c.text;
    EXPECT_EQ(r.body, c.reply) << c.text;
  }
  fs::remove(install.path() / "idioma.txt");
  Host host(Host::Options{.executable = exe});
  EXPECT_EQ(host.invoke("installer_language").body, "null");
}

TEST(Files, LibraryFileNeedsNoEntry) {
  Host host;
  const fs::path library = host.documents() / "Biblioteca Quorvina.qvlib";
  auto w = write_file(host, library, "biblioteca");
  ASSERT_EQ(w.status, 200) << w.body;
  auto r = read_file(host, library);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "biblioteca");
  const fs::path other = host.documents() / "Otra.qvlib";
  EXPECT_EQ(write_file(host, other, "x").body, "Quorvina no tiene permiso para escribir " + other.native());
}

TEST(Files, FontFilesReadableInsideTheFontFolders) {
  Host host;
  const fs::path fonts = host.data_home() / "fonts" / "sub";
  fs::create_directories(fonts);
  put(fonts / "Mia.ttf", "ttf bytes");
  put(fonts / "Mia.fon", "fon bytes");
  auto r = read_file(host, fonts / "Mia.ttf");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "ttf bytes");
  EXPECT_EQ(read_file(host, fonts / "Mia.fon").status, 400);
  // Climbing out of a font folder never qualifies, whatever it names.
  put(host.home() / "x.ttf", "x");
  const fs::path climbing = host.data_home() / "fonts" / ".." / ".." / "home" / "x.ttf";
  EXPECT_EQ(read_file(host, climbing).body, "Quorvina no tiene permiso para leer " + climbing.native());
  EXPECT_EQ(write_file(host, fonts / "Mia.ttf", "x").status, 400);
}

}  // namespace
