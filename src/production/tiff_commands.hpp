// The channel TIFF job commands: tiff_begin writes the prefix into a temporary file beside the target,
// tiff_rows appends bands of rows, tiff_finish moves the complete file over the target, tiff_abort drops it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/command.hpp"
#include "host/durable_file.hpp"

namespace quorvina::production {

// The channel TIFF description sent by the page (argument `meta` of tiff_begin).
struct TiffMeta {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double dpi = 0;
  std::vector<std::string> names;
  std::vector<std::array<std::uint8_t, 3>> colors;
};

// The most spot channels one file may carry (the sample count must stay a small TIFF SHORT).
inline constexpr std::size_t kMaxSpotChannels = 255;

host::Result<TiffMeta> read_tiff_meta(const host::json::Value& v);

// The x-job header: unsigned 32-bit decimal, an optional leading "+", digits only.
std::optional<std::uint32_t> parse_job_number(std::string_view text);

// A file written through a 1 MiB buffer; errors are errno values.
class TiffWriter {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  // Creates the file for writing, in place of whatever had its name: with `mode` (host::apply_mode) when
  // given, else 0666 less the umask.
  static std::expected<TiffWriter, int> create(const std::string& path,
                                               const std::optional<host::FileMode>& mode = std::nullopt);
  TiffWriter(TiffWriter&&) noexcept;
  TiffWriter& operator=(TiffWriter&&) noexcept;
  ~TiffWriter();

  std::expected<void, int> write(std::string_view bytes);
  // Appends P pixels as chunky records: RGBA from `rgba` (4P bytes), then 255 minus each of the S
  // coverage planes that follow the pixels (P bytes each).
  std::expected<void, int> write_band(const unsigned char* body, std::size_t pixels, std::size_t spots);
  std::expected<void, int> flush();
  // Starts the disk on what has reached the file since the last call, without waiting for it.
  void start_writeback();
  // Flushes nothing: syncs and closes the file.
  std::expected<void, int> sync_and_close();
  void close();

 private:
  TiffWriter() = default;
  int fd_ = -1;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;  // bytes handed to the file
  std::uint64_t started_ = 0;  // of which the disk has been asked to write
  std::expected<void, int> put(const unsigned char* data, std::size_t n);
};

struct TiffJob {
  TiffWriter writer;
  std::filesystem::path path;
  std::filesystem::path temp_path;
  std::size_t spots = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rows = 0;
  std::string spare{};  // the memory of the last band, kept for the next one to be read into
};

// The open TIFF jobs and the last job number given out; one mutex over both.
struct TiffJobs {
  std::mutex m;
  std::uint32_t last_job = 0;
  std::unordered_map<std::uint32_t, TiffJob> open_jobs;
};

std::span<const host::Command> tiff_commands();

// For the head of a tiff_rows call whose band of `length` bytes is to come: the memory the job kept from
// its last band, when it has room, so that the band is read into pages already in use. Nothing when the
// job is unknown or busy, or has no such memory.
std::shared_ptr<host::StreamedBody> kept_band_memory(const host::Headers& headers, std::uint64_t length,
                                                     host::App& app);

}  // namespace quorvina::production
