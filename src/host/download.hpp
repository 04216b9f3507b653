// A download written to a file as it arrives: each block that the connection gives (at most
// kDownloadBlock bytes) is written at once to a descriptor that the caller opens once the answer's head is
// in, and then handed on (for a digest, progress). The file is never held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace quorvina::host {

// The most bytes read from the connection at a time.
inline constexpr std::size_t kDownloadBlock = 65536;

struct DownloadSteps {
  // With the final answer's head, before any of its body: the descriptor the body is written to (the
  // caller keeps it), or a failure text that ends the download.
  std::function<std::expected<int, std::string>(const platform::HttpHead&)> start;
  // After each received block has been written: `done` counts every byte written so far. A failure text
  // ends the download.
  std::function<std::optional<std::string>(std::string_view block, std::uint64_t done)> written;
};

struct DownloadFailure {
  enum class Stage {
    Request,  // no answer (the client's description)
    Start,    // `start` refused the answer (its text)
    Receive,  // the body broke off or stalled (the client's description)
    Write,    // writing to the descriptor failed (the system's description)
    Stopped,  // `written` ended it (its text)
  };
  Stage stage;
  std::string message;
};

struct Downloaded {
  platform::HttpHead head;
  std::uint64_t bytes = 0;
};

// Runs `request` through `client` (read kDownloadBlock bytes at a time), writing the body as above.
std::expected<Downloaded, DownloadFailure> download_to_file(platform::HttpClient& client,
                                                            platform::HttpRequest request,
                                                            const DownloadSteps& steps);

}  // namespace quorvina::host
