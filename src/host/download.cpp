#include "host/download.hpp"

#include "host/durable_file.hpp"
#include "host/errors.hpp"

namespace quorvina::host {

std::expected<Downloaded, DownloadFailure> download_to_file(platform::HttpClient& client,
                                                            platform::HttpRequest request,
                                                            const DownloadSteps& steps) {
  std::uint64_t done = 0;
  int fd = -1;
  std::optional<DownloadFailure> failure;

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
  // Each block goes to the file straight from the client's buffer, and on as soon as it is written.
  handlers.on_data = [&](std::string_view block) {
    if (auto w = write_all(fd, block); !w) {
      failure = DownloadFailure{DownloadFailure::Stage::Write, os_error(w.error())};
      return false;
    }
    done += block.size();
    if (auto stop = steps.written(block, done)) {
      failure = DownloadFailure{DownloadFailure::Stage::Stopped, std::move(*stop)};
      return false;
    }
    return true;
  };

  request.receive_block = kDownloadBlock;
  auto head = client.stream(request, handlers);
  if (failure) return std::unexpected(std::move(*failure));
  if (!head) {
    auto stage = head.error().head_received && fd >= 0 ? DownloadFailure::Stage::Receive
                                                       : DownloadFailure::Stage::Request;
    return std::unexpected(DownloadFailure{stage, head.error().message});
  }
  return Downloaded{std::move(*head), done};
}

}  // namespace quorvina::host
