// The running host as commands see it: configuration, managed states, events and platform services.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "host/config.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"

namespace quorvina::host {

// Delivers an event to the page; payload is JSON text. Failures to deliver are ignored.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload) = 0;
};

// Another program to start in place of this one, once the program has ended its service (an update).
struct Restart {
  std::string program;            // the path of the executable
  std::vector<std::string> args;  // its whole command line, args[0] included
  std::string previous;           // the old program kept beside it, put back when it does not start; or empty
};

class App {
 public:
  App(Config config, platform::Platform& platform, EventSink& events)
      : config_(std::move(config)), platform_(platform), events_(events) {}

  const Config& config() const { return config_; }
  platform::Platform& platform() { return platform_; }
  void emit(std::string_view event, std::string payload) { events_.emit(event, std::move(payload)); }

  // Window mode's window, dialogs and main thread; null in headless mode.
  platform::Desktop* desktop() const { return desktop_.load(); }
  void set_desktop(platform::Desktop* desktop) { desktop_.store(desktop); }

  // Ends the program and starts `restart` in its place (see set_restarter); false when nothing at start-up
  // took the request (a test's App).
  bool restart(Restart restart) {
    std::function<void(Restart)> restarter;
    {
      std::lock_guard lock(m_);
      restarter = restarter_;
    }
    if (!restarter) return false;
    restarter(std::move(restart));
    return true;
  }
  // Start-up's way to end the program and start another: it stops serving and then runs the other.
  void set_restarter(std::function<void(Restart)> restarter) {
    std::lock_guard lock(m_);
    restarter_ = std::move(restarter);
  }

  // Managed states: registered once at start-up (in order), fetched by type afterwards.
  template <class T, class... A>
  T& manage(A&&... a) {
    auto p = std::make_shared<T>(std::forward<A>(a)...);
    T& ref = *p;
    std::lock_guard lock(m_);
    states_[std::type_index(typeid(T))] = std::move(p);
    order_.push_back(std::type_index(typeid(T)));
    return ref;
  }
  template <class T>
  T& state() {
    std::lock_guard lock(m_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) throw std::logic_error("state not managed");
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  bool has_state() {
    std::lock_guard lock(m_);
    return states_.count(std::type_index(typeid(T))) != 0;
  }
  const std::vector<std::type_index>& state_order() const { return order_; }

 private:
  Config config_;
  platform::Platform& platform_;
  EventSink& events_;
  std::atomic<platform::Desktop*> desktop_ = nullptr;
  std::mutex m_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> order_;
  std::function<void(Restart)> restarter_;
};

}  // namespace quorvina::host
