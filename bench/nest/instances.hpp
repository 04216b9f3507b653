// Strip-packing benchmark instances (polygons with demands and orientations) and their rasterisation
// into nesting requests.
#pragma once

#include <string>
#include <vector>

#include "nest/records.hpp"

namespace quorvina::bench {

struct Point {
  double x = 0;
  double y = 0;
};

struct Item {
  std::vector<Point> polygon;  // closed: the first point repeated at the end
  int demand = 1;
  std::vector<double> orientations;  // degrees
};

struct Instance {
  std::string name;
  double width = 0;  // the strip height of the file: the fabric width
  std::vector<Item> items;
  double totalArea = 0;  // sum of polygon area x demand
};

Instance load_instance(const std::string& path);

double polygon_area(const std::vector<Point>& polygon);

// One mask per copy of every item. The file's y axis runs across the fabric (engine columns), its x axis
// along it (engine rows); a cell is occupied when the polygon covers any part of it. Returns the cell size.
double rasterise(const Instance& instance, std::int32_t widthCells, core::nest::NestRequest& request);

}  // namespace quorvina::bench
