/*
 * Sorts HTTP requests into command calls, the event stream and files, and answers the calls and
 * files. route() decides from method and path alone, and admit() turns that route and the access
 * check into a refusal or leave to go on. For a call, open_sink() can supply a sink from the head
 * and body length, and answer() later passes the request's sink on with the body. answer() serves
 * files itself and hands calls to the IPC handler, which replies through a callback. Files are
 * stored as Brotli and are sent as they are or unpacked, depending on Accept-Encoding.
 */
#include "platform/bridge_service.hpp"

#include <brotli/decode.h>

#include <memory>

namespace quorvina::platform {

namespace {

// Folds only ASCII letters, whatever the locale; other bytes must match exactly.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_x_header(std::string_view name) {
  return name.size() >= 2 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-';
}

}  // namespace

// With a repeated header the first one wins. The view points into `headers` and must not outlive
// them.
std::optional<std::string_view> find_header(const HeaderFields& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return std::string_view(v);
  return std::nullopt;
}

// Nothing comes back for damaged input and also for input that stops early: the decoder then asks
// for more input, which ends the loop without success. Empty input fails the same way.
std::optional<std::string> brotli_decode(std::string_view in) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> s(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!s) return std::nullopt;
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  BrotliDecoderResult r;
  do {
    uint8_t chunk[1 << 16];
    uint8_t* next_out = chunk;
    size_t avail_out = sizeof chunk;
    r = BrotliDecoderDecompressStream(s.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused of the chunk. A text of 150,000 bytes arrives as
    // 65,536, 65,536 and 18,928.
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quality value ("1", "0.5", "0.000"): above zero or not; one that does not read counts as zero.
bool positive_quality(std::string_view q) {
  // Five characters are the longest form, as in "0.500".
  if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return false;
  bool positive = q[0] == '1';
  if (q.size() > 1) {
    if (q[1] != '.') return false;
    for (char c : q.substr(2)) {
      if (c < '0' || c > '9') return false;
      if (c != '0') positive = true;
    }
  }
  // One nonzero decimal is enough: "0.05" is above zero, "0.000" is not.
  return positive;
}

}  // namespace

// An entry naming the coding outranks "*", wherever each stands. For "br", the list "gzip, br;q=0,
// *" gives named = false and any = true, so the answer is no. When neither appears the answer is
// also no, and of repeated entries the last counts.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding) {
  std::optional<bool> named, any;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    bool positive = true;
    // Each round cuts off the part before the next semicolon. Parameters other than q are passed
    // over, and without a q the entry counts as accepted.
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = trim(item.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
        positive = positive_quality(trim(param.substr(2)));
    }
    if (iequal(name, coding))
      named = positive;
    else if (name == "*")
      any = positive;
  }
  return named.value_or(any.value_or(false));
}

// The differences are gathered with OR instead of returning at the first one, so for equal lengths
// the loop always runs to the end and its time does not tell where the texts part.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

BridgeResponse BridgeResponse::text(int status, std::string body) {
  BridgeResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

BridgeService::BridgeService(IpcHandler ipc, FileLookup files, HeaderFields page_headers, SinkOpener sinks)
    : ipc_(std::move(ipc)),
      files_(std::move(files)),
      page_headers_(std::move(page_headers)),
      sinks_(std::move(sinks)) {}

namespace {

// The call a Call request makes, its body left where it is.
BridgeCall call_head(const BridgeRequest& request) {
  BridgeCall call;
  // Drops the five characters of "/ipc/", so "/ipc/read_file" gives "read_file". This relies on
  // route() having said Call; a path shorter than five characters would make substr throw.
  call.command = std::string(request.path().substr(5));
  auto type = request.header("Content-Type").value_or("");
  // Parameters are cut off first, so "application/json; charset=utf-8" still counts as JSON. A
  // request without the header does not.
  call.is_json = iequal(type.substr(0, type.find(';')), "application/json");
  return call;
}

}  // namespace

// Null means no sink: none was configured or the request is not a call. The headers are copied
// here, not moved, because the head still belongs to the caller.
std::shared_ptr<BodySink> BridgeService::open_sink(const BridgeRequest& head, Route route,
                                                   std::uint64_t length) const {
  if (!sinks_ || route != Route::Call) return nullptr;
  BridgeCall call = call_head(head);
  for (const auto& [name, value] : head.headers)
    if (is_x_header(name)) call.headers.emplace_back(name, value);
  return sinks_(call, length);
}

// HEAD is routed as GET. Under "/ipc/" only POST makes a call, and a POST anywhere else becomes
// Method, which admit() answers with 405.
Route BridgeService::route(const BridgeRequest& head) {
  std::string_view path = head.path();
  bool get = head.method == "GET" || head.method == "HEAD";
  if (path.starts_with("/ipc/")) return head.method == "POST" ? Route::Call : Route::Method;
  if (path == "/events") return get ? Route::Events : Route::Method;
  return get ? Route::File : Route::Method;
}

// An empty result lets the request go on. The access check is asked about Route::Method too, so a
// refused caller with a wrong method gets 403, not 405.
std::optional<BridgeResponse> BridgeService::admit(const BridgeRequest& head, Route route,
                                                   const Access& access) {
  // Who asks comes first: a stranger learns nothing, not even which methods a path takes.
  if (!access(head, route)) return BridgeResponse::text(403, "forbidden");
  if (route == Route::Method) return BridgeResponse::text(405, "method not allowed");
  return std::nullopt;
}

BridgeResponse BridgeService::serve_file(const BridgeRequest& request) const {
  std::string_view path = request.path();
  if (path == "/") path = "/index.html";
  auto file = files_(path);
  if (!file) return BridgeResponse::text(404, "not found");
  BridgeResponse res;
  res.content_type = file->content_type;
  res.headers = page_headers_;
  auto accept = request.header("Accept-Encoding");
  // A request without Accept-Encoding gets the unpacked bytes.
  if (accept && accepts_encoding(*accept, "br")) {
    res.headers.emplace_back("Content-Encoding", "br");
    res.body.assign(file->brotli.data(), file->brotli.size());
  } else {
    auto plain = brotli_decode(file->brotli);
    if (!plain) return BridgeResponse::text(500, "damaged file");
    res.body = std::move(*plain);
  }
  // Added for both forms, since one address has two bodies: a cache must not give the Brotli one
  // to a client that did not ask for it.
  res.headers.emplace_back("Vary", "Accept-Encoding");
  return res;
}

void BridgeService::answer(BridgeRequest request, Route route, Respond respond) const {
  if (route == Route::File) {
    respond(serve_file(request));
    return;
  }
  if (route != Route::Call) {
    respond(BridgeResponse::text(404, "not found"));
    return;
  }
  // Must come before the loop below, which moves names and values out of the headers that
  // call_head reads.
  BridgeCall call = call_head(request);
  for (auto& [name, value] : request.headers)
    if (is_x_header(name)) call.headers.emplace_back(std::move(name), std::move(value));
  call.body = std::move(request.body);
  call.sink = std::move(request.sink);
  // The callback owns `respond`, so the handler may reply after answer() has returned. Each reply
  // is marked no-store on its way out, so command results are not kept by a cache.
  ipc_(std::move(call), [respond = std::move(respond)](BridgeResponse r) {
    r.headers.emplace_back("Cache-Control", "no-store");
    respond(std::move(r));
  });
}

}  // namespace quorvina::platform
