/*
 * Builds a TIFF on disk from bands of pixels that arrive over several calls, which share one table
 * of open jobs. tiff_begin checks the request, writes the header to a temporary file and answers a
 * job number; tiff_rows turns each band into interleaved records and appends them through
 * TiffWriter's buffer. tiff_finish syncs the file and renames it onto the requested path, while
 * tiff_abort deletes it. A band carries no row position, so bands must arrive in file order. The
 * table's mutex guards the jobs, and through it kept_band_memory lends one band's memory to the
 * next.
 */
#include "production/tiff_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "host/app.hpp"
#include "host/durable_file.hpp"
#include "host/errors.hpp"
#include "host/file_scope.hpp"
#include "tiff/tiff.hpp"

namespace quorvina::production {

using namespace host;
namespace {

constexpr std::string_view kBadRequest = "El pedido de TIFF no es válido";
constexpr std::string_view kNotOpen = "El TIFF ya no está abierto";
constexpr std::string_view kBadRows = "Las filas del TIFF no tienen el tamaño esperado";
constexpr std::string_view kMissingRows = "Faltan filas en el TIFF";
constexpr std::string_view kNoJob = "Falta el trabajo";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}
// Takes an errno value, so a caller that cleans up first must save errno before the cleanup can
// overwrite it.
std::unexpected<std::string> save_failure(int error) {
  return std::unexpected(save_error(os_error(error)));
}

// Chunky records for a fixed spot count: the RGBA bytes, then each coverage inverted.
template <std::size_t S>
void convert_fixed(const unsigned char* rgba, const unsigned char* planes, std::size_t stride, std::size_t n,
                   unsigned char* out) {
  // The planes lie one after another, each `stride` bytes long, so pixel i of plane k is at k *
  // stride + i. With a stride of 6 and two spots, pixel 1 takes planes[1] and planes[7] and fills
  // a record of 6 bytes; a coverage of 0 is stored as 255.
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(out, rgba + 4 * i, 4);
    for (std::size_t k = 0; k < S; ++k) out[4 + k] = static_cast<unsigned char>(~planes[k * stride + i]);
    out += 4 + S;
  }
}

// The same records for a count known only at run time. `stride` is the pixel count of the whole
// band, while `n` covers just the part converted now.
void convert_any(const unsigned char* rgba, const unsigned char* planes, std::size_t stride, std::size_t n,
                 std::size_t spots, unsigned char* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(out, rgba + 4 * i, 4);
    for (std::size_t k = 0; k < spots; ++k) out[4 + k] = static_cast<unsigned char>(~planes[k * stride + i]);
    out += 4 + spots;
  }
}

// host::write_all of a byte buffer.
std::expected<void, int> write_buffer(int fd, const unsigned char* data, std::size_t n) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(data), n));
}

// The error is dropped because callers already have a failure of their own to report.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

// ---- TiffWriter ----

std::expected<TiffWriter, int> TiffWriter::create(const std::string& path,
                                                  const std::optional<FileMode>& mode) {
  // c_str() would end at an embedded NUL, and the calls below would act on a shorter, different
  // path.
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  // A fresh file: a link left under the temporary name must not lead the job to write elsewhere.
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if the name has reappeared since the unlink, even as a symbolic
  // link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode ? mode->mode : 0666);
  if (fd < 0) return std::unexpected(errno);
  // The umask may have cut bits from the mode given to open, so the mode is applied again on the
  // descriptor.
  if (mode) apply_mode(fd, *mode);
  TiffWriter w;
  w.fd_ = fd;
  // Left uninitialized: flush writes out just the first used_ bytes, which have been filled by
  // then.
  w.buffer_ = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  return w;
}

// The source is left with descriptor -1, so its destructor does not close the file that now
// belongs to this object.
TiffWriter::TiffWriter(TiffWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      used_(std::exchange(o.used_, 0)),
      written_(std::exchange(o.written_, 0)),
      started_(std::exchange(o.started_, 0)) {}

TiffWriter& TiffWriter::operator=(TiffWriter&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    used_ = std::exchange(o.used_, 0);
    written_ = std::exchange(o.written_, 0);
    started_ = std::exchange(o.started_, 0);
  }
  return *this;
}

TiffWriter::~TiffWriter() {
  close();
}

// Discards whatever is still buffered; call flush first to keep it. A second call does nothing, as
// the descriptor is already -1.
void TiffWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  used_ = 0;
}

// written_ grows by full successful writes and so excludes bytes still in the buffer.
std::expected<void, int> TiffWriter::put(const unsigned char* data, std::size_t n) {
  auto r = write_buffer(fd_, data, n);
  if (r) written_ += n;
  return r;
}

// Covers just the range added since the last call: with started_ at 1000 and written_ at 1500, it
// asks for 500 bytes from offset 1000.
void TiffWriter::start_writeback() {
  if (fd_ < 0 || written_ == started_) return;
  host::start_writeback(fd_, started_, written_ - started_);
  started_ = written_;
}

std::expected<void, int> TiffWriter::flush() {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (used_ == 0) return {};
  auto r = put(buffer_.get(), used_);
  used_ = 0;  // what could not be written is dropped with the failure
  return r;
}

std::expected<void, int> TiffWriter::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(EBADF);
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Older bytes go out before new ones, which keeps the file in order. Data that just fills the
  // buffer stays there until the next call; data as large as the buffer or larger skips the copy.
  if (used_ + n > kBufferSize) {
    if (auto r = flush(); !r) return r;
    if (n >= kBufferSize) return put(data, n);
  }
  std::memcpy(buffer_.get() + used_, data, n);
  used_ += n;
  return {};
}

std::expected<void, int> TiffWriter::write_band(const unsigned char* body, std::size_t pixels,
                                                std::size_t spots) {
  // The body must hold pixels * (4 + spots) bytes: all RGBA first, then one plane per spot. The
  // size is not checked here; tiff_rows derives the pixel count from the body's length.
  if (fd_ < 0) return std::unexpected(EBADF);
  const std::size_t record = 4 + spots;
  const unsigned char* planes = body + 4 * pixels;
  std::size_t i = 0;
  while (i < pixels) {
    // Only whole records enter the buffer. With 10 bytes left and records of 6, one more fits and
    // the last 4 bytes stay unused; they never reach the file, since used_ does not count them.
    std::size_t room = (kBufferSize - used_) / record;
    if (room == 0) {
      if (auto r = flush(); !r) return r;
      room = kBufferSize / record;
      if (room == 0) {
        // A record larger than the buffer (hundreds of thousands of channels): one at a time.
        std::string one(record, '\0');
        convert_any(body + 4 * i, planes + i, pixels, 1, spots, reinterpret_cast<unsigned char*>(one.data()));
        // The buffer was flushed just above, so writing around it keeps the records in order.
        if (auto r = put(reinterpret_cast<unsigned char*>(one.data()), record); !r) return r;
        ++i;
        continue;
      }
    }
    const std::size_t n = std::min(room, pixels - i);
    unsigned char* out = buffer_.get() + used_;
    const unsigned char* rgba = body + 4 * i;
    const unsigned char* p = planes + i;
    // Small spot counts get an inner loop of constant length; the default branch yields the same
    // bytes.
    switch (spots) {
      case 0:
        convert_fixed<0>(rgba, p, pixels, n, out);
        break;
      case 1:
        convert_fixed<1>(rgba, p, pixels, n, out);
        break;
      case 2:
        convert_fixed<2>(rgba, p, pixels, n, out);
        break;
      case 3:
        convert_fixed<3>(rgba, p, pixels, n, out);
        break;
      case 4:
        convert_fixed<4>(rgba, p, pixels, n, out);
        break;
      default:
        convert_any(rgba, p, pixels, n, spots, out);
        break;
    }
    used_ += n * record;
    i += n;
  }
  return {};
}

std::expected<void, int> TiffWriter::sync_and_close() {
  if (fd_ < 0) return std::unexpected(EBADF);
  // The descriptor is given up before anything can fail, so neither the destructor nor a later
  // close() closes it again.
  int fd = std::exchange(fd_, -1);
  // Nothing is flushed here: the caller must have called flush, or the buffered tail is lost.
  used_ = 0;
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

// ---- reading ----

Result<TiffMeta> read_tiff_meta(const json::Value& v) {
  QV_TRY(o, json::Object::of(v, "TiffMeta"));
  TiffMeta m;
  QV_TRY(width, o.req<std::uint32_t>("width"));
  QV_TRY(height, o.req<std::uint32_t>("height"));
  QV_TRY(dpi, o.req<double>("dpi"));
  QV_TRY(names, o.req<std::vector<std::string>>("names"));
  // Read by hand because each color must be an array of exactly three parts. Whether there are as
  // many colors as names is left to tiff_begin.
  const json::Value* colors = o.find("colors");
  if (!colors) return std::unexpected(o.missing("colors"));
  if (!colors->is_array()) return std::unexpected(json::detail::invalid_type(*colors, "a sequence"));
  for (const auto& c : colors->items()) {
    if (!c.is_array()) return std::unexpected(json::detail::invalid_type(c, "an array of length 3"));
    if (c.items().size() != 3)
      return std::unexpected("invalid length " + std::to_string(c.items().size()) +
                             ", expected an array of length 3" + json::at(c));
    std::array<std::uint8_t, 3> rgb{};
    for (int k = 0; k < 3; ++k) {
      QV_TRY(part, json::as<std::uint8_t>(c.items()[k]));
      rgb[k] = part;
    }
    m.colors.push_back(rgb);
  }
  m.width = width;
  m.height = height;
  m.dpi = dpi;
  m.names = std::move(names);
  return m;
}

// One leading plus is accepted, and the rest must be digits to the end: "+7" and "007" give 7,
// while "", "+", "-1", "7 " and "4294967296" give nothing.
std::optional<std::uint32_t> parse_job_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- commands ----

namespace {

Result<Reply> tiff_begin(Call& call, App& app) {
  auto& scope = app.state<FileScope>();
  auto& jobs = app.state<TiffJobs>();
  QV_TRY(path, arg<std::string>(call, "path"));
  QV_TRY(meta, arg_with(call, "meta", read_tiff_meta));

  // The checks and the header come before create, which unlinks the temporary name, so a refused
  // request leaves the disk untouched.
  if (!write_allowed(scope, std::filesystem::path(path)))
    return std::unexpected("Quorvina no tiene permiso para escribir " + path);
  // A width of 0 would make the row size 0 in tiff_rows, which divides by it.
  if (meta.width == 0 || meta.height == 0 || meta.names.size() != meta.colors.size() ||
      meta.names.size() > kMaxSpotChannels)
    return fail(kBadRequest);
  auto prefix = core::tiff::write_tiff_header(meta.width, meta.height, meta.dpi, meta.names, meta.colors);
  if (!prefix) return std::unexpected(std::move(prefix.error()));

  std::string temp = path + ".tmp";
  // The finished file keeps the mode and owner of the one it replaces; a new one follows the umask.
  auto writer = TiffWriter::create(temp, mode_of(path));
  if (!writer) return save_failure(writer.error());
  if (auto w = writer->write(*prefix); !w) return save_failure(w.error());

  TiffJob job{std::move(*writer), path, temp, meta.names.size(), meta.width, meta.height, 0};
  std::uint32_t number;
  {
    // The file was opened and its header written outside the lock, which covers only the numbering
    // and the insertion.
    std::lock_guard lock(jobs.m);
    number = ++jobs.last_job;  // wraps from 4294967295 to 0
    jobs.open_jobs.insert_or_assign(number, std::move(job));
  }
  return Reply::of(json::Json(number));
}

Result<Reply> tiff_rows(Call& call, App& app) {
  auto& jobs = app.state<TiffJobs>();
  auto text = call.headers.text("x-job");
  std::optional<std::uint32_t> number;
  if (text) number = parse_job_number(*text);
  if (!number) return fail(kNoJob);
  QV_TRY(body, raw_body(call));

  // Held through the conversion and the write, so the job cannot be taken out of the table while
  // `job` refers to it.
  std::lock_guard lock(jobs.m);
  auto it = jobs.open_jobs.find(*number);
  if (it == jobs.open_jobs.end()) return fail(kNotOpen);
  TiffJob& job = it->second;
  // Computed in 64 bits. At width 100 with 2 spots a row takes 600 bytes: a body of 1800 is 3 rows
  // or 300 pixels, 1801 is refused, and an empty body adds no rows.
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(job.width) * (job.spots + 4);
  const std::uint64_t length = body->size();
  if (length % row_bytes != 0) return fail(kBadRows);
  const std::uint64_t rows = length / row_bytes;
  const std::uint64_t pixels = rows * job.width;
  if (auto w = job.writer.write_band(reinterpret_cast<const unsigned char*>(body->data()), pixels, job.spots);
      !w)
    return save_failure(w.error());
  // Counted only after the whole band was accepted; tiff_finish compares the sum with the height.
  job.rows += static_cast<std::uint32_t>(rows);
  // The band's memory stays with the job for the next one.
  job.spare = std::move(*body);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  body->clear();
  // The disk writes this band while the page sends the next one, so the finish has little left to wait for.
  job.writer.start_writeback();
  return Reply::null();
}

Result<Reply> tiff_finish(Call& call, App& app) {
  auto& jobs = app.state<TiffJobs>();
  QV_TRY(number, arg<std::uint32_t>(call, "job"));
  std::optional<TiffJob> job;
  {
    std::lock_guard lock(jobs.m);
    // Taking the job out first lets the slow flush and sync run without the lock. It also makes
    // finishing final: after any failure below, the number is no longer open.
    auto node = jobs.open_jobs.extract(number);
    if (!node.empty()) job.emplace(std::move(node.mapped()));
  }
  if (!job) return fail(kNotOpen);
  // Surplus rows are refused as well as missing ones.
  if (job->rows != job->height) {
    job->writer.close();
    remove_quietly(job->temp_path);
    return fail(kMissingRows);
  }
  if (auto f = job->writer.flush(); !f) {
    job->writer.close();
    remove_quietly(job->temp_path);
    return save_failure(f.error());
  }
  // The sync precedes the rename, so the final name is not given to data that has yet to reach the
  // disk.
  if (auto c = job->writer.sync_and_close(); !c) {
    remove_quietly(job->temp_path);
    return save_failure(c.error());
  }
  // The temporary file sits beside the target, and rename replaces an existing file in one step:
  // until then the old one stays intact.
  if (::rename(job->temp_path.c_str(), job->path.c_str()) != 0) {
    int error = errno;
    remove_quietly(job->temp_path);
    return save_failure(error);
  }
  return Reply::null();
}

Result<Reply> tiff_abort(Call& call, App& app) {
  auto& jobs = app.state<TiffJobs>();
  QV_TRY(number, arg<std::uint32_t>(call, "job"));
  std::lock_guard lock(jobs.m);
  auto node = jobs.open_jobs.extract(number);
  // An unknown or already finished number is not an error, so an abort may be repeated.
  if (!node.empty()) {
    TiffJob& job = node.mapped();
    (void)job.writer.flush();
    job.writer.close();
    remove_quietly(job.temp_path);
  }
  return Reply::null();
}

// The bands, the final flush and an abort go one at a time and in the page's order, as on the main thread,
// but on the serial executor: the window's loop never waits for the disk.
constexpr Command kCommands[] = {
    {"tiff_begin", Runs::Runtime, &tiff_begin},
    {"tiff_rows", Runs::Serial, &tiff_rows},
    {"tiff_finish", Runs::Serial, &tiff_finish},
    {"tiff_abort", Runs::Serial, &tiff_abort},
};

}  // namespace

namespace {

// A body received into a string instead of a file, hence the descriptor of -1. The string lives as
// long as this object.
class KeptMemory : public host::StreamedBody {
 public:
  explicit KeptMemory(std::string memory) : memory_(std::move(memory)) {}
  int fd() const override { return -1; }
  void failed(int) override {}
  std::string* memory() override { return &memory_; }

 private:
  std::string memory_;
};

}  // namespace

// A null answer means there is no memory to lend: the job number is missing or unknown, the table
// is busy, or the spare is too small.
std::shared_ptr<host::StreamedBody> kept_band_memory(const host::Headers& headers, std::uint64_t length,
                                                     host::App& app) {
  auto text = headers.text("x-job");
  auto number = text ? parse_job_number(*text) : std::nullopt;
  if (!number) return nullptr;
  auto& jobs = app.state<TiffJobs>();
  // Never waits: a band still being written holds the lock, and then the next one comes in new memory.
  std::unique_lock lock(jobs.m, std::try_to_lock);
  if (!lock) return nullptr;
  auto it = jobs.open_jobs.find(*number);
  // Capacity counts, not size, since only the allocation is reused: a spare of 1800 bytes serves a
  // last band of 600 but not one of 2400.
  if (it == jobs.open_jobs.end() || it->second.spare.capacity() < length) return nullptr;
  // The memory leaves the job here; tiff_rows puts a body back after writing its band.
  return std::make_shared<KeptMemory>(std::move(it->second.spare));
}

std::span<const Command> tiff_commands() {
  return kCommands;
}

}  // namespace quorvina::production
