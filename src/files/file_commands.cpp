// The file commands of the page: reading and writing files inside the scope, temporary PDFs, opening
// them with the user's viewer, the document named on the command line and the installer's language.
#include "files/file_commands.hpp"

#include <fcntl.h>
#include <glib.h>

#include <algorithm>
#include <array>

#include "host/app.hpp"
#include "host/durable_file.hpp"
#include "host/errors.hpp"
#include "host/file_scope.hpp"
#include "host/folders.hpp"
#include "host/streamed_temp.hpp"
#include "host/utf8.hpp"

namespace quorvina::files {

using namespace host;
namespace {

constexpr std::string_view nul_in_name = "file name contained an unexpected NUL byte";

Result<Reply> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Reads a whole regular file; the failure is the system's description of the error. A FIFO, a device or a
// socket is refused before anything is read: it could hold the call for ever or never end.
Result<std::string> read_whole(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string(nul_in_name));
  auto data = read_regular_file(path);
  if (data) return std::move(*data);
  if (data.error() == kNotRegularFile) return std::unexpected(std::string("not a regular file"));
  return std::unexpected(os_error(data.error()));
}

// write_file calls for one target run one after another: they share the temporary file.
host::KeyLocks& write_locks() {
  static host::KeyLocks locks;
  return locks;
}

// Writes `data` to "<path>.tmp", makes it durable and moves it over `path`. The target is only ever
// replaced by a complete file, and a save that fails at any step (a full disk, the file-size limit, the
// move) leaves no temporary file in the user's folder.
// A fresh file: a link left under the temporary name must not lead the write to another file. The
// folder is flushed as far as it can be; a failure there does not fail the save.
// The replacement keeps the mode and owner of the file it replaces; a new file follows the umask.
TempFile temp_of(const std::string& path) {
  return TempFile{.path = path + ".tmp",
                  .flags = O_EXCL,
                  .mode = 0666,
                  .permissions = Permissions::OfTarget,
                  .remove_first = true,
                  .folder_sync_counts = false,
                  .discard_on_failure = true};
}

Result<void> replace_file(const std::string& path, std::string_view data) {
  if (path.find('\0') != std::string::npos) return std::unexpected(save_error(nul_in_name));
  host::KeyLock lock(write_locks(), scope_key(path));
  const TempFile temp = temp_of(path);
  if (auto replaced = replace_durably(path, data, temp); !replaced)
    return std::unexpected(save_error(os_error(replaced.error())));
  return {};
}

}  // namespace

std::shared_ptr<host::StreamedTemp> open_streamed_write(const Headers& headers, App& app) {
  auto encoded = headers.text("x-path");
  if (!encoded) return nullptr;
  auto path = percent_decode(*encoded);
  if (!path || path->find('\0') != std::string::npos || !write_allowed(app.state<FileScope>(), *path))
    return nullptr;
  return host::StreamedTemp::open(write_locks(), scope_key(*path), *path, temp_of(*path));
}

namespace {

// Finishes a write whose body is already in its temporary file: as for a write from memory, a save that
// failed leaves no temporary file behind.
Result<void> finish_streamed(host::StreamedTemp& write) {
  if (auto finished = write.finish(); !finished)
    return std::unexpected(save_error(os_error(finished.error())));
  return {};
}

// read_file: the bytes of a file the page may read.
Result<Reply> read_file(Call& call, App& app) {
  QV_TRY(path, arg<std::string>(call, "path"));
  if (!read_allowed(app.state<FileScope>(), path)) return fail("Quorvina no tiene permiso para leer " + path);
  auto data = read_whole(path);
  if (!data) return fail("No se pudo leer " + path + ": " + data.error());
  return Reply::bytes(std::move(*data));
}

// write_file: the raw body replaces the file named by x-path.
Result<Reply> write_file(Call& call, App& app) {
  auto encoded = call.headers.text("x-path");
  if (!encoded) return fail("Falta la ruta");
  QV_TRY(path, percent_decode(*encoded));
  if (!write_allowed(app.state<FileScope>(), path))
    return fail("Quorvina no tiene permiso para escribir " + path);
  QV_TRY(body, raw_body(call));
  auto* streamed = dynamic_cast<host::StreamedTemp*>(call.streamed.get());
  auto written = streamed ? finish_streamed(*streamed) : replace_file(path, *body);
  if (!written) return std::unexpected(std::move(written.error()));
  return Reply::null();
}

// temp_file_path: a writable PDF path in the temporary folder; the file is not created.
Result<Reply> temp_file_path(Call& call, App& app) {
  QV_TRY(name, arg<std::string>(call, "name"));
  QV_TRY(path, temp_pdf_path(temp_dir(), name));
  app.state<FileScope>().allow(path, true);
  return Reply::text(utf8_lossy(path.native()));
}

// open_with_default_app: a temporary PDF of the page, handed to the user's viewer.
Result<Reply> open_with_default_app(Call& call, App& app) {
  QV_TRY(path, arg<std::string>(call, "path"));
  auto parent = parent_dir(path);
  bool allowed = parent && same_path(*parent, temp_dir()) && has_extension(path, "pdf") &&
                 app.state<FileScope>().lookup(path) == Access::Write;
  if (!allowed) return fail("Quorvina no tiene permiso para abrir " + path);
  auto opened = app.platform().open_with_default_app(path);
  if (!opened) return fail(std::move(opened.error()));
  return Reply::null();
}

// initial_file: the document named on the command line, now in the scope.
Result<Reply> initial_file(Call&, App& app) {
  auto document = initial_document(app.config().args);
  if (!document) return Reply::null();
  app.state<FileScope>().allow(*document, true);
  return Reply::text(*document);
}

// installer_language: the language the installer left in idioma.txt beside the executable, or null.
Result<Reply> installer_language(Call&, App&) {
  auto dir = exe_dir();
  if (!dir) return Reply::null();
  auto text = read_whole(*dir / "idioma.txt");
  if (!text) return Reply::null();
  auto language = installer_language_of(*text);
  if (!language) return Reply::null();
  return Reply::text(*language);
}

constexpr std::array commands{
    Command{"read_file", Runs::Runtime, &read_file},
    Command{"write_file", Runs::Runtime, &write_file},
    Command{"temp_file_path", Runs::Main, &temp_file_path},
    Command{"open_with_default_app", Runs::Main, &open_with_default_app},
    Command{"initial_file", Runs::Main, &initial_file},
    Command{"installer_language", Runs::Main, &installer_language},
};

}  // namespace

std::span<const Command> file_commands() {
  return commands;
}

Result<fs::path> temp_pdf_path(const fs::path& dir, std::string_view name) {
  fs::path path = dir;
  if (auto file = last_component(fs::path(name))) path /= *file;
  if (!has_extension(path, "pdf")) return std::unexpected(std::string("Solo se permiten temporales PDF"));
  return path;
}

std::optional<std::string> initial_document(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 4 || !is_utf8(arg)) continue;
    std::string tail = arg.substr(arg.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (tail == ".qvd") return arg;
  }
  return std::nullopt;
}

std::optional<std::string> installer_language_of(std::string_view text) {
  if (!is_utf8(text)) return std::nullopt;
  std::string_view trimmed = trim_white_space(text);
  gchar* lower = g_utf8_strdown(trimmed.data(), static_cast<gssize>(trimmed.size()));
  std::string code = lower ? lower : "";
  g_free(lower);
  if (code == "es" || code == "en" || code == "pt") return code;
  return std::nullopt;
}

}  // namespace quorvina::files
