// Request bodies through the window's quorvina: scheme, in the real web view under a virtual display. The
// host reads a body into a buffer of the length that the page announces in x-body-length, or one that grows
// when it announces none; a length that is short, long, absurd or not a number must never change the bytes
// that arrive. Each case writes a file from the page and reads it back.
#include <gtest/gtest.h>

#include "support/window.hpp"

namespace fs = std::filesystem;
namespace qt = quorvina::testing;
using nlohmann::json;

namespace {

struct BodyCase {
  const char* name;
  std::size_t size;       // bytes in the body
  const char* announced;  // the x-body-length header sent, or none
};

constexpr std::size_t kMiB = std::size_t{1} << 20;

const BodyCase kCases[] = {
    {"NotAnnouncedEmpty", 0, nullptr},
    {"NotAnnouncedOneByte", 1, nullptr},
    {"NotAnnouncedExactlyTheFirstRoom", 64 * 1024, nullptr},
    {"NotAnnouncedGrowingSeveralTimes", 9 * kMiB + 7, nullptr},
    {"AnnouncedExactlyInSeveralSteps", 9 * kMiB + 7, "9437191"},
    {"AnnouncedShorterThanTheBody", 5 * kMiB + 1, "1000"},
    {"AnnouncedZeroForABody", 3000, "0"},
    {"AnnouncedFarLongerThanTheBody", 3, "1073741824"},
    {"AnnouncedBeyondAnyNumber", 10, "99999999999999999999999"},
    {"AnnouncedNotANumber", 100, "abc"},
    {"AnnouncedNegative", 100, "-5"},
};

class WindowBody : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qt::on_path("Xvfb") || !qt::on_path("WebKitWebDriver"))
      GTEST_SKIP() << "Xvfb and WebKitWebDriver are needed";
    display.emplace();
    ASSERT_GT(display->pid, 0) << "no virtual display could be started";
    doc = root.path() / "home" / "Documents" / "Cuerpos.qvd";
    auto failed = qt::open_session(driver, qt::window_env(root.path(), display->name), {doc.string()});
    ASSERT_FALSE(failed) << *failed;
  }
  void TearDown() override { qt::close_session(driver); }

  qt::TempDir root;
  std::optional<qt::VirtualDisplay> display;
  fs::path doc;
  qt::Driver driver;
};

TEST_F(WindowBody, EveryBodyArrivesWholeWhateverLengthThePageAnnounces) {
  json cases = json::array();
  for (const BodyCase& c : kCases)
    cases.push_back({{"size", c.size}, {"announced", c.announced ? json(c.announced) : json(nullptr)}});
  json r = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const q = window.quorvina, out = [];
      const path = await q.invoke("initial_file");
      for (const c of )JS" + cases.dump() +
                                R"JS() {
        const bytes = new Uint8Array(c.size);
        for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7 + 3) % 256;
        const headers = { "content-type": "application/octet-stream", "x-path": encodeURIComponent(path) };
        if (c.announced !== null) headers["x-body-length"] = c.announced;
        const res = await fetch("/ipc/write_file", { method: "POST", headers, body: bytes });
        const answer = await res.text();
        const back = new Uint8Array(await q.invoke("read_file", { path }));
        let same = back.length === bytes.length;
        for (let i = 0; same && i < bytes.length; ++i) same = back[i] === bytes[i];
        out.push({ status: res.status, answer, length: back.length, same });
      }
      // Arguments far longer than the first room of an unannounced body: the refusal names the whole path.
      const long = "/" + "x".repeat(300000);
      out.push({ json: await q.invoke("read_file", { path: long }).then(() => "read", (e) => e === "Quorvina no tiene permiso para leer " + long) });
      done(out);
    })().catch((e) => done({ error: String(e) }));
  )JS");
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), std::size(kCases) + 1);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(r[i]["status"], 200);
    EXPECT_EQ(r[i]["answer"], "null");
    EXPECT_EQ(r[i]["length"], kCases[i].size);
    EXPECT_EQ(r[i]["same"], true);
  }
  EXPECT_EQ(r.back()["json"], true);
  // The last body is the file on the disk.
  EXPECT_EQ(fs::file_size(doc), kCases[std::size(kCases) - 1].size);
}

}  // namespace
