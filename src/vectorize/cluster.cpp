// Connected parts and the colour hierarchy of stacked layers.
#include "vectorize/cluster.hpp"

#include <algorithm>
#include <cstdlib>
#include <queue>

namespace quorvina::vectorize::detail {

namespace {

std::uint32_t find(std::vector<std::uint32_t>& parent, std::uint32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void unite(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
  a = find(parent, a);
  b = find(parent, b);
  if (a == b) return;
  if (a < b) std::swap(a, b);
  parent[a] = b;  // the root is always the first pixel in raster order
}

}  // namespace

namespace {

// Calls fn(a, b) for every run a of row y and run b of row y + 1 that touch (share an edge, or only a
// corner when `diagonal`).
template <class F>
void touching_rows(const Parts& p, std::int32_t y, bool diagonal, F&& fn) {
  const std::uint32_t a_end = p.row_start[y + 1], b_begin = p.row_start[y + 1], b_end = p.row_start[y + 2];
  const std::int32_t reach = diagonal ? 1 : 0;
  std::uint32_t first = b_begin;
  for (std::uint32_t a = p.row_start[y]; a < a_end; ++a) {
    const Run& ra = p.runs[a];
    while (first < b_end && p.runs[first].x1 + reach <= ra.x0) ++first;
    for (std::uint32_t b = first; b < b_end && p.runs[b].x0 < ra.x1 + reach; ++b) fn(a, b);
  }
}

}  // namespace

void join_runs(Parts& p, const Joining& how) {
  const std::size_t n = p.runs.size();
  std::vector<std::uint32_t>& parent = p.run_part;
  parent.resize(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::uint32_t>(i);
  for (std::int32_t y = 0; y + 1 < p.height; ++y)
    touching_rows(p, y, how.diagonal, [&](std::uint32_t a, std::uint32_t b) {
      if (p.runs[a].cls == p.runs[b].cls && p.runs[a].cls != how.skip) unite(parent, a, b);
    });
  // Roots are first runs; number them in raster order.
  for (std::size_t i = 0; i < n; ++i) parent[i] = find(parent, static_cast<std::uint32_t>(i));
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p.runs[i].cls == how.skip)
      parent[i] = UINT32_MAX;
    else
      parent[i] = parent[i] == i ? count++ : parent[parent[i]];
  }
  if (count > parts_within(how.max_bytes, n, static_cast<std::uint64_t>(p.width) * p.height)) {
    p.too_many = true;
    return;
  }
  p.box.assign(count, Box{});
  p.areas.assign(count, 0);
  p.start.assign(count + 1, 0);
  std::size_t listed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Run& r = p.runs[i];
    const std::uint32_t part = parent[i];
    if (part == UINT32_MAX) continue;
    ++listed;
    ++p.start[part + 1];
    p.areas[part] += static_cast<std::uint64_t>(r.x1 - r.x0);
    p.box[part].add(r.x0, r.y);
    p.box[part].add(r.x1 - 1, r.y);
  }
  for (std::size_t k = 0; k < count; ++k) p.start[k + 1] += p.start[k];
  p.members.resize(listed);
  std::vector<std::uint32_t> fill(p.start.begin(), p.start.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    if (parent[i] != UINT32_MAX) p.members[fill[parent[i]]++] = static_cast<std::uint32_t>(i);
}

std::vector<std::uint32_t> Hierarchy::members(const Layer& layer) const {
  std::vector<std::uint32_t> out;
  std::vector<std::uint32_t> stack{layer.part};
  while (!stack.empty()) {
    std::uint32_t c = stack.back();
    stack.pop_back();
    out.push_back(c);
    for (std::uint32_t k = first_child[c]; k != UINT32_MAX; k = next_sibling[k]) stack.push_back(k);
  }
  return out;
}

std::uint64_t work_bytes(std::uint64_t runs, std::uint64_t parts, std::uint64_t pairs, std::uint64_t pixels) {
  std::uint64_t total = 0;
  for (auto [n, each] :
       {std::pair{runs, kRunBytes}, {parts, kPartBytes}, {pairs, kPairBytes}, {pixels, kPixelBytes}}) {
    if (n > (UINT64_MAX - total) / each) return UINT64_MAX;
    total += n * each;
  }
  return total;
}

std::uint64_t parts_within(std::uint64_t max_bytes, std::uint64_t runs, std::uint64_t pixels) {
  const std::uint64_t held = work_bytes(runs, 0, 0, pixels);
  return held > max_bytes ? 0 : (max_bytes - held) / kPartBytes;
}

Hierarchy build_hierarchy(Parts& parts, std::span<const std::uint8_t> rgba, const std::vector<bool>& keyed,
                          std::uint64_t min_area, std::int64_t layer_difference, bool diagonal,
                          std::uint64_t max_layers, std::uint64_t max_bytes) {
  const std::size_t count = parts.count();
  const std::int32_t w = parts.width, h = parts.height;
  Hierarchy out;

  // Neighbouring parts: each pair in both directions, as one linked list per part. A part's list takes
  // in the lists of the parts merged into it; it is compacted (current parts, each once) when the part
  // is visited, so the lists never hold more entries than at the start.
  constexpr std::uint32_t kEnd = UINT32_MAX;
  std::vector<std::uint32_t> head(count + 1, 0), link, entry;
  {
    const auto& part = parts.run_part;
    auto each_pair = [&](auto&& fn) {
      std::uint64_t last = UINT64_MAX;
      auto pair = [&](std::uint32_t a, std::uint32_t b) {
        if (a == b) return;
        if (a > b) std::swap(a, b);
        const std::uint64_t key = (std::uint64_t{a} << 32) | b;
        if (key == last) return;  // the same pair again along a row
        last = key;
        fn(a, b);
      };
      for (std::int32_t y = 0; y < h; ++y) {
        for (std::uint32_t r = parts.row_start[y]; r + 1 < parts.row_start[y + 1]; ++r)
          pair(part[r], part[r + 1]);
        if (y + 1 < h)
          touching_rows(parts, y, diagonal,
                        [&](std::uint32_t a, std::uint32_t b) { pair(part[a], part[b]); });
      }
    };
    std::uint64_t pairs = 0;
    each_pair([&](std::uint32_t a, std::uint32_t b) {
      ++head[a + 1];
      ++head[b + 1];
      ++pairs;
    });
    if (work_bytes(parts.runs.size(), count, pairs, static_cast<std::uint64_t>(w) * h) > max_bytes) {
      out.too_large = true;
      return out;
    }
    for (std::size_t k = 0; k < count; ++k) head[k + 1] += head[k];
    entry.resize(head[count]);
    link.resize(head[count]);
    std::vector<std::uint32_t> fill(head.begin(), head.end() - 1);
    each_pair([&](std::uint32_t a, std::uint32_t b) {
      entry[fill[a]++] = b;
      entry[fill[b]++] = a;
    });
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t first = head[k], end = head[k + 1];
      for (std::uint32_t i = first; i < end; ++i) link[i] = i + 1 < end ? i + 1 : kEnd;
      head[k] = first < end ? first : kEnd;
    }
    head.pop_back();
  }

  out.first_child.assign(count, UINT32_MAX);
  out.next_sibling.assign(count, UINT32_MAX);
  std::vector<std::uint32_t> area = std::move(parts.areas), residue_area = area;
  std::vector<Box> box = std::move(parts.box);
  // Residue colour sums: 32 bits hold 255 times the largest image.
  static_assert(255 * kMaxPixels <= UINT32_MAX);
  std::vector<std::uint32_t> sum(count * 3, 0);
  for (std::size_t c = 0; c < count; ++c) {
    std::uint32_t sr = 0, sg = 0, sb = 0;
    for (std::uint32_t k = parts.start[c]; k < parts.start[c + 1]; ++k) {
      const Run& r = parts.runs[parts.members[k]];
      const std::uint8_t* px = &rgba[(static_cast<std::size_t>(r.y) * w + r.x0) * 4];
      for (std::int32_t x = r.x0; x < r.x1; ++x, px += 4) {
        sr += px[0];
        sg += px[1];
        sb += px[2];
      }
    }
    sum[c * 3] = sr;
    sum[c * 3 + 1] = sg;
    sum[c * 3 + 2] = sb;
  }
  std::vector<std::uint32_t> list;

  std::vector<std::uint32_t> parent(count);
  for (std::size_t c = 0; c < count; ++c) parent[c] = static_cast<std::uint32_t>(c);
  std::vector<bool> done(count, false);
  auto average = [&](std::uint32_t c) {
    const std::uint32_t a = residue_area[c];
    return Rgb{static_cast<std::uint8_t>((sum[c * 3] + a / 2) / a),
               static_cast<std::uint8_t>((sum[c * 3 + 1] + a / 2) / a),
               static_cast<std::uint8_t>((sum[c * 3 + 2] + a / 2) / a)};
  };
  std::vector<Rgb> shade(count);  // each part's colour, kept up to date
  for (std::size_t c = 0; c < count; ++c) shade[c] = average(static_cast<std::uint32_t>(c));
  auto colour = [&](std::uint32_t c) { return shade[c]; };
  auto difference = [](Rgb a, Rgb b) {
    return std::int64_t{std::abs(a.r - b.r)} + std::abs(a.g - b.g) + std::abs(a.b - b.b);
  };

  // Parts by area, smallest first. Areas only grow and a merge never makes a part smaller than the one
  // that was taken, so small areas sit in buckets (first in, first out) and large ones in a heap.
  constexpr std::uint64_t kBuckets = 4096;
  std::vector<std::vector<std::uint32_t>> bucket(kBuckets + 1);
  std::vector<std::size_t> bucket_read(kBuckets + 1, 0);
  using Entry = std::pair<std::uint64_t, std::uint32_t>;  // (area, part): smallest, then lowest number
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> large;
  auto push = [&](std::uint32_t c) {
    if (area[c] <= kBuckets)
      bucket[area[c]].push_back(c);
    else
      large.push({area[c], c});
  };
  std::uint64_t cursor = 1;
  auto pop = [&](std::uint32_t& c, std::uint64_t& a) {
    while (cursor <= kBuckets) {
      if (bucket_read[cursor] < bucket[cursor].size()) {
        c = bucket[cursor][bucket_read[cursor]++];
        a = cursor;
        return true;
      }
      std::vector<std::uint32_t>().swap(bucket[cursor]);
      ++cursor;
    }
    if (large.empty()) return false;
    c = large.top().second;
    a = large.top().first;
    large.pop();
    return true;
  };
  for (std::size_t c = 0; c < count; ++c)
    if (!keyed[c]) push(static_cast<std::uint32_t>(c));

  std::vector<Layer> layers;
  std::uint32_t c = 0;
  for (std::uint64_t a = 0; pop(c, a);) {
    if (done[c] || area[c] != a) continue;  // merged, or queued again since with its newer area
    // Current neighbours, each once, written back over the start of the part's list.
    list.clear();
    for (std::uint32_t i = head[c]; i != kEnd; i = link[i]) list.push_back(find(parent, entry[i]));
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
    std::uint32_t tail = kEnd;
    {
      std::uint32_t i = head[c];
      for (std::uint32_t m : list) {
        entry[i] = m;
        tail = i;
        i = link[i];
      }
      if (tail == kEnd)
        head[c] = kEnd;
      else
        link[tail] = kEnd;
    }

    const Rgb own = colour(c);
    std::uint32_t best = UINT32_MAX;
    std::int64_t best_diff = 0;
    for (std::uint32_t m : list) {
      if (keyed[m]) continue;
      std::int64_t d = difference(own, colour(m));
      // Most similar first, then the larger, then the lower number.
      bool better = best == UINT32_MAX || d < best_diff ||
                    (d == best_diff && (area[m] > area[best] || (area[m] == area[best] && m < best)));
      if (better) {
        best = m;
        best_diff = d;
      }
    }
    done[c] = true;
    if (best == UINT32_MAX) {
      // Nothing left to merge with: the bottom layer of its region (a speck next to the key is dropped).
      if (list.empty() || area[c] >= min_area) layers.push_back({c, own, area[c], box[c]});
      continue;
    }
    if (area[c] >= min_area && best_diff > layer_difference) {
      layers.push_back({c, own, area[c], box[c]});
      if (layers.size() > max_layers) break;
    } else if (best_diff <= layer_difference) {
      // Only similar colours blend into the neighbour's colour: a speck of another colour (an
      // anti-aliased edge, noise) takes the neighbour's colour without changing it.
      residue_area[best] += residue_area[c];
      for (int k = 0; k < 3; ++k) sum[best * 3 + k] += sum[c * 3 + k];
      shade[best] = average(best);
    }
    parent[c] = best;
    area[best] += area[c];
    box[best].add(box[c]);
    out.next_sibling[c] = out.first_child[best];
    out.first_child[best] = c;
    if (tail != kEnd) {  // the neighbours come along into `best`
      link[tail] = head[best];
      head[best] = head[c];
    }
    push(best);
  }
  std::stable_sort(layers.begin(), layers.end(),
                   [](const Layer& x, const Layer& y) { return x.area > y.area; });
  out.layers = std::move(layers);
  return out;
}

}  // namespace quorvina::vectorize::detail
