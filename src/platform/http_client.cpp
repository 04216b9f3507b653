// The libcurl client: a fresh easy handle per request, redirects followed here rather than by libcurl (so
// that the "authorization" header can be left off every redirected request, which libcurl would repeat to
// the same host, and so that a redirect goes only to https: and a secret stays with its origin), no proxy
// from the environment, certificates always checked.
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/platform.hpp"

namespace quorvina::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Strings of different length never match. The casts to unsigned char are needed because
// std::tolower has undefined behaviour on a negative char, which a byte above 127 can be.
bool iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Spaces and tabs go from both ends, CR and LF only from the back, since a header line arrives
// from libcurl with its line ending attached. A blank line comes out empty, which on_header takes
// as the end of a head.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// curl_global_init must run before any handle is made, and call_once keeps concurrent first
// requests from running it twice. Later calls pass straight through.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The state of one hop (one request and its answer).
struct Hop {
  // Borrowed from the caller of stream(), as is the handle below; a Hop owns neither and lives for
  // one turn of the redirect loop.
  const HttpStreamHandlers* handlers = nullptr;
  CURL* easy = nullptr;
  bool following = false;  // this answer is a redirect that will be followed: its body is dropped
  bool head_done = false;  // the head went to on_head
  // Set when on_head or on_data returned false. The callbacks can only tell libcurl to stop, so
  // aborted, stalled and bad_status carry the real reason back to stream().
  bool aborted = false;
  bool stalled = false;
  std::optional<long> bad_status;  // the status line read as a number outside 100..999: not an answer
  std::string status_reason;       // the server's phrase of the last status line
  HttpHead head;
  // Empty means that no stall check is made.
  std::optional<std::chrono::milliseconds> stall;
  Clock::time_point last_move = Clock::now();
  // Bytes received plus sent at the last progress call. Starting at -1 makes the first call count
  // as movement, even with a total of 0, so the stall clock starts there.
  curl_off_t moved = -1;
};

// While no status line has been read libcurl gives 0, which callers treat the same as a failed
// query through value_or(0).
std::optional<long> response_code(CURL* easy) {
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return std::nullopt;
  return code;
}

// 300 and 304 are left out on purpose: they are handed to the caller as ordinary answers, even
// with a Location header.
bool is_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool valid_status(long code) {
  return code >= 100 && code <= 999;
}

// False (and the hop marked) when the answer's status line did not give an HTTP status.
bool check_status(Hop& hop) {
  long code = response_code(hop.easy).value_or(0);
  if (valid_status(code)) return true;
  hop.bad_status = code;
  return false;
}

// Hands the head to the receiver at most once per hop; later calls return true at once. It is
// reached from the end of the head, from the first body bytes and from the end of the transfer,
// whichever comes first.
bool deliver_head(Hop& hop) {
  if (hop.head_done) return true;
  hop.head_done = true;
  auto code = response_code(hop.easy);
  hop.head.status = static_cast<int>(code.value_or(0));
  std::string_view standard = standard_reason(hop.head.status);
  // The standard phrase wins over the server's own: a 404 sent as "404 Nope" is reported as "Not
  // Found", while a 299, which standard_reason does not list, keeps what the server wrote.
  hop.head.reason = standard.empty() ? hop.status_reason : std::string(standard);
  if (hop.handlers->on_head && !hop.handlers->on_head(hop.head)) {
    hop.aborted = true;
    return false;
  }
  return true;
}

// libcurl calls this once for each complete header line, status lines and the closing blank line
// included. Returning anything but the line's full size makes libcurl stop the transfer, which is
// what the "return 0" paths are for.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx, or the next one after it): its headers replace those before.
    hop.head.headers.clear();
    hop.head.content_length.reset();
    // The phrase is whatever follows the second space: in "HTTP/1.1 404 Nope" the spaces are at 8
    // and 12, so it starts at 13. HTTP/2 has no phrase, and the result is then empty.
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    hop.status_reason = second == std::string_view::npos ? "" : std::string(trim(line.substr(second + 1)));
    return line.size();
  }
  if (trim(line).empty()) {
    // The end of a head: a final answer goes to on_head now, before any of its body (which may be long
    // in coming); an interim 1xx is passed over, a redirect that will be followed is not handed on.
    if (!check_status(hop)) return 0;
    long code = response_code(hop.easy).value_or(0);
    // head_done is already set here when the blank line closes the trailers of a chunked body,
    // which come through this callback too; the head must not be judged or delivered a second
    // time.
    if (code < 200 || hop.head_done) return line.size();
    auto location = hop.head.header("location");
    hop.following = is_redirect(code) && location && !location->empty();
    if (!hop.following && !deliver_head(hop)) return 0;
    return line.size();
  }
  auto colon = line.find(':');
  // A line without a colon is ignored rather than failing the answer.
  if (colon == std::string_view::npos) return line.size();
  std::string name = lower(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (name == "content-length") {
    std::uint64_t n = 0;
    bool ok = !value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
    for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // At most 19 digits are accepted, and the largest such number, just under 10^19, still fits in
    // 64 bits (about 1.8 * 10^19). A longer or non-numeric value leaves content_length unset; the
    // wrapped n is discarded, but the header itself stays in the list as text.
    if (ok && value.size() < 20) hop.head.content_length = n;
  }
  // Repeated headers are kept as separate entries in the order they came, with names in lower case
  // and values untouched apart from trimming.
  hop.head.headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

// Returning n tells libcurl that all bytes were taken. This holds for dropped redirect bodies too,
// as any smaller count would end the transfer with an error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  size_t n = size * count;
  if (!hop.head_done && !hop.following) {
    if (!check_status(hop)) return CURL_WRITEFUNC_ERROR;
    // The body of a redirect that will be followed is dropped, not handed over.
    // libcurl works out the redirect's target only once the transfer is over; its head is in by now.
    long code = response_code(hop.easy).value_or(0);
    auto location = hop.head.header("location");
    hop.following = is_redirect(code) && location && !location->empty();
  }
  if (hop.following) return n;
  // The receiver gets the head before any data, even if on_header has not delivered it; normally
  // this call does nothing.
  if (!deliver_head(hop)) return CURL_WRITEFUNC_ERROR;
  if (n > 0 && hop.handlers->on_data && !hop.handlers->on_data(std::string_view(data, n))) {
    hop.aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl calls this often while data moves and about once a second when idle, so a stall is
// noticed up to roughly a second after its limit. Bytes in either direction count as movement, so
// a long upload is not taken for a stall. A non-zero return ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& hop = *static_cast<Hop*>(user);
  if (!hop.stall) return 0;
  auto now = Clock::now();
  if (dlnow + ulnow != hop.moved) {
    hop.moved = dlnow + ulnow;
    hop.last_move = now;
    return 0;
  }
  if (now - hop.last_move >= *hop.stall) {
    hop.stalled = true;
    return 1;
  }
  return 0;
}

// Sorts libcurl's codes into the kinds callers tell apart; whatever is not listed counts as a
// failed transfer. stream() refines the result for timeouts and for Invalid, so this mapping is
// not the last word.
HttpError::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpError::Kind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpError::Kind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::Invalid;
    default:
      return HttpError::Kind::Transfer;
  }
}

// `head` says whether an answer had already begun when the request failed.
HttpError error(HttpError::Kind kind, std::string message, bool head) {
  return HttpError{kind, std::move(message), head};
}

using List = std::unique_ptr<curl_slist, ListDeleter>;

// The connection's socket is close-on-exec from the moment it exists: no program the host starts meanwhile
// inherits it.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  // A failure gives -1, the value libcurl knows as a bad socket, and it then reports that the
  // connection could not be made.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The origin of an absolute address: scheme, host and port (the scheme's own when none is written), the
// scheme and the host in lower case; none when the address cannot be read.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  // Memberwise comparison works because origin_of normalises all three parts: an https host
  // written with port 443 equals the same host with no port.
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // With no flags set, libcurl's parser refuses an address without a scheme instead of guessing
  // one, and refuses schemes it does not support.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    // The text belongs to libcurl and is freed with curl_free once it has been copied.
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{lower(*scheme), lower(*host), *port};
}

// Why a redirect to `target` is not followed, or none when it is.
std::optional<std::string> refused_redirect(const std::string& from, const std::string& target, bool secret) {
  auto to = origin_of(target);
  if (!to || to->scheme != "https") return "a redirect to an address that is not https: is not followed";
  // If `from` cannot be read it compares unequal to `to`, so the redirect is refused. A change
  // from http to https on the same host is also a change of origin: it is followed without a
  // secret and refused with one.
  if (secret && origin_of(from) != to)
    return "a request that carries a credential is not redirected to another origin";
  return std::nullopt;
}

// Sets up the handle for one hop. libcurl keeps only pointers to the body, the hop and the
// returned header list, so the caller must keep all three alive until curl_easy_perform returns.
std::expected<List, HttpError> configure(CURL* easy, const HttpRequest& request, const std::string& method,
                                         const std::optional<std::string>& body,
                                         const HttpHeaderList& headers, const std::string& url,
                                         std::optional<long> remaining_ms, Hop& hop) {
  static const std::string empty;
  // Clears every option of the previous hop, such as its method and its freed header list, but
  // keeps live connections and the DNS cache, so a redirect to the same host can reuse its
  // connection.
  curl_easy_reset(easy);
  // This catches only an address that libcurl will not store. A malformed one surfaces later, from
  // curl_easy_perform, and becomes Invalid through kind_of.
  if (curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return std::unexpected(error(HttpError::Kind::Invalid, "invalid address: " + url, false));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // an empty proxy: none, whatever the environment says
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str());
    // Without this, libcurl's default certificate directory would be consulted beside the given
    // file.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.receive_block > 0)
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::min<std::size_t>(request.receive_block, CURL_MAX_READ_SIZE)));
  // A timeout of 0 would mean no limit to libcurl, hence the floor of 1 ms.
  if (remaining_ms) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, *remaining_ms));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  // Progress calls are off by default; without this line on_progress would never run and
  // stall_timeout would have no effect.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);

  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
    // A POST without a body still sets an empty one, as libcurl would otherwise read the data from
    // its read callback, which is standard input by default. PUT, PATCH and DELETE without a body
    // send none.
    if (body || method == "POST") {
      const std::string& b = body ? *body : empty;
      // The explicit size lets a body contain zero bytes; without it libcurl would measure the
      // data with strlen.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, b.data());
    }
    // Setting POSTFIELDS turns the request into a POST, so for the other methods only the word in
    // the request line is replaced.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    return std::unexpected(error(HttpError::Kind::Invalid, "unsupported method " + method, false));
  }

  curl_slist* list = nullptr;
  bool has_type = false;
  for (const auto& [name, value] : headers) {
    if (iequal(name, "content-type")) has_type = true;
    // In libcurl's notation "Name:" with nothing after it removes a header, while "Name;" sends it
    // with an empty value. An empty value therefore needs the semicolon form.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Headers that libcurl would add of its own accord.
  list = curl_slist_append(list, "Expect:");
  // For a body set through POSTFIELDS libcurl would otherwise claim a form encoding that the
  // caller never named.
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  return List(list);
}

// Has no data members: each call to stream() works on its own handle and its own Hop, so one
// instance can serve several callers at a time.
class CurlClient final : public HttpClient {
 public:
  // Runs one request through to its final answer, one turn of the loop per hop. The handlers see
  // only the final answer; the returned head is the same one on_head received, plus any trailers
  // that followed the body.
  std::expected<HttpHead, HttpError> stream(const HttpRequest& request,
                                            const HttpStreamHandlers& handlers) override {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(error(HttpError::Kind::Invalid, "could not create a request", false));
    const auto start = Clock::now();
    auto overall_spent = [&] {
      // The 10 ms of slack cover rounding to whole milliseconds: a timeout that libcurl reports
      // just before the deadline still counts as the overall one.
      return request.total_timeout &&
             Clock::now() - start >= *request.total_timeout - std::chrono::milliseconds(10);
    };
    // Working copies, since a redirect may change the method, body, headers and address while the
    // caller's request stays as it was.
    std::string method = request.method;
    std::optional<std::string> body = request.body;
    HttpHeaderList headers = request.headers;
    std::string url = request.url;
    // Decided once, from the original request. The authorization header is removed at the first
    // redirect, but the limit to one origin must hold for every later hop as well.
    const bool secret = request.carries_secret || std::ranges::any_of(request.headers, [](const auto& h) {
                          return iequal(h.first, "authorization");
                        });
    for (int redirects = 0;; ++redirects) {
      Hop hop;
      hop.handlers = &handlers;
      hop.easy = easy.get();
      hop.stall = request.stall_timeout;
      // After redirects this is the address that gave the final answer, not the one first asked
      // for.
      hop.head.url = url;
      std::optional<long> remaining_ms;
      if (request.total_timeout) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // The total limit covers the whole chain: with 30000 ms and a first hop that took 12000,
        // the second gets 18000.
        auto left = *request.total_timeout - spent;
        if (left.count() <= 0)
          return std::unexpected(error(HttpError::Kind::Timeout, "operation timed out", false));
        remaining_ms = static_cast<long>(left.count());
      }
      auto list = configure(easy.get(), request, method, body, headers, url, remaining_ms, hop);
      if (!list) return std::unexpected(list.error());
      char errbuf[CURL_ERROR_SIZE] = {0};
      curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errbuf);
      CURLcode rc = curl_easy_perform(easy.get());
      // The error buffer holds the more specific text when libcurl filled it; otherwise the
      // general text for the code is used.
      std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      const bool began = hop.head_done || hop.following;
      // The reasons noted by the callbacks are checked before rc, because for these cases libcurl
      // reports just a write error or an aborted callback.
      if (hop.bad_status)
        return std::unexpected(error(
            HttpError::Kind::Transfer,
            "the answer's status line holds no HTTP status (read as " + std::to_string(*hop.bad_status) + ")",
            false));
      if (hop.aborted)
        return std::unexpected(error(HttpError::Kind::Aborted, "stopped by the receiver", true));
      if (hop.stalled)
        return std::unexpected(error(HttpError::Kind::Stalled, "no data arrived for too long", began));
      if (rc == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(
            error(overall_spent() ? HttpError::Kind::Timeout : HttpError::Kind::Connect, message, began));
      if (rc != CURLE_OK) {
        // libcurl also says "unsupported protocol" of an answer it cannot read (a status line it refuses).
        HttpError::Kind kind = kind_of(rc);
        char* peer = nullptr;
        // A known peer address shows that a connection was made, so the fault lies in the answer
        // and not in the caller's address.
        if (kind == HttpError::Kind::Invalid &&
            curl_easy_getinfo(easy.get(), CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer && *peer)
          kind = HttpError::Kind::Transfer;
        return std::unexpected(error(kind, message, began));
      }

      long code = response_code(easy.get()).value_or(0);
      char* location = nullptr;
      // libcurl resolves the Location header against the current address, so this is absolute. The
      // text belongs to the handle and must be copied into url before the next curl_easy_reset.
      curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
      if (is_redirect(code) && location && *location) {
        // With max_redirects at 5, five redirects are followed and the sixth fails; with 0 the
        // first one does.
        if (redirects >= request.max_redirects)
          return std::unexpected(error(HttpError::Kind::TooManyRedirects, "too many redirects", true));
        if (auto why = refused_redirect(url, location, secret))
          return std::unexpected(error(HttpError::Kind::Redirect, std::move(*why), false));
        url = location;
        // After 301, 302 or 303 the next request is a GET without a body, so the headers that
        // described the body go too. HEAD stays HEAD, and 307 and 308 repeat the method and body
        // unchanged.
        if (code != 307 && code != 308 && method != "HEAD") {
          method = "GET";
          body.reset();
          std::erase_if(headers, [](const auto& h) {
            return iequal(h.first, "content-type") || iequal(h.first, "content-length");
          });
        }
        std::erase_if(headers, [](const auto& h) { return iequal(h.first, "authorization"); });
        continue;
      }
      // Usually the head has gone out already and this only returns true.
      if (!deliver_head(hop))
        return std::unexpected(error(HttpError::Kind::Aborted, "stopped by the receiver", true));
      return hop.head;
    }
  }
};

}  // namespace

// Gives the first match, as a copy; later headers of the same name can be reached only through the
// list.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

// Collects a streamed answer in memory. on_head is left unset because the head comes back as the
// result of stream().
std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  HttpResponse out;
  bool too_large = false;
  HttpStreamHandlers handlers;
  handlers.on_data = [&](std::string_view chunk) {
    // Written as a subtraction so that it cannot overflow; body never grows past max_body, so the
    // difference never wraps either. With a limit of 10 and 8 bytes held, a chunk of 2 fits, while
    // one of 3 is refused whole.
    if (chunk.size() > request.max_body - out.body.size()) {
      too_large = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  auto head = stream(request, handlers);
  if (!head) {
    // Stopping from on_data reaches here as Aborted; the flag turns it into the error the caller
    // can act on.
    if (too_large) return std::unexpected(HttpError{HttpError::Kind::TooLarge, "answer too large", true});
    return std::unexpected(head.error());
  }
  out.head = std::move(*head);
  return out;
}

// The empty result for an unlisted number matters: deliver_head then falls back to the server's
// own phrase.
std::string_view standard_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Created on first use, which C++ guarantees to happen once even with several threads, and shared
// by all callers until the program ends.
HttpClient& system_http_client() {
  static CurlClient client;
  return client;
}

HttpClient& Platform::http() {
  return system_http_client();
}

}  // namespace quorvina::platform
