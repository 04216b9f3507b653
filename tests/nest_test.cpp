// nest_pieces and cancel_nest through the real host: a bench instance nested and checked, the events with
// their job number, cancellation in the middle of a run and before it, and the body checks' texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "nest/tests/checker.hpp"
#include "nest_instances.hpp"
#include "support/host.hpp"

namespace {

using nlohmann::json;
using quorvina::testing::Host;
using namespace std::chrono_literals;
namespace qt = quorvina::testing;

Host& host() {
  static Host h;
  return h;
}

qt::Instance shirts() {
  return qt::load_instance(std::string(QV_INSTANCES_DIR) + "/shirts.json");
}

// The engine's layout checker over the answer, rebuilt as the request and result records.
std::vector<std::string> check(const qt::NestBody& b, const json& result) {
  namespace nest = quorvina::core::nest;
  nest::NestRequest request;
  request.widthCells = b.meta["widthCells"];
  request.spacingCells = b.meta["spacingCells"];
  request.maxLengthCells = b.meta["maxLengthCells"];
  for (std::size_t i = 0; i < b.masks.size(); ++i) {
    nest::NestMask m;
    m.id = b.meta["masks"][i]["id"];
    m.w = b.masks[i].w;
    m.h = b.masks[i].h;
    m.cells = b.masks[i].cells;
    m.rotations = b.meta["masks"][i]["rotations"].get<std::vector<std::int32_t>>();
    request.masks.push_back(std::move(m));
  }
  nest::NestResult r;
  for (const auto& p : result["placements"])
    r.placements.push_back({p["id"], p["x"], p["y"], p["rotation"], p["tilt"], p["w"], p["h"], p["sheet"]});
  r.unplaced = result["unplaced"].get<std::vector<std::string>>();
  r.lengthCells = result["lengthCells"];
  r.sheets = result["sheets"].get<std::vector<std::uint64_t>>();
  r.passes = result["passes"];
  return nest::testing::check_layout(request, r);
}

// The first event of that name for that job, waiting up to `timeout`.
std::optional<qt::Event> event_of(const std::string& name, std::uint32_t job,
                                  std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& e : host().events())
      if (e.name == name && e.payload.value("job", -1) == static_cast<long>(job)) return e;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p + "\n";
  return s;
}

TEST(NestPieces, BenchInstanceNestsIntoASoundLayoutWithEvents) {
  auto inst = shirts();
  // Enough passes that the time limit ends the search, so that progress is reported on the way.
  auto b = qt::instance_request(inst, 80, 5, 800, 1000000, /*spacing=*/1);
  host().events();  // the event stream is open from here on
  auto r = host().invoke_raw("nest_pieces", qt::nest_body(b.meta, b.masks));
  ASSERT_EQ(r.status, 200) << r.body;
  json result = r.json();
  EXPECT_EQ(result["placements"].size(), inst.pieces.size());
  EXPECT_TRUE(result["unplaced"].empty());
  EXPECT_GT(result["lengthCells"].get<long>(), 0);
  EXPECT_GT(result["passes"].get<long>(), 0);
  auto problems = check(b, result);
  EXPECT_TRUE(problems.empty()) << joined(problems);
  EXPECT_THAT(r.body, ::testing::StartsWith(R"({"placements":[{"id":)"));

  auto preview = event_of("nest-preview", 5, 5s);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->payload["job"], 5);
  EXPECT_TRUE(preview->payload["result"].contains("placements"));
  auto progress = event_of("nest-progress", 5, 5s);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->payload["job"], 5);
  EXPECT_GT(progress->payload["passes"].get<long>(), 0);
  EXPECT_EQ(progress->payload.size(), 2u);
}

TEST(NestPieces, CancelInTheMiddleAnswersSoonAndDropsTheEntry) {
  auto inst = shirts();
  host().events();
  auto b = qt::instance_request(inst, 80, 11, 60'000, 1'000'000);
  auto started = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async,
                           [&] { return host().invoke_raw("nest_pieces", qt::nest_body(b.meta, b.masks)); });
  // Wait until the search reports progress for this job, then cancel it.
  ASSERT_TRUE(event_of("nest-progress", 11, 10s));
  EXPECT_EQ(host().invoke("cancel_nest", {{"job", 11}}).body, "null");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto r = answer.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(check(b, r.json()).empty());

  // The entry went with the job: the next run under number 11 is not cancelled.
  auto again = qt::instance_request(inst, 80, 11, 200, 1);
  auto second = host().invoke_raw("nest_pieces", qt::nest_body(again.meta, again.masks));
  ASSERT_EQ(second.status, 200);
  EXPECT_GT(second.json()["passes"].get<long>(), 0);
  EXPECT_FALSE(second.json()["placements"].empty());
}

TEST(NestPieces, CancelBeforeTheJobMakesItRunCancelled) {
  auto inst = shirts();
  EXPECT_EQ(host().invoke("cancel_nest", {{"job", 77}}).body, "null");
  auto b = qt::instance_request(inst, 80, 77, 5000, 10);
  auto r = host().invoke_raw("nest_pieces", qt::nest_body(b.meta, b.masks));
  ASSERT_EQ(r.status, 200) << r.body;
  json result = r.json();
  EXPECT_EQ(result["passes"], 0);
  EXPECT_TRUE(result["placements"].empty());
  // That job removed the set flag: number 77 runs normally now.
  auto next = host().invoke_raw("nest_pieces", qt::nest_body(b.meta, b.masks));
  EXPECT_GT(next.json()["passes"].get<long>(), 0);
  EXPECT_THAT(host().invoke("cancel_nest", {{"job", -1}}).body, ::testing::HasSubstr("job"));
  EXPECT_EQ(host().invoke("cancel_nest", {{"job", -1}}).status, 400);
}

json small_meta() {
  return {{"job", 3},
          {"masks", {{{"id", "a"}, {"w", 2}, {"h", 2}, {"rotations", {0, 90}}}}},
          {"widthCells", 10},
          {"spacingCells", 0},
          {"passes", 1},
          {"timeLimitMs", 100},
          {"keepGarments", false},
          {"maxLengthCells", 0}};
}

std::string body_of(const json& meta, std::string cells) {
  std::string head = meta.dump(), b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((head.size() >> (8 * i)) & 0xFF));
  return b + head + cells;
}

TEST(NestPieces, BodyChecks) {
  const std::string kInvalid = "El pedido de acomodado no es válido";
  const std::string four(4, '\1');
  auto with = [](std::string pointer, json value) {
    json m = small_meta();
    m[json::json_pointer(pointer)] = value;
    return m;
  };
  json no_keep = small_meta();
  no_keep.erase("keepGarments");
  json tilted = small_meta();
  tilted["masks"][0]["tilted"] = {{{"tilt", 45}, {"w", 1}, {"h", 2}}, {{"tilt", -45}, {"w", 1}, {"h", 1}}};
  struct Case {
    const char* what;
    std::string body;
    std::string answer;  // "" for a valid request
  } cases[] = {
      {"three bytes", std::string(3, '\0'), kInvalid},
      {"length beyond the body", std::string("\xff\0\0\0{}", 6), kInvalid},
      {"valid", body_of(small_meta(), four), ""},
      {"trailing bytes", body_of(small_meta(), four + "junk"), ""},
      {"cells cut short", body_of(small_meta(), "\1\1\1"), kInvalid},
      {"width 0", body_of(with("/widthCells", 0), four), kInvalid},
      {"width 1", body_of(with("/widthCells", 1), four), ""},
      {"spacing -1", body_of(with("/spacingCells", -1), four), kInvalid},
      {"spacing beyond the bound", body_of(with("/spacingCells", 1001), four), kInvalid},
      {"rotations empty", body_of(with("/masks/0/rotations", json::array()), four), ""},
      {"rotation 45", body_of(with("/masks/0/rotations", {0, 45}), four), kInvalid},
      {"w 0", body_of(with("/masks/0/w", 0), ""), kInvalid},
      {"tilts at 45 either way", body_of(tilted, four + "\1\1\1"), ""},
      {"tilt cells short by one", body_of(tilted, four + "\1\1"), kInvalid},
      {"tilt 45.5", body_of(with("/masks/0/tilted", {{{"tilt", 45.5}, {"w", 1}, {"h", 1}}}), four + "\1"),
       kInvalid},
      {"empty masks", body_of(with("/masks", json::array()), ""), ""},
      {"time limit beyond the bound", body_of(with("/timeLimitMs", 3'600'001), four), kInvalid},
  };
  for (const auto& c : cases) {
    auto r = host().invoke_raw("nest_pieces", c.body);
    if (c.answer.empty()) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.what;
    }
  }
  auto missing = host().invoke_raw("nest_pieces", body_of(no_keep, four));
  EXPECT_EQ(missing.status, 400);
  EXPECT_THAT(missing.body, ::testing::HasSubstr("missing field `keepGarments`"));
  EXPECT_THAT(missing.body, ::testing::HasSubstr(" at line 1 column "));
  auto layout = host().invoke_raw("nest_pieces", body_of(with("/blockLayout", "grid"), four));
  EXPECT_THAT(layout.body, ::testing::HasSubstr("unknown variant \"grid\""));
  auto fraction = host().invoke_raw("nest_pieces", body_of(with("/passes", 1.5), four));
  EXPECT_THAT(fraction.body, ::testing::HasSubstr("invalid type: floating point `1.5`"));
  auto negative = host().invoke_raw("nest_pieces", body_of(with("/job", -1), four));
  EXPECT_THAT(negative.body, ::testing::HasSubstr("invalid value"));
  auto junk = host().invoke_raw("nest_pieces",
                                body_of(small_meta(), four).insert(4 + small_meta().dump().size(), ""));
  EXPECT_EQ(junk.status, 200);
  std::string text = small_meta().dump() + " x";
  std::string after;
  for (int i = 0; i < 4; ++i) after.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xFF));
  EXPECT_EQ(host().invoke_raw("nest_pieces", after + text + four).status, 400);
  std::string blanks = " \t\r\n" + small_meta().dump() + "\n ";
  std::string framed;
  for (int i = 0; i < 4; ++i) framed.push_back(static_cast<char>((blanks.size() >> (8 * i)) & 0xFF));
  EXPECT_EQ(host().invoke_raw("nest_pieces", framed + blanks + four).status, 200);
  EXPECT_EQ(host().invoke("nest_pieces", small_meta()).body, "Se esperaban datos binarios");
}

// The peak resident memory of a process in KiB (VmHWM), 0 when it cannot be read.
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Two pieces of one garment, 15,000 x 1 and 1 x 15,000, that may not turn: kept together they would make
// a block of 15,001 x 15,000 cells, twice over with its turned copy, from a body of 30 KB. The request is
// refused before any block is built, and the host answers the next call.
TEST(NestPieces, GarmentBlockBeyondTheCellBoundIsRefused) {
  Host fresh;
  json meta = small_meta();
  meta["masks"] = {{{"id", "long"}, {"w", 15'000}, {"h", 1}, {"rotations", {0}}, {"garment", 1}},
                   {{"id", "tall"}, {"w", 1}, {"h", 15'000}, {"rotations", {0}}, {"garment", 1}}};
  meta["widthCells"] = 20'000;
  meta["keepGarments"] = true;
  const std::string cells(30'000, '\1');
  const long before = peak_kib(fresh.pid());
  auto refused = fresh.invoke_raw("nest_pieces", body_of(meta, cells));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "El pedido de acomodado no es válido");
  EXPECT_LT(peak_kib(fresh.pid()) - before, 100 * 1024) << "the block was built";
  auto next = fresh.invoke_raw("nest_pieces", body_of(small_meta(), std::string(4, '\1')));
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.json()["placements"].size(), 1u);
  meta["keepGarments"] = false;  // nested one by one, the same pieces are a small job
  EXPECT_EQ(fresh.invoke_raw("nest_pieces", body_of(meta, cells)).status, 200);
}

// A mask one cell wide and 10,000,000 rows tall (a 10 MB body): every row of it would be held as runs by
// each of its variants and by the sheets of every pass thread. The request is refused before its pieces
// are built, and the host answers the next call.
TEST(NestPieces, MaskTooTallForTheRowBoundIsRefused) {
  Host fresh;
  json meta = small_meta();
  meta["masks"] = {{{"id", "tall"}, {"w", 1}, {"h", 10'000'000}, {"rotations", {0}}}};
  const std::string cells(10'000'000, '\1');
  auto refused = fresh.invoke_raw("nest_pieces", body_of(meta, cells));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "El pedido de acomodado no es válido");
  EXPECT_LT(peak_kib(fresh.pid()), 500 * 1024);
  auto next = fresh.invoke_raw("nest_pieces", body_of(small_meta(), std::string(4, '\1')));
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.json()["placements"].size(), 1u);
}

}  // namespace
