// The shell's commands through the headless bridge: what works without a window (paths, the application,
// events from the page), what says that there is no window, what is refused, and the dialogs, which answer
// as cancelled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/host.hpp"

using nlohmann::json;
using quorvina::testing::Host;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// The function-local static starts the host at the first call and keeps it until the process
// exits, so tests run in one process share its state. If starting it throws, the next call tries
// again.
Host& shared_host() {
  static Host host;
  return host;
}

}  // namespace

TEST(Shell, PathsAndTheApplicationAnswerWithoutAWindow) {
  Host& host = shared_host();
  EXPECT_EQ(host.invoke("plugin:app|version").json(), "1.0.38");
  EXPECT_EQ(host.invoke("plugin:app|identifier").json(), "com.harnomelle.quorvina");
  EXPECT_EQ(host.invoke("plugin:app|name").json(), "Quorvina");
  // Pairs of directory number and expected folder. Both 14 and 15 must resolve to the
  // application's data folder, while 4 resolves to the data folder above the application level.
  const std::pair<int, std::string> folders[] = {
      {6, host.documents().string()}, {12, host.tmp().string()},      {21, host.home().string()},
      {14, host.app_data().string()}, {15, host.app_data().string()}, {4, host.data_home().string()},
  };
  for (const auto& [id, path] : folders) {
    auto res = host.invoke("plugin:path|resolve_directory", {{"directory", id}});
    EXPECT_EQ(res.json(), path) << id;
  }
  // An optional path is appended to the resolved folder, so 6 with "pedidos/a.qvd" gives the
  // documents folder followed by "/pedidos/a.qvd".
  EXPECT_EQ(
      host.invoke("plugin:path|resolve_directory", {{"directory", 6}, {"path", "pedidos/a.qvd"}}).json(),
      host.documents().string() + "/pedidos/a.qvd");
  auto unknown = host.invoke("plugin:path|resolve_directory", {{"directory", 999}});
  EXPECT_EQ(unknown.status, 400);
  // Joining also normalizes: "/a", "b" and "../c.qvd" make /a/b/../c.qvd, and ".." removes "b".
  // The test creates none of these folders.
  EXPECT_EQ(host.invoke("plugin:path|join", {{"paths", {"/a", "b", "../c.qvd"}}}).json(), "/a/c.qvd");
  // The extension comes back without its dot and in its original case.
  EXPECT_EQ(host.invoke("plugin:path|extname", {{"path", "/a/Camiseta.QVD"}}).json(), "QVD");
  EXPECT_EQ(host.invoke("plugin:path|is_absolute", {{"path", "a/b"}}).json(), false);
  auto bad = host.invoke("plugin:path|join", {{"paths", "no"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("paths"));
}

TEST(Shell, EventsFromThePageReachThePage) {
  Host& host = shared_host();
  // The returned list is ignored; the call is made so that the event stream is open before
  // anything is emitted.
  host.events();
  auto id = host.invoke("plugin:event|listen", {{"event", "pedido-listo"}, {"handler", 3}});
  ASSERT_EQ(id.status, 200) << id.body;
  // The id must parse as a non-negative integer, because the unlisten call below passes it back as
  // eventId.
  EXPECT_TRUE(id.json().is_number_unsigned());
  EXPECT_EQ(host.invoke("plugin:event|emit", {{"event", "pedido-listo"}, {"payload", {{"n", 1}}}}).status,
            200);
  // The event arrives on the stream, apart from the answer to emit, hence the wait. The assertion
  // must precede the dereference of the optional result.
  auto got = host.wait_event("pedido-listo", 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, json({{"n", 1}}));
  // This test never listens for "otro" and sends no payload with it, yet the event must still
  // reach the stream.
  EXPECT_EQ(host.invoke("plugin:event|emit_to", {{"target", "main"}, {"event", "otro"}}).status, 200);
  EXPECT_TRUE(host.wait_event("otro", 10s));
  EXPECT_EQ(host.invoke("plugin:event|unlisten", {{"event", "pedido-listo"}, {"eventId", id.json()}}).status,
            200);
  EXPECT_EQ(host.invoke("plugin:event|emit", {{"event", "no vale"}}).status, 400);
}

TEST(Shell, WindowCommandsSayThereIsNoWindowAndOtherPluginsAreRefused) {
  Host& host = shared_host();
  for (const char* name : {"plugin:window|inner_size", "plugin:window|title", "plugin:window|destroy",
                           "plugin:webview|webview_size", "plugin:webview|webview_position",
                           "plugin:webview|get_all_webviews"}) {
    auto res = host.invoke(name);
    EXPECT_EQ(res.status, 400) << name;
    EXPECT_THAT(res.body, HasSubstr("no window")) << name;
  }
  auto box = host.invoke("plugin:dialog|message", {{"message", "Hola"}, {"buttons", "ok-cancel"}});
  EXPECT_EQ(box.status, 400);
  EXPECT_THAT(box.body, HasSubstr("no window"));
  // Refusal goes by command, not by plugin: dialog|message above gets as far as the missing
  // window, while dialog|open and dialog|save are turned down by name. The whole body is compared,
  // so the wording is part of the contract.
  for (const char* name : {"plugin:dialog|open", "plugin:dialog|save", "plugin:opener|open_url",
                           "plugin:updater|check", "plugin:shell|execute"}) {
    auto res = host.invoke(name);
    EXPECT_EQ(res.status, 400) << name;
    EXPECT_EQ(res.body, std::string(name) + " not allowed: the window main may not call it");
  }
  // A third kind of answer, also with status 400: only the body tells an unavailable command from
  // a forbidden one.
  for (const char* name :
       {"plugin:menu|new", "plugin:tray|new", "plugin:image|from_bytes", "plugin:resources|close"}) {
    auto res = host.invoke(name);
    EXPECT_EQ(res.status, 400) << name;
    EXPECT_EQ(res.body, std::string(name) + " is not available in this host");
  }
}

TEST(Shell, DialogsAnswerAsCancelledWithoutAWindow) {
  Host& host = shared_host();
  // A filter is accepted in two shapes: an object with name and extensions, or a two-element array
  // holding the same values in that order.
  const json filters =
      json::array({{{"name", "Diseños"}, {"extensions", {"qvd"}}}, json::array({"PNG", {"png"}})});
  EXPECT_EQ(host.invoke("pick_open", {{"title", "Abrir"}, {"filters", filters}}).json(), nullptr);
  // Cancelling a multiple choice gives an empty array, not null as in the single pickers. An empty
  // title and an empty filter list are valid arguments.
  EXPECT_EQ(host.invoke("pick_open_many", {{"title", ""}, {"filters", json::array()}}).json(), json::array());
  // The suggested path must not come back as though the user had chosen it.
  EXPECT_EQ(
      host.invoke("pick_save", {{"title", "Guardar"}, {"filters", filters}, {"defaultPath", "/t/x.pdf"}})
          .json(),
      nullptr);
  // Arguments are read before any dialog: a malformed filter or a null title fails.
  auto one =
      host.invoke("pick_open", {{"title", "Abrir"}, {"filters", json::array({json::array({"solo"})})}});
  EXPECT_EQ(one.status, 400);
  EXPECT_THAT(one.body, HasSubstr("struct FileFilter"));
  auto null_title = host.invoke("pick_open", {{"title", nullptr}, {"filters", json::array()}});
  EXPECT_EQ(null_title.status, 400);
  // Title and filters are valid here, so the numeric defaultPath is what causes the 400.
  auto bad_default =
      host.invoke("pick_save", {{"title", "x"}, {"filters", json::array()}, {"defaultPath", 3}});
  EXPECT_EQ(bad_default.status, 400);
}
