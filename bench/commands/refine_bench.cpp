// refine_pieces of a nested bench instance at fine cells: the instance is nested at coarse cells through
// the host, every placed piece rasterised again at 1/k of the cell, and the refinement timed over the
// bridge; in process, the same request is split into JSON reading, the refinement and the answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "nest/refine.hpp"
#include "nest_instances.hpp"
#include "support/host.hpp"
#include "support/measure.hpp"

using quorvina::testing::Host;
using Clock = std::chrono::steady_clock;
namespace qt = quorvina::testing;
namespace nest = quorvina::core::nest;
namespace json = quorvina::core::json;
using quorvina::testing::median;
using quorvina::testing::since;

// Builds one large refine request from a real nesting result, then times the same request text
// twice per round: once as a call to the host and once in process, phase by phase. The in-process
// answer must equal the host's byte for byte, otherwise the run stops. The two lengths printed
// last come from the nesting result and the refined answer, both in fine cells.
int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "swim";
  const int coarse = argc > 2 ? std::atoi(argv[2]) : 160;
  const int k = argc > 3 ? std::atoi(argv[3]) : 32;
  const int rounds = 5;
  auto inst = qt::load_instance(std::string(QV_INSTANCES_DIR) + "/" + name + ".json");
  Host host;

  auto b = qt::instance_request(inst, coarse, 1, 3000, 1000, 1);
  auto nested = host.invoke_raw("nest_pieces", qt::nest_body(b.meta, b.masks));
  if (nested.status != 200) {
    std::fprintf(stderr, "nest_pieces: %s\n", nested.body.c_str());
    return 1;
  }
  nlohmann::json result = nested.json();

  std::map<std::string, const qt::InstancePiece*> by_id;
  // The map holds pointers into inst.pieces, so that vector must not change while the items are
  // built.
  for (const auto& p : inst.pieces) by_id[p.id] = &p;
  // The side of a fine cell in the instance's own unit: coarse * k of them span the width.
  const double fine = inst.width / coarse / k;
  nlohmann::json items = nlohmann::json::array();
  std::size_t runs = 0;
  for (const auto& p : result["placements"]) {
    // at() throws if the nesting returns an id that the instance does not have.
    const auto* piece = by_id.at(p["id"].get<std::string>());
    qt::Raster r = qt::rasterise(piece->polygon, fine, p["rotation"].get<int>());
    auto fill = qt::raster_runs(r);
    // A row lists its runs as pairs of numbers, so a row of six numbers counts as three runs.
    for (const auto& row : fill) runs += row.size() / 2;
    items.push_back({{"id", p["id"]},
                     {"w", r.w},
                     {"h", r.h},
                     {"fill", fill},
                     {"x", p["x"].get<int>() * k},
                     {"y", p["y"].get<int>() * k},
                     {"sheet", p["sheet"]}});
  }
  // The sheet is scaled the same way, 160 coarse cells at k = 32 making 5120. A spacing of k fine
  // cells equals one coarse cell.
  nlohmann::json request = {{"items", items}, {"widthCells", coarse * k}, {"spacingCells", k}};
  const std::string args = nlohmann::json{{"request", request}}.dump();

  std::vector<double> bridge, parse, read, layout, write;
  std::string answer;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    auto r = host.request("POST", "/ipc/refine_pieces", args, {{"Content-Type", "application/json"}});
    bridge.push_back(since(t));
    if (r.status != 200) {
      std::fprintf(stderr, "refine_pieces: %s\n", r.body.c_str());
      return 1;
    }
    answer = r.body;

    // The same text the host has just accepted goes through the phases in order, each taking the
    // previous one's result. The clock restarts between phases, so the pushes into the vectors are
    // left out.
    t = Clock::now();
    auto v = json::parse(args);
    parse.push_back(since(t));
    t = Clock::now();
    auto q = nest::read_refine_request(*v->find("request"));
    read.push_back(since(t));
    t = Clock::now();
    auto refined = nest::refine_layout(*q);
    layout.push_back(since(t));
    t = Clock::now();
    std::string out = nest::refine_result_json(refined);
    write.push_back(since(t));
    if (out != answer) {
      std::fprintf(stderr, "in-process answer differs from the host's\n");
      return 1;
    }
  }
  const double p = median(parse), rd = median(read), l = median(layout), w = median(write),
               br = median(bridge);
  // A sum of four medians, which may come from different rounds.
  const double local = p + rd + l + w;
  auto refined = nlohmann::json::parse(answer);
  long before = 0, after = 0;
  // Nested lengths are in coarse cells and need the factor k to stand beside the refined ones: 500
  // at k = 32 counts as 16000.
  for (auto v : result["sheets"]) before += v.get<long>() * k;
  for (auto v : refined["sheets"]) after += v.get<long>();
  std::printf(
      "| refine_pieces, %s: %zu pieces, %d x 1/%d cells (width %d), %zu runs, %.1f MB request | ms |\n",
      name.c_str(), items.size(), coarse, k, coarse * k, runs, static_cast<double>(args.size()) / 1e6);
  std::printf("|---|---|\n| over the bridge (median of %d) | %.1f |\n", rounds, br * 1e3);
  std::printf("| in process: JSON parse | %.1f |\n| in process: reading the request | %.1f |\n", p * 1e3,
              rd * 1e3);
  std::printf("| in process: refine_layout | %.1f |\n| in process: writing the answer | %.1f |\n", l * 1e3,
              w * 1e3);
  // With parse 30, read 10, layout 50 and write 10 ms the share is 40 %; against a bridge call of
  // 125 ms it is 32 %.
  std::printf("| JSON reading share of the in-process total | %.0f %% |\n", 100 * (p + rd) / local);
  std::printf("| JSON reading share of the bridge total | %.0f %% |\n", 100 * (p + rd) / br);
  std::printf("| marker length at fine cells: nested %ld, refined %ld | |\n\n", before, after);
  return 0;
}
