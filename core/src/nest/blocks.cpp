// Garment blocks.
#include "nest/blocks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace quorvina::core::nest {
namespace {

// Turns the pieces of one garment into a single rigid item: it tries a few layout widths, keeps
// the most compact result, draws it into a mask and derives the block's rotated variants from that
// mask. group_garments and largest_block_cells both gather garments through walk_garments, sort
// the members and plan the block, but only the first goes on to draw it. Because they share the
// sort and the plan, the estimate describes the same layout that is built. A layout's chosen
// entries run parallel to the sorted members, so sorting has to come before planning.
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// Where one member sits: the index counts all of the member's variants, tilted ones included, and
// x, y is the top-left corner of the shape without its spacing.
struct Chosen {
  std::size_t variant = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct Layout {
  std::int32_t wb = 0;
  std::int64_t h = 0;
  std::vector<Chosen> chosen;
};

// Places members greedily: each one tries its untilted variants against the sheet holding the
// members before it, and the best one is fixed before the next member is looked at.
Layout lay_out(const std::vector<NestPiece>& members, std::int32_t width) {
  Sheet sheet;
  sheet.width = width;
  Layout layout;
  for (const NestPiece& m : members) {
    std::optional<Chosen> best;
    std::int64_t bestBottom = 0;
    for (std::size_t i = 0; i < m.variants.size(); ++i) {
      const PieceVariant& v = m.variants[i];
      if (v.tilt != 0 || v.w > width) continue;
      // A span of one variant ties the answer to index i, so the comparison between variants is
      // made here.
      const auto pos = find_position(sheet, std::span<const PieceVariant>(&v, 1), kNoLimit);
      if (!pos) continue;
      // The lowest bottom edge wins, then the smaller x: with bottoms 40 and 40 at x 6 and 2, the
      // second is taken. A full tie keeps the earlier variant.
      if (!best || pos->bottom < bestBottom || (pos->bottom == bestBottom && pos->x < best->x)) {
        best = Chosen{i, pos->x, pos->y};
        bestBottom = pos->bottom;
      }
    }
    // Every member has an untilted variant no wider than the layout (the width is never below t).
    const Chosen c = best.value_or(Chosen{});
    const PieceVariant& v = m.variants[c.variant];
    place_on_sheet(sheet, v, c.x, c.y);
    layout.wb = std::max(layout.wb, c.x + v.w);
    layout.chosen.push_back(c);
  }
  layout.h = sheet.usedLength;
  return layout;
}

struct Plan {
  Layout layout;
  std::vector<std::int32_t> rotations;  // the block rotations R that every member can follow

  std::uint64_t cells() const {
    // Rotation 0 counts as a copy too, since make_block rotates for every entry: a 10 by 4 block
    // with rotations 0 and 180 gives 40 * 3 = 120.
    const std::uint64_t mask = static_cast<std::uint64_t>(layout.wb) * static_cast<std::uint64_t>(layout.h);
    return mask * (1 + rotations.size());
  }
};

void sort_members(std::vector<NestPiece>& members) {
  // Stable, so members of equal area keep their request order and the layout is reproducible.
  std::stable_sort(members.begin(), members.end(),
                   [](const NestPiece& a, const NestPiece& b) { return a.area > b.area; });
}

// The layout of the members (in member order) and the block's rotations, or nothing when the block must
// be abandoned. Nothing of the block's size is allocated here: the layouts are made of runs.
std::optional<Plan> plan_block(const std::vector<NestPiece>& members, const NestRequest& request) {
  // t is the smallest width in which every member fits alone. With untilted widths {30, 50} and
  // {40, 20}, t is max(30, 20) = 30, while sum takes the first widths: at spacing 2 it is 32 + 42
  // = 74.
  std::int32_t t = 0;
  std::int64_t sum = 0;
  std::int64_t totalArea = 0;
  for (const NestPiece& m : members) {
    std::int32_t narrowest = kMaxI32;
    std::optional<std::int32_t> firstWidth;
    for (const PieceVariant& v : m.variants) {
      if (v.tilt != 0) continue;
      narrowest = std::min(narrowest, v.w);
      if (!firstWidth) firstWidth = v.w;
    }
    t = std::max(t, narrowest);
    sum += static_cast<std::int64_t>(request.spacingCells) + firstWidth.value_or(0);
    totalArea += m.area;
  }
  // A member without an untilted variant leaves its narrowest width at the maximum, so it normally
  // ends here as well.
  if (t > request.widthCells) return std::nullopt;

  // Aims at a roughly square block with some slack: an area of 10000 gives a width of 140. The
  // result saturates below because converting a double beyond the int32 range is undefined.
  const double aa = std::ceil(1.4 * std::sqrt(static_cast<double>(totalArea)));
  const std::int32_t a = aa >= static_cast<double>(kMaxI32) ? kMaxI32 : static_cast<std::int32_t>(aa);
  const std::int64_t sumWidth = sum;
  std::vector<std::int64_t> candidates;
  switch (request.blockLayout) {
    case BlockLayout::Row:
      candidates = {sumWidth};
      break;
    case BlockLayout::Column:
      candidates = {t};
      break;
    default:
      candidates = {sumWidth, t, a};
      break;
  }

  std::optional<Layout> kept;
  for (std::int64_t c : candidates) {
    // Keeps the width between t and the sheet width, which also makes the narrowing cast fit. With
    // t = 30 and a sheet of 100, candidates 160, 30 and 20 become 100, 30 and 30.
    const std::int32_t width =
        c < t ? t : static_cast<std::int32_t>(std::min<std::int64_t>(c, request.widthCells));
    Layout layout = lay_out(members, width);
    if (!kept) {
      kept = std::move(layout);
      continue;
    }
    const std::int64_t area = static_cast<std::int64_t>(layout.wb) * layout.h;
    const std::int64_t keptArea = static_cast<std::int64_t>(kept->wb) * kept->h;
    // The smaller bounding box wins, then the lower one: of 30 by 40 and 60 by 20, both 1200, the
    // second is kept. On a full tie the earlier candidate stays, so the order of the list matters.
    if (area < keptArea || (area == keptArea && layout.h < kept->h)) kept = std::move(layout);
  }

  Plan plan{std::move(*kept), {}};
  for (std::int32_t R : {0, 90, 180, 270}) {
    bool ok = true;
    for (std::size_t i = 0; i < members.size() && ok; ++i) {
      // Turning the block by R turns each member by R on top of its chosen rotation: 270 with R =
      // 180 is 450 % 360 = 90, so that member must offer an untilted 90 variant.
      const std::int32_t want = (R + members[i].variants[plan.layout.chosen[i].variant].rotation) % 360;
      ok = std::any_of(members[i].variants.begin(), members[i].variants.end(),
                       [&](const PieceVariant& v) { return v.tilt == 0 && v.rotation == want; });
    }
    // The rotated mask's width: the block's height when turned by a quarter.
    const std::int64_t turnedWidth = R % 180 == 0 ? plan.layout.wb : plan.layout.h;
    if (ok && turnedWidth <= request.widthCells) plan.rotations.push_back(R);
  }
  if (plan.rotations.empty()) return std::nullopt;
  return plan;
}

// Groups the pieces as grouping does: `single` receives, in item order, each piece that stays on its
// own and `group` each garment of two or more pieces (in request order) when its last piece has come.
template <class Single, class Group>
void walk_garments(std::vector<NestPiece>& pieces, Single&& single, Group&& group) {
  // Counting first tells the second loop which garments have a single piece and when a garment's
  // last piece has come.
  std::map<std::int64_t, std::size_t> counts;
  for (const NestPiece& p : pieces)
    if (p.garment) ++counts[*p.garment];
  std::map<std::int64_t, std::vector<NestPiece>> groups;
  for (NestPiece& p : pieces) {
    if (!p.garment || counts[*p.garment] < 2) {
      single(p);
      continue;
    }
    const std::int64_t g = *p.garment;
    std::vector<NestPiece>& members = groups[g];
    members.push_back(std::move(p));
    if (members.size() < counts[g]) continue;
    // The callback may move the members out, since the entry is erased right after.
    group(g, members);
    groups.erase(g);
  }
}

}  // namespace

std::optional<NestPiece> make_block(std::int64_t garment, std::vector<NestPiece>& members,
                                    const NestRequest& request) {
  // Reorders the caller's vector even when no block results; group_garments relies on this when it
  // puts the members back.
  sort_members(members);
  const std::optional<Plan> plan = plan_block(members, request);
  if (!plan) return std::nullopt;
  const Layout& kept = plan->layout;

  const std::int32_t wb = kept.wb;
  const std::int32_t hb = static_cast<std::int32_t>(kept.h);
  CellMask mask{wb, hb,
                std::vector<std::uint8_t>(static_cast<std::size_t>(wb) * static_cast<std::size_t>(hb))};
  NestPiece block;
  block.garment = garment;
  block.id = "bloque-" + std::to_string(garment);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Chosen& c = kept.chosen[i];
    const PieceVariant& v = members[i].variants[c.variant];
    for (std::size_t row = 0; row < v.runs.size(); ++row) {
      const RunRow& runs = v.runs[row];
      std::uint8_t* dst =
          mask.cells.data() + (static_cast<std::size_t>(c.y) + row) * static_cast<std::size_t>(wb);
      // Run ends are inclusive, hence the + 1: a run 3, 5 at c.x = 10 fills columns 13 to 15.
      for (std::size_t j = 0; j + 1 < runs.size(); j += 2)
        std::fill(dst + c.x + runs[j], dst + c.x + runs[j + 1] + 1, std::uint8_t{1});
    }
    block.members.push_back(BlockMember{members[i].id, c.x, c.y, v.w, v.h, v.rotation});
    block.area += members[i].area;
  }

  for (std::int32_t R : plan->rotations) {
    CellMask rotated = rotate_mask(mask.w, mask.h, mask.cells, R);
    PieceVariant v;
    v.runs = row_runs(rotated.cells, rotated.w, rotated.h);
    // The spacing is grown around the block as a whole, from its rotated outline.
    v.dilated = dilate_runs(v.runs, request.spacingCells);
    v.tilt = 0;
    v.rotation = R;
    v.w = rotated.w;
    v.h = rotated.h;
    v.spacingRadius = request.spacingCells;
    block.variants.push_back(std::move(v));
  }
  block.blockWidth = wb;
  block.blockHeight = hb;
  block.longestSide = std::max(wb, hb);
  return block;
}

std::uint64_t largest_block_cells(std::vector<NestPiece> pieces, const NestRequest& request, NestRows* rows) {
  std::uint64_t largest = 0;
  const auto spacing = static_cast<std::uint64_t>(std::max(request.spacingCells, 0));
  walk_garments(
      pieces, [](NestPiece&) {},
      [&](std::int64_t, std::vector<NestPiece>& members) {
        sort_members(members);
        const auto plan = plan_block(members, request);
        if (!plan) return;
        largest = std::max(largest, plan->cells());
        if (!rows) return;
        std::uint64_t tallest = 0;
        for (std::int32_t R : plan->rotations) {
          // A quarter turn makes the block's width its height.
          const auto h = static_cast<std::uint64_t>(R % 180 == 0 ? plan->layout.h : plan->layout.wb);
          // A variant holds h plain rows and h + 2 * spacing dilated ones: h = 40 and spacing 3
          // give 40 + 46 = 86.
          rows->variants += 2 * (h + spacing);
          tallest = std::max(tallest, h);
        }
        rows->pass += tallest + spacing;
      });
  return largest;
}

std::vector<NestPiece> group_garments(std::vector<NestPiece> pieces, const NestRequest& request) {
  std::vector<NestPiece> items;
  items.reserve(pieces.size());
  walk_garments(
      pieces, [&](NestPiece& p) { items.push_back(std::move(p)); },
      [&](std::int64_t g, std::vector<NestPiece>& members) {
        if (auto block = make_block(g, members, request)) {
          items.push_back(std::move(*block));
        } else {
          for (NestPiece& m : members) items.push_back(std::move(m));  // already in member order
        }
      });
  return items;
}

}  // namespace quorvina::core::nest
