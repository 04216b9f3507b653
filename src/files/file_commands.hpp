// The file commands: read_file, write_file, temp_file_path, open_with_default_app, initial_file,
// installer_language.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/command.hpp"
#include "host/streamed_temp.hpp"

namespace quorvina::files {

std::span<const host::Command> file_commands();

// For the head of a write_file call with a raw body: its temporary file, opened for the body to go straight
// into while it arrives (write_file then only finishes it), when the call would certainly write it (x-path
// given, decoded and writable, the temporary file created). Nothing otherwise, and the call goes the usual
// way with its body in memory.
std::shared_ptr<host::StreamedTemp> open_streamed_write(const host::Headers& headers, host::App& app);

// The rules behind the commands, kept apart so that they can be checked on their own.

// temp_file_path: the last component of `name` inside `dir`; "Solo se permiten temporales PDF" unless a PDF.
host::Result<std::filesystem::path> temp_pdf_path(const std::filesystem::path& dir, std::string_view name);
// initial_file: the first argument after the program that ends in ".qvd" (ASCII case ignored).
std::optional<std::string> initial_document(std::span<const std::string> args);
// installer_language: the language code held by the text of idioma.txt ("es", "en" or "pt").
std::optional<std::string> installer_language_of(std::string_view text);

}  // namespace quorvina::files
