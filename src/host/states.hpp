// Managed states of the shell that hold little: the queue of documents from later launches and the
// update found by the last check.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvina::host {

struct OpenedFiles {
  std::mutex m;
  std::vector<std::string> queue;
};

// A release newer than the running program, as the release feed describes it.
struct Release {
  std::string version;
  std::string notes;      // empty when the feed gives none
  std::string url;        // the new executable
  std::string signature;  // the feed's text: the minisign signature file, base64-encoded
};

struct PendingUpdate {
  std::mutex m;
  std::optional<Release> update;
};

}  // namespace quorvina::host
