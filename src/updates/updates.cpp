/*
 * Finds a newer release in the backend's feed and puts it in place of the running program.
 * `update_check` leaves the offer in the shared `PendingUpdate`, and `update_install` takes it out
 * again, so an installation needs a successful check before it. The new file is written beside the
 * program and passes three gates in order: its signature, its ELF header and segments, and its
 * answer to `--version`. After that the old program gets a second name, the new file is renamed
 * over it and a restart is requested. A failure up to the rename leaves the program's own name
 * untouched.
 */
#include "updates/updates.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/app.hpp"
#include "host/download.hpp"
#include "host/durable_file.hpp"
#include "host/errors.hpp"
#include "host/folders.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "updates/elf.hpp"
#include "updates/minisign.hpp"
#include "updates/semver.hpp"

namespace quorvina::updates {

using host::App;
using host::Call;
using host::Release;
using host::Reply;
using host::Result;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNothingPending = "No hay ninguna actualización pendiente.";
// 1 << 20 is 1,048,576 bytes, the `max_body` of the feed request; the download of the program
// itself does not use it.
constexpr std::size_t kFeedLimit = 1 << 20;

// The result converts to a `std::expected` with any value type and a string error, so functions
// with different results can share it.
std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::string user_agent(const host::Config& config) {
  return config.product_name + "-updater/" + config.version;
}

// A missing member and one that is not a string give the same nullopt, so callers report both
// alike. The text is copied and does not depend on the parsed document.
std::optional<std::string> string_member(const core::json::Value& object, std::string_view key) {
  const core::json::Value* v = object.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->string());
}

// The trusted key of the build, or why there is none.
std::expected<PublicKey, std::string> release_key(const host::Config& config) {
  if (config.release_pubkey.empty())
    return fail("this build has no release key (it is the build setting QUORVINA_RELEASE_PUBKEY)");
  auto key = read_public_key(config.release_pubkey);
  if (!key) return fail("the release key of this build (QUORVINA_RELEASE_PUBKEY) is " + key.error());
  return key;
}

// Holds what the feed request and the download have in common. The time limits differ and are set
// by the callers: 60 seconds in total for the feed, but a stall limit for the download, since a
// large file on a slow line may take long and still be advancing.
platform::HttpRequest request_to(const host::Config& config, std::string url, std::string accept) {
  platform::HttpRequest r;
  r.url = std::move(url);
  r.headers = {{"Accept", std::move(accept)}, {"User-Agent", user_agent(config)}};
  r.connect_timeout = std::chrono::seconds(30);
  if (!config.ca_file.empty()) r.ca_file = config.ca_file;
  return r;
}

// The key is not used for the feed, yet it is checked first: a build that could not verify an
// update reports that here and does not offer one.
Result<Reply> update_check(Call&, App& app) {
  const host::Config& config = app.config();
  if (auto key = release_key(config); !key) return fail(key.error());
  if (config.backend_url.empty()) return fail("this build has no backend address (QUORVINA_BACKEND_URL)");
  // `kFeedPath` brings its own leading slash, so all trailing ones are removed from the base: one
  // ending in "//" still yields a single slash at the join.
  std::string base = config.backend_url;
  while (base.ends_with('/')) base.pop_back();
  auto request = request_to(config, base + std::string(kFeedPath), "application/json");
  request.total_timeout = std::chrono::seconds(60);
  request.max_body = kFeedLimit;
  auto answer = app.platform().http().send(request);
  if (!answer) return fail("the release feed could not be fetched: " + answer.error().message);
  if (answer->head.status < 200 || answer->head.status > 299)
    return fail("the release feed answered " + answer->head.status_line());
  auto found = read_feed(answer->body, config.version);
  if (!found) return fail(found.error());

  // The reply stays null when nothing newer is offered. It is filled before `*found` is moved into
  // the shared state below, because the move may leave its strings empty.
  Reply reply = Reply::null();
  if (*found) {
    nlohmann::ordered_json info;
    info["version"] = (*found)->version;
    info["notes"] = (*found)->notes;
    reply = Reply::of(info);
  }
  auto& pending = app.state<host::PendingUpdate>();
  // Taken after the network work, so the lock covers just the assignment. A feed with nothing
  // newer clears an earlier offer, while a failed check returns before this point and leaves it
  // standing.
  std::lock_guard lock(pending.m);
  pending.update = std::move(*found);
  return reply;
}

// The new executable while it is written beside the program: deleted unless it took the program's place.
class Staged {
 public:
  explicit Staged(fs::path path) : path_(std::move(path)) {}
  // Runs on every early return of `install`, so no failure path there has to close or delete the
  // staged file itself.
  ~Staged() {
    if (fd_ >= 0) ::close(fd_);
    if (exists_) ::unlink(path_.c_str());
  }
  // Whatever had the name is deleted first, so that a link left there cannot redirect the write; the file
  // is readable by its owner alone until it is complete and checked.
  std::expected<int, int> create() {
    ::unlink(path_.c_str());
    // O_EXCL makes the open fail if the name reappears after the unlink above. The descriptor is
    // opened for reading as well as writing because the checks later map the file through it.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return std::unexpected(errno);
    exists_ = true;
    return fd_;
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // To be called after the rename: the staged name is then gone, and the destructor has nothing of
  // its own left to delete.
  void installed() { exists_ = false; }
  // Closes it: 0 or the errno.
  int close() {
    // The descriptor is forgotten even when close reports an error, since Linux has released the
    // number by then; closing it again could hit a file that another thread has just opened.
    int e = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return e;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool exists_ = false;
};

// `check` of the whole staged file, mapped while it looks.
template <typename Check>
std::expected<void, std::string> check_staged_bytes(int fd, std::uint64_t size, Check check) {
  // mmap refuses a length of zero, so an empty file goes to `check` as an empty view and gets that
  // check's own answer.
  if (size == 0) return check(std::string_view());
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return fail("the downloaded update could not be read: " + host::os_error(errno));
  // The view ends with the mapping, so `check` must return text of its own and keep no pointer
  // into the file.
  auto checked = check(std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return checked;
}

// The whole staged file, for a signature over the file itself.
std::expected<void, std::string> check_whole_file(const PublicKey& key, const Signature& signature, int fd,
                                                  std::uint64_t size) {
  return check_staged_bytes(fd, size,
                            [&](std::string_view file) { return check_file(key, signature, file); });
}

// The staged file against the running program's own ELF header.
std::expected<void, std::string> check_staged_executable(int fd, std::uint64_t size) {
  char running[128] = {};
  ssize_t own_length = 0;
  {
    // /proc/self/exe leads to the file this process was started from, even if its path has since
    // been given to another file.
    host::Fd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (self.get() >= 0) own_length = ::pread(self.get(), running, sizeof running, 0);
  }
  // `pread` returns -1 on failure, which as a `size_t` would be an enormous length; a failed open
  // or read therefore gives an empty header.
  const std::string_view header(running, own_length > 0 ? static_cast<std::size_t>(own_length) : 0);
  return check_staged_bytes(fd, size, [&](std::string_view file) { return check_executable(file, header); });
}

// How long the new program has to answer `--version`, and how much of its answer is read.
constexpr auto kVersionLimit = std::chrono::seconds(10);
constexpr std::size_t kVersionOutput = 4096;

// What a program printed, fit to be quoted in a failure text: its first line, visible ASCII only, short.
std::string quoted_output(std::string_view output) {
  output = output.substr(0, output.find('\n'));
  std::string out;
  for (char c : output.substr(0, 100)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (output.size() > 100) out += "...";
  return "\"" + out + "\"";
}

// The staged program, run once with --version, exits 0 and prints "quorvina <version>".
std::expected<void, std::string> check_version_answer(const fs::path& staged, const std::string& version) {
  // The staged file must already have its executable mode and be closed by us: Linux refuses to
  // start a file that is still open for writing.
  auto ran = platform::run_to_end(staged.string(), {"--version"}, kVersionLimit, kVersionOutput);
  if (!ran) return fail("the update could not be started: " + ran.error());
  const std::string asked = "asked for its version, ";
  // Tested before the signal, so a run that reports both is described as a timeout.
  if (ran->timed_out)
    return fail("the update does not start: " + asked + "it did not answer within " +
                std::to_string(kVersionLimit.count()) + " seconds");
  if (ran->signal)
    return fail("the update does not start: " + asked + "it was ended by signal " +
                std::to_string(*ran->signal) + " (" + ::strsignal(*ran->signal) + ")");
  // An empty `exit_code` also compares unequal to 0, so an unknown status is refused too.
  if (ran->exit_code != 0)
    return fail("the update does not start: " + asked + "it exited with status " +
                (ran->exit_code ? std::to_string(*ran->exit_code) : std::string("unknown")));
  // Ties the signed file to the version the feed named, which the file's signature does not cover:
  // an older signed build listed under a newer number is refused. The match is exact apart from
  // one final newline, so for 1.2.0 "quorvina 1.2.0\n" passes and "quorvina 1.2.0-rc.1" does not.
  const std::string expected = "quorvina " + version;
  if (ran->output != expected && ran->output != expected + "\n")
    return fail("the update is not version " + version + ": " + asked + "it printed " +
                quoted_output(ran->output));
  return {};
}

// Installations take turns: they share the staged file's name.
std::mutex install_turn;

// `total` is null when the answer's head gave no length; the key is present either way.
std::string progress_payload(std::uint64_t done, std::optional<std::uint64_t> total) {
  nlohmann::ordered_json p;
  p["done"] = done;
  p["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  return p.dump();
}

// The order matters: what can be refused without the network comes first, nothing from the
// download is run before its signature has verified, and the program's name changes hands last.
Result<Reply> install(const Release& release, App& app) {
  const host::Config& config = app.config();
  auto key = release_key(config);
  if (!key) return fail(key.error());
  auto signature = read_signature(release.signature);
  if (!signature) return fail("the update's signature cannot be read: " + signature.error());
  // Nothing is downloaded for a release that the trusted key did not sign.
  if (auto signer = check_signer(*key, *signature); !signer) return fail(signer.error());

  auto program = host::exe_path();
  if (!program) return fail("the running program cannot be found (/proc/self/exe)");
  const fs::path folder = program->parent_path();
  // Declared before `staged`, so on return the staged file is cleaned up first and the next
  // installation finds the name free.
  std::lock_guard turn(install_turn);
  // For a program named `quorvina` this is `.quorvina.update` in the same folder. The same folder
  // matters because a rename cannot cross file systems.
  Staged staged(folder / ("." + program->filename().string() + ".update"));
  if (auto made = staged.create(); !made)
    return fail("the program's folder " + folder.string() +
                " cannot be written, so the update cannot be installed: " + host::os_error(made.error()));

  FileDigest digest;
  std::optional<std::uint64_t> total;
  auto request = request_to(config, release.url, "application/octet-stream");
  request.stall_timeout = config.download_stall;
  host::DownloadSteps steps;
  // The descriptor is handed out for a 2xx status alone, so the body of an error page is not
  // written to the staged file.
  steps.start = [&](const platform::HttpHead& head) -> std::expected<int, std::string> {
    if (head.status < 200 || head.status > 299) {
      std::string_view reason = platform::standard_reason(head.status);
      return fail("Download request failed with status: " + std::to_string(head.status) + " " +
                  (reason.empty() ? std::string("<unknown status code>") : std::string(reason)));
    }
    total = head.content_length;
    return staged.fd();
  };
  // Hashing the blocks as they arrive spares a second pass over the file for prehashed signatures.
  // A legacy signature needs the whole file and is checked after the download.
  steps.written = [&](std::string_view block, std::uint64_t done) -> std::optional<std::string> {
    if (signature->prehashed) digest.update(block);
    app.emit("update-progress", progress_payload(done, total));
    return std::nullopt;
  };
  auto got = host::download_to_file(app.platform().http(), request, steps);
  if (!got) {
    using Stage = host::DownloadFailure::Stage;
    switch (got.error().stage) {
      case Stage::Request:
        return fail("the update could not be downloaded: " + got.error().message);
      case Stage::Receive:
        return fail("the update's download broke off: " + got.error().message);
      case Stage::Write:
        return fail("the update could not be written beside the program: " + got.error().message);
      // These messages go out without a prefix, so the status text composed in `steps.start` is
      // not wrapped in a second explanation.
      case Stage::Start:
      case Stage::Stopped:
        return fail(std::move(got.error().message));
    }
  }
  auto checked = signature->prehashed ? check_file(*key, *signature, digest.finish())
                                      : check_whole_file(*key, *signature, staged.fd(), got->bytes);
  if (!checked) return fail(checked.error());

  // Signed is not enough: the file must be a program of this computer, and start.
  if (auto runs_here = check_staged_executable(staged.fd(), got->bytes); !runs_here)
    return fail("the update is not a program for this computer: " + runs_here.error());

  // Checked: it becomes executable as the program is and reaches the disk.
  host::FileMode mode = host::mode_of(*program).value_or(host::FileMode{0755, ::geteuid(), ::getegid()});
  // Replaces the 0600 of `create()` before the fsync, so that the mode is part of what is flushed.
  // If the program's own mode cannot be read, 0755 and the process's effective ids are used.
  host::apply_mode(staged.fd(), mode);
  // Must come before the rename: otherwise a power cut could leave the program's name on a file
  // whose contents never reached the disk.
  if (::fsync(staged.fd()) != 0)
    return fail("the update could not be written beside the program: " + host::os_error(errno));
  // Closing is also what allows the next step, which runs the file.
  if (int e = staged.close())
    return fail("the update could not be written beside the program: " + host::os_error(e));
  if (auto started = check_version_answer(staged.path(), release.version); !started)
    return fail(started.error());

  // The old program stays beside it (a second name for the same file) until the new one has started, so
  // that it can be put back if the new one does not start.
  const fs::path kept = kept_program_path(*program);
  ::unlink(kept.c_str());
  // `link` fails if the name exists, hence the unlink before it. A hard link, unlike a rename to
  // the kept name, leaves the program's own name in place, so at each moment that name leads to
  // the old or to the new program.
  if (::link(program->c_str(), kept.c_str()) != 0)
    return fail("the running program could not be kept beside the update, so the update is not installed: " +
                host::os_error(errno));
  if (::rename(staged.path().c_str(), program->c_str()) != 0) {
    // Saved first, because the unlink that follows may overwrite `errno`.
    int e = errno;
    ::unlink(kept.c_str());
    return fail("the update could not replace the program " + program->string() + ": " + host::os_error(e));
  }
  staged.installed();
  (void)host::sync_folder(folder);

  // The program ends and is started again, as the user started it.
  std::vector<std::string> args = config.command_line;
  // The first argument is by convention the program's name, so an empty command line gets its
  // path.
  if (args.empty()) args.push_back(program->string());
  // `program` was resolved before the rename and must not be looked up again here: this process
  // still runs from the old file, whose former name now belongs to the new one.
  app.restart(host::Restart{program->string(), std::move(args), kept.string()});
  return Reply::null();
}

Result<Reply> update_install(Call&, App& app) {
  std::optional<Release> release;
  {
    auto& pending = app.state<host::PendingUpdate>();
    std::lock_guard lock(pending.m);
    // The swap takes the offer out under the lock, so two simultaneous calls cannot install the
    // same one, and the lock is free again during the long download. A failed installation does
    // not put the offer back; another `update_check` is needed.
    release.swap(pending.update);
  }
  if (!release) return fail(std::string(kNothingPending));
  return install(*release, app);
}

// The update commands wait on the network and the disk: they run as blocking jobs, never on a worker.
constexpr host::Command kCommands[] = {
    {"update_check", host::Runs::Blocking, &update_check},
    {"update_install", host::Runs::Blocking, &update_install},
};

}  // namespace

// The version is settled before the rest is read, so a feed that is not newer gives an empty
// result even if it has no build for this system.
std::expected<std::optional<Release>, std::string> read_feed(std::string_view text,
                                                             std::string_view running) {
  auto feed = core::json::parse(text);
  if (!feed) return fail("the release feed is not valid JSON: " + feed.error());
  if (!feed->is_object()) return fail("the release feed is not a JSON object");
  auto version_text = string_member(*feed, "version");
  if (!version_text) return fail("the release feed has no `version` text");
  auto version = read_version(*version_text);
  if (!version) return fail("the release feed's version `" + *version_text + "` is not a semantic version");
  auto current = read_version(running);
  if (!current) return fail("the running version `" + std::string(running) + "` is not a semantic version");
  // Equal counts as not newer, and build metadata does not take part: 1.2.0+5 is no update for
  // 1.2.0. With 1.0.39 running, 1.0.40 goes on, while 1.0.39-rc.1 ranks lower and ends here.
  if (compare(*version, *current) <= 0) return std::optional<Release>{};

  Release release;
  // Kept as the feed wrote it, build metadata included, because `check_version_answer` compares
  // the new program's output with this exact text.
  release.version = *version_text;
  const core::json::Value* notes = feed->find("notes");
  if (notes && !notes->is_null() && !notes->is_string())
    return fail("the release feed's `notes` is not text");
  if (notes) release.notes = std::string(notes->string());
  const core::json::Value* platforms = feed->find("platforms");
  // Null covers a missing `platforms`, one that is not an object and one without this system's
  // entry; the failure below is the same for all three.
  const core::json::Value* entry = platforms && platforms->is_object() ? platforms->find(kPlatform) : nullptr;
  if (!entry || !entry->is_object())
    return fail("the release feed has no build for " + std::string(kPlatform));
  auto url = string_member(*entry, "url");
  auto signature = string_member(*entry, "signature");
  if (!url || url->empty())
    return fail("the release feed's build for " + std::string(kPlatform) + " has no `url`");
  if (!signature || signature->empty())
    return fail("the release feed's build for " + std::string(kPlatform) + " has no `signature`");
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

// `/opt/quorvina` becomes `/opt/.quorvina.old`. It has to be in the program's folder because a
// hard link cannot cross file systems, and `install` and `drop_kept_program` both get the name
// from here so that they agree.
fs::path kept_program_path(const fs::path& program) {
  return program.parent_path() / ("." + program.filename().string() + ".old");
}

// Gives up silently at every step: a leftover file costs disk space but does not hinder the
// program.
void drop_kept_program() {
  auto program = host::exe_path();
  if (!program) return;
  const fs::path kept = kept_program_path(*program);
  // Device and inode together identify a file whatever its name. Paths would not do, since the
  // kept name begins as a hard link to the program.
  struct stat named {
  }, running{};
  // `lstat` does not follow a symbolic link, so a link or a folder under the kept name is not a
  // regular file here and is left alone.
  if (::lstat(kept.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
  // Never the running program itself.
  if (::stat("/proc/self/exe", &running) == 0 && running.st_dev == named.st_dev &&
      running.st_ino == named.st_ino)
    return;
  ::unlink(kept.c_str());
}

// The span refers to a constant array with static lifetime, so callers may keep it.
std::span<const host::Command> update_commands() {
  return kCommands;
}

}  // namespace quorvina::updates
