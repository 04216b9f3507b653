// What the programs the host starts inherit from it: through the real executable, in headless mode and in
// the window (under a virtual display, driven by WebKitWebDriver), stand-ins for xdg-open and gs first on
// PATH list their open descriptors and try accept() on each listening socket among them, while the page
// keeps connections to the host open. Each must find only its standard input, output and error, all on
// /dev/null.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/host.hpp"
#include "support/window.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quorvina::testing;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kStandIn = QV_STANDIN_PROGRAM;

// Stand-ins named as the programs the host looks for, and the folder where they leave their records.
struct StandIns {
  qt::TempDir bin{"quorvina-standins-"};
  qt::TempDir records{"quorvina-records-"};
  StandIns() {
    for (const char* name : {"xdg-open", "gs"}) fs::create_symlink(kStandIn, bin.path() / name);
  }
  fs::path record(const std::string& name) const { return records.path() / (name + ".txt"); }
  // The record of the stand-in started as `name` once it is complete (the host does not wait for the
  // opener, so it may still be running when the call is answered).
  std::string wait_record(const std::string& name) const {
    for (int i = 0; i < 1500 && !fs::exists(record(name)); ++i) std::this_thread::sleep_for(20ms);
    return qt::slurp(record(name));
  }
};

// The descriptor lines of a record beyond the standard streams, and the standard streams that are not
// /dev/null.
std::string unexpected_descriptors(const std::string& record) {
  std::istringstream in(record);
  std::string line, out;
  while (std::getline(in, line)) {
    if (!line.starts_with("fd ")) continue;
    std::istringstream words(line.substr(3));
    int fd = -1;
    std::string target;
    words >> fd >> target;
    if (fd > 2 || target != "/dev/null") out += line + "\n";
  }
  return out;
}

// The page's side of a host: calls a command with JSON arguments, or writes bytes with write_file.
struct Page {
  std::function<json(const std::string&, const json&)> invoke;  // {"value": answer} or {"error": text}
  std::function<json(const fs::path&, const std::string&)> write;
  fs::path temporary_folder;
};

struct Child {
  const char* name;
  const char* record;  // the name the stand-in was started as
  // Makes the host start the program; the answer of the call that did.
  std::function<json(Page&)> start;
};

json temporary_pdf(Page& page, const std::string& name, const std::string& bytes) {
  json path = page.invoke("temp_file_path", {{"name", name}});
  if (!path.contains("value")) return path;
  json written = page.write(path["value"].get<std::string>(), bytes);
  if (!written.contains("value")) return written;
  return path;
}

const Child kChildren[] = {
    {"the opener of a site link", "xdg-open",
     [](Page& page) {
       return page.invoke("open_site", {{"page", "home"}});
     }},
    {"the opener of a printed PDF", "xdg-open",
     [](Page& page) {
       json path = temporary_pdf(page, "impresion.pdf", "%PDF-1.4\n");
       if (!path.contains("value")) return path;
       return page.invoke("open_with_default_app", {{"path", path["value"]}});
     }},
    {"Ghostscript", "gs",
     [](Page& page) {
       json path = temporary_pdf(page, "logo.eps.pdf", "%!PS-Adobe-3.0 EPSF-3.0\n");
       if (!path.contains("value")) return path;
       return page.invoke("convert_eps_to_pdf", {{"path", path["value"]}});
     }},
};

// Starts each child through `page` and reads what it inherited.
void every_child_gets_only_the_standard_streams(Page& page, const StandIns& standins) {
  for (const Child& child : kChildren) {
    SCOPED_TRACE(child.name);
    fs::remove(standins.record(child.record));
    json answer = child.start(page);
    // The opener answers null; the stand-in gs writes no PDF, so the conversion fails with its sentence.
    if (std::string(child.record) == "gs")
      EXPECT_EQ(answer, json({{"error", "Ghostscript no pudo leer este archivo."}}));
    else
      EXPECT_EQ(answer, json({{"value", nullptr}}));
    const std::string record = standins.wait_record(child.record);
    ASSERT_THAT(record, ::testing::HasSubstr("fd 0 "));
    EXPECT_EQ(unexpected_descriptors(record), "") << record;
    EXPECT_THAT(record, ::testing::Not(::testing::HasSubstr("took a connection")));
  }
}

std::map<std::string, std::string> site_settings() {
  return {{"QUORVINA_SITE_URL", "https://site.test"}, {"QUORVINA_LINK_HOSTS", "site.test,www.site.test"}};
}

TEST(Descriptors, ChildrenOfTheHeadlessHostGetOnlyTheStandardStreams) {
  StandIns standins;
  qt::Host::Options options;
  options.path_prepend = {standins.bin.path().native()};
  options.env = site_settings();
  options.env["QV_RECORD_DIR"] = standins.records.path().native();
  qt::Host host(options);
  // The page's event stream and another connection stay open while the children run.
  host.events();
  qt::Client idle(host.port());
  ASSERT_TRUE(idle.send("GET /bridge.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(idle.response());

  Page page;
  auto answer = [](const qt::Response& r) {
    return r.status == 200 ? json{{"value", r.json()}} : json{{"error", r.body}};
  };
  page.invoke = [&](const std::string& command, const json& args) {
    return answer(host.invoke(command, args));
  };
  page.write = [&](const fs::path& path, const std::string& bytes) {
    return answer(
        host.invoke_raw("write_file", bytes, {{"x-path", qt::percent_encode(path.native(), "-_.~/")}}));
  };
  every_child_gets_only_the_standard_streams(page, standins);
  EXPECT_TRUE(host.running());
}

TEST(Descriptors, ChildrenOfTheWindowGetOnlyTheStandardStreams) {
  if (!qt::on_path("Xvfb") || !qt::on_path("WebKitWebDriver"))
    GTEST_SKIP() << "Xvfb and WebKitWebDriver are needed";
  StandIns standins;
  qt::VirtualDisplay display;
  ASSERT_GT(display.pid, 0) << "no virtual display could be started";
  qt::TempDir root;
  std::vector<std::string> env = qt::window_env(root.path(), display.name);
  for (auto& e : env)
    if (e.starts_with("PATH=")) e = "PATH=" + standins.bin.path().native() + ":" + e.substr(5);
  for (const auto& [k, v] : site_settings()) env.push_back(k + "=" + v);
  env.push_back("QV_RECORD_DIR=" + standins.records.path().native());
  qt::Driver driver;
  auto failed = qt::open_session(driver, env, {});
  ASSERT_FALSE(failed) << *failed;

  auto run = [&](const std::string& body) {
    return driver.execute_async(
        "const done = arguments[arguments.length - 1]; const q = window.quorvina; (async () => {" + body +
        "})().then((v) => done({value: v ?? null}), (e) => done({error: String(e)}));");
  };
  Page page;
  page.invoke = [&](const std::string& command, const json& args) {
    return run("return await q.invoke(" + json(command).dump() + ", " + args.dump() + ");");
  };
  page.write = [&](const fs::path& path, const std::string& bytes) {
    return run("return await q.invoke(\"write_file\", new TextEncoder().encode(" + json(bytes).dump() +
               "), { headers: { \"x-path\": encodeURIComponent(" + json(path.native()).dump() + ") } });");
  };
  every_child_gets_only_the_standard_streams(page, standins);
  qt::close_session(driver);
}

}  // namespace
