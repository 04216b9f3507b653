// What a command sees of one call from the page, and how it answers: arguments, headers, raw body, replies.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "platform/bridge_service.hpp"

namespace quorvina::host {

namespace json = core::json;
using json::Result;

class App;

// Request headers of a call; names compare without regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value) { list_.emplace_back(std::move(name), std::move(value)); }
  // The value, only when present and made of visible ASCII (0x20..0x7E) or horizontal tabs.
  std::optional<std::string> text(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return list_; }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

// A raw body that the bridge handed straight to its command while it arrived (a file the command opened
// for it, or memory it kept), in place of `body`: the bridge's own body sink.
using StreamedBody = platform::BodySink;

// One command call as the bridge delivers it.
struct Call {
  std::string name;
  bool is_json = false;  // the body was a JSON object of named arguments
  json::Value args;      // that object (when is_json), read by the dispatcher where the command runs
  std::string body;  // the raw bytes (when !is_json), or the JSON text until it is read; moved, never copied
  Headers headers;
  std::shared_ptr<StreamedBody> streamed;  // when set, the raw body went there and `body` is empty
};

// A successful answer: JSON text (null included) or raw bytes.
struct Reply {
  enum class Kind { Json, Bytes };
  Kind kind = Kind::Json;
  std::string data = "null";

  static Reply null() { return {}; }
  static Reply bytes(std::string b) { return {Kind::Bytes, std::move(b)}; }
  template <class J>
  static Reply of(const J& value) {
    return {Kind::Json, json::dump(value)};
  }
  static Reply text(std::string_view s) { return of(nlohmann::json(std::string(s))); }
};

// Where the dispatcher runs a command.
enum class Runs {
  Main,      // to completion on the main thread, inside the dispatcher's call
  Runtime,   // a task on the runtime's worker threads
  Blocking,  // a job on the blocking pool (long work, child processes, network)
  Serial,    // one at a time and in the order of the calls, off the main thread (file writes that the
             // page orders, such as the TIFF bands)
};

using Handler = Result<Reply> (*)(Call&, App&);

// A name ending in "*" stands for every name that begins with what comes before it and has no entry
// of its own.
struct Command {
  std::string_view name;
  Runs runs;
  Handler run;
};

// The argument error: names the command and the key.
std::string argument_error(const Call& call, std::string_view key, std::string_view detail);

// A JSON argument read as T (see json::as); missing, mistyped or sent to a raw-body call: the argument error.
const json::Value* find_arg(const Call& call, std::string_view key);
// The JSON value of a required argument; a raw-body call or a missing key is the argument error.
inline Result<const json::Value*> required_arg(const Call& call, std::string_view key) {
  if (!call.is_json)
    return std::unexpected(argument_error(call, key, "command " + call.name + " received a bytes payload"));
  const json::Value* v = find_arg(call, key);
  if (!v)
    return std::unexpected(
        argument_error(call, key, "command " + call.name + " missing required key " + std::string(key)));
  return v;
}

template <class T>
Result<T> arg(const Call& call, std::string_view key) {
  auto v = required_arg(call, key);
  if (!v) return std::unexpected(std::move(v.error()));
  auto r = json::as<T>(**v);
  if (!r) return std::unexpected(argument_error(call, key, r.error()));
  return r;
}

// A text argument that is a secret (a password): its argument error never quotes the value.
inline Result<std::string> secret_arg(const Call& call, std::string_view key) {
  auto v = required_arg(call, key);
  if (!v) return std::unexpected(std::move(v.error()));
  auto r = json::secret_text(**v);
  if (!r) return std::unexpected(argument_error(call, key, r.error()));
  return r;
}

// A JSON argument read by a record reader, such as read_trace_options.
template <class F>
auto arg_with(const Call& call, std::string_view key, F&& reader)
    -> decltype(reader(std::declval<const json::Value&>())) {
  if (!call.is_json)
    return std::unexpected(argument_error(call, key, "command " + call.name + " received a bytes payload"));
  const json::Value* v = find_arg(call, key);
  if (!v)
    return std::unexpected(
        argument_error(call, key, "command " + call.name + " missing required key " + std::string(key)));
  auto r = reader(*v);
  if (!r) return std::unexpected(argument_error(call, key, r.error()));
  return r;
}

// The raw body, or "Se esperaban datos binarios" when the call carried JSON.
Result<std::string*> raw_body(Call& call);

// A header's text, or "Falta <name>" when missing (see Headers::text).
Result<std::string> header(const Call& call, std::string_view name);

// Decodes a percent-encoded header value into UTF-8 text; the failure texts are the standard reader's.
Result<std::string> percent_decode(std::string_view text);

}  // namespace quorvina::host
