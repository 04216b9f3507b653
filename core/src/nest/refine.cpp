/*
 * Pulls placed pieces up and left on their sheets and converts the request and the answer from and
 * to JSON. read_refine_request checks only shape and types, so refine_request_valid must accept
 * the values before refine_layout allocates and indexes by them. refine_layout works sheet by
 * sheet: it stamps the pieces' runs into the sheet rows, then in two rounds takes each piece out,
 * slides it and stamps it back. Those rows are the state the steps share, and fits_at tests a
 * piece against whatever the others left there. A run is a pair of first and last column, both
 * inclusive.
 */
#include "nest/refine.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace quorvina::core::nest {
namespace {

// Column sums are formed in 64 bits and saturate here instead of wrapping: 2147483647 + 5 stays
// 2147483647.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Takes out what stamping the piece at (x, y) put in: per run, the first sheet run with the same start.
void remove_piece(Sheet& sheet, const RefinePiece& p) {
  for (std::size_t i = 0; i < p.fill.size(); ++i) {
    const std::int64_t t = static_cast<std::int64_t>(p.y) + static_cast<std::int64_t>(i);
    // Parts of the piece above the sheet or below its last stored row have no row to clear; at y =
    // -2, fill rows 0 and 1 are skipped.
    if (t < 0 || t >= static_cast<std::int64_t>(sheet.rows.size())) continue;
    RunRow& row = sheet.rows[static_cast<std::size_t>(t)];
    const RunRow& src = p.fill[i];
    for (std::size_t j = 0; j + 1 < src.size(); j += 2) {
      const std::int32_t s = clamp32(static_cast<std::int64_t>(src[j]) + p.x);
      for (std::size_t k = 0; k + 1 < row.size(); k += 2) {
        if (row[k] == s) {
          row.erase(row.begin() + static_cast<std::ptrdiff_t>(k),
                    row.begin() + static_cast<std::ptrdiff_t>(k + 2));
          // One pair goes per piece run, so an equal start belonging to another piece stays in the
          // row.
          break;
        }
      }
    }
  }
}

// Tries steps of 16, 8, 4, 2 and 1, repeating up and then left at each size until neither fits.
// With a free way up, y = 21 goes to 5, 1 and 0. Only the landing place is tested, so a piece may
// jump over another. The caller must have taken the piece off the sheet first. Each move lowers x
// or y and neither drops below 0, so the loop ends.
void slide(RefinePiece& p, const Sheet& sheet, std::int32_t spacing) {
  // The last column at which the box is still inside: width 10 and w 4 give 6. It is negative for
  // a box wider than the sheet, which then never moves.
  const std::int64_t max_x = static_cast<std::int64_t>(sheet.width) - p.w;
  for (std::int32_t step = 16; step >= 1; step /= 2) {
    for (;;) {
      bool moved = false;
      if (p.x >= 0 && p.x <= max_x && p.y - step >= 0 && fits_at(p, sheet, p.x, p.y - step, spacing)) {
        p.y -= step;
        moved = true;
      }
      const std::int64_t left = static_cast<std::int64_t>(p.x) - step;
      // A box past the right edge can come back in by a left step, but one that starts with a
      // negative x or y stays where it is.
      if (left >= 0 && left <= max_x && p.y >= 0 &&
          fits_at(p, sheet, static_cast<std::int32_t>(left), p.y, spacing)) {
        p.x = static_cast<std::int32_t>(left);
        moved = true;
      }
      if (!moved) break;
    }
  }
}

// Empty rows are kept so that the index remains the box row: [[0,3],[],[1,2,7]] becomes {0,3}, {},
// {1,2}.
json::Result<RowRuns> read_fill(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::detail::invalid_type(v, "a sequence"));
  RowRuns rows;
  rows.reserve(v.items().size());
  for (const auto& row : v.items()) {
    if (!row.is_array()) return std::unexpected(json::detail::invalid_type(row, "a sequence"));
    RunRow out;
    out.reserve(row.items().size());
    for (const auto& n : row.items()) {
      QV_TRY(value, json::as<std::int32_t>(n));
      out.push_back(value);
    }
    if (out.size() % 2) out.pop_back();  // an odd last number is ignored
    rows.push_back(std::move(out));
  }
  return rows;
}

json::Result<RefineItem> read_refine_item(const json::Value& v) {
  QV_TRY(o, json::Object::of(v, "RefineItem"));
  RefineItem item;
  QV_TRY(id, o.req<std::string>("id"));
  QV_TRY(w, o.req<std::int32_t>("w"));
  QV_TRY(h, o.req<std::int32_t>("h"));
  const json::Value* fill = o.find("fill");
  if (!fill) return std::unexpected(o.missing("fill"));
  QV_TRY(runs, read_fill(*fill));
  QV_TRY(x, o.req<std::int32_t>("x"));
  QV_TRY(y, o.req<std::int32_t>("y"));
  QV_TRY(sheet, o.req<std::uint64_t>("sheet"));
  item.id = std::move(id);
  item.w = w;
  item.h = h;
  item.fill = std::move(runs);
  item.x = x;
  item.y = y;
  item.sheet = sheet;
  return item;
}

}  // namespace

json::Result<RefineRequest> read_refine_request(const json::Value& v) {
  QV_TRY(o, json::Object::of(v, "RefineRequest"));
  RefineRequest r;
  const json::Value* items = o.find("items");
  if (!items) return std::unexpected(o.missing("items"));
  if (!items->is_array()) return std::unexpected(json::detail::invalid_type(*items, "a sequence"));
  r.items.reserve(items->items().size());
  for (const auto& it : items->items()) {
    QV_TRY(item, read_refine_item(it));
    r.items.push_back(std::move(item));
  }
  QV_TRY(width, o.req<std::int32_t>("widthCells"));
  QV_TRY(spacing, o.req<std::int32_t>("spacingCells"));
  r.widthCells = width;
  r.spacingCells = spacing;
  return r;
}

// The sheet bound caps the table of lengths refine_layout allocates, 100,001 entries at most, and
// the coordinate bound keeps the 32-bit step arithmetic in slide from overflowing. An empty item
// list passes and yields an empty answer.
bool refine_request_valid(const RefineRequest& r) {
  if (r.widthCells < 1 || r.spacingCells < 0 || r.spacingCells > kMaxRefineSpacing) return false;
  if (r.items.size() > kMaxRefineItems) return false;
  for (const auto& it : r.items) {
    if (it.w < 1 || it.h < 1) return false;
    if (it.x < -kMaxCoordinate || it.x > kMaxCoordinate || it.y < -kMaxCoordinate || it.y > kMaxCoordinate)
      return false;
    if (it.sheet > kMaxSheetIndex) return false;
  }
  return true;
}

// Tests only against runs on the sheet; keeping the box inside the edges is left to slide.
// Subtracting `r` undoes the offset of the dilated runs: with y = 5 and r = 2, dilated row 0 meets
// sheet row 3.
bool fits_at(const RefinePiece& piece, const Sheet& sheet, std::int32_t x, std::int32_t y, std::int32_t r) {
  const std::int64_t rows = static_cast<std::int64_t>(sheet.rows.size());
  const std::int64_t last_col = static_cast<std::int64_t>(sheet.width) - 1;
  for (std::size_t k = 0; k < piece.dilated.size(); ++k) {
    const std::int64_t t = static_cast<std::int64_t>(y) - r + static_cast<std::int64_t>(k);
    if (t < 0 || t >= rows) continue;
    const RunRow& row = sheet.rows[static_cast<std::size_t>(t)];
    if (row.empty()) continue;
    const std::size_t runs = row.size() / 2;
    const RunRow& d = piece.dilated[k];
    for (std::size_t j = 0; j + 1 < d.size(); j += 2) {
      // The margin may hang over the side edges, so it is clipped: a dilated run 0 to 7 at x = 0
      // with r = 2 covers -2 to 5 and is tested as 0 to 5.
      const std::int64_t a = std::max<std::int64_t>(0, static_cast<std::int64_t>(d[j]) + x - r);
      const std::int64_t b = std::min<std::int64_t>(last_col, static_cast<std::int64_t>(d[j + 1]) + x - r);
      if (a > b) continue;
      // The last run whose start is at most b.
      std::size_t lo = 0, hi = runs;
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (row[2 * mid] <= b)
          lo = mid + 1;
        else
          hi = mid;
      }
      // With runs sorted by start and disjoint, earlier ones end further left, so one test
      // decides. For a row holding 0-3 and 8-10, the span 4-7 finds 0-3 and is free, while 4-8
      // finds 8-10 and collides.
      if (lo > 0 && row[2 * (lo - 1) + 1] >= a) return false;
    }
  }
  return true;
}

RefineResult refine_layout(const RefineRequest& request) {
  RefineResult out;
  const std::int32_t W = request.widthCells;
  const std::int32_t r = request.spacingCells;
  std::uint64_t S = 0;
  // One more than the largest index, so sheets without items still get a length of 0: items on
  // sheets 0 and 3 give four entries.
  for (const auto& it : request.items) S = std::max(S, it.sheet + 1);
  out.sheets.assign(S, 0);

  // Items by sheet, each group in request order.
  std::vector<std::size_t> order(request.items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return request.items[a].sheet < request.items[b].sheet;
  });

  // Lives across all sheets, so an id repeated on a later sheet overwrites its earlier position
  // instead of adding a second one.
  std::unordered_map<std::string, std::size_t> seen;
  std::size_t g = 0;
  while (g < order.size()) {
    const std::uint64_t s = request.items[order[g]].sheet;
    std::vector<RefinePiece> pieces;
    for (; g < order.size() && request.items[order[g]].sheet == s; ++g) {
      const RefineItem& it = request.items[order[g]];
      // Dilation does not depend on the position, so it is computed once and reused for every step
      // tried.
      pieces.push_back(RefinePiece{it.id, it.fill, it.w, it.h, it.x, it.y, dilate_runs(it.fill, r)});
    }
    Sheet sheet;
    sheet.width = W;
    // All pieces must be stamped before the first one moves, or it could slide onto one not yet on
    // the sheet.
    for (const auto& p : pieces) mark_runs(sheet.rows, p.fill, p.x, p.y);

    // The pieces in request order; each round sorts the order the previous one left, stably.
    std::vector<std::size_t> handled(pieces.size());
    for (std::size_t i = 0; i < handled.size(); ++i) handled[i] = i;
    // The second round uses room that opened up when pieces handled later in the first round moved
    // away.
    for (int round = 0; round < 2; ++round) {
      // Working from the top down lets the pieces above close up first, so those below can follow
      // into the space.
      std::stable_sort(handled.begin(), handled.end(), [&](std::size_t a, std::size_t b) {
        if (pieces[a].y != pieces[b].y) return pieces[a].y < pieces[b].y;
        return pieces[a].x < pieces[b].x;
      });
      for (std::size_t i : handled) {
        RefinePiece& p = pieces[i];
        // The piece has to be out while it slides, or it would collide with its own runs, and back
        // in before the next piece is tested.
        remove_piece(sheet, p);
        slide(p, sheet, r);
        mark_runs(sheet.rows, p.fill, p.x, p.y);
      }
    }
    std::int64_t length = 0;
    for (std::size_t i : handled) {
      const RefinePiece& p = pieces[i];
      auto [at, fresh] = seen.try_emplace(p.id, out.positions.size());
      if (fresh)
        out.positions.push_back({p.id, p.x, p.y});
      else
        out.positions[at->second] = {p.id, p.x, p.y};
      // Every piece counts here, including one whose position is overwritten under a shared id.
      // Boxes ending above row 0 leave the length at 0.
      length = std::max(length, static_cast<std::int64_t>(p.y) + p.h);
    }
    out.sheets[s] = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  }
  return out;
}

// Ids become object keys, which stay unique because refine_layout keeps one position per id. A
// piece "a" at (0, 2) on a sheet of length 9 gives {"positions":{"a":{"x":0,"y":2}},"sheets":[9]}.
std::string refine_result_json(const RefineResult& result) {
  std::string out;
  out.reserve(32 + result.positions.size() * 32 + result.sheets.size() * 4);
  out += "{\"positions\":{";
  bool first = true;
  for (const auto& p : result.positions) {
    if (!first) out += ',';
    first = false;
    out += json::dump(json::Json(p.id));
    out += ":{\"x\":";
    out += std::to_string(p.x);
    out += ",\"y\":";
    out += std::to_string(p.y);
    out += '}';
  }
  out += "},\"sheets\":[";
  for (std::size_t i = 0; i < result.sheets.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(result.sheets[i]);
  }
  out += "]}";
  return out;
}

}  // namespace quorvina::core::nest
