// Where the host keeps and finds files on this system: data, temporary, Documents, fonts, the executable.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace quorvina::host {

namespace fs = std::filesystem;

// $XDG_DATA_HOME/com.harnomelle.quorvina (default ~/.local/share/...); the local and roaming data folder.
std::optional<fs::path> app_data_dir();
// The system's temporary folder.
fs::path temp_dir();
// The user's Documents folder, asked at each call; none when it cannot be found.
std::optional<fs::path> documents_dir();
// The running executable's path (/proc/self/exe), also once its file has been replaced while it runs.
std::optional<fs::path> exe_path();
// The folder of the running executable.
std::optional<fs::path> exe_dir();

}  // namespace quorvina::host
