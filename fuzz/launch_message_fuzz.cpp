// Fuzzes what a running instance reads from a later launch: the message off the single-instance socket,
// then on_second_instance's choice of documents and their joining to the launch's working folder. A message
// that reads writes back to the same bytes and has an absolute working folder; only arguments that name
// documents are queued, each one absolute and allowed for writing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/file_scope.hpp"
#include "host/states.hpp"
#include "host/utf8.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "shell/shell.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

class NoPlatform : public quorvina::platform::Platform {
 public:
  std::expected<void, std::string> open_with_default_app(const std::string&) override { return {}; }
};

class CountEvents : public quorvina::host::EventSink {
 public:
  int open_file = 0;
  void emit(std::string_view event, std::string payload) override {
    if (event == "open-file") {
      ++open_file;
      check(payload == "null", "an open-file event with a payload");
    }
  }
};

bool ends_qvd(std::string_view s) {
  if (s.size() < 4) return false;
  std::string_view tail = s.substr(s.size() - 4);
  const char* want = ".qvd";
  for (int i = 0; i < 4; ++i)
    if ((tail[i] | (i > 0 ? 0x20 : 0)) != want[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  auto launch = quorvina::platform::decode_launch(message);
  if (!launch) return 0;
  check(quorvina::platform::encode_launch(*launch) == message, "a message that does not write back");

  NoPlatform platform;
  CountEvents events;
  quorvina::host::App app({}, platform, events);
  auto& scope = app.manage<quorvina::host::FileScope>();
  auto& opened = app.manage<quorvina::host::OpenedFiles>();
  quorvina::shell::on_second_instance(app, *launch);

  std::size_t documents = 0;
  for (std::size_t i = 1; i < launch->args.size(); ++i) documents += ends_qvd(launch->args[i]) ? 1 : 0;
  check(opened.queue.size() <= documents, "more documents queued than named");
  check(events.open_file == (opened.queue.empty() ? 0 : 1), "open-file without documents, or twice");
  check(launch->cwd.starts_with('/'), "a launch read without an absolute working folder");
  for (const std::string& path : opened.queue) {
    check(quorvina::host::is_utf8(path), "a queued path that is not UTF-8");
    check(ends_qvd(path), "a queued path that is not a document");
    check(path.starts_with('/'), "a relative path queued");
    if (path.starts_with('/') && path.find('\xEF') == std::string::npos)
      check(scope.lookup(path) == quorvina::host::Access::Write, "a queued document that cannot be written");
  }
  return 0;
}
