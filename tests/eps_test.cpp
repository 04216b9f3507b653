// convert_eps_to_pdf through the real host: the real Ghostscript on the project's EPS, AI and PS fixtures,
// stand-in gs programs on PATH, and the read permission checked before anything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "support/host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvina::testing::Host;
using quorvina::testing::slurp;
using quorvina::testing::TempDir;
using quorvina::testing::write_program;

const fs::path kFixtures = fs::path(QV_TESTS_DIR) / "fixtures" / "eps";

// Paths travel in x-path with their "/" as they are.
std::string percent_encode(std::string_view text) {
  // The second argument lists the punctuation left as it is. A "%" in a file name is not among it
  // and travels as %25, which matters for the names tried further down.
  return quorvina::testing::percent_encode(text, "-_.~/");
}

// A fixture handed to the host the way the page can: a temporary path from temp_file_path (which only
// gives out ".pdf" names, so "shape.eps" travels as "shape.eps.pdf"; Ghostscript goes by the content),
// written with write_file. The path is then in the host's file scope.
fs::path place(Host& host, const std::string& fixture, const std::string& as = "") {
  auto named = host.invoke("temp_file_path", {{"name", (as.empty() ? fixture : as) + ".pdf"}});
  // EXPECT and not ASSERT, because Google Test allows ASSERT only in functions that return void. A
  // failure is therefore recorded but does not stop the helper.
  EXPECT_EQ(named.status, 200) << named.body;
  fs::path target = named.json().get<std::string>();
  auto written = host.invoke_raw("write_file", slurp(kFixtures / fixture),
                                 {{"x-path", percent_encode(target.string())}});
  EXPECT_EQ(written.status, 200) << written.body;
  return target;
}

// The strings stay empty when pdfinfo prints no matching line, so a comparison with an expected
// value fails instead of reading leftovers.
struct PdfInfo {
  bool ok = false;
  std::string pages, size, text;
};

PdfInfo pdfinfo(const fs::path& pdf) {
  PdfInfo info;
  fs::path out = pdf.string() + ".pdfinfo";
  // The single quotes protect spaces and most shell characters, but a path containing a single
  // quote would end them early. Error output goes to the same file, so info.text can explain a
  // failure.
  std::string command = "pdfinfo '" + pdf.string() + "' > '" + out.string() + "' 2>&1";
  info.ok = std::system(command.c_str()) == 0;
  info.text = slurp(out);
  fs::remove(out);
  std::smatch m;
  if (std::regex_search(info.text, m, std::regex("Pages: +([0-9]+)"))) info.pages = m[1];
  // Captures only the numbers: "Page size: 144 x 72 pts" gives "144 x 72", and anything after pts,
  // such as a paper name, is left out.
  if (std::regex_search(info.text, m, std::regex("Page size: +([0-9.]+ x [0-9.]+) pts"))) info.size = m[1];
  return info;
}

TEST(ConvertEps, RealGhostscriptOnTheFixtures) {
  if (!fs::exists("/usr/bin/gs")) GTEST_SKIP() << "Ghostscript is not installed";
  Host host;
  struct Case {
    std::string fixture, pages, size;
  };
  // Sizes are in points, 72 to the inch, so 144 x 72 is two inches by one. They match the drawing
  // and not a default paper size, and pages.ps checks that a second page is kept.
  const std::vector<Case> cases = {
      {"shape.eps", "1", "144 x 72"},
      {"legacy.ai", "1", "200 x 100"},
      {"pdf-compatible.ai", "1", "200 x 100"},
      {"pages.ps", "2", "300 x 200"},
  };
  // The process id and a number make up the output name. The set below collects the paths, and its
  // final size shows that no two conversions shared one.
  const std::regex name("quorvina-eps-" + std::to_string(host.pid()) + "-[0-9]+\\.pdf");
  std::set<std::string> outputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    fs::path input = place(host, c.fixture);
    auto res = host.invoke("convert_eps_to_pdf", {{"path", input.string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    fs::path pdf = res.json().get<std::string>();
    EXPECT_EQ(pdf.parent_path(), host.tmp());
    EXPECT_TRUE(std::regex_match(pdf.filename().string(), name)) << pdf;
    outputs.insert(pdf.string());

    PdfInfo info = pdfinfo(pdf);
    EXPECT_TRUE(info.ok) << info.text;
    EXPECT_EQ(info.pages, c.pages);
    EXPECT_EQ(info.size, c.size);

    // A conversion opens its result to the page for reading only: read_file returns the whole PDF,
    // while write_file is refused and must leave the file as it was.
    auto read = host.invoke("read_file", {{"path", pdf.string()}});
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_TRUE(read.body.starts_with("%PDF-"));
    EXPECT_TRUE(read.body == slurp(pdf));
    auto write = host.invoke_raw("write_file", "overwritten", {{"x-path", percent_encode(pdf.string())}});
    EXPECT_EQ(write.status, 400);
    EXPECT_EQ(write.body, "Quorvina no tiene permiso para escribir " + pdf.string());
    EXPECT_TRUE(slurp(pdf).starts_with("%PDF-"));
  }
  EXPECT_EQ(outputs.size(), cases.size());
}

TEST(ConvertEps, BrokenFileAndAwkwardNames) {
  if (!fs::exists("/usr/bin/gs")) GTEST_SKIP() << "Ghostscript is not installed";
  Host host;
  fs::path broken = place(host, "broken.eps");
  auto res = host.invoke("convert_eps_to_pdf", {{"path", broken.string()}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Ghostscript no pudo leer este archivo.");

  // Names with PostScript string characters and "%" reach Ghostscript as the file they name.
  for (std::string as : {"-dNOSAFER (x) \\y.eps", "%stdin.eps", "@list.eps"}) {
    SCOPED_TRACE(as);
    fs::path input = place(host, "shape.eps", as);
    auto converted = host.invoke("convert_eps_to_pdf", {{"path", input.string()}});
    ASSERT_EQ(converted.status, 200) << converted.body;
    EXPECT_EQ(pdfinfo(converted.json().get<std::string>()).size, "144 x 72");
  }
}

// A stand-in gs that leaves a mark when it runs, records its arguments and writes a small output file.
std::string recording_gs(const fs::path& record) {
  // The record holds one argument to a line and is replaced on each run, so its mere existence
  // shows that gs ran. The loop strips the -sOutputFile= prefix to find where to write, and the
  // doubled percent sign is how printf prints one.
  return "#!/bin/bash\n"
         "printf '%s\\n' \"$@\" > '" +
         record.string() +
         "'\n"
         "for a in \"$@\"; do case $a in -sOutputFile=*) out=${a#-sOutputFile=};; esac; done\n"
         "printf '%%PDF-1.4 stand-in\\n' > \"$out\"\n";
}

TEST(ConvertEps, RefusedBeforeGhostscriptIsLookedFor) {
  TempDir bin;
  fs::path record = bin.path() / "ran";
  write_program(bin.path() / "gs", recording_gs(record));
  Host host(Host::Options{.path_prepend = {bin.path().string()}});
  // This file exists and is valid, but its path was never handed to the host, so permission is the
  // only ground for refusal.
  const fs::path outside = kFixtures / "shape.eps";
  auto res = host.invoke("convert_eps_to_pdf", {{"path", outside.string()}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Quorvina no tiene permiso para leer " + outside.string());
  EXPECT_FALSE(fs::exists(record));
  for (const auto& e : fs::directory_iterator(host.tmp()))
    EXPECT_FALSE(e.path().filename().string().starts_with("quorvina-eps-")) << e.path();

  // No path, a path of the wrong type, and only an unknown key. Each must be refused with a
  // message that names the argument, again without running gs.
  for (const json& args : {json::object(), json{{"path", 7}}, json{{"other", "x"}}}) {
    auto bad = host.invoke("convert_eps_to_pdf", args);
    EXPECT_EQ(bad.status, 400) << args.dump();
    EXPECT_THAT(bad.body, ::testing::HasSubstr("path")) << args.dump();
  }
  EXPECT_FALSE(fs::exists(record));
}

TEST(ConvertEps, StandInsOnPathComeBeforeTheInstalledCopy) {
  TempDir bin;
  fs::path record = bin.path() / "args";
  write_program(bin.path() / "first" / "gs", recording_gs(record));
  // The first directory does not exist, so the search has to pass over it and go on to the next
  // one.
  Host host(
      Host::Options{.path_prepend = {(bin.path() / "missing").string(), (bin.path() / "first").string()}});
  fs::path input = place(host, "shape.eps");
  auto res = host.invoke("convert_eps_to_pdf", {{"path", input.string()}});
  ASSERT_EQ(res.status, 200) << res.body;
  std::string pdf = res.json();
  EXPECT_EQ(slurp(pdf), "%PDF-1.4 stand-in\n");
  // The whole command line is fixed here, order included: options first, then the output file, and
  // the input last. A new flag in the host must be added to this text.
  EXPECT_EQ(slurp(record),
            "-dSAFER\n-dBATCH\n-dNOPAUSE\n-dQUIET\n-dEPSCrop\n-dNoOutputFonts\n-sDEVICE=pdfwrite\n"
            "-sOutputFile=" +
                pdf + "\n" + input.string() + "\n");

  // Ends well without writing anything: not a conversion.
  write_program(bin.path() / "first" / "gs", "#!/bin/sh\nexit 0\n");
  // The exit status alone is not enough, since the program ended with 0 but left no PDF. The same
  // host sees the replaced script, so gs is run afresh on each call.
  res = host.invoke("convert_eps_to_pdf", {{"path", input.string()}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Ghostscript no pudo leer este archivo.");

  // A gs that cannot be started is reported, not skipped.
  write_program(bin.path() / "first" / "gs", "#!/bin/sh\nexit 0\n", /*executable=*/false);
  // The file is still first on PATH but lacks execute permission, which gives error 13. The host
  // must stop there and not fall back to an installed Ghostscript further along.
  res = host.invoke("convert_eps_to_pdf", {{"path", input.string()}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "No se pudo iniciar Ghostscript: Permission denied (os error 13)");
}

TEST(ConvertEps, ConversionsRunSideBySideWithTheirOwnFiles) {
  TempDir bin;
  // Sleeps long enough for the calls to overlap, then writes its last argument, the input path,
  // into the output. Taking the last argument with ${@: -1} is bash syntax, hence the bash first
  // line.
  write_program(bin.path() / "gs",
                "#!/bin/bash\nsleep 0.4\n"
                "for a in \"$@\"; do case $a in -sOutputFile=*) out=${a#-sOutputFile=};; esac; done\n"
                "printf '%%PDF-1.4 %s\\n' \"${@: -1}\" > \"$out\"\n");
  Host host(Host::Options{.path_prepend = {bin.path().string()}});
  std::vector<fs::path> inputs;
  for (int i = 0; i < 4; ++i) inputs.push_back(place(host, "shape.eps", "copy" + std::to_string(i) + ".eps"));
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<quorvina::testing::Response>> calls;
  // std::launch::async forces a thread for each call. With a deferred launch they would run one by
  // one inside get() and miss the time limit.
  for (const fs::path& in : inputs)
    calls.push_back(std::async(std::launch::async, [&host, in] {
      return host.invoke("convert_eps_to_pdf", {{"path", in.string()}});
    }));
  std::set<std::string> outputs;
  // Results are collected in the order of the inputs, so index i pairs each PDF with its source,
  // and a mixed-up output would show another input's path.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto res = calls[i].get();
    ASSERT_EQ(res.status, 200) << res.body;
    std::string pdf = res.json();
    outputs.insert(pdf);
    EXPECT_EQ(slurp(pdf), "%PDF-1.4 " + inputs[i].string() + "\n");
  }
  EXPECT_EQ(outputs.size(), inputs.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // not one after the other (4 x 0.4 s)
}

}  // namespace
