// Request bodies through the window's ipc: scheme, where the page's calls go, in the real web view under a
// virtual display. The host reads a body
// into a buffer of the length that the page announces in x-body-length, or one that grows when it announces
// none; a length that is short, long, absurd or not a number must never change the bytes that arrive. Large
// bodies come in parts. Each case writes a file from the page and reads it back.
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
        const res = await fetch("ipc://localhost/write_file", { method: "POST", headers, body: bytes });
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

// A byte body larger than one part goes from bridge.js as parts, each a request with x-body-part
// "<id> <offset>"; the host puts them in order into the one body and answers the last with the call's answer.
// Parts that do not fit the body, repeat an offset or name no body are refused; of more than eight open
// bodies the oldest is given up.
TEST_F(WindowBody, BodiesInPartsArriveWholeInAnyOrderAndBadPartsAreRefused) {
  json r = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const q = window.quorvina, r = {};
      const path = await q.invoke("initial_file");
      const pattern = (n, seed) => {
        const b = new Uint8Array(n);
        for (let i = 0; i < n; ++i) b[i] = (i * 13 + seed) % 256;
        return b;
      };
      const same = (a, b) => {
        if (a.length !== b.length) return false;
        for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
        return true;
      };
      const back = async () => new Uint8Array(await q.invoke("read_file", { path }));
      const post = (headers, body) =>
        fetch("ipc://localhost/write_file", { method: "POST", body, headers: { "content-type": "application/octet-stream",
                                                                  "x-path": encodeURIComponent(path), ...headers } })
          .then(async (res) => [res.status, await res.text()]);
      // Through the page's bridge: one byte more than a part, exactly two parts, and several.
      r.invoked = [];
      for (const size of [4 * 1048576 + 1, 8 * 1048576, 13 * 1048576 + 5]) {
        const bytes = pattern(size, size % 7);
        const answer = await q.invoke("write_file", bytes, { headers: { "x-path": encodeURIComponent(path) } });
        r.invoked.push([answer, same(await back(), bytes)]);
      }
      // By hand, the last part sent first: it waits for the first.
      const whole = pattern(10, 1);
      const last = post({ "x-body-length": "10", "x-body-part": "hand-1 6" }, whole.subarray(6));
      const first = await post({ "x-body-length": "10", "x-body-part": "hand-1 0" }, whole.subarray(0, 6));
      r.hand = [first, await last, same(await back(), whole)];
      // Refused parts.
      r.refused = [];
      for (const headers of [{ "x-body-length": "10", "x-body-part": "bad" },
                             { "x-body-part": "a 0" },
                             { "x-body-length": "10", "x-body-part": "a 11" },
                             { "x-body-length": "10", "x-body-part": "a/b 0" },
                             { "x-body-length": "10", "x-body-part": "a -1" },
                             { "x-body-length": "99999999999", "x-body-part": "a 0" }])
        r.refused.push(await post(headers, new Uint8Array(3)));
      r.overflow = await post({ "x-body-length": "4", "x-body-part": "over-1 0" }, new Uint8Array(6));
      r.placed = await post({ "x-body-length": "10", "x-body-part": "dup-1 0" }, new Uint8Array(3));
      r.repeated = await post({ "x-body-length": "10", "x-body-part": "dup-1 0" }, new Uint8Array(3));
      r.otherLength = await post({ "x-body-length": "11", "x-body-part": "dup-1 3" }, new Uint8Array(3));
      // The oldest of more than eight open bodies is given up, and its waiting part with it.
      const waiting = post({ "x-body-length": "2", "x-body-part": "old-0 1" }, new Uint8Array(1));
      r.newer = [];
      for (let k = 1; k <= 8; ++k)
        r.newer.push(await post({ "x-body-length": "2", "x-body-part": "new-" + k + " 0" }, new Uint8Array(1)));
      r.given = await waiting;
      done(r);
    })().catch((e) => done({ error: String(e) }));
  )JS");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["invoked"], json::parse(R"([[null,true],[null,true],[null,true]])"));
  EXPECT_EQ(r["hand"], json::parse(R"([[200,"null"],[200,"null"],true])"));
  ASSERT_EQ(r["refused"].size(), 6u);
  for (const auto& refused : r["refused"]) EXPECT_EQ(refused, json::parse(R"([400,"bad body part"])"));
  EXPECT_EQ(r["overflow"], json::parse(R"([400,"bad body part"])"));
  EXPECT_EQ(r["placed"], json::parse(R"([200,"null"])"));
  EXPECT_EQ(r["repeated"], json::parse(R"([400,"bad body part"])"));
  EXPECT_EQ(r["otherLength"], json::parse(R"([400,"bad body part"])"));
  for (const auto& newer : r["newer"]) EXPECT_EQ(newer, json::parse(R"([200,"null"])"));
  EXPECT_EQ(r["given"], json::parse(R"([400,"upload dropped"])"));
}

}  // namespace
