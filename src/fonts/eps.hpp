// EPS, AI and PS files converted to PDF by Ghostscript, an outside program run as a watched child
// process, so that the page can read them with its PDF reader.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/command.hpp"
#include "platform/platform.hpp"

namespace quorvina::fonts {

namespace fs = std::filesystem;

// How one conversion finds and watches Ghostscript; the defaults are the real ones, tests shorten them.
struct GhostscriptRun {
  std::vector<fs::path> candidates;     // tried in order; the first regular file is used
  fs::path output_dir;                  // where the PDF is written
  std::chrono::seconds limit{181};      // ended once this many whole seconds have passed
  std::chrono::milliseconds poll{100};  // pause between two checks of the process
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The real setting: ghostscript_candidates(), the temporary folder, 181 s and 100 ms.
GhostscriptRun default_ghostscript_run();

// The executables to try: "gs" in each absolute entry of PATH (":"-separated; empty and relative entries
// are passed over), then /usr/bin/gs and /usr/local/bin/gs.
std::vector<fs::path> ghostscript_candidates();
std::vector<fs::path> ghostscript_candidates(const char* path_variable);

// The command line after the program name. The input goes last as a file name even when it begins with
// "-", "@" or "%" (a relative path is given a "./" prefix); a "%" of the output path is doubled because
// Ghostscript reads it as a page-number format.
std::vector<std::string> ghostscript_arguments(const std::string& output_path, const std::string& input_path);

// A fresh output file "quorvina-eps-<pid>-<ms>.pdf" in `dir`, created empty and exclusively (mode 0600)
// so that no other file or link can stand in its place; the milliseconds move on past any name already
// taken. The error is the system's description.
std::expected<fs::path, std::string> create_output_file(const fs::path& dir);

// A PDF path; none when no Ghostscript was found; or the failure text.
using EpsOutcome = std::expected<std::optional<std::string>, std::string>;

EpsOutcome eps_to_pdf_job(const std::string& path, platform::Platform& platform);
EpsOutcome eps_to_pdf_job(const std::string& path, platform::Platform& platform, const GhostscriptRun& run);

// convert_eps_to_pdf.
std::span<const host::Command> eps_commands();

}  // namespace quorvina::fonts
