// Tracing quality and speed. Test images are made here as SVG drawings rasterised by rsvg-convert: flat-
// colour logos with holes and thin strokes, text, a photo-like picture and a logo on a transparent
// background. Each is traced with the page's settings, rendered back with rsvg-convert and compared pixel
// by pixel with its input; two-tone results stand beside potrace (default settings) on the same binarised
// images; then 2048 x 2048 images are timed with their peak memory.
// Usage: trace_bench [work folder] [--quick]   (needs rsvg-convert, ImageMagick's convert, potrace, time)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vectorize/trace_command.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Set at the top of main before any helper runs; timed and save_raw build their paths from it, so
// neither may be called earlier.
fs::path work;

// px holds w * h * 4 bytes, row after row with no padding. render checks that count after reading
// a file; match and binarise index by it without checking again.
struct Image {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;  // RGBA, not premultiplied
};

// A file that cannot be opened gives an empty string, not an error. render notices this through
// its size check.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed before spit returns. The commands started
// next can therefore read the whole file.
void spit(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Any non-zero status ends the benchmark with exit code 1, so code after a call may count on the
// command having succeeded. The command goes through the shell, which is why callers put paths in
// single quotes.
void must(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "failed: " << cmd << "\n";
    std::exit(1);
  }
}

// Rasterises an SVG file at w x h and reads the pixels back.
Image render(const fs::path& svg, int w, int h) {
  // replace_extension changes the path it is called on, so each name starts from a copy:
  // input0.svg gives input0.png and input0.raw beside it. save_raw uses .rgba, which keeps its
  // files apart from these.
  fs::path png = fs::path(svg).replace_extension(".png"), raw = fs::path(svg).replace_extension(".raw");
  must("rsvg-convert -w " + std::to_string(w) + " -h " + std::to_string(h) + " -f png -o '" + png.string() +
       "' '" + svg.string() + "'");
  // The rgba: prefix asks for bare interleaved channels with no header, and -depth 8 makes each
  // channel one byte. That is the layout Image::px expects.
  must("convert '" + png.string() + "' -depth 8 'rgba:" + raw.string() + "'");
  Image img{w, h, {}};
  std::string bytes = slurp(raw);
  img.px.assign(bytes.begin(), bytes.end());
  // The raw file carries no dimensions, so its length is the only thing to check: 512 x 512 must
  // give 1,048,576 bytes. The cast comes first so that the product is computed in size_t rather
  // than int.
  if (img.px.size() != std::size_t(w) * h * 4) {
    std::cerr << "unexpected raster size for " << svg << "\n";
    std::exit(1);
  }
  return img;
}

// ---- test drawings (a 512-unit canvas scaled to the requested size)

std::string open_svg(int w, int h) {
  // The viewBox stays at 512 units whatever the pixel size, so the drawings scale as a whole. At
  // 2048 pixels one unit covers 4 pixels, and the logo's 1.5-unit line becomes 6 pixels wide.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
         std::to_string(h) + "\" viewBox=\"0 0 512 512\">\n";
}

// Holds only the shapes; logo adds the svg element, the background and the edge mode. The evenodd
// rule is what cuts the holes, as in the blue ring (radius 120 outside, 70 inside) and the three
// windows of the yellow plate.
std::string logo_body() {
  return R"svg(<path fill-rule="evenodd" fill="#1d3f8c" d="M256 40a120 120 0 1 0 0.1 0zM256 90a70 70 0 1 1 -0.1 0z"/>
<polygon fill="#d8262f" points="256,120 276,190 350,190 290,232 312,302 256,260 200,302 222,232 162,190 236,190"/>
<path fill-rule="evenodd" fill="#f2b705" d="M40 330h170v140h-170zM70 360h40v30h-40zM140 360h40v80h-40zM70 410h40v30h-40z"/>
<rect x="250" y="330" width="220" height="60" rx="20" fill="#2e8b57"/>
<line x1="250" y1="420" x2="470" y2="420" stroke="#222222" stroke-width="1.5"/>
<line x1="250" y1="440" x2="470" y2="470" stroke="#222222" stroke-width="3"/>
<line x1="250" y1="490" x2="470" y2="455" stroke="#d8262f" stroke-width="2"/>
<path fill="none" stroke="#1d3f8c" stroke-width="4" d="M30 30 Q 120 160 60 250 T 120 300"/>
<circle cx="440" cy="70" r="6" fill="#222222"/><circle cx="460" cy="100" r="2.5" fill="#222222"/>
)svg";
}

// With crisp, edges are drawn without blended pixels, leaving flat colours only. Without
// background, everything outside the shapes stays transparent. The white rectangle has to precede
// the shapes, because SVG paints in document order and it would otherwise cover them.
std::string logo(int w, bool crisp, bool background) {
  std::string s = open_svg(w, w);
  if (crisp) s += "<g shape-rendering=\"crispEdges\">\n";
  if (background) s += "<rect width=\"512\" height=\"512\" fill=\"#ffffff\"/>\n";
  s += logo_body();
  if (crisp) s += "</g>\n";
  return s + "</svg>\n";
}

std::string text(int w) {
  std::string s = open_svg(w, w) + "<rect width=\"512\" height=\"512\" fill=\"#ffffff\"/>\n";
  const int sizes[] = {10, 14, 20, 28, 40, 64};
  int y = 30;
  for (int size : sizes) {
    s += "<text x=\"12\" y=\"" + std::to_string(y) + "\" font-family=\"DejaVu Sans\" font-size=\"" +
         std::to_string(size) + "\" fill=\"#000000\">Quorvina 1.0.38 abg&amp;Qy</text>\n";
    // The step grows with the font size so that lines do not overlap: baselines fall at 30, 62,
    // 98, 140, 190 and 252. The loop ends with y at 338, which puts the serif line at 348.
    y += size + 22;
  }
  s += "<text x=\"12\" y=\"" + std::to_string(y + 10) +
       "\" font-family=\"DejaVu Serif\" font-weight=\"bold\" font-size=\"48\" "
       "fill=\"#b0122a\">Camisetas</text>\n";
  return s + "</svg>\n";
}

// Gradients, blurred shapes and a faint grey grain give smooth transitions and noise, the opposite
// of the logo's flat areas. The noise has a fixed seed, so the drawing asks for the same grain on
// each run.
std::string photo(int w) {
  return open_svg(w, w) + R"svg(<defs>
<linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#2a5ea8"/><stop offset="0.6" stop-color="#9cc4e8"/><stop offset="1" stop-color="#f3d9a4"/></linearGradient>
<radialGradient id="sun" cx="0.5" cy="0.5" r="0.5"><stop offset="0" stop-color="#fff6c8"/><stop offset="1" stop-color="#f0a030" stop-opacity="0"/></radialGradient>
<linearGradient id="hill" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#3d7a2a"/><stop offset="1" stop-color="#1c3d14"/></linearGradient>
<filter id="blur"><feGaussianBlur stdDeviation="6"/></filter>
<filter id="grain"><feTurbulence type="fractalNoise" baseFrequency="0.9" numOctaves="2" seed="7"/><feColorMatrix type="saturate" values="0"/></filter>
</defs>
<rect width="512" height="512" fill="url(#sky)"/>
<circle cx="380" cy="150" r="110" fill="url(#sun)"/>
<g filter="url(#blur)"><ellipse cx="140" cy="120" rx="90" ry="28" fill="#ffffff" opacity="0.8"/>
<ellipse cx="260" cy="90" rx="60" ry="18" fill="#ffffff" opacity="0.6"/></g>
<path fill="url(#hill)" d="M0 360 C 120 280 220 300 300 350 S 450 330 512 300 V512 H0z"/>
<path fill="#6b4a2b" filter="url(#blur)" d="M0 440 C 160 400 300 470 512 420 V512 H0z"/>
<rect width="512" height="512" filter="url(#grain)" opacity="0.12"/>
</svg>
)svg";
}

// ---- comparisons

// Share of pixels whose premultiplied channels all lie within `tol` of the other image's.
double match(const Image& a, const Image& b, int tol) {
  // Both images must have the same size, since the pixel count comes from a alone and also indexes
  // b.
  std::size_t ok = 0, n = std::size_t(a.w) * a.h;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &a.px[i * 4];
    const std::uint8_t* q = &b.px[i * 4];
    bool same = std::abs(p[3] - q[3]) <= tol;
    // Weighting by alpha makes the colour of a fully transparent pixel irrelevant: both sides
    // become 0. With tol 16, red 255 at alpha 250 against red 240 at alpha 255 compares 250 with
    // 240 and passes. The loop stops at the first channel that differs too much.
    for (int k = 0; k < 3 && same; ++k) same = std::abs(p[k] * p[3] / 255 - q[k] * q[3] / 255) <= tol;
    ok += same;
  }
  return 100.0 * ok / n;
}

// Dark pixels by the two-tone rule (red byte below 128), after laying the image on white.
std::vector<bool> binarise(const Image& img) {
  std::vector<bool> fg(std::size_t(img.w) * img.h);
  for (std::size_t i = 0; i < fg.size(); ++i) {
    const std::uint8_t* p = &img.px[i * 4];
    // Transparent pixels become 255 and so count as light. Black at alpha 128 gives 127, dark; at
    // alpha 127 it gives 128, light. Since only red is read, the blue shapes (red 29) are dark,
    // while the logo's red star (216) and the red serif line of the text drawing (176) vanish into
    // the background.
    int r = (p[0] * p[3] + 255 * (255 - p[3])) / 255;
    fg[i] = r < 128;
  }
  return fg;
}

// Both vectors must have the same, non-zero length: the loop indexes b by a's size and the result
// is divided by it.
double agreement(const std::vector<bool>& a, const std::vector<bool>& b) {
  std::size_t ok = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ok += a[i] == b[i];
  return 100.0 * ok / a.size();
}

// Writes opaque black or white, so binarise applied to the result returns exactly the same bits.
Image from_bits(const std::vector<bool>& fg, int w, int h) {
  Image img{w, h, std::vector<std::uint8_t>(fg.size() * 4)};
  for (std::size_t i = 0; i < fg.size(); ++i) {
    std::uint8_t v = fg[i] ? 0 : 255;
    img.px[i * 4] = img.px[i * 4 + 1] = img.px[i * 4 + 2] = v;
    img.px[i * 4 + 3] = 255;
  }
  return img;
}

void write_pbm(const fs::path& p, const std::vector<bool>& fg, int w, int h) {
  std::string s = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (int y = 0; y < h; ++y) {
    // In a binary PBM a set bit is black, the leftmost pixel is the highest bit, and each row
    // starts on a new byte. A row of 10 pixels therefore takes two bytes, the last six bits
    // staying 0; a row of 2048 takes 256.
    for (int x0 = 0; x0 < w; x0 += 8) {
      unsigned char byte = 0;
      for (int k = 0; k < 8; ++k)
        if (x0 + k < w && fg[std::size_t(y) * w + x0 + k]) byte |= 0x80 >> k;
      s += static_cast<char>(byte);
    }
  }
  spit(p, s);
}

// Counts path elements, not shapes: one element with several subpaths counts once.
std::size_t count_paths(const std::string& svg) {
  std::size_t n = 0;
  for (std::size_t at = svg.find("<path"); at != std::string::npos; at = svg.find("<path", at + 1)) ++n;
  return n;
}

struct Run {
  double ms = 0;       // wall time of the process
  double peak_mb = 0;  // its peak resident memory
};

// Runs a command under /usr/bin/time; wall time and peak memory.
Run timed(const std::string& cmd) {
  fs::path mem = work / "mem.txt";
  auto t0 = Clock::now();
  // GNU time writes the peak resident size in KiB to mem.txt, replacing the previous run's figure,
  // and passes on the command's exit status, so must still catches a failure.
  must("/usr/bin/time -f %M -o '" + mem.string() + "' " + cmd + " > /dev/null");
  Run r;
  // Includes starting the shell and time itself, a cost that our program and potrace both bear.
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // KiB to MiB: 153600 becomes 150.
  r.peak_mb = std::atof(slurp(mem).c_str()) / 1024.0;
  return r;
}

// The first run is outside the loop, so the command runs once even for n below 1. The peak memory
// returned belongs to the fastest run; it is not the highest of all runs.
Run best_of(int n, const std::string& cmd) {
  Run best = timed(cmd);
  for (int i = 1; i < n; ++i) {
    Run r = timed(cmd);
    if (r.ms < best.ms) best = r;
  }
  return best;
}

// The values are positional, in the order that the heading of the colour table in main lists them.
// That heading is fixed text, so a change here has to be repeated there.
quorvina::vectorize::TraceOptions page_settings(bool binary) {
  return {binary, 6, 16, 4, 60, 4.0, 45};
}

// In-process time of the vectoriser alone (best of n) and its SVG.
std::pair<double, std::string> trace_in_process(const Image& img, bool binary, int n) {
  // Larger than any real time, so the first run replaces it. n must be at least 1, or this value
  // and an empty SVG are returned.
  double best = 1e300;
  std::string svg;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = quorvina::vectorize::trace_image_job(img.px, img.w, img.h, page_settings(binary));
    // The clock is read before the result is checked or moved, so neither is timed. The SVG kept
    // is the last run's, even when an earlier run was the fastest.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) {
      std::cerr << "trace failed: " << r.error() << "\n";
      std::exit(1);
    }
    best = std::min(best, ms);
    svg = std::move(*r);
  }
  return {best, svg};
}

// The file has no header, so whoever reads it must be given the width and height separately, as
// the command lines in main do.
fs::path save_raw(const std::string& name, const Image& img) {
  fs::path p = work / (name + ".rgba");
  spit(p, std::string_view(reinterpret_cast<const char*>(img.px.data()), img.px.size()));
  return p;
}

// Formatting in a local stream leaves the flags and precision of std::cout untouched.
std::string fixed(double v, int decimals) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(decimals);
  s << v;
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  work = fs::temp_directory_path() / "quorvina-trace-bench";
  for (int i = 1; i < argc; ++i) {
    // Any argument other than --quick is taken as the work folder, and the last one wins.
    std::string a = argv[i];
    if (a == "--quick")
      quick = true;
    else
      work = a;
  }
  // Must come before the first spit, because opening an output stream does not create missing
  // folders.
  fs::create_directories(work);
  const std::string cli = QV_TRACE_CLI;
  const int size = 512;
  const int reps = quick ? 1 : 3;

  struct Source {
    std::string name;
    std::string svg;
    bool two_tone;  // also in the two-tone table
  };
  std::vector<Source> sources = {
      {"logo (flat, crisp edges)", logo(size, true, true), true},
      {"logo (anti-aliased)", logo(size, false, true), true},
      {"text", text(size), true},
      {"photo-like", photo(size), true},
      {"logo on transparent", logo(size, false, false), true},
  };
  // Runs parallel to sources, index for index. Each drawing is rasterised once, so the colour and
  // two-tone tables start from the same pixels.
  std::vector<Image> inputs;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    fs::path p = work / ("input" + std::to_string(i) + ".svg");
    spit(p, sources[i].svg);
    inputs.push_back(render(p, size, size));
  }

  std::cout << "### Colour tracing, page settings (colorPrecision 6, layerDifference 16, filterSpeckle 4, "
               "cornerThreshold 60, lengthThreshold 4, spliceThreshold 45), "
            << size << " x " << size << "\n\n";
  std::cout << "| image | paths | SVG bytes | pixels within 16 | pixels within 32 | trace ms |\n";
  std::cout << "|---|---:|---:|---:|---:|---:|\n";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto [ms, svg] = trace_in_process(inputs[i], false, reps);
    fs::path out = work / ("colour" + std::to_string(i) + ".svg");
    spit(out, svg);
    // Rendering the traced SVG at the input's size lets match compare the two pixel by pixel.
    Image back = render(out, size, size);
    std::cout << "| " << sources[i].name << " | " << count_paths(svg) << " | " << svg.size() << " | "
              << fixed(match(inputs[i], back, 16), 2) << "% | " << fixed(match(inputs[i], back, 32), 2)
              << "% | " << fixed(ms, 1) << " |\n";
  }

  std::cout << "\n### Two-tone tracing beside potrace (default settings) on the same binarised images\n\n";
  std::cout
      << "Agreement: share of pixels whose dark/light state after rendering equals the binarised input. "
         "Times are whole processes (read file, trace, write SVG), best of "
      << reps << ".\n\n";
  std::cout << "| image | ours: agreement | paths | bytes | ms | potrace: agreement | paths | bytes | ms |\n";
  std::cout << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].two_tone) continue;
    // Both programs get the same bits, ours as RGBA and potrace as PBM, so thresholding cannot
    // favour either.
    auto fg = binarise(inputs[i]);
    Image bin = from_bits(fg, size, size);
    fs::path raw = save_raw("binary" + std::to_string(i), bin);
    fs::path ours = work / ("ours" + std::to_string(i) + ".svg");
    Run ro = best_of(reps, "'" + cli + "' '" + raw.string() + "' " + std::to_string(size) + " " +
                               std::to_string(size) + " binary '" + ours.string() + "'");
    fs::path pbm = work / ("binary" + std::to_string(i) + ".pbm");
    write_pbm(pbm, fg, size, size);
    fs::path theirs = work / ("potrace" + std::to_string(i) + ".svg");
    Run rp = best_of(reps, "potrace -s -o '" + theirs.string() + "' '" + pbm.string() + "'");
    std::string so = slurp(ours), sp = slurp(theirs);
    // binarise lays the rendering on white, so areas an SVG leaves unpainted count as light, the
    // same as in the input.
    double ao = agreement(fg, binarise(render(ours, size, size)));
    double ap = agreement(fg, binarise(render(theirs, size, size)));
    std::cout << "| " << sources[i].name << " | " << fixed(ao, 2) << "% | " << count_paths(so) << " | "
              << so.size() << " | " << fixed(ro.ms, 1) << " | " << fixed(ap, 2) << "% | " << count_paths(sp)
              << " | " << sp.size() << " | " << fixed(rp.ms, 1) << " |\n";
  }

  const int big = quick ? 1024 : 2048;
  std::cout << "\n### Speed, " << big << " x " << big << " (whole process: read, trace, write; best of "
            << reps << ")\n\n";
  fs::path big_logo_svg = work / "big_logo.svg", big_photo_svg = work / "big_photo.svg";
  spit(big_logo_svg, logo(big, true, true));
  spit(big_photo_svg, photo(big));
  Image big_logo = render(big_logo_svg, big, big), big_photo = render(big_photo_svg, big, big);
  auto big_fg = binarise(big_logo);
  fs::path logo_raw = save_raw("big_logo", big_logo), photo_raw = save_raw("big_photo", big_photo);
  fs::path bin_raw = save_raw("big_logo_binary", from_bits(big_fg, big, big));
  fs::path pbm = work / "big_logo.pbm";
  write_pbm(pbm, big_fg, big, big);
  // The arguments are positional: input, width, height, mode, output. The colour precision runs
  // further down append one more.
  auto run_cli = [&](const fs::path& raw, const char* mode, const fs::path& out) {
    return best_of(reps, "'" + cli + "' '" + raw.string() + "' " + std::to_string(big) + " " +
                             std::to_string(big) + " " + mode + " '" + out.string() + "'");
  };
  Run logo_colour = run_cli(logo_raw, "color", work / "big_logo_colour.svg");
  Run photo_colour = run_cli(photo_raw, "color", work / "big_photo_colour.svg");
  Run logo_binary = run_cli(bin_raw, "binary", work / "big_logo_binary.svg");
  // Has to be measured before the table is printed, since row divides by its time.
  Run potrace = best_of(
      reps, "potrace -s -o '" + (work / "big_logo_potrace.svg").string() + "' '" + pbm.string() + "'");
  // These calls run in this process on pixels already in memory, so they leave out process start,
  // reading and writing. The gap to the process times above is that overhead.
  auto [logo_ms, logo_svg] = trace_in_process(big_logo, false, reps);
  auto [photo_ms, photo_svg] = trace_in_process(big_photo, false, reps);
  auto [binary_ms, binary_svg] = trace_in_process(from_bits(big_fg, big, big), true, reps);
  std::cout << "| run | paths | SVG bytes | process ms | vectoriser alone ms | peak MB | vs potrace |\n";
  std::cout << "|---|---:|---:|---:|---:|---:|---:|\n";
  // The path count and size come from the file the timed process wrote. The ratio is time over
  // potrace's time, so 300 ms against 150 prints 2.00x and potrace's own row 1.00x. alone arrives
  // as text so that potrace's row can leave it blank.
  auto row = [&](const std::string& name, const fs::path& svg, const Run& r, const std::string& alone) {
    std::string text = slurp(svg);
    std::cout << "| " << name << " | " << count_paths(text) << " | " << text.size() << " | " << fixed(r.ms, 0)
              << " | " << alone << " | " << fixed(r.peak_mb, 0) << " | " << fixed(r.ms / potrace.ms, 2)
              << "x |\n";
  };
  row("ours, colour, flat logo", work / "big_logo_colour.svg", logo_colour, fixed(logo_ms, 0));
  row("ours, colour, photo-like", work / "big_photo_colour.svg", photo_colour, fixed(photo_ms, 0));
  row("ours, two-tone, binarised logo", work / "big_logo_binary.svg", logo_binary, fixed(binary_ms, 0));
  row("potrace, binarised logo", work / "big_logo_potrace.svg", potrace, "");
  std::cout << "\nThe process times include reading the input (16 MiB of RGBA for ours, a 512 KiB PBM for "
               "potrace) and writing the SVG.\n";

  // The photo at every colour precision the page offers up to full: at 7 and 8 nearly every pixel starts
  // as a part of its own (millions of parts), which the shape bounds must let through.
  std::cout << "\n### Photo-like " << big << " x " << big
            << " by colour precision (page settings otherwise; whole process, best of " << reps << ")\n\n";
  std::cout
      << "| colorPrecision | paths | SVG bytes | process ms | peak MB | pixels within 16 | pixels within "
         "32 |\n";
  std::cout << "|---:|---:|---:|---:|---:|---:|---:|\n";
  // 6 is the value page_settings uses, so its row is the baseline for the other two.
  for (int precision : {6, 7, 8}) {
    fs::path out = work / ("big_photo_p" + std::to_string(precision) + ".svg");
    Run r =
        best_of(reps, "'" + cli + "' '" + photo_raw.string() + "' " + std::to_string(big) + " " +
                          std::to_string(big) + " color '" + out.string() + "' " + std::to_string(precision));
    std::string text = slurp(out);
    // Compared with big_photo, the pixels the trace started from, so the loss shown is that of
    // tracing and rendering back, not of the original drawing.
    Image back = render(out, big, big);
    std::cout << "| " << precision << " | " << count_paths(text) << " | " << text.size() << " | "
              << fixed(r.ms, 0) << " | " << fixed(r.peak_mb, 0) << " | "
              << fixed(match(big_photo, back, 16), 2) << "% | " << fixed(match(big_photo, back, 32), 2)
              << "% |\n";
  }
  // The work files are left in place for inspection; another run in the same folder overwrites
  // those with the same names.
  std::cout << "\nWork files: " << work.string() << "\n";
  return 0;
}
