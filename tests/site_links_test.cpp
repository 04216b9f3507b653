// open_site through the real host: a stand-in xdg-open first on PATH records each argument vector it is
// started with; the configured site, messaging addresses and allowed hosts come from the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvina::testing::Host;
using quorvina::testing::slurp;
using quorvina::testing::TempDir;
using quorvina::testing::write_program;

const std::string kSupport =
    "https://chat.test/5491150000000?text=Hola%2C%20uso%20Quorvina%20y%20quiero%20hacer%20una%20consulta.";

class SiteLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // One line per start: each argument in brackets, so that a split or a shell's work would show.
    write_program(bin_.path() / "xdg-open",
                  "#!/bin/sh\nfor a in \"$@\"; do "
                  "printf '[%s]' \"$a\" >> '" +
                      record_.native() + "'; done\necho >> '" + record_.native() + "'\n");
  }
  Host::Options options(std::map<std::string, std::string> extra = {}) {
    Host::Options o;
    o.path_prepend = {bin_.path().native()};
    o.env = {
        {"QUORVINA_SITE_URL", "https://site.test"},
        {"QUORVINA_SHARE_URL", "https://chat.test/?text="},
        {"QUORVINA_SUPPORT_URL", kSupport},
        {"QUORVINA_LINK_HOSTS",
         "video.test,www.video.test,vid.test,photo.test,www.photo.test,site.test,www.site.test,chat.test"}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  std::string opened() { return fs::exists(record_) ? slurp(record_) : ""; }
  // The opener is handed the address and not waited for, so the stand-in may still be writing when the
  // call is answered: wait for its line.
  std::string opened_lines(std::size_t lines) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text = opened();
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text = opened();
    }
    return text;
  }

  TempDir bin_;
  fs::path record_ = bin_.path() / "opened.txt";
};

TEST_F(SiteLinks, EachKeyOpensItsAddressOrFailsOpeningNothing) {
  Host host(options());
  struct Case {
    json page;
    std::string opened;  // the argument xdg-open got, or empty
    std::string failure;
  };
  std::string long_text;
  for (int i = 0; i < 1500; ++i) long_text += "á";
  std::string long_encoded;
  for (int i = 0; i < 1000; ++i) long_encoded += "%C3%A1";
  const std::vector<Case> cases = {
      {"home", "https://site.test", ""},
      {"tutorial", "https://site.test/tutorial", ""},
      {"account", "https://site.test/cuenta", ""},
      {"credits", "https://site.test/cuenta#creditos", ""},
      {"credits-history", "https://site.test/cuenta#movimientos", ""},
      {"register", "https://site.test/registro", ""},
      {"whatsapp", kSupport, ""},
      {"Home", "", "Página desconocida"},
      {"team: Ab12 ", "https://site.test/cuenta/equipos/Ab12", ""},
      {"team:", "", "Link desconocido."},
      {"sheet:Ab12cd34", "https://site.test/f/Ab12cd34", ""},
      {"sheet:Ab12-d34", "", "Ficha desconocida."},
      {"share:", "https://chat.test/?text=", ""},
      {"share:Hola ¿qué tal?*'", "https://chat.test/?text=Hola%20%C2%BFqu%C3%A9%20tal%3F%2A%27", ""},
      {"share:" + long_text, "https://chat.test/?text=" + long_encoded, ""},
      {"share:$(touch /tmp/qv-never) `x` \"y\"",
       "https://chat.test/?text=%24%28touch%20%2Ftmp%2Fqv-never%29%20%60x%60%20%22y%22", ""},
      {"link:https://WWW.Video.test/watch?v=a'b;c", "https://WWW.Video.test/watch?v=a'b;c", ""},
      {"link:http://video.test/", "", "Enlace no permitido"},
      {"link:HTTPS://video.test/", "", "Enlace no permitido"},
      {"link:https://video.test:8443/", "", "Enlace no permitido"},
      {"link:https://me@video.test/", "", "Enlace no permitido"},
      {"link:https://video.test./", "", "Enlace no permitido"},
      {"link:https://evil.test/video.test", "", "Enlace no permitido"},
      {"link:https://video.test/a b", "", "Enlace no permitido"},
      {"link:https://video.test/\u3000", "", "Enlace no permitido"},
      {"link:https://video.test/\u0007", "", "Enlace no permitido"},
      {"home", "https://site.test", ""},  // and nothing was opened for the refusals before it
  };
  std::string expected;
  std::size_t lines = 0;
  for (const auto& c : cases) {
    auto r = host.invoke("open_site", {{"page", c.page}});
    if (c.failure.empty()) {
      EXPECT_EQ(r.status, 200) << c.page << ": " << r.body;
      EXPECT_EQ(r.body, "null");
      expected += "[" + c.opened + "]\n";
      EXPECT_EQ(opened_lines(++lines), expected) << "after " << c.page;
    } else {
      EXPECT_EQ(r.status, 400) << c.page;
      EXPECT_EQ(r.body, c.failure) << c.page;
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/qv-never"));
}

TEST_F(SiteLinks, ArgumentErrorsAndAnOpenerThatCannotStart) {
  {
    Host host(options());
    auto r = host.invoke("open_site", {{"page", 5}});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("invalid args `page` for command `open_site`"), std::string::npos) << r.body;
    r = host.invoke("open_site", json::object());
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("missing required key page"), std::string::npos) << r.body;
  }
  {
    // An opener that cannot be started is the command's failure (one that starts is not waited for).
    Host host(options({{"PATH", (bin_.path() / "none").native()}}));
    auto r = host.invoke("open_site", {{"page", "home"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "failed to run xdg-open: No such file or directory (os error 2)");
  }
  EXPECT_EQ(opened(), "");
}

}  // namespace
