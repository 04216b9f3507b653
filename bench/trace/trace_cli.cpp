// Traces one raw RGBA file with the page's settings and writes the SVG, so that it can be timed and
// measured as a process beside other tracers.
// Usage: trace_cli in.rgba width height color|binary out.svg [colorPrecision]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "vectorize/trace_command.hpp"

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::cerr << "usage: trace_cli in.rgba width height color|binary out.svg [colorPrecision]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::uint64_t w = std::strtoull(argv[2], nullptr, 10), h = std::strtoull(argv[3], nullptr, 10);
  const auto precision = argc == 7 ? static_cast<std::int32_t>(std::strtol(argv[6], nullptr, 10)) : 6;
  quorvina::vectorize::TraceOptions options{std::string(argv[4]) == "binary", precision, 16, 4, 60, 4.0, 45};
  auto svg = quorvina::vectorize::trace_image_job(
      {reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size()}, w, h, options);
  if (!svg) {
    std::cerr << svg.error() << "\n";
    return 1;
  }
  std::ofstream(argv[5], std::ios::binary) << *svg;
  return 0;
}
