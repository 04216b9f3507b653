/*
 * Streams an HTTP body into a descriptor in blocks. The head handler obtains the descriptor, the
 * data handler fills one buffer and flushes it whenever it is full, and a last flush after the
 * stream writes the remainder. The handlers share the locals by reference and stop the transfer by
 * recording a failure and returning false. The descriptor is neither synced nor closed here.
 */
#include "host/download.hpp"

#include <memory>

#include "host/durable_file.hpp"
#include "host/errors.hpp"

namespace quorvina::host {

std::expected<Downloaded, DownloadFailure> download_to_file(platform::HttpClient& client,
                                                            const platform::HttpRequest& request,
                                                            const DownloadSteps& steps) {
  auto buffer = std::make_unique<char[]>(kDownloadBlock);
  std::size_t filled = 0;
  std::uint64_t done = 0;
  int fd = -1;
  std::optional<DownloadFailure> failure;

  auto flush = [&]() -> bool {
    // An empty body therefore never reaches `written`.
    if (filled == 0) return true;
    std::string_view block(buffer.get(), filled);
    if (auto w = write_all(fd, block); !w) {
      failure = DownloadFailure{DownloadFailure::Stage::Write, os_error(w.error())};
      return false;
    }
    filled = 0;
    done += block.size();
    // The block is already in the file and counted in `done` when the caller may stop the
    // download.
    if (auto stop = steps.written(block, done)) {
      failure = DownloadFailure{DownloadFailure::Stage::Stopped, std::move(*stop)};
      return false;
    }
    return true;
  };

  platform::HttpStreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpHead& head) {
    auto opened = steps.start(head);
    if (!opened) {
      failure = DownloadFailure{DownloadFailure::Stage::Start, std::move(opened.error())};
      return false;
    }
    fd = *opened;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    while (!piece.empty()) {
      std::size_t n = std::min(piece.size(), kDownloadBlock - filled);
      std::copy_n(piece.data(), n, buffer.get() + filled);
      filled += n;
      piece.remove_prefix(n);
      // A piece of 100,000 bytes writes one block of 65,536 and leaves 34,464 waiting for the next
      // piece or the last flush.
      if (filled == kDownloadBlock && !flush()) return false;
    }
    return true;
  };

  auto head = client.stream(request, handlers);
  // Looked at before the client's own result, so that the recorded cause is the one reported.
  if (failure) return std::unexpected(std::move(*failure));
  if (!head) {
    // On this path bytes still in the buffer are dropped, so the file can be shorter than what
    // arrived.
    auto stage = head.error().head_received && fd >= 0 ? DownloadFailure::Stage::Receive
                                                       : DownloadFailure::Stage::Request;
    return std::unexpected(DownloadFailure{stage, head.error().message});
  }
  if (!flush()) return std::unexpected(std::move(*failure));
  return Downloaded{std::move(*head), done};
}

}  // namespace quorvina::host
