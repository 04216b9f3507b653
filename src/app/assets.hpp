// The page's files embedded in the executable, Brotli-compressed, keyed by their address path.
#pragma once

#include <span>
#include <string_view>

namespace quorvina::app {

struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::string_view brotli;
};

std::span<const Asset> assets();

}  // namespace quorvina::app
