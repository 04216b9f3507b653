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

struct PendingUpdate {
  std::mutex m;
  std::optional<std::string> update;
};

}  // namespace quorvina::host
