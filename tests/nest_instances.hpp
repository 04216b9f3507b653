// Bench instances of irregular nesting (ESICUP) turned into nest_pieces requests: every piece copy is
// rasterised at a chosen cell size (a cell is occupied when the polygon covers its centre), and the
// request body is the length-prefixed NestMeta JSON followed by the cells.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvina::testing {

struct InstancePiece {
  std::string id;
  std::vector<std::pair<double, double>> polygon;  // engine axes: x across the fabric, y along it
  std::vector<int> rotations;
};

struct Instance {
  std::string name;
  double width = 0;  // the fabric width in the instance's units
  std::vector<InstancePiece> pieces;
};

// Reads an instance file (bench/instances/<name>.json); the strip's fixed side becomes the fabric width.
// A missing or unreadable file is an error that names it.
inline Instance load_instance(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the bench instance " + path);
  nlohmann::json j = nlohmann::json::parse(in);
  Instance inst;
  inst.name = j.value("name", "");
  inst.width = j.at("strip_height").get<double>();
  for (const auto& item : j.at("items")) {
    std::vector<std::pair<double, double>> poly;
    for (const auto& p : item.at("shape").at("data"))
      poly.emplace_back(p[1].get<double>(), p[0].get<double>());
    if (poly.size() > 1 && poly.front() == poly.back()) poly.pop_back();
    std::vector<int> rotations;
    for (const auto& a : item.at("allowed_orientations"))
      rotations.push_back(static_cast<int>(std::lround(a.get<double>())));
    const int demand = item.at("demand").get<int>();
    for (int k = 0; k < demand; ++k)
      inst.pieces.push_back(
          {std::to_string(item.at("id").get<int>()) + "-" + std::to_string(k), poly, rotations});
  }
  return inst;
}

struct Raster {
  int w = 0, h = 0;
  std::vector<std::uint8_t> cells;
};

// The polygon turned clockwise (y down) by a right angle, then rasterised at cell size c.
inline Raster rasterise(std::vector<std::pair<double, double>> poly, double c, int rotation = 0) {
  for (auto& [x, y] : poly) {
    const double px = x, py = y;
    if (rotation == 90) x = -py, y = px;
    if (rotation == 180) x = -px, y = -py;
    if (rotation == 270) x = py, y = -px;
  }
  double minx = 1e300, miny = 1e300, maxx = -1e300, maxy = -1e300;
  for (auto [x, y] : poly) {
    minx = std::min(minx, x), maxx = std::max(maxx, x);
    miny = std::min(miny, y), maxy = std::max(maxy, y);
  }
  Raster r;
  r.w = std::max(1, static_cast<int>(std::ceil((maxx - minx) / c - 1e-9)));
  r.h = std::max(1, static_cast<int>(std::ceil((maxy - miny) / c - 1e-9)));
  r.cells.assign(static_cast<std::size_t>(r.w) * r.h, 0);
  for (int j = 0; j < r.h; ++j) {
    const double y = miny + (j + 0.5) * c;
    std::vector<double> xs;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      auto [ax, ay] = poly[i];
      auto [bx, by] = poly[(i + 1) % poly.size()];
      if ((ay > y) != (by > y)) xs.push_back(ax + (bx - ax) * (y - ay) / (by - ay));
    }
    std::sort(xs.begin(), xs.end());
    for (std::size_t k = 0; k + 1 < xs.size(); k += 2)
      for (int i = 0; i < r.w; ++i) {
        const double x = minx + (i + 0.5) * c;
        if (x >= xs[k] && x < xs[k + 1]) r.cells[static_cast<std::size_t>(j) * r.w + i] = 1;
      }
  }
  return r;
}

// The runs of every row of a raster: start, end, start, end, ... with both ends inclusive.
inline std::vector<std::vector<int>> raster_runs(const Raster& r) {
  std::vector<std::vector<int>> rows(static_cast<std::size_t>(r.h));
  for (int j = 0; j < r.h; ++j)
    for (int i = 0; i < r.w; ++i) {
      if (!r.cells[static_cast<std::size_t>(j) * r.w + i]) continue;
      if (!rows[j].empty() && rows[j].back() == i - 1)
        rows[j].back() = i;
      else
        rows[j].insert(rows[j].end(), {i, i});
    }
  return rows;
}

struct NestBody {
  nlohmann::json meta;
  std::vector<Raster> masks;
};

// A request for the instance at `width_cells` cells across the fabric.
inline NestBody instance_request(const Instance& inst, int width_cells, std::uint32_t job,
                                 std::uint64_t time_ms, std::uint32_t passes, int spacing = 0) {
  const double c = inst.width / width_cells;
  NestBody b;
  nlohmann::json masks = nlohmann::json::array();
  for (const auto& p : inst.pieces) {
    Raster r = rasterise(p.polygon, c);
    masks.push_back({{"id", p.id}, {"w", r.w}, {"h", r.h}, {"rotations", p.rotations}});
    b.masks.push_back(std::move(r));
  }
  b.meta = {
      {"job", job},       {"masks", masks},         {"widthCells", width_cells}, {"spacingCells", spacing},
      {"passes", passes}, {"timeLimitMs", time_ms}, {"keepGarments", false},     {"maxLengthCells", 0}};
  return b;
}

// The raw body: u32 little-endian JSON length, the JSON, then the cells of every mask.
inline std::string nest_body(const nlohmann::json& meta, const std::vector<Raster>& masks,
                             std::string tail = {}) {
  const std::string head = meta.dump();
  std::string body;
  const auto n = static_cast<std::uint32_t>(head.size());
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  body += head;
  for (const auto& m : masks) body.append(m.cells.begin(), m.cells.end());
  return body + tail;
}

}  // namespace quorvina::testing
