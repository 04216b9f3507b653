// The placement pass.
#include "nest/pass.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace quorvina::core::nest {
namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

bool all_empty(const RowRuns& rows) {
  return std::all_of(rows.begin(), rows.end(), [](const RunRow& r) { return r.empty(); });
}

}  // namespace

namespace detail {

// The first position of one variant with rows from firstOpenRow on, bottom below `bound`, found by the
// plain scan: every row, x from 0 jumping past the blocking run of the first colliding dilated row.
bool first_fit_reference(const Sheet& sheet, const PieceVariant& v, std::int64_t bound, std::int32_t& outX,
                         std::int32_t& outY) {
  const std::int32_t r = v.spacingRadius;
  const std::int32_t width = sheet.width;
  const std::int32_t maxX = width - v.w;
  const std::int64_t sheetRows = static_cast<std::int64_t>(sheet.rows.size());
  for (std::int64_t y = sheet.firstOpenRow; y + v.h < bound; ++y) {
    std::int32_t x = 0;
    while (x <= maxX) {
      bool collided = false;
      std::int64_t next = x + 1;
      for (std::size_t k = 0; k < v.dilated.size(); ++k) {
        const std::int64_t t = y - r + static_cast<std::int64_t>(k);
        if (t < 0 || t >= sheetRows) continue;
        const RunRow& row = sheet.rows[static_cast<std::size_t>(t)];
        if (row.empty()) continue;
        const RunRow& d = v.dilated[k];
        const std::size_t runs = row.size() / 2;
        std::int64_t jump = -1;
        for (std::size_t j = 0; j + 1 < d.size(); j += 2) {
          const std::int64_t cs = std::max<std::int64_t>(0, static_cast<std::int64_t>(d[j]) + x - r);
          const std::int64_t ce =
              std::min<std::int64_t>(width - 1, static_cast<std::int64_t>(d[j + 1]) + x - r);
          if (cs > ce) continue;
          // Last sheet run whose start is <= ce.
          std::size_t lo = 0, hi = runs;
          while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (row[2 * mid] <= ce)
              lo = mid + 1;
            else
              hi = mid;
          }
          if (lo == 0) continue;
          const std::int64_t se = row[2 * (lo - 1) + 1];
          if (se >= cs) jump = std::max<std::int64_t>(jump, r + 1 - d[j] + std::min(ce, se));
        }
        if (jump != -1) {
          collided = true;
          next = std::max<std::int64_t>(next, jump);
          break;
        }
      }
      if (!collided) {
        outX = x;
        outY = static_cast<std::int32_t>(y);
        return true;
      }
      if (next > maxX) break;
      x = static_cast<std::int32_t>(next);
    }
  }
  return false;
}

namespace {

// The smallest x' >= x at which dilated row `d` no longer meets sheet row `row` through any of its runs,
// or -1 when it meets nothing at x. Every x between x and the result collides, so skipping them loses no
// free position. Sheet runs lie within the sheet, so the clipping of the dilated runs to the sheet's
// columns changes no intersection and is left out.
inline std::int64_t row_jump(const RunRow& row, const RunRow& d, std::int64_t x, std::int32_t r) {
  const std::int32_t* runs = row.data();
  const std::size_t count = row.size() / 2;
  std::int64_t jump = -1;
  for (std::size_t j = 0; j + 1 < d.size(); j += 2) {
    const std::int64_t a = d[j], b = d[j + 1];
    const std::int64_t B = b + x - r;
    // Last sheet run whose start is <= B.
    std::size_t lo = 0, hi = count;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (runs[2 * mid] <= B)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == 0) continue;
    std::size_t idx = lo - 1;
    if (runs[2 * idx + 1] < a + x - r) continue;
    // Past this run, and past every following run that the moved run still reaches.
    std::int64_t nx = runs[2 * idx + 1] - a + r + 1;
    while (idx + 1 < count && runs[2 * (idx + 1)] <= b + nx - r) {
      ++idx;
      nx = runs[2 * idx + 1] - a + r + 1;
    }
    jump = std::max(jump, nx);
  }
  return jump;
}

}  // namespace

std::int32_t row_gap(const RunRow& row, std::int32_t width) {
  std::int64_t best = 0;
  std::int64_t covered = -1;  // the largest end so far; rows are sorted by start
  for (std::size_t j = 0; j + 1 < row.size(); j += 2) {
    best = std::max<std::int64_t>(best, row[j] - covered - 1);
    covered = std::max<std::int64_t>(covered, row[j + 1]);
  }
  best = std::max<std::int64_t>(best, width - 1 - covered);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(best, 0, width));
}

void sheet_gaps(const Sheet& sheet, std::vector<std::int32_t>& gaps) {
  gaps.resize(sheet.rows.size());
  for (std::size_t t = 0; t < sheet.rows.size(); ++t) gaps[t] = row_gap(sheet.rows[t], sheet.width);
}

// The same position as first_fit_reference. Rows are first screened by a necessary condition: every run
// of the undilated shape must fit within the longest free interval of the sheet row under it. A row that
// passes is scanned with larger exact jumps, testing first the dilated row that blocked last.
bool first_fit(const Sheet& sheet, std::span<const std::int32_t> gaps, const PieceVariant& v,
               std::int64_t from, std::int64_t bound, std::int32_t& outX, std::int32_t& outY) {
  const std::int32_t r = v.spacingRadius;
  const std::int32_t maxX = sheet.width - v.w;
  const std::int64_t sheetRows = static_cast<std::int64_t>(sheet.rows.size());
  const std::int64_t dilatedRows = static_cast<std::int64_t>(v.dilated.size());

  // The widest run of each undilated row.
  thread_local std::vector<std::int32_t> widest;
  widest.assign(v.runs.size(), 0);
  for (std::size_t i = 0; i < v.runs.size(); ++i)
    for (std::size_t j = 0; j + 1 < v.runs[i].size(); j += 2)
      widest[i] = std::max(widest[i], v.runs[i][j + 1] - v.runs[i][j] + 1);
  const std::int64_t shapeRows = static_cast<std::int64_t>(widest.size());
  // The screen looks at the widest rows only: they are the ones that fail, and a row that passes the
  // screen is scanned in full anyway.
  thread_local std::vector<std::int32_t> screen;
  screen.resize(widest.size());
  std::iota(screen.begin(), screen.end(), 0);
  constexpr std::size_t kScreenRows = 16;
  if (screen.size() > kScreenRows) {
    std::partial_sort(
        screen.begin(), screen.begin() + kScreenRows, screen.end(), [&](std::int32_t a, std::int32_t b) {
          return widest[static_cast<std::size_t>(a)] > widest[static_cast<std::size_t>(b)] ||
                 (widest[static_cast<std::size_t>(a)] == widest[static_cast<std::size_t>(b)] && a < b);
        });
    screen.resize(kScreenRows);
  }
  std::int64_t gapHint = 0;

  thread_local std::vector<std::int32_t> order;
  order.clear();
  for (std::int64_t lo = 0, hi = dilatedRows - 1; lo <= hi;)
    order.push_back(static_cast<std::int32_t>((hi - lo) % 2 == 0 ? lo++ : hi--));
  std::int64_t hint = 0;
  struct Step {
    std::int64_t x;
    std::int64_t t;
  };
  thread_local std::vector<Step> steps, next;
  steps.clear();
  for (std::int64_t y = std::max<std::int64_t>(from, sheet.firstOpenRow); y + v.h < bound; ++y) {
    // Dilated rows k with a sheet row under them: y - r + k in 0 .. sheetRows - 1.
    const std::int64_t kLo = std::max<std::int64_t>(0, r - y);
    const std::int64_t kHi = std::min<std::int64_t>(dilatedRows, sheetRows - y + r);
    if (kLo >= kHi) {
      outX = 0;
      outY = static_cast<std::int32_t>(y);
      return true;
    }
    // Screening: shape row i lies on sheet row y + i.
    const std::int64_t iHi = std::min<std::int64_t>(shapeRows, sheetRows - y);
    // A sheet row t that is too narrow for shape row i rules out every following y that puts on t a shape
    // row at least as wide, so those are skipped too.
    auto skip_past = [&](std::int64_t t) {
      const std::int32_t g = gaps[static_cast<std::size_t>(t)];
      while (t - y - 1 >= 0 && widest[static_cast<std::size_t>(t - y - 1)] > g) ++y;
    };
    if (gapHint < iHi &&
        gaps[static_cast<std::size_t>(y + gapHint)] < widest[static_cast<std::size_t>(gapHint)]) {
      skip_past(y + gapHint);
      continue;
    }
    bool blocked = false;
    for (const std::int32_t i : screen) {
      if (i < iHi && gaps[static_cast<std::size_t>(y + i)] < widest[static_cast<std::size_t>(i)]) {
        gapHint = i;
        blocked = true;
        skip_past(y + i);
        break;
      }
    }
    if (blocked) continue;

    if (hint < kLo || hint >= kHi) hint = kLo;
    // The steps of the last scanned row: from steps[j].x on, sheet row steps[j].t blocked the shape. The
    // same sheet row, met by a neighbouring row of the shape, usually blocks the same columns here, so it
    // is tried first.
    std::size_t step = 0;
    next.clear();
    std::int64_t x = 0;
    while (x <= maxX) {
      std::int64_t jump = -1;
      std::int64_t by = -1;     // the dilated row that blocked
      std::int64_t tried = -1;  // the dilated row tried first
      while (step + 1 < steps.size() && steps[step + 1].x <= x) ++step;
      if (step < steps.size()) {  // steps[0].x is 0, so steps[step].x <= x
        const std::int64_t k = steps[step].t - (y - r);
        if (k >= kLo && k < kHi) {
          tried = k;
          jump = row_jump(sheet.rows[static_cast<std::size_t>(steps[step].t)],
                          v.dilated[static_cast<std::size_t>(k)], x, r);
          if (jump >= 0) by = k;
        }
      }
      if (jump < 0 && hint != tried) {
        jump = row_jump(sheet.rows[static_cast<std::size_t>(y - r + hint)],
                        v.dilated[static_cast<std::size_t>(hint)], x, r);
        if (jump >= 0) by = hint;
      }
      if (jump < 0) {
        // The other rows, in an order that learns: it starts from both ends inwards (a piece usually
        // meets its neighbours first at its top or its bottom), and a row that blocks moves halfway to
        // the front.
        for (std::size_t p = 0; p < order.size(); ++p) {
          const std::int64_t k = order[p];
          if (k < kLo || k >= kHi || k == hint || k == tried) continue;
          const RunRow& row = sheet.rows[static_cast<std::size_t>(y - r + k)];
          if (row.empty()) continue;
          jump = row_jump(row, v.dilated[static_cast<std::size_t>(k)], x, r);
          if (jump >= 0) {
            hint = k;
            by = k;
            std::swap(order[p], order[p / 2]);
            break;
          }
        }
      }
      if (jump < 0) {
        outX = static_cast<std::int32_t>(x);
        outY = static_cast<std::int32_t>(y);
        return true;
      }
      next.push_back({x, y - r + by});
      x = jump;
    }
    steps.swap(next);
  }
  return false;
}

bool first_fit(const Sheet& sheet, const PieceVariant& v, std::int64_t bound, std::int32_t& x,
               std::int32_t& y) {
  std::vector<std::int32_t> gaps;
  sheet_gaps(sheet, gaps);
  return first_fit(sheet, gaps, v, sheet.firstOpenRow, bound, x, y);
}

}  // namespace detail

namespace {

std::uint64_t variants_hash(const NestPiece& p) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::int64_t x) { h = (h ^ static_cast<std::uint64_t>(x)) * 1099511628211ull; };
  for (const PieceVariant& v : p.variants) {
    mix(v.w);
    mix(v.h);
    mix(v.rotation);
    for (const RunRow& row : v.runs) {
      mix(static_cast<std::int64_t>(row.size()));
      for (std::int32_t c : row) mix(c);
    }
  }
  return h;
}

}  // namespace

std::size_t assign_floor_slots(std::span<NestPiece> pieces) {
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> seen;  // hash -> first piece of each shape
  std::size_t slots = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    NestPiece& p = pieces[i];
    p.floorSlot = -1;
    std::vector<std::size_t>& same = seen[variants_hash(p)];
    for (std::size_t j : same) {
      if (pieces[j].variants == p.variants) {
        p.floorSlot = pieces[j].floorSlot;
        break;
      }
    }
    if (p.floorSlot >= 0) continue;
    p.floorSlot = static_cast<std::int64_t>(slots);
    slots += p.variants.size();
    same.push_back(i);
  }
  return slots;
}

Clock::time_point deadline_after(Clock::time_point start, std::uint64_t limitMs) {
  using namespace std::chrono;
  const auto room = duration_cast<milliseconds>(Clock::time_point::max() - start).count();
  if (limitMs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return start + milliseconds(static_cast<std::int64_t>(limitMs));
}

namespace {

// The lowest position over the variants (find_position). `floors`, when given, holds for each variant a row
// below which it is known not to fit on this sheet: every placement only fills the sheet, so a row where a
// piece did not fit stays closed to its copies for the rest of the pass. The search starts there and
// moves the floors up.
std::optional<Position> find_position_in(const Sheet& sheet, std::span<const std::int32_t> gaps,
                                         std::span<const PieceVariant> variants, std::int64_t limit,
                                         std::int64_t* floors = nullptr) {
  std::optional<Position> best;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const PieceVariant& v = variants[i];
    std::int64_t bound = limit;
    if (best) bound = std::min(limit, v.tilt == 0 ? best->bottom : best->bottom - 2);
    if (static_cast<std::int64_t>(sheet.firstOpenRow) + v.h >= bound) continue;
    if (v.w > sheet.width) continue;
    std::int32_t x = 0, y = 0;
    if (all_empty(v.dilated)) {
      x = 0;
      y = sheet.firstOpenRow;
    } else {
      const std::int64_t from = floors ? floors[i] : 0;
      if (from + v.h >= bound) continue;
      if (!detail::first_fit(sheet, gaps, v, from, bound, x, y)) {
        if (floors) floors[i] = std::max(floors[i], bound - v.h);
        continue;
      }
      if (floors) floors[i] = y;
    }
    const std::int64_t bottom = static_cast<std::int64_t>(y) + v.h;
    if (!best || bottom < best->bottom) best = Position{i, bottom, x, y};
  }
  return best;
}

// A pass's sheet with the longest free interval of each of its rows.
struct PassSheet {
  Sheet sheet;
  std::vector<std::int32_t> gaps;
  std::vector<std::int64_t> floors;  // by floor slot
};

// The working memory of the passes of one thread, kept from pass to pass so that a pass mostly reuses
// row buffers that are already in this core's caches instead of allocating thousands of small ones.
struct PassScratch {
  std::vector<PassSheet> sheets;
  std::vector<RunRow> spare;  // emptied rows, capacity kept

  // One empty sheet; every row of the previous pass goes back to the spares.
  void reset(std::int32_t width, std::size_t floorSlots) {
    for (PassSheet& s : sheets) {
      for (RunRow& row : s.sheet.rows) {
        if (row.capacity() == 0) continue;
        row.clear();
        spare.push_back(std::move(row));
      }
      s.sheet.rows.clear();
      s.gaps.clear();
    }
    sheets.resize(1);
    add_sheet(width, floorSlots, 0);
  }

  // Makes sheet `index` empty, as a fresh sheet of the given width with `floorSlots` floors at row 0.
  void add_sheet(std::int32_t width, std::size_t floorSlots, std::size_t index) {
    if (sheets.size() <= index) sheets.resize(index + 1);
    Sheet& sheet = sheets[index].sheet;
    sheet.rows.clear();
    sheet.usedLength = 0;
    sheet.minFailedArea = std::numeric_limits<std::int64_t>::max();
    sheet.width = width;
    sheet.firstOpenRow = 0;
    sheets[index].gaps.clear();
    sheets[index].floors.assign(floorSlots, 0);
  }

  // Grows a sheet's row list to n rows with spare rows (the same empty rows resize_rows would add).
  void grow(Sheet& sheet, std::size_t n) {
    while (sheet.rows.size() < n) {
      if (spare.empty()) {
        sheet.rows.emplace_back();
      } else {
        sheet.rows.push_back(std::move(spare.back()));
        spare.pop_back();
      }
    }
  }
};

thread_local PassScratch scratch;

std::int64_t* floors_of(PassSheet& s, const NestPiece& piece) {
  if (piece.floorSlot < 0 ||
      static_cast<std::size_t>(piece.floorSlot) + piece.variants.size() > s.floors.size())
    return nullptr;
  return s.floors.data() + piece.floorSlot;
}

void place_on(PassSheet& s, const PieceVariant& v, std::int32_t x, std::int32_t y) {
  scratch.grow(s.sheet, static_cast<std::size_t>(y) + static_cast<std::size_t>(v.h));
  place_on_sheet(s.sheet, v, x, y);
  s.gaps.resize(s.sheet.rows.size(), s.sheet.width);
  for (std::size_t i = 0; i < v.runs.size(); ++i)
    if (!v.runs[i].empty())
      s.gaps[static_cast<std::size_t>(y) + i] =
          detail::row_gap(s.sheet.rows[static_cast<std::size_t>(y) + i], s.sheet.width);
}

}  // namespace

std::optional<Position> find_position(const Sheet& sheet, std::span<const PieceVariant> variants,
                                      std::int64_t limit) {
  std::vector<std::int32_t> gaps;
  detail::sheet_gaps(sheet, gaps);
  return find_position_in(sheet, gaps, variants, limit);
}

namespace {

// Sorted by start with every run at least two columns after the previous one.
bool normalized(const RunRow& row) {
  for (std::size_t j = 2; j + 1 < row.size(); j += 2)
    if (static_cast<std::int64_t>(row[j - 1]) + 1 >= row[j]) return false;
  for (std::size_t j = 0; j + 1 < row.size(); j += 2)
    if (row[j] > row[j + 1]) return false;
  return row.size() % 2 == 0;
}

// normalize_runs of a row's runs together with `add` shifted by x, merged in one sweep when both are
// normalised (the union is the same whichever way it is built).
void merge_into(RunRow& row, const RunRow& add, std::int32_t x) {
  if (!normalized(row) || !normalized(add)) {
    std::vector<Run> all;
    for (std::size_t j = 0; j + 1 < row.size(); j += 2) all.push_back({row[j], row[j + 1]});
    for (std::size_t j = 0; j + 1 < add.size(); j += 2) all.push_back({add[j] + x, add[j + 1] + x});
    row = normalize_runs(std::move(all));
    return;
  }
  thread_local RunRow out;
  out.clear();
  std::size_t a = 0, b = 0;
  while (a < row.size() || b < add.size()) {
    std::int32_t s, e;
    if (b >= add.size() || (a < row.size() && row[a] <= add[b] + x)) {
      s = row[a], e = row[a + 1];
      a += 2;
    } else {
      s = add[b] + x, e = add[b + 1] + x;
      b += 2;
    }
    if (!out.empty() && static_cast<std::int64_t>(out.back()) + 1 >= s) {
      out.back() = std::max(out.back(), e);
    } else {
      out.push_back(s);
      out.push_back(e);
    }
  }
  row.assign(out.begin(), out.end());
}

}  // namespace

void place_on_sheet(Sheet& sheet, const PieceVariant& v, std::int32_t x, std::int32_t y) {
  const std::size_t needed = static_cast<std::size_t>(y) + static_cast<std::size_t>(v.h);
  if (sheet.rows.size() < needed) resize_rows(sheet.rows, needed);
  for (std::size_t i = 0; i < v.runs.size(); ++i) {
    const RunRow& src = v.runs[i];
    if (src.empty()) continue;
    merge_into(sheet.rows[static_cast<std::size_t>(y) + i], src, x);
  }
  sheet.usedLength = std::max<std::int64_t>(sheet.usedLength, static_cast<std::int64_t>(y) + v.h);
  while (static_cast<std::size_t>(sheet.firstOpenRow) < sheet.rows.size()) {
    const RunRow& row = sheet.rows[static_cast<std::size_t>(sheet.firstOpenRow)];
    if (!(row.size() == 2 && row[0] == 0 && row[1] == sheet.width - 1)) break;
    ++sheet.firstOpenRow;
  }
}

void block_placements(const NestPiece& block, std::int32_t rotation, std::int32_t x, std::int32_t y,
                      std::uint64_t sheet, std::vector<Placement>& out) {
  const std::int32_t W = block.blockWidth;
  const std::int32_t H = block.blockHeight;
  for (const BlockMember& m : block.members) {
    Placement p;
    p.id = m.id;
    p.tilt = 0;
    p.sheet = sheet;
    p.rotation = (rotation + m.rotation) % 360;
    switch (rotation) {
      case 90:
        p.x = x + H - (m.y + m.h);
        p.y = y + m.x;
        p.w = m.h;
        p.h = m.w;
        break;
      case 180:
        p.x = x + W - (m.x + m.w);
        p.y = y + H - (m.y + m.h);
        p.w = m.w;
        p.h = m.h;
        break;
      case 270:
        p.x = x + m.y;
        p.y = y + W - (m.x + m.w);
        p.w = m.h;
        p.h = m.w;
        break;
      default:
        p.x = x + m.x;
        p.y = y + m.y;
        p.w = m.w;
        p.h = m.h;
        break;
    }
    out.push_back(std::move(p));
  }
}

std::optional<NestResult> nest_pass(std::span<const std::uint32_t> order, bool withDeadline,
                                    const PassInputs& in, const std::atomic<bool>* withdrawn) {
  scratch.reset(in.widthCells, in.floorSlots);
  std::vector<PassSheet>& sheets = scratch.sheets;
  NestResult result;
  result.placements.reserve(order.size());
  const std::int64_t limit = in.maxLengthCells > 0 ? in.maxLengthCells + 1 : kNoLimit;

  for (std::uint32_t index : order) {
    const NestPiece& piece = in.pieces[index];
    std::optional<Position> found;
    std::size_t sheetIndex = 0;
    const std::size_t first = in.keepGarments ? sheets.size() - 1 : 0;
    for (std::size_t s = first; s < sheets.size(); ++s) {
      Sheet& sheet = sheets[s].sheet;
      const std::vector<std::int32_t>& gaps = sheets[s].gaps;
      std::int64_t* floors = floors_of(sheets[s], piece);
      if (in.maxLengthCells > 0) {
        if (piece.area >= sheet.minFailedArea) continue;
        found = find_position_in(sheet, gaps, piece.variants, limit, floors);
        if (!found) sheet.minFailedArea = std::min(sheet.minFailedArea, piece.area);
      } else {
        found = find_position_in(sheet, gaps, piece.variants, kNoLimit, floors);
      }
      if (found) {
        sheetIndex = s;
        break;
      }
    }
    if (!found) {
      scratch.add_sheet(in.widthCells, in.floorSlots, sheets.size());
      found = find_position_in(sheets.back().sheet, sheets.back().gaps, piece.variants, kNoLimit,
                               floors_of(sheets.back(), piece));
      if (!found) return std::nullopt;
      sheetIndex = sheets.size() - 1;
    }
    const PieceVariant& v = piece.variants[found->variant];
    place_on(sheets[sheetIndex], v, found->x, found->y);
    if (piece.members.empty()) {
      result.placements.push_back(
          Placement{piece.id, found->x, found->y, v.rotation, v.tilt, v.w, v.h, sheetIndex});
    } else {
      block_placements(piece, v.rotation, found->x, found->y, sheetIndex, result.placements);
    }
    if (withDeadline && Clock::now() > in.deadline) return std::nullopt;
    if (in.cancel && in.cancel->load(std::memory_order_relaxed)) return std::nullopt;
    if (withdrawn && withdrawn->load(std::memory_order_relaxed)) return std::nullopt;
  }

  result.unplaced.assign(in.unplaced.begin(), in.unplaced.end());
  result.sheets.reserve(sheets.size());
  for (const PassSheet& s : sheets) {
    result.sheets.push_back(static_cast<std::uint64_t>(s.sheet.usedLength));
    result.lengthCells += s.sheet.usedLength;
  }
  result.passes = 1;
  return result;
}

void run_pass_thread(std::span<const std::uint32_t> order, bool withDeadline, const PassInputs& inputs,
                     std::optional<NestResult>& outcome, const std::atomic<bool>* withdrawn) noexcept {
  try {
    outcome = nest_pass(order, withDeadline, inputs, withdrawn);
  } catch (...) {
    outcome.reset();
  }
}

}  // namespace quorvina::core::nest
