// The downloadable background-removal model: its description, where its file lives, and the commands
// model_ready, model_download and model_bytes with the model-progress event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "host/command.hpp"
#include "host/config.hpp"

namespace quorvina::models {

namespace fs = std::filesystem;

// The one downloadable model. The address, digest and length are build settings (QUORVINA_MODEL_URL,
// QUORVINA_MODEL_SHA256, QUORVINA_MODEL_SIZE): they name one revision of one file.
struct ModelDescription {
  std::string id;      // "fondo"
  std::string url;     // empty when the build has none
  std::string sha256;  // 64 lowercase hexadecimal digits, or empty when the build has none
  std::uint64_t size = 0;
};

ModelDescription background_model(const host::Config& config);

// <data folder>/modelos/<id>.onnx, or the description of why the data folder is unknown.
host::Result<fs::path> model_path(std::string_view id);

std::span<const host::Command> model_commands();

}  // namespace quorvina::models
