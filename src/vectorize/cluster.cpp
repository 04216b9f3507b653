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

Parts connected_parts(const std::vector<std::uint32_t>& cls, std::int32_t w, std::int32_t h, bool diagonal) {
  Parts p;
  p.width = w;
  p.height = h;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<std::uint32_t>& parent = p.label;
  parent.resize(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::uint32_t>(i);
  for (std::int32_t y = 0; y < h; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * w;
    for (std::int32_t x = 0; x < w; ++x) {
      const std::size_t i = row + x;
      const std::uint32_t c = cls[i];
      if (x > 0 && cls[i - 1] == c) unite(parent, i, i - 1);
      if (y > 0) {
        if (cls[i - w] == c) unite(parent, i, i - w);
        if (diagonal) {
          if (x > 0 && cls[i - w - 1] == c) unite(parent, i, i - w - 1);
          if (x + 1 < w && cls[i - w + 1] == c) unite(parent, i, i - w + 1);
        }
      }
    }
  }
  // Roots are first pixels; number them in raster order.
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < n; ++i) parent[i] = find(parent, static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < n; ++i) parent[i] = parent[i] == i ? count++ : parent[parent[i]];
  p.box.assign(count, Box{});
  p.start.assign(count + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ++p.start[parent[i] + 1];
    p.box[parent[i]].add(static_cast<std::int32_t>(i % w), static_cast<std::int32_t>(i / w));
  }
  for (std::size_t k = 0; k < count; ++k) p.start[k + 1] += p.start[k];
  p.pixels.resize(n);
  std::vector<std::uint32_t> fill(p.start.begin(), p.start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) p.pixels[fill[parent[i]]++] = static_cast<std::uint32_t>(i);
  return p;
}

Mask mask_of(const Parts& parts, std::span<const std::uint32_t> members, const Box& box) {
  Mask m;
  m.x0 = box.x0;
  m.y0 = box.y0;
  m.w = box.x1 - box.x0 + 1;
  m.h = box.y1 - box.y0 + 1;
  m.bits.assign(static_cast<std::size_t>(m.w) * m.h, 0);
  for (std::uint32_t part : members) {
    for (std::uint32_t k = parts.start[part]; k < parts.start[part + 1]; ++k) {
      std::uint32_t i = parts.pixels[k];
      std::int32_t x = static_cast<std::int32_t>(i % parts.width) - box.x0;
      std::int32_t y = static_cast<std::int32_t>(i / parts.width) - box.y0;
      m.bits[static_cast<std::size_t>(y) * m.w + x] = 1;
    }
  }
  return m;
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

Hierarchy build_hierarchy(const Parts& parts, std::span<const std::uint8_t> rgba,
                          const std::vector<bool>& keyed, std::uint64_t min_area,
                          std::int64_t layer_difference, bool diagonal) {
  const std::size_t count = parts.count();
  const std::int32_t w = parts.width, h = parts.height;
  Hierarchy out;
  out.first_child.assign(count, UINT32_MAX);
  out.next_sibling.assign(count, UINT32_MAX);

  std::vector<std::uint64_t> area(count), residue_area(count);
  std::vector<std::uint64_t> sum(count * 3, 0);  // residue colour sums
  for (std::size_t c = 0; c < count; ++c) {
    area[c] = residue_area[c] = parts.area(c);
    for (std::uint32_t k = parts.start[c]; k < parts.start[c + 1]; ++k) {
      const std::uint8_t* px = &rgba[static_cast<std::size_t>(parts.pixels[k]) * 4];
      sum[c * 3] += px[0];
      sum[c * 3 + 1] += px[1];
      sum[c * 3 + 2] += px[2];
    }
  }
  std::vector<Box> box = parts.box;

  // Neighbouring parts, each pair once.
  std::vector<std::vector<std::uint32_t>> near(count);
  {
    std::vector<std::uint64_t> pairs;
    auto link = [&](std::uint32_t a, std::uint32_t b) {
      if (a == b) return;
      if (a > b) std::swap(a, b);
      std::uint64_t key = (std::uint64_t{a} << 32) | b;
      if (pairs.empty() || pairs.back() != key) pairs.push_back(key);
    };
    const auto& L = parts.label;
    for (std::int32_t y = 0; y < h; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * w;
      for (std::int32_t x = 0; x < w; ++x) {
        const std::size_t i = row + x;
        if (x + 1 < w) link(L[i], L[i + 1]);
        if (y + 1 < h) {
          link(L[i], L[i + w]);
          if (diagonal) {
            if (x > 0) link(L[i], L[i + w - 1]);
            if (x + 1 < w) link(L[i], L[i + w + 1]);
          }
        }
      }
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (std::uint64_t key : pairs) {
      std::uint32_t a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
      near[a].push_back(b);
      near[b].push_back(a);
    }
  }

  std::vector<std::uint32_t> parent(count);
  for (std::size_t c = 0; c < count; ++c) parent[c] = static_cast<std::uint32_t>(c);
  std::vector<bool> done(count, false);
  auto colour = [&](std::uint32_t c) {
    std::uint64_t a = residue_area[c];
    return Rgb{static_cast<std::uint8_t>((sum[c * 3] + a / 2) / a),
               static_cast<std::uint8_t>((sum[c * 3 + 1] + a / 2) / a),
               static_cast<std::uint8_t>((sum[c * 3 + 2] + a / 2) / a)};
  };
  auto difference = [](Rgb a, Rgb b) {
    return std::int64_t{std::abs(a.r - b.r)} + std::abs(a.g - b.g) + std::abs(a.b - b.b);
  };

  using Entry = std::pair<std::uint64_t, std::uint32_t>;  // (area, part): smallest first, then lowest number
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  for (std::size_t c = 0; c < count; ++c)
    if (!keyed[c]) queue.push({area[c], static_cast<std::uint32_t>(c)});

  std::vector<Layer> layers;
  while (!queue.empty()) {
    auto [a, c] = queue.top();
    queue.pop();
    if (done[c] || area[c] != a) continue;
    // Current neighbours, each once.
    auto& list = near[c];
    for (auto& m : list) m = find(parent, m);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    list.erase(std::remove(list.begin(), list.end(), c), list.end());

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
    } else if (best_diff <= layer_difference) {
      // Only similar colours blend into the neighbour's colour: a speck of another colour (an
      // anti-aliased edge, noise) takes the neighbour's colour without changing it.
      residue_area[best] += residue_area[c];
      for (int k = 0; k < 3; ++k) sum[best * 3 + k] += sum[c * 3 + k];
    }
    parent[c] = best;
    area[best] += area[c];
    box[best].add(box[c]);
    out.next_sibling[c] = out.first_child[best];
    out.first_child[best] = c;
    auto& into = near[best];
    if (into.size() < list.size()) std::swap(into, list);
    into.insert(into.end(), list.begin(), list.end());
    std::vector<std::uint32_t>().swap(list);
    queue.push({area[best], best});
  }
  std::stable_sort(layers.begin(), layers.end(),
                   [](const Layer& x, const Layer& y) { return x.area > y.area; });
  out.layers = std::move(layers);
  return out;
}

}  // namespace quorvina::vectorize::detail
