#include "models/models.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "host/app.hpp"
#include "host/download.hpp"
#include "host/durable_file.hpp"
#include "host/errors.hpp"
#include "host/folders.hpp"
#include "platform/http_client.hpp"

namespace quorvina::models {

using host::App;
using host::Call;
using host::Reply;
using host::Result;

namespace {

constexpr std::string_view kModelId = "fondo";
constexpr std::string_view kUnknown = "Modelo desconocido: ";
constexpr std::string_view kCannotDownload = "No se pudo bajar el modelo: ";
constexpr std::string_view kBrokenOff = "Se cortó la descarga: ";
constexpr std::string_view kNotExpected = "El archivo bajado no es el esperado. Probá de nuevo más tarde.";
constexpr std::string_view kCannotRead = "No se pudo leer el modelo: ";
// An event at least this many bytes after the one before (and one at the end).
constexpr std::uint64_t kEventStep = 1'048'576;

std::unexpected<std::string> failure(std::string_view prefix, std::string_view detail = {}) {
  return std::unexpected(std::string(prefix) + std::string(detail));
}

// Comes before model_path in each command, because that function puts the id straight into a file
// name; an id such as "../x" ends here as unknown.
Result<std::string> checked_id(const Call& call) {
  auto id = host::arg<std::string>(call, "id");
  if (!id) return id;
  if (*id != kModelId) return failure(kUnknown, *id);
  return id;
}

// A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits, in either letter case.
bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Writes the high half of each byte first and in lower case, so 0xAF becomes "af";
// background_model lowers the configured digest to match.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// SHA-256 fed block by block (OpenSSL's, which uses the processor's SHA instructions where it has them).
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool ok() const { return ok_; }
  void update(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
  }
  // 64 lowercase hexadecimal digits, or "" when the digest failed.
  std::string hex_digest() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, sum, &n) != 1) return {};
    return hex(sum, n);
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// Downloads of one model take turns: they share its part file.
std::mutex download_turn;

// The part file of one download: deleted unless kept.
class PartFile {
 public:
  // Only stores the path; nothing touches the disk until create().
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  ~PartFile() { discard(); }
  // A fresh file under the part's name (whatever had that name is deleted first, so that a link left
  // there cannot redirect the write): its descriptor, or the system's description.
  std::expected<int, std::string> create() {
    ::unlink(path_.c_str());
    // O_EXCL makes the open fail if something has taken the name again since the unlink, instead
    // of writing into it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return std::unexpected(host::os_error(errno));
    exists_ = true;
    return fd_;
  }
  // Flushes the bytes to the disk and closes the file: 0 or the errno.
  int finish() {
    // The file is closed even when fsync fails, and the errno of fsync is saved first because
    // close may overwrite it. Call this only after create() has succeeded.
    int e = ::fsync(fd_) == 0 ? 0 : errno;
    int c = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return e ? e : c;
  }
  // It stays under its name (renamed into place, or left after a failed rename).
  void keep() { exists_ = false; }
  // Can be called more than once: the download calls it on failure and the destructor calls it
  // again, by then with nothing left to do.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (exists_) ::unlink(path_.c_str());
    exists_ = false;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  // True while the file under path_ is this object's to delete; keep() clears it without touching
  // the file.
  bool exists_ = false;
};

std::string progress_payload(std::string_view id, std::uint64_t done, std::uint64_t total) {
  nlohmann::ordered_json p;
  p["id"] = id;
  p["done"] = done;
  p["total"] = total;
  return p.dump();
}

// The body of model_download, after the id check.
Result<Reply> download(const std::string& id, App& app) {
  auto path = model_path(id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(host::os_error(ec.value()));

  const ModelDescription model = background_model(app.config());
  if (model.url.empty())
    return failure(kCannotDownload,
                   "this build has no model address (it is the build setting QUORVINA_MODEL_URL)");
  if (model.sha256.empty())
    return failure(kCannotDownload,
                   "this build has no SHA-256 digest of the model (it is the build setting "
                   "QUORVINA_MODEL_SHA256, 64 hexadecimal digits)");

  std::lock_guard turn(download_turn);
  Sha256 digest;
  if (!digest.ok()) return failure(kCannotDownload, "the digest library could not start");
  PartFile part(fs::path(*path).replace_extension("parte"));
  std::uint64_t reported = 0;

  platform::HttpRequest request;
  request.url = model.url;
  request.connect_timeout = std::chrono::seconds(30);
  request.stall_timeout = app.config().download_stall;  // a read limit, not an overall one
  if (!app.config().ca_file.empty()) request.ca_file = app.config().ca_file;

  host::DownloadSteps steps;
  steps.start = [&](const platform::HttpHead& head) -> std::expected<int, std::string> {
    if (head.status >= 400) return failure(kCannotDownload, "the server answered " + head.status_line());
    return part.create();
  };
  steps.written = [&](std::string_view block, std::uint64_t done) -> std::optional<std::string> {
    digest.update(block);
    // Past the model's length the file cannot be the model: no need to take the rest.
    if (done > model.size) return std::string(kNotExpected);
    if (done - reported >= kEventStep || done == model.size) {
      reported = done;
      app.emit("model-progress", progress_payload(id, done, model.size));
    }
    return std::nullopt;
  };

  auto got = host::download_to_file(app.platform().http(), request, steps);
  if (!got) {
    using Stage = host::DownloadFailure::Stage;
    part.discard();
    switch (got.error().stage) {
      case Stage::Request:
        return failure(kCannotDownload, got.error().message);
      case Stage::Receive:
        return failure(kBrokenOff, got.error().message);
      case Stage::Start:
      case Stage::Write:
      case Stage::Stopped:
        return std::unexpected(std::move(got.error().message));
    }
  }
  if (got->bytes != model.size || digest.hex_digest() != model.sha256) {
    part.discard();
    return failure(kNotExpected);
  }

  // The bytes reach the disk before the name does: the model file is the old one or the whole new one.
  if (int e = part.finish()) {
    part.discard();
    return std::unexpected(host::os_error(e));
  }
  if (::rename(part.path().c_str(), path->c_str()) != 0) {
    part.keep();
    return std::unexpected(host::os_error(errno));
  }
  part.keep();
  (void)host::sync_folder(path->parent_path());
  return Reply::null();
}

Result<Reply> model_ready(Call& call, App& app) {
  auto id = checked_id(call);
  if (!id) return std::unexpected(id.error());
  auto path = model_path(*id);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  // Any failure of stat counts as "not there", not as an error of the command.
  if (::stat(path->c_str(), &st) != 0) return Reply::of(nlohmann::json(false));
  // Only the length is compared, which needs no reading of the file; the digest was checked by the
  // download before the file got its name.
  return Reply::of(
      nlohmann::json(static_cast<std::uint64_t>(st.st_size) == background_model(app.config()).size));
}

Result<Reply> model_download(Call& call, App& app) {
  auto id = checked_id(call);
  if (!id) return std::unexpected(id.error());
  return download(*id, app);
}

Result<Reply> model_bytes(Call& call, App&) {
  auto id = checked_id(call);
  if (!id) return std::unexpected(id.error());
  auto path = model_path(*id);
  if (!path) return std::unexpected(path.error());
  auto data = host::read_regular_file(*path);
  // kNotRegularFile is tested first because it is a code of read_regular_file and has its own
  // wording; other codes are described as errno values.
  if (!data)
    return failure(kCannotRead, data.error() == host::kNotRegularFile ? "not a regular file"
                                                                      : host::os_error(data.error()));
  return Reply::bytes(std::move(*data));
}

// model_ready makes do with a stat and runs on the main thread, while the other two wait for the
// network or read a whole file and so run as blocking jobs.
constexpr host::Command kCommands[] = {
    {"model_ready", host::Runs::Main, &model_ready},
    {"model_download", host::Runs::Blocking, &model_download},
    {"model_bytes", host::Runs::Blocking, &model_bytes},
};

}  // namespace

ModelDescription background_model(const host::Config& config) {
  // The digest starts empty and is filled in only if the configured one is well formed, so an
  // empty sha256 tells download() that there is nothing to check against.
  ModelDescription m{std::string(kModelId), config.model_url, "", config.model_size};
  if (is_digest(config.model_sha256))
    for (char c : config.model_sha256)
      m.sha256 += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

// Builds the path without looking at the disk or checking the id; it fails only when there is no
// data folder.
Result<fs::path> model_path(std::string_view id) {
  auto data = host::app_data_dir();
  if (!data) return std::unexpected(std::string("unknown path: no data folder (HOME is not set)"));
  return *data / "modelos" / (std::string(id) + ".onnx");
}

std::span<const host::Command> model_commands() {
  return kCommands;
}

}  // namespace quorvina::models
