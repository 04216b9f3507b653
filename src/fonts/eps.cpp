// EPS to PDF through Ghostscript: finding the executable, the command line, the watched run.
#include "fonts/eps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>

#include "host/app.hpp"
#include "host/errors.hpp"
#include "host/file_scope.hpp"
#include "host/folders.hpp"
#include "host/utf8.hpp"
#include "platform/process.hpp"

namespace quorvina::fonts {

using namespace host;
namespace {

constexpr std::string_view kCannotRead = "Ghostscript no pudo leer este archivo.";
constexpr std::string_view kTooSlow = "Ghostscript tardó demasiado en leer este archivo.";
constexpr std::string_view kCannotStart = "No se pudo iniciar Ghostscript: ";

// How many taken names create_output_file steps past before it gives up.
constexpr int kNameAttempts = 1000;

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The last milliseconds value used for a name in this process: two conversions in the same millisecond
// get different names.
std::atomic<std::uint64_t> last_name_ms{0};

std::uint64_t next_name_ms() {
  std::uint64_t ms = now_ms();
  std::uint64_t last = last_name_ms.load();
  std::uint64_t chosen;
  do {
    chosen = ms > last ? ms : last + 1;
  } while (!last_name_ms.compare_exchange_weak(last, chosen));
  return chosen;
}

bool written_regular_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

std::vector<fs::path> ghostscript_candidates(const char* path_variable) {
  std::vector<fs::path> out;
  if (path_variable) {
    std::string_view rest(path_variable);
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // An empty or relative entry would name a program relative to the working folder.
      if (!entry.empty() && entry.front() == '/') out.push_back(fs::path(std::string(entry)) / "gs");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  out.emplace_back("/usr/bin/gs");
  out.emplace_back("/usr/local/bin/gs");
  return out;
}

std::vector<fs::path> ghostscript_candidates() {
  return ghostscript_candidates(std::getenv("PATH"));
}

GhostscriptRun default_ghostscript_run() {
  GhostscriptRun run;
  run.candidates = ghostscript_candidates();
  run.output_dir = temp_dir();
  return run;
}

std::vector<std::string> ghostscript_arguments(const std::string& output_path,
                                               const std::string& input_path) {
  std::string output = "-sOutputFile=";
  if (output_path.empty() || output_path.front() != '/') output += "./";
  for (char c : output_path) {
    output += c;
    if (c == '%') output += '%';
  }
  // Ghostscript takes an argument that begins with "-" or "@" as a switch or an argument file and one that
  // begins with "%" as a device; "./" keeps a relative name a plain file name, and an absolute one is safe.
  std::string input = input_path;
  if (input.empty() || input.front() != '/') input = "./" + input;
  return {"-dSAFER",         "-dBATCH",           "-dNOPAUSE",       "-dQUIET",       "-dEPSCrop",
          "-dNoOutputFonts", "-sDEVICE=pdfwrite", std::move(output), std::move(input)};
}

std::expected<fs::path, std::string> create_output_file(const fs::path& dir) {
  const std::string pid = std::to_string(::getpid());
  int error = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path path = dir / ("quorvina-eps-" + pid + "-" + std::to_string(next_name_ms()) + ".pdf");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    error = errno;
    if (error != EEXIST) break;
  }
  return std::unexpected(os_error(error));
}

EpsOutcome eps_to_pdf_job(const std::string& path, platform::Platform& platform, const GhostscriptRun& run) {
  std::optional<fs::path> executable;
  for (const fs::path& candidate : run.candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      executable = candidate;
      break;
    }
  }
  if (!executable) return std::optional<std::string>{};

  auto output = create_output_file(run.output_dir);
  if (!output) return std::unexpected(std::string(kCannotStart) + output.error());

  auto child = platform.spawn(executable->native(), ghostscript_arguments(output->native(), path));
  if (!child) {
    std::error_code ec;
    fs::remove(*output, ec);  // our empty placeholder: Ghostscript never ran
    return std::unexpected(std::string(kCannotStart) + child.error());
  }
  platform::ChildProcess& process = **child;

  const auto start = run.now();
  while (true) {
    auto state = process.try_wait();
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state) {
      // The output file was created empty: Ghostscript must have written it.
      if (**state == 0 && written_regular_file(*output))
        return std::optional<std::string>(utf8_lossy(output->native()));
      return std::unexpected(std::string(kCannotRead));
    }
    auto elapsed = std::chrono::floor<std::chrono::seconds>(run.now() - start);
    if (elapsed >= run.limit) {
      process.kill();
      return std::unexpected(std::string(kTooSlow));
    }
    run.sleep(run.poll);
  }
}

EpsOutcome eps_to_pdf_job(const std::string& path, platform::Platform& platform) {
  return eps_to_pdf_job(path, platform, default_ghostscript_run());
}

namespace {

Result<Reply> convert_eps_to_pdf(Call& call, App& app) {
  QV_TRY(path, arg<std::string>(call, "path"));
  FileScope& scope = app.state<FileScope>();
  // A text with a NUL names no file (and would be cut short on Ghostscript's command line).
  if (path.find('\0') != std::string::npos || !read_allowed(scope, path))
    return std::unexpected("Quorvina no tiene permiso para leer " + path);

  EpsOutcome outcome;
  try {
    outcome = eps_to_pdf_job(path, app.platform());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("la conversión terminó de forma anormal"));
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return Reply::null();
  scope.allow(**outcome, false);
  return Reply::text(**outcome);
}

constexpr Command kEpsCommands[] = {
    {"convert_eps_to_pdf", Runs::Blocking, &convert_eps_to_pdf},
};

}  // namespace

std::span<const Command> eps_commands() {
  return kEpsCommands;
}

}  // namespace quorvina::fonts
