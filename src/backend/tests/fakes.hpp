// Stand-ins for the unit tests of the backend client: an HTTP client that answers from a script and
// records every request, a credential store in memory, and an App over them.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/client.hpp"
#include "host/app.hpp"
#include "host/tests/support.hpp"
#include "platform/credentials.hpp"
#include "platform/http_client.hpp"

namespace quorvina::backend::testing {

// A test scripts answers by path, places entries in the credential map, and runs the code under
// test against the App, whose platform hands out these same fakes. Each request is recorded,
// matched to its path's queue and played back through the caller's handlers, so the test can
// afterwards inspect both the requests and the stored entries. The configured backend address and
// the prefix cut from request addresses both come from kBase, and matching depends on the two
// staying equal.
inline constexpr const char* kBase = "https://backend.test";
inline constexpr const char* kKey = "sb_publishable_UnitTestKeyForTheBackendClient0";

// When `failure` is set, status and body are ignored: {0, "", Kind::Connect} never reaches the
// handlers.
struct Canned {
  int status = 200;
  std::string body{};
  std::optional<platform::HttpError::Kind> failure{};  // a transport failure instead of an answer
};

class FakeHttp : public platform::HttpClient {
 public:
  // Answers for the address without the base and the query, taken in order; the last one stays.
  void on(const std::string& path, Canned answer) {
    std::lock_guard lock(m_);
    script_[path].push_back(std::move(answer));
  }
  // Returns a copy taken under the lock, so a test can walk it while further requests are
  // recorded.
  std::vector<platform::HttpRequest> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

  std::expected<platform::HttpHead, platform::HttpError> stream(
      const platform::HttpRequest& request, const platform::HttpStreamHandlers& h) override {
    Canned answer;
    {
      // The lock ends before the handlers run, so a handler may call back into this client without
      // deadlock.
      std::lock_guard lock(m_);
      requests_.push_back(request);
      std::string path = request.url.substr(std::string(kBase).size());
      path = path.substr(0, path.find('?'));
      auto& queue = script_[path];
      // An unscripted path answers 404 with an empty body, yet its request is already recorded.
      if (queue.empty()) {
        answer.status = 404;
      } else {
        answer = queue.front();
        // Answers A then B are served as A, B, B, and so on.
        if (queue.size() > 1) queue.pop_front();
      }
    }
    if (answer.failure) return std::unexpected(platform::HttpError{*answer.failure, "fake failure", false});
    platform::HttpHead head;
    head.status = answer.status;
    head.reason = std::string(platform::standard_reason(answer.status));
    head.url = request.url;
    if (h.on_head && !h.on_head(head))
      return std::unexpected(platform::HttpError{platform::HttpError::Kind::Aborted, "stopped", true});
    // The body arrives in one piece, and an empty one never calls on_data.
    if (h.on_data && !answer.body.empty() && !h.on_data(answer.body))
      return std::unexpected(platform::HttpError{platform::HttpError::Kind::Aborted, "stopped", true});
    return head;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::deque<Canned>> script_;
  std::vector<platform::HttpRequest> requests_;
};

class FakeCredentials : public platform::CredentialStore {
 public:
  bool broken = false;  // every call fails, as a store that cannot be reached
  std::map<std::pair<std::string, std::string>, std::string> entries;

  std::expected<std::string, std::string> read(const std::string& s, const std::string& u) override {
    std::lock_guard lock(m_);
    if (broken) return std::unexpected(std::string("unreachable"));
    auto it = entries.find({s, u});
    if (it == entries.end()) return std::unexpected(std::string("no such entry"));
    return it->second;
  }
  std::expected<void, std::string> write(const std::string& s, const std::string& u,
                                         const std::string& secret) override {
    std::lock_guard lock(m_);
    if (broken) return std::unexpected(std::string("unreachable"));
    entries[{s, u}] = secret;
    return {};
  }
  std::expected<void, std::string> remove(const std::string& s, const std::string& u) override {
    std::lock_guard lock(m_);
    if (broken) return std::unexpected(std::string("unreachable"));
    // erase returns 0 for a missing key, so removing an absent entry is an error.
    return entries.erase({s, u}) ? std::expected<void, std::string>{}
                                 : std::expected<void, std::string>(std::unexpected(std::string("no entry")));
  }
  // Ignores `broken`, so a test can still see what is stored while the other calls fail.
  std::optional<std::string> session() {
    std::lock_guard lock(m_);
    auto it = entries.find({"Quorvina", "sesion"});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex m_;
};

class FakePlatform : public host::testing::NoPlatform {
 public:
  FakeHttp fake_http;
  FakeCredentials fake_credentials;
  platform::HttpClient& http() override { return fake_http; }
  platform::CredentialStore& credentials() override { return fake_credentials; }
};

inline host::Config backend_config() {
  host::Config c;
  c.backend_url = kBase;
  c.publishable_key = kKey;
  c.site_url = "https://www.site.test";
  c.account_function = "/functions/v1/cuenta";
  return c;
}

struct BackendApp {
  FakePlatform platform;
  host::testing::NoEvents events;
  // Must stay declared after `platform` and `events`: members are built in declaration order, and
  // this one is built from both.
  host::App app{backend_config(), platform, events};
  Backend backend() { return Backend::of(app); }
};

}  // namespace quorvina::backend::testing
