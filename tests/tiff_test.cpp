// The channel TIFF commands through the real host: a file written band by band is read back by libtiff's
// tools, ImageMagick, exiftool and libtiff itself; failures leave neither the target nor the temporary file.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/host.hpp"

namespace {

namespace fs = std::filesystem;
using quorvina::testing::Host;
using quorvina::testing::Response;
using quorvina::testing::TempDir;

// The one file a page may write without a dialog: the user library in Documents.
fs::path writable_target(Host& host) {
  fs::create_directories(host.documents());
  return host.documents() / "Biblioteca Quorvina.qvlib";
}

// Returns what the command printed, standard error included, so a tool that is missing or
// complains shows up in the text the tests match. The exit status is dropped when the pipe closes.
// In a pipeline the redirection applies to its last program alone.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

// Single quotes keep spaces and other shell characters in the path literal; the path itself must
// hold no single quote.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Builds the `meta` argument of tiff_begin without comparing the number of names and colours, so
// that BeginRefusals can send lists that don't match.
nlohmann::json meta(std::uint32_t w, std::uint32_t h, std::vector<std::string> names,
                    std::vector<std::array<int, 3>> colors, double dpi = 150) {
  return {{"width", w}, {"height", h}, {"dpi", dpi}, {"names", names}, {"colors", colors}};
}

// A band of `rows` rows starting at `first`: RGBA from the pixel position, coverage planes after it.
std::string band(std::uint32_t w, std::uint32_t first, std::uint32_t rows, std::size_t spots) {
  // Pixels in this band, which is also the size in bytes of one coverage plane.
  const std::size_t p = static_cast<std::size_t>(w) * rows;
  std::string b(p * (4 + spots), '\0');
  for (std::size_t i = 0; i < p; ++i) {
    // `y` counts from the top of the picture, not of the band, so the same pixel gets the same
    // bytes however the picture is cut. The reading test relies on this to rebuild single rows.
    // With w = 1000 and first = 1024, i = 2500 gives x = 500, y = 1026 and, modulo 256, the bytes
    // 244, 2, 246 and alpha 252.
    std::size_t x = i % w, y = first + i / w;
    b[4 * i] = static_cast<char>(x);
    b[4 * i + 1] = static_cast<char>(y);
    b[4 * i + 2] = static_cast<char>(x + y);
    b[4 * i + 3] = static_cast<char>(255 - (x % 7));
    // Unlike the interleaved RGBA, each spot has a plane of its own: plane k starts at byte 4p +
    // kp. The factor k + 1 makes the planes differ, so swapped channels would be noticed.
    for (std::size_t k = 0; k < spots; ++k)
      b[4 * p + k * p + i] = static_cast<char>((x * (k + 1) + y * 3) & 0xFF);
  }
  return b;
}

// The body is nothing but the band's bytes, so the job number travels in the x-job header.
Response rows(Host& host, std::uint32_t job, std::string body) {
  return host.invoke_raw("tiff_rows", std::move(body), {{"x-job", std::to_string(job)}});
}

// Opens a job and returns its number. A refusal marks the test as failed but doesn't end it, and
// gives 0, which can't be mistaken for a job as numbering starts at 1.
std::uint32_t begin(Host& host, const fs::path& path, const nlohmann::json& m) {
  auto r = host.invoke("tiff_begin", {{"path", path.string()}, {"meta", m}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? r.json().get<std::uint32_t>() : 0;
}

// libtiff, loaded at run time so that only this test needs it.
struct LibTiff {
  // Must stay the first member: members are initialised in order of declaration, and each `sym`
  // call below reads it. When the library can't be loaded, all the pointers are null.
  void* handle = dlopen("libtiff.so.6", RTLD_NOW);
  // decltype takes the type from tiffio.h without using the function, so no link against libtiff
  // is needed.
  decltype(&TIFFOpen) open = sym<decltype(&TIFFOpen)>("TIFFOpen");
  decltype(&TIFFClose) close = sym<decltype(&TIFFClose)>("TIFFClose");
  decltype(&TIFFGetField) get = sym<decltype(&TIFFGetField)>("TIFFGetField");
  decltype(&TIFFReadScanline) scanline = sym<decltype(&TIFFReadScanline)>("TIFFReadScanline");
  decltype(&TIFFScanlineSize) scanline_size = sym<decltype(&TIFFScanlineSize)>("TIFFScanlineSize");
  template <class F>
  F sym(const char* name) {
    // A null handle is not passed on, because dlsym on Linux would read it as RTLD_DEFAULT and
    // search the libraries already loaded.
    return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
  }
};

// The second job is opened on the same target while the first is still open; both can be aborted
// and no temporary file stays behind.
TEST(Tiff, JobNumbersStartAtOne) {
  Host host;
  fs::path target = writable_target(host);
  EXPECT_EQ(begin(host, target, meta(10, 10, {}, {})), 1u);
  EXPECT_EQ(begin(host, target, meta(10, 10, {}, {})), 2u);
  EXPECT_EQ(host.invoke("tiff_abort", {{"job", 1}}).body, "null");
  EXPECT_EQ(host.invoke("tiff_abort", {{"job", 2}}).body, "null");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST(Tiff, WrittenFileIsReadByRealReaders) {
  Host host;
  fs::path target = writable_target(host);
  const std::uint32_t w = 1000, h = 3000;
  std::uint32_t job =
      begin(host, target, meta(w, h, {"Flúor", "Blanco"}, {{255, 128, 0}, {10, 20, 30}}, 150));
  ASSERT_NE(job, 0u);
  std::uint32_t first = 0;
  // 1024 + 1024 + 952 = 3000 rows, the full height, with a last band shorter than the others.
  for (std::uint32_t n : {1024u, 1024u, 952u}) {
    auto r = rows(host, job, band(w, first, n, 2));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "null");
    first += n;
  }
  // Until the finish, the rows are in the .tmp file beside the target, and the target's name
  // doesn't exist yet.
  EXPECT_TRUE(fs::exists(target.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(target));
  auto fin = host.invoke("tiff_finish", {{"job", job}});
  ASSERT_EQ(fin.status, 200) << fin.body;
  EXPECT_EQ(fin.body, "null");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  ASSERT_TRUE(fs::exists(target));

  TempDir dir;
  // The readers get a copy with a TIFF extension, since the target's own name ends in .qvlib.
  fs::path tif = dir.path() / "marker.tif";
  fs::copy_file(target, tif);

  std::string info = run("tiffinfo " + quoted(tif));
  EXPECT_THAT(info, ::testing::HasSubstr("Image Width: 1000 Image Length: 3000"));
  // Four samples of RGBA and one for each of the two spots.
  EXPECT_THAT(info, ::testing::HasSubstr("Samples/Pixel: 6"));
  EXPECT_THAT(info, ::testing::HasSubstr("Bits/Sample: 8"));
  EXPECT_THAT(info, ::testing::HasSubstr("Extra Samples: 3<unassoc-alpha, unspecified, unspecified>"));
  EXPECT_THAT(info, ::testing::HasSubstr("Resolution: 150, 150 pixels/inch"));
  EXPECT_THAT(info, ::testing::Not(::testing::HasSubstr("Error")));

  std::string dump = run("tiffdump " + quoted(tif));
  // The count of 1 before the bracket means a single strip, although the rows came in three bands.
  EXPECT_THAT(dump, ::testing::HasSubstr("StripOffsets (273) LONG (4) 1<"));
  EXPECT_THAT(dump, ::testing::HasSubstr("34377 (0x8649) UNDEFINED (7)"));

  // The [0] restricts ImageMagick to the first image in the file.
  std::string identify = run("identify -format '%w %h %[channels]' " + quoted(tif) + "[0]");
  EXPECT_THAT(identify, ::testing::HasSubstr("1000 3000"));
  EXPECT_THAT(run("identify -format '%[tiff:alpha] %z' " + quoted(tif)),
              ::testing::HasSubstr("unassociated 8"));

  // The channel names are Latin-1 bytes in the file; exiftool shows them as text.
  std::string all = run("exiftool -a -u -s -charset Latin " + quoted(tif));
  EXPECT_THAT(all, ::testing::HasSubstr("Blanco")) << all;
  // Accepts the accented name either converted to UTF-8 or as the raw Latin-1 byte.
  EXPECT_THAT(all, ::testing::AnyOf(::testing::HasSubstr("Flúor"), ::testing::HasSubstr("Fl\xFAor"))) << all;
  std::string display =
      run("exiftool -a -u -b -DisplayInfo " + quoted(tif) + " | od -An -tx1 -v | tr -d ' \\n'");
  // Each 8-bit colour part appears widened to 16 bits by repeating its byte: 255, 128, 0 as ffff
  // 8080 0000, and 10, 20, 30 as 0a0a 1414 1e1e.
  EXPECT_THAT(display, ::testing::HasSubstr("00000001"
                                            "0000ffff80800000000000640200"
                                            "00000a0a14141e1e0000006402"))
      << display << "\n"
      << all;

  LibTiff lib;
  ASSERT_TRUE(lib.open && lib.scanline) << "libtiff.so.6 not found";
  TIFF* t = lib.open(tif.c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::uint16_t spp = 0;
  lib.get(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  EXPECT_EQ(spp, 6);
  std::vector<unsigned char> line(static_cast<std::size_t>(lib.scanline_size(t)));
  // Six interleaved bytes per pixel; the indexing below stays inside the buffer only if this
  // holds.
  ASSERT_EQ(line.size(), w * 6u);
  bool same = true;
  // `same` ends both loops at the first differing pixel, so a broken file gives one failure
  // instead of millions.
  for (std::uint32_t y = 0; y < h && same; ++y) {
    ASSERT_EQ(lib.scanline(t, line.data(), y, 0), 1) << y;
    std::string b = band(w, y, 1, 2);
    for (std::uint32_t x = 0; x < w && same; ++x) {
      for (int c = 0; c < 4; ++c) same = same && line[6 * x + c] == static_cast<unsigned char>(b[4 * x + c]);
      // Spots are stored inverted, as 255 minus the coverage sent: at x = 10, y = 2, k = 1 the
      // band holds 10 * 2 + 2 * 3 = 26 and the file must hold 229. The rebuilt band is one row
      // high, so its planes are w bytes apart.
      for (int k = 0; k < 2; ++k)
        same = same && line[6 * x + 4 + k] == 255 - static_cast<unsigned char>(b[4 * w + k * w + x]);
      if (!same) ADD_FAILURE() << "pixel " << x << "," << y;
    }
  }
  // Asks again for the last row after the pass in order, so stepping back in the file must work
  // too.
  ASSERT_EQ(lib.scanline(t, line.data(), h - 1, 0), 1);
  lib.close(t);
}

TEST(Tiff, FinishedFileKeepsTheModeAndOwnerOfTheOneItReplaces) {
  Host host;
  fs::path target = writable_target(host);
  { std::ofstream(target) << "the old library"; }
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // Giving a file to another owner needs root, so ownership is checked only in that case.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  }
  std::uint32_t job = begin(host, target, meta(10, 10, {}, {}));
  // Nobody else can open the file while it is written either.
  EXPECT_EQ(quorvina::testing::mode_bits(target.string() + ".tmp"), 0600u);
  ASSERT_EQ(rows(host, job, band(10, 0, 10, 0)).body, "null");
  auto fin = host.invoke("tiff_finish", {{"job", job}});
  ASSERT_EQ(fin.status, 200) << fin.body;
  EXPECT_EQ(quorvina::testing::mode_bits(target), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  if (as_root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // Without this, a finish that left the old file untouched would pass the mode and owner checks.
  EXPECT_NE(quorvina::testing::slurp(target), "the old library");
}

TEST(Tiff, BandChecksAndJobHeader) {
  Host host;
  fs::path target = writable_target(host);
  std::uint32_t job = begin(host, target, meta(1000, 20, {"A", "B"}, {{0, 0, 0}, {1, 1, 1}}));
  ASSERT_EQ(job, 1u);
  // A row takes 1000 * 6 = 6000 bytes, so 60001 bytes are ten rows and one byte over. The refused
  // band adds no rows, or the finish below would not find exactly 20.
  auto bad = rows(host, job, std::string(1000 * 6 * 10 + 1, '\0'));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Las filas del TIFF no tienen el tamaño esperado");
  EXPECT_EQ(rows(host, job, "").body, "null");  // an empty band counts no rows
  // Both spellings are read as job 1, and each sends ten rows, which together fill the height of
  // 20.
  for (const char* good : {"+1", "0001"}) {
    auto r = host.invoke_raw("tiff_rows", std::string(1000 * 6 * 10, '\0'), {{"x-job", good}});
    EXPECT_EQ(r.body, "null") << good;
  }
  // 4294967296 is 2^32, one more than a 32-bit job number can hold.
  for (const char* header : {"-1", "1a", "", "4294967296", "+"}) {
    auto r = host.invoke_raw("tiff_rows", std::string(), {{"x-job", header}});
    EXPECT_EQ(r.body, "Falta el trabajo") << header;
  }
  EXPECT_EQ(host.invoke_raw("tiff_rows", "").body, "Falta el trabajo");
  auto json_body = host.invoke("tiff_rows", nlohmann::json::object(), {{"x-job", "1"}});
  EXPECT_EQ(json_body.body, "Se esperaban datos binarios");
  EXPECT_EQ(rows(host, 99, "").body, "El TIFF ya no está abierto");
  EXPECT_EQ(host.invoke("tiff_finish", {{"job", job}}).body, "null");  // 20 rows arrived
  EXPECT_EQ(rows(host, job, "").body, "El TIFF ya no está abierto");
  EXPECT_EQ(host.invoke("tiff_finish", {{"job", job}}).body, "El TIFF ya no está abierto");
  // Unlike rows and finish, an abort of a job already closed succeeds, so a caller may abort
  // without knowing how the job ended.
  EXPECT_EQ(host.invoke("tiff_abort", {{"job", job}}).body, "null");
  EXPECT_EQ(host.invoke("tiff_finish", {{"job", "x"}}).status, 400);
}

TEST(Tiff, BeginRefusals) {
  Host host;
  fs::path target = writable_target(host);
  fs::path elsewhere = host.documents() / "otro.tif";
  // The width of 0 is invalid as well, yet the answer is about permission: the path is checked
  // before the measures.
  auto denied = host.invoke("tiff_begin", {{"path", elsewhere.string()}, {"meta", meta(0, 10, {}, {})}});
  EXPECT_EQ(denied.body, "Quorvina no tiene permiso para escribir " + elsewhere.string());
  struct Case {
    nlohmann::json meta;
    const char* text;
  } cases[] = {
      {meta(0, 10, {}, {}), "El pedido de TIFF no es válido"},
      {meta(10, 0, {}, {}), "El pedido de TIFF no es válido"},
      {meta(10, 10, {"a", "b", "c"}, {{0, 0, 0}, {0, 0, 0}}), "El pedido de TIFF no es válido"},
      {meta(25000, 35001, {}, {}),
       "El TIFF con canales queda demasiado grande: bajá la resolución o partí la tizada en hojas."},
  };
  for (const auto& c : cases) {
    auto r = host.invoke("tiff_begin", {{"path", target.string()}, {"meta", c.meta}});
    EXPECT_EQ(r.body, c.text) << c.meta.dump();
  }
  // Names and colours match in number here, so it is the count of 256 that is refused.
  std::vector<std::string> many(256, "x");
  std::vector<std::array<int, 3>> colours(256, {0, 0, 0});
  EXPECT_EQ(host.invoke("tiff_begin", {{"path", target.string()}, {"meta", meta(1, 1, many, colours)}}).body,
            "El pedido de TIFF no es válido");
  // Fields of the wrong type or range fail the reading of the argument.
  for (auto m : {meta(10, 10, {"a"}, {{256, 0, 0}}), nlohmann::json{{"width", -1}}}) {
    // These answers name the argument, unlike the fixed text for values that can be read but make
    // no valid picture.
    auto r = host.invoke("tiff_begin", {{"path", target.string()}, {"meta", m}});
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, ::testing::HasSubstr("meta")) << r.body;
  }
  auto two = nlohmann::json{{"width", 1}, {"height", 1}, {"dpi", 72}, {"names", {"a"}}, {"colors", {{1, 2}}}};
  EXPECT_THAT(host.invoke("tiff_begin", {{"path", target.string()}, {"meta", two}}).body,
              ::testing::HasSubstr("invalid length 2"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST(Tiff, FinishWithRowsMissingOrExtraLeavesNothing) {
  Host host;
  fs::path target = writable_target(host);
  // Half the rows and then half too many. The surplus is accepted when sent; the finish compares
  // the total and gives the same text for both. The second round also shows that a failed finish
  // leaves the path free for a new job.
  for (std::uint32_t sent : {5u, 15u}) {
    std::uint32_t job = begin(host, target, meta(100, 10, {"A"}, {{1, 2, 3}}));
    ASSERT_EQ(rows(host, job, band(100, 0, sent, 1)).body, "null");
    auto fin = host.invoke("tiff_finish", {{"job", job}});
    EXPECT_EQ(fin.body, "Faltan filas en el TIFF");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    EXPECT_EQ(host.invoke("tiff_abort", {{"job", job}}).body, "null");
  }
}

TEST(Tiff, FailedWriteNeverTouchesTheTarget) {
  // The host runs with a file size limit of 256 KiB (and SIGXFSZ ignored), so large writes fail.
  TempDir bin;
  fs::path wrapper = bin.path() / "quorvina-limited";
  {
    // The enclosing block closes the stream before the host starts: the script must be flushed,
    // and Linux refuses to execute a file still open for writing. An ignored signal and the limit
    // both survive exec, so the host sees a failed write instead of being killed.
    std::ofstream s(wrapper);
    s << "#!/bin/sh\ntrap '' XFSZ\nulimit -f 256\nexec '" << quorvina::testing::quorvina_executable().string()
      << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  Host host(Host::Options{.executable = wrapper});
  fs::path target = writable_target(host);
  { std::ofstream(target) << "the old library"; }

  // Rows written past the limit: the band fails with the save text; the job stays open for the abort.
  std::uint32_t job = begin(host, target, meta(1000, 1000, {}, {}));
  auto r = rows(host, job, band(1000, 0, 500, 0));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, ::testing::StartsWith("No se pudo guardar: "));
  // 27 is EFBIG on Linux, the error of a write past the file size limit.
  EXPECT_THAT(r.body, ::testing::HasSubstr("(os error 27)"));
  EXPECT_EQ(host.invoke("tiff_abort", {{"job", job}}).body, "null");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  // Everything fits in the buffer until the finish, whose flush then fails.
  job = begin(host, target, meta(300, 300, {}, {}));
  ASSERT_EQ(rows(host, job, band(300, 0, 300, 0)).body, "null");
  auto fin = host.invoke("tiff_finish", {{"job", job}});
  EXPECT_THAT(fin.body, ::testing::StartsWith("No se pudo guardar: "));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  // Read after both failures, so neither the aborted job nor the failed finish may have changed
  // the old content.
  std::ifstream in(target);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "the old library");
}

}  // namespace
