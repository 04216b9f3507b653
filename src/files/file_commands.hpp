// The file commands: read_file, write_file, temp_file_path, open_with_default_app, initial_file,
// installer_language.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/command.hpp"

namespace quorvina::files {

std::span<const host::Command> file_commands();

// A write_file whose body goes straight into the temporary file while it arrives; write_file then only
// finishes it. Destroyed unfinished (the client left before the whole body came), it deletes the file.
class StreamedWrite : public host::StreamedBody {
 public:
  ~StreamedWrite() override;
  int fd() const override;
  void failed(int error) override;
  struct State;
  explicit StreamedWrite(std::unique_ptr<State> state);
  std::unique_ptr<State> state;
};

// For the head of a write_file call with a raw body: its temporary file, opened, when the call would
// certainly write it (x-path given, decoded and writable, the temporary file created, no other write of
// that file under way). Nothing otherwise, and the call goes the usual way with its body in memory.
std::shared_ptr<StreamedWrite> open_streamed_write(const host::Headers& headers, host::App& app);

// The rules behind the commands, kept apart so that they can be checked on their own.

// temp_file_path: the last component of `name` inside `dir`; "Solo se permiten temporales PDF" unless a PDF.
host::Result<std::filesystem::path> temp_pdf_path(const std::filesystem::path& dir, std::string_view name);
// initial_file: the first argument after the program that ends in ".qvd" (ASCII case ignored).
std::optional<std::string> initial_document(std::span<const std::string> args);
// installer_language: the language code held by the text of idioma.txt ("es", "en" or "pt").
std::optional<std::string> installer_language_of(std::string_view text);

}  // namespace quorvina::files
