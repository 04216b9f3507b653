// Work that a pool task hands to the main thread, where the window and its dialogs live, and waits for.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "host/command.hpp"

namespace quorvina::shell {

// The failure text of a window command when there is no window (headless mode, or after it closed).
inline constexpr std::string_view kNoWindow = "no window: the host runs without a window (--headless)";

// Runs `start(desktop, finish)` on the main thread and waits until it calls `finish` with the answer.
// Without a window the answer is `headless` (none: the kNoWindow failure). Pool threads only.
template <class T>
host::Result<T> on_main_and_wait(host::App& app,
                                 std::function<void(platform::Desktop&, std::function<void(T)>)> start,
                                 std::optional<T> headless = std::nullopt) {
  platform::Desktop* desktop = app.desktop();
  if (!desktop) {
    if (headless) return std::move(*headless);
    return std::unexpected(std::string(kNoWindow));
  }
  auto answer = std::make_shared<std::promise<std::optional<T>>>();
  auto got = answer->get_future();
  desktop->post_main([desktop, start = std::move(start), answer] {
    if (!desktop->window()) {
      answer->set_value(std::nullopt);
      return;
    }
    auto once = std::make_shared<bool>(false);
    start(*desktop, [answer, once](T value) {
      if (std::exchange(*once, true)) return;
      answer->set_value(std::move(value));
    });
  });
  auto value = got.get();
  if (!value) {
    if (headless) return std::move(*headless);
    return std::unexpected(std::string(kNoWindow));
  }
  return std::move(*value);
}

}  // namespace quorvina::shell
