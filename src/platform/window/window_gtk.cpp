// Window mode with GTK 3 and WebKitGTK: the window "main" and its web view, the application's URI scheme
// served in the process, events run as scripts in the page, dropped files, the close request, and a
// WebDriver session when (and only when) it is asked for.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>

#include "platform/dialog/dialog_gtk.hpp"
#include "platform/window/desktop_app.hpp"

namespace quorvina::platform {
namespace {

// How long the page has to take a close request before a second one closes the window anyway.
constexpr gint64 kCloseGraceMicros = 3'000'000;

// The room first made for a body whose length the page did not announce; it doubles as it fills.
constexpr std::size_t kBodyStart = std::size_t{64} << 10;
// The most room made ahead for an announced length (a larger body still grows past it).
constexpr std::uint64_t kBodyAnnouncedMax = std::uint64_t{4} << 30;

// The length the page announces for its body (x-body-length, decimal), when there is one.
std::optional<std::uint64_t> announced_length(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "x-body-length") != 0) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// A body part (x-body-part "<id> <offset>", with x-body-length the whole body's length).
struct BodyPart {
  std::string id;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
};

// Uploads in parts that may be open at once; one more drops the oldest.
constexpr std::size_t kMaxUploads = 8;
// The page's calls go to this scheme (ipc://localhost/<command>) from whichever origin the page has.
constexpr std::string_view kCallScheme = "ipc";
const std::string kCallOrigin = std::string(kCallScheme) + "://localhost";
// The key of the origin that a call's answer lets read it, kept on the request.
constexpr const char* kAllowOriginKey = "quorvina-allow-origin";

// "scheme://host" of an address.
std::string origin_of(std::string_view uri) {
  const auto host = uri.find("://");
  if (host == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, uri.find('/', host + 3)));
}

// The part that a request carries: none when it has no x-body-part; unexpected when the header is not
// "<id> <offset>" (an id of 1 to 64 letters, digits and "-") with an x-body-length of at least the offset.
std::expected<std::optional<BodyPart>, std::string> body_part(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string* value = nullptr;
  for (const auto& [name, v] : headers)
    if (g_ascii_strcasecmp(name.c_str(), "x-body-part") == 0) value = &v;
  if (!value) return std::nullopt;
  const std::string_view text = *value;
  const auto blank = text.find(' ');
  const std::string_view id = text.substr(0, blank);
  bool id_ok = blank != std::string_view::npos && !id.empty() && id.size() <= 64;
  for (char c : id) id_ok = id_ok && (g_ascii_isalnum(c) || c == '-');
  BodyPart part{std::string(id)};
  const std::string_view number = id_ok ? text.substr(blank + 1) : std::string_view();
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), part.offset);
  auto total = announced_length(headers);
  if (!id_ok || number.empty() || ec != std::errc() || end != number.data() + number.size() || !total ||
      *total < part.offset || *total > kBodyAnnouncedMax)
    return std::unexpected(std::string("bad body part"));
  part.total = *total;
  return part;
}

// A short plain-text answer of the transport itself (a body it cannot take).
SchemeResponse plain_answer(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", {{"Cache-Control", "no-store"}}, std::move(text)};
}

// Makes `body` `size` bytes long without filling the new bytes: they are read over before anyone looks.
void make_room(std::string& body, std::size_t size) {
  body.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

// Connects a plain function (a lambda with no captures, turned into one by a unary plus) to a signal.
template <class F>
gulong on_signal(gpointer instance, const char* signal, F* handler, gpointer data) {
  // The cast removes type checking, so the handler's parameters must match the signal's own, with
  // the data pointer last. No destroy notifier is given: data stays the caller's and must live as
  // long as the connection.
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                               GConnectFlags(0));
}

// Runs a function on the main loop: at once when called there, and otherwise queued for it. Never on the
// caller's thread: g_main_context_invoke would run it there whenever no thread holds the loop's context,
// as before the loop starts and once it has ended, and a call answered as the window closed would then
// reach WebKit from a worker.
void invoke_main(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned, since bytes of 0x80 and above would be negative in a signed char and fall
  // under the control character test.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// GDK 3 reports geometry in logical pixels, and Monitor holds physical ones: 1920 by 1080 at scale
// 2 becomes 3840 by 2160, and the position is scaled alike. A monitor without a model keeps an
// empty name.
Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  if (!m) return out;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  out.scale_factor = scale;
  out.size = {static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale)};
  out.position = {r.x * scale, r.y * scale};
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  return out;
}

}  // namespace

class GtkDesktopApp;

struct BodyRead;

// A large byte body that the page sends in parts, each a request of its own (bridge.js): a part is
// answered once its bytes are in place, the last one with the call's answer. The parts are read one after
// another in the order of their offsets, straight into the whole body's one buffer.
struct Upload {
  std::string id;
  std::string body;      // the whole body, as long as announced
  std::size_t next = 0;  // bytes in place from the start
  bool reading = false;  // a part is being read
  bool dropped = false;  // given up: its parts fail with `why`
  std::string why;
  std::map<std::size_t, BodyRead*> waiting;  // parts that came before their turn, by offset
};

// The body of a scheme request, read from its stream straight into `head.body`, which is as long as the
// page said the body is (or grows when it did not say), or into its upload's body.
struct BodyRead {
  GtkDesktopApp* app;
  WebKitURISchemeRequest* request;
  GInputStream* stream;
  SchemeRequest head;
  std::size_t filled = 0;                    // bytes read so far (of head.body, or of the part)
  std::shared_ptr<Upload> upload = nullptr;  // the upload this request is a part of
  char* into = nullptr;                      // a part: where its bytes go in the upload's body, and how
  std::size_t room = 0;                      // many the body has left for them
  bool failed = false;                       // the stream failed, or a part had bytes past the body's end
  bool out_of_memory = false;
  void (*work)(BodyRead*) = nullptr;  // the read, on a thread of GLib's pool
  void (*done)(BodyRead*) = nullptr;  // then, on the main loop
};

class GtkDesktopApp final : public DesktopApp, public Desktop, public Window {
 public:
  explicit GtkDesktopApp(DesktopOptions options) : o_(std::move(options)) {
    // The dialogs get a lookup instead of a pointer, because the window is created later, in run,
    // and may be gone when a dialog opens.
    dialogs_ = gtk_dialogs([this] { return window_ ? GTK_WINDOW(window_) : nullptr; });
  }

  // ---- DesktopApp
  Desktop& desktop() override { return *this; }

  // WebKit knows only "require-corp"; it reads "credentialless" as no policy at all.
  std::string_view isolating_embedder_policy() const override { return "require-corp"; }

  void show_page_over_http(std::string proxy, std::string address) override {
    http_proxy_ = std::move(proxy);
    http_page_ = std::move(address);
    http_origin_ = origin_of(http_page_);
  }

  void run() override {
    // The window is built before the hook is called, so on_ready can already use window().
    // gtk_main returns once the window's destroy handler or quit ends the loop.
    build();
    if (o_.on_ready) o_.on_ready();
    gtk_main();
  }

  void emit(std::string event, std::string payload) override {
    invoke_main([this, event = std::move(event), payload = std::move(payload)] {
      // An event that arrives after the window has gone is dropped.
      if (!view_) return;
      // The event name is quoted, but the payload goes in as it stands and must be a valid
      // JavaScript expression such as JSON. The name "progress" with {"n":1} calls
      // deliver("progress",{"n":1}). A page that has not set up __quorvina yet misses the event.
      std::string script =
          "window.__quorvina&&window.__quorvina.deliver(" + json_string(event) + "," + payload + ")";
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }

  void quit() override {
    invoke_main([this] {
      // Destroying the window ends the loop through its destroy handler, so gtk_main_quit is
      // called directly only when there is no window.
      if (window_)
        gtk_widget_destroy(window_);
      else
        gtk_main_quit();
    });
  }

  void request_close() override {
    invoke_main([this] {
      if (!window_) return;
      if (close_forced_ || !close_requested()) {
        gtk_widget_destroy(window_);
        return;
      }
      close_forced_ = true;
      g_timeout_add(
          kCloseGraceMicros / 1000,
          +[](gpointer self) -> gboolean {
            auto* app = static_cast<GtkDesktopApp*>(self);
            if (app->window_) gtk_widget_destroy(app->window_);
            return G_SOURCE_REMOVE;
          },
          this);
    });
  }

  // ---- Desktop
  Window* window() override { return window_ ? this : nullptr; }
  Dialogs& dialogs() override { return *dialogs_; }
  void post_main(std::function<void()> fn) override { invoke_main(std::move(fn)); }

  // ---- Window
  std::string label() const override { return "main"; }
  Size inner_size() override {
    int scale = gtk_widget_get_scale_factor(window_);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return {static_cast<std::uint32_t>(a.width * scale), static_cast<std::uint32_t>(a.height * scale)};
  }
  Size outer_size() override {
    int scale = gtk_widget_get_scale_factor(window_);
    GdkWindow* w = gtk_widget_get_window(window_);
    if (!w) return inner_size();
    GdkRectangle r;
    gdk_window_get_frame_extents(w, &r);
    return {static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale)};
  }
  Position inner_position() override {
    int scale = gtk_widget_get_scale_factor(window_);
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(view_));
    int x = 0, y = 0;
    if (w) gdk_window_get_origin(w, &x, &y);
    return {x * scale, y * scale};
  }
  Position outer_position() override {
    int scale = gtk_widget_get_scale_factor(window_);
    GdkWindow* w = gtk_widget_get_window(window_);
    if (!w) return {};
    GdkRectangle r;
    gdk_window_get_frame_extents(w, &r);
    return {r.x * scale, r.y * scale};
  }
  double scale_factor() override { return gtk_widget_get_scale_factor(window_); }
  Size webview_size() override { return inner_size(); }
  Position webview_position() override {
    int scale = gtk_widget_get_scale_factor(window_);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &x, &y);
    return {x * scale, y * scale};
  }
  WindowState state() override {
    WindowState s;
    GdkWindow* w = gtk_widget_get_window(window_);
    GdkWindowState st = w ? gdk_window_get_state(w) : GdkWindowState(0);
    s.maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
    s.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.fullscreen = (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.focused = gtk_window_is_active(GTK_WINDOW(window_));
    s.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
    s.resizable = gtk_window_get_resizable(GTK_WINDOW(window_));
    s.visible = gtk_widget_get_visible(window_);
    return s;
  }
  std::string title() override {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return t ? t : "";
  }
  Theme theme() override {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
    if (name && std::strstr(name, "dark")) dark = TRUE;
    g_free(name);
    return dark ? Theme::Dark : Theme::Light;
  }
  std::optional<Monitor> current_monitor() override {
    GdkWindow* w = gtk_widget_get_window(window_);
    GdkDisplay* d = gtk_widget_get_display(window_);
    if (!w || !d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, w);
    if (!m) return std::nullopt;
    return monitor_of(m);
  }
  std::optional<Monitor> primary_monitor() override {
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    return monitor_of(m);
  }
  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* d = gtk_widget_get_display(window_);
    for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i)
      out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
    return out;
  }
  void destroy() override {
    // After the command has answered: the window goes on the next turn of the loop.
    invoke_main([this] {
      if (window_) gtk_widget_destroy(window_);
    });
  }
  void toggle_maximize() override {
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
  }
  void present() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  // ---- the scheme
  void on_scheme_request(WebKitURISchemeRequest* request) {
    SchemeRequest head;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    head.method = method ? method : "GET";
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string origin = o_.scheme + "://localhost";
    // ipc://localhost/<command> is the call /ipc/<command>, made from the page's own origin.
    if (uri.starts_with(kCallOrigin + "/"))
      head.target = "/ipc" + uri.substr(kCallOrigin.size());
    else if (uri.starts_with(origin + "/"))
      head.target = uri.substr(origin.size());
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer data) {
            static_cast<SchemeRequest*>(data)->headers.emplace_back(name, value);
          },
          &head);
    }
    // Only the application's own web view, showing the application's page, and no other origin.
    const char* shown = webkit_web_view_get_uri(view_);
    bool own_view = webkit_uri_scheme_request_get_web_view(request) == view_;
    const std::string page = shown ? origin_of(shown) : origin;
    bool own_origin = true;
    for (const auto& [k, v] : head.headers)
      if (g_ascii_strcasecmp(k.c_str(), "Origin") == 0) own_origin = v == page;
    head.from_own_page = own_view && page_origin(page) && own_origin && !head.target.empty();
    // A call on ipc: comes from the page's origin, another one: the page may read the answers to its own.
    if (head.from_own_page && uri.starts_with(kCallOrigin + "/"))
      g_object_set_data_full(G_OBJECT(request), kAllowOriginKey, g_strdup(page.c_str()), g_free);

    g_object_ref(request);
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream || !head.from_own_page) {
      if (stream) g_object_unref(stream);
      dispatch(request, std::move(head));
      return;
    }
    auto part = body_part(head.headers);
    if (!part) {
      g_object_unref(stream);
      finish(request, plain_answer(400, part.error()));
      return;
    }
    auto* read = new BodyRead{this, request, stream, std::move(head)};
    if (*part) {
      take_part(read, std::move(**part));
      return;
    }
    // One byte more than announced, so that the end of the stream shows without the buffer growing.
    const std::uint64_t announced = announced_length(read->head.headers).value_or(kBodyStart - 1);
    if (!grow(read, static_cast<std::size_t>(std::min(announced, kBodyAnnouncedMax)) + 1)) return;
    read_more(read);
  }

  // Makes room for `size` bytes of body; a failure answers the request and ends the read.
  static bool grow(BodyRead* read, std::size_t size) {
    try {
      make_room(read->head.body, size);
      return true;
    } catch (const std::exception&) {
      g_object_unref(read->stream);
      finish(read->request, plain_answer(400, "memoria insuficiente"));
      delete read;
      return false;
    }
  }

  // Reads the whole body into its place on a thread of GLib's pool, growing it when the page announced too
  // little, and goes on with it on the main loop. The copy and the first touch of the buffer's pages cost
  // about a millisecond per MiB; the main loop only hears when they are done. Only that thread uses the
  // stream and the body until then.
  static void read_more(BodyRead* read) {
    in_thread(
        read,
        [](BodyRead* read) {
          std::string& body = read->head.body;
          try {
            while (true) {
              if (read->filled == body.size()) make_room(body, std::max(body.size() * 2, kBodyStart));
              GError* error = nullptr;
              const gssize got = g_input_stream_read(read->stream, body.data() + read->filled,
                                                     body.size() - read->filled, nullptr, &error);
              if (error) g_error_free(error);
              if (got < 0) read->failed = true;
              if (got <= 0) break;
              read->filled += static_cast<std::size_t>(got);
            }
            body.resize(read->filled);
            // Room far beyond an announced length that was not true goes back.
            if (body.capacity() > 2 * body.size() + kBodyStart) body.shrink_to_fit();
          } catch (const std::exception&) {
            read->out_of_memory = true;
          }
        },
        [](BodyRead* read) {
          g_object_unref(read->stream);
          if (read->out_of_memory) {
            finish(read->request, plain_answer(400, "memoria insuficiente"));
          } else {
            if (read->failed) read->head.from_own_page = false;  // a body cut short is not a call
            read->app->dispatch(read->request, std::move(read->head));
          }
          delete read;
        });
  }

  // Runs `work` on a thread of GLib's pool, then `done` on the main loop.
  static void in_thread(BodyRead* read, void (*work)(BodyRead*), void (*done)(BodyRead*)) {
    read->work = work;
    read->done = done;
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          g_task_propagate_boolean(G_TASK(result), nullptr);
          auto* read = static_cast<BodyRead*>(data);
          read->done(read);
        },
        read);
    g_task_set_task_data(task, read, nullptr);
    g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
      auto* read = static_cast<BodyRead*>(data);
      read->work(read);
      g_task_return_boolean(task, TRUE);
    });
    g_object_unref(task);
  }

  // ---- bodies in parts (main thread only)

  void take_part(BodyRead* read, BodyPart part) {
    std::shared_ptr<Upload> upload = uploads_[part.id];
    if (!upload) {
      upload = uploads_[part.id] = std::make_shared<Upload>();
      upload->id = part.id;
      upload_order_.push_back(part.id);
      try {
        make_room(upload->body, static_cast<std::size_t>(part.total));
      } catch (const std::exception&) {
        drop(upload, "memoria insuficiente");
        fail_part(read, "memoria insuficiente");
        return;
      }
      if (uploads_.size() > kMaxUploads) drop(uploads_.at(upload_order_.front()), "upload dropped");
    }
    if (part.total != upload->body.size() || part.offset < upload->next ||
        upload->waiting.contains(part.offset)) {
      fail_part(read, "bad body part");
      return;
    }
    read->upload = upload;
    upload->waiting.emplace(static_cast<std::size_t>(part.offset), read);
    next_part(upload);
  }

  // Starts the part whose turn it is, when it has come and no other part is being read.
  void next_part(const std::shared_ptr<Upload>& upload) {
    if (upload->reading || upload->dropped) return;
    auto it = upload->waiting.find(upload->next);
    if (it == upload->waiting.end()) return;
    BodyRead* read = it->second;
    upload->waiting.erase(it);
    upload->reading = true;
    read_part(read);
  }

  // Reads a part into the whole body from where the bytes in place end, on a thread of GLib's pool; then
  // one byte aside, which must find the end of the part. The main loop hears when it is done; until then
  // only that thread writes those bytes, and nothing moves or frees the body.
  static void read_part(BodyRead* read) {
    Upload& up = *read->upload;
    read->into = up.body.data() + up.next;
    read->room = up.body.size() - up.next;
    in_thread(
        read,
        [](BodyRead* read) {
          while (read->filled < read->room) {
            GError* error = nullptr;
            const gssize got = g_input_stream_read(read->stream, read->into + read->filled,
                                                   read->room - read->filled, nullptr, &error);
            if (error) g_error_free(error);
            if (got < 0) read->failed = true;
            if (got <= 0) return;
            read->filled += static_cast<std::size_t>(got);
          }
          char past_end;
          GError* error = nullptr;
          if (g_input_stream_read(read->stream, &past_end, 1, nullptr, &error) != 0) read->failed = true;
          if (error) g_error_free(error);
        },
        [](BodyRead* read) {
          Upload& up = *read->upload;
          if (!read->failed && !up.dropped) up.next += read->filled;
          read->app->part_read(read, !read->failed && !up.dropped);
        });
  }

  // A part is read (`whole`) or failed: the call goes on with the whole body, or the part is answered.
  void part_read(BodyRead* read, bool whole) {
    std::shared_ptr<Upload> upload = read->upload;
    upload->reading = false;
    if (upload->dropped) upload->body = std::string();
    if (!whole) {
      if (!upload->dropped) drop(upload, "bad body part");
      fail_part(read, upload->why);
      return;
    }
    g_object_unref(read->stream);
    if (upload->next < upload->body.size()) {
      finish(read->request, SchemeResponse{200, "application/json", {{"Cache-Control", "no-store"}}, "null"});
      delete read;
      next_part(upload);
      return;
    }
    read->head.body = std::move(upload->body);
    forget(upload->id);
    for (auto& [offset, waiting] : upload->waiting) fail_part(waiting, "bad body part");
    upload->waiting.clear();
    dispatch(read->request, std::move(read->head));
    delete read;
  }

  // Gives an upload up: its waiting parts fail now, the one being read when its step ends (its buffer
  // goes then too).
  void drop(std::shared_ptr<Upload> upload, const std::string& why) {
    upload->dropped = true;
    upload->why = why;
    if (!upload->reading) upload->body = std::string();
    for (auto& [offset, waiting] : upload->waiting) fail_part(waiting, why);
    upload->waiting.clear();
    forget(upload->id);
  }

  void forget(std::string id) {
    uploads_.erase(id);
    std::erase(upload_order_, id);
  }

  static void fail_part(BodyRead* read, const std::string& why) {
    g_object_unref(read->stream);
    finish(read->request, plain_answer(400, why));
    delete read;
  }

  void dispatch(WebKitURISchemeRequest* request, SchemeRequest head) {
    // serve may answer from any thread, so the answer is carried to the main thread before WebKit
    // is touched. The closure holds the request and not this object.
    o_.serve(std::move(head), [request](SchemeResponse response) {
      invoke_main(
          [request, response = std::move(response)]() mutable { finish(request, std::move(response)); });
    });
  }

  // Whether `origin` is the application's page's: its scheme's, or its HTTP origin's when it has one.
  bool page_origin(std::string_view origin) const {
    return origin == o_.scheme + "://localhost" || (!http_origin_.empty() && origin == http_origin_);
  }

  static void finish(WebKitURISchemeRequest* request, SchemeResponse r) {
    if (auto* allowed = static_cast<const char*>(g_object_get_data(G_OBJECT(request), kAllowOriginKey))) {
      r.headers.emplace_back("Access-Control-Allow-Origin", allowed);
      r.headers.emplace_back("Vary", "Origin");
    }
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_status(response, r.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
  }

 private:
  void build() {
    context_ = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (const std::string& scheme : {o_.scheme, std::string(kCallScheme)}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
      webkit_web_context_register_uri_scheme(
          context_, scheme.c_str(),
          [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<GtkDesktopApp*>(self)->on_scheme_request(request);
          },
          this, nullptr);
    }
    if (!http_page_.empty()) {
      // Only http: goes through the host's server; the rest (the product site's https: pictures) goes direct.
      WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(nullptr, nullptr);
      webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "http", http_proxy_.c_str());
      webkit_website_data_manager_set_network_proxy_settings(
          webkit_web_context_get_website_data_manager(context_), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      webkit_network_proxy_settings_free(proxy);
    }
    if (o_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      on_signal(
          context_, "automation-started",
          +[](WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
            WebKitApplicationInfo* info = webkit_application_info_new();
            webkit_application_info_set_name(info, "quorvina");
            webkit_automation_session_set_application_info(s, info);
            webkit_application_info_unref(info);
            on_signal(
                s, "create-web-view",
                +[](WebKitAutomationSession*, gpointer self) {
                  return static_cast<GtkDesktopApp*>(self)->view_;
                },
                self);
          },
          this);
    }

    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                     "is-controlled-by-automation", o_.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    on_signal(
        view_, "decide-policy",
        +[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
            gpointer self) -> gboolean { return static_cast<GtkDesktopApp*>(self)->decide(d, type); },
        this);
    on_signal(
        view_, "create",
        +[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
          return nullptr;  // no new windows
        },
        nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), o_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), o_.width, o_.height);
    set_icon();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    on_signal(
        window_, "delete-event",
        +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
          return static_cast<GtkDesktopApp*>(self)->close_requested();
        },
        this);
    on_signal(
        window_, "destroy",
        +[](GtkWidget*, gpointer self) {
          auto* app = static_cast<GtkDesktopApp*>(self);
          app->window_ = nullptr;
          app->view_ = nullptr;
          gtk_main_quit();
        },
        this);
    connect_drops(window_);
    connect_drops(GTK_WIDGET(view_));
    gtk_drag_dest_set(window_, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(window_);

    const std::string start = http_page_.empty() ? o_.scheme + "://localhost" + o_.start_path : http_page_;
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(window_);
  }

  void set_icon() {
    if (o_.icon_png.empty()) return;
    // The stream borrows the icon bytes from o_, which outlives it. Bytes that cannot be decoded
    // leave the default icon in place.
    GInputStream* in = g_memory_input_stream_new_from_data(o_.icon_png.data(), o_.icon_png.size(), nullptr);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    g_object_unref(in);
  }

  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    bool allowed = page_origin(origin_of(target)) || (o_.automation && target == "about:blank");
    if (allowed)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The page decides: it gets the close request and calls destroy to close. A page with no listener, or
  // one that has not taken a request after a few seconds, does not keep the window open.
  gboolean close_requested() {
    const gint64 now = g_get_monotonic_time();
    // TRUE keeps the window open. With a request still pending, a second close after one second is
    // swallowed; after three seconds or more FALSE is returned and GTK destroys the window.
    if (close_pending_) return now - close_sent_ < kCloseGraceMicros;
    close_pending_ = true;
    close_sent_ = now;
    webkit_web_view_evaluate_javascript(
        view_, "window.__quorvina?window.__quorvina.deliver(\"close-requested\",null):0", -1, nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          auto* app = static_cast<GtkDesktopApp*>(self);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // The script's number is taken as the count of listeners. A missing bridge, a script
          // error or a result that is not a number counts as 0, and the window then closes.
          int listeners = value && jsc_value_is_number(value) ? jsc_value_to_int32(value) : 0;
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          // The window may have been destroyed while the script was running. Otherwise the page
          // has taken the request, and clearing the flag lets the next close attempt ask it again.
          if (!app->window_) return;
          app->close_pending_ = false;
          if (listeners <= 0) gtk_widget_destroy(app->window_);
        },
        this);
    return TRUE;
  }

  // Drops: the data of a drag may come while it moves over the widget; only the final drop counts.
  void connect_drops(GtkWidget* widget) {
    on_signal(
        widget, "drag-drop",
        +[](GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) -> gboolean {
          auto* app = static_cast<GtkDesktopApp*>(self);
          // Remembers the final drop, as its data arrives later in a separate signal. The state is
          // shared by both widgets.
          app->drop_ = {ctx, x, y, true};
          gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
          // FALSE lets the widget's own handling of the drop go on.
          return FALSE;
        },
        this);
    on_signal(
        widget, "drag-data-received",
        +[](GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint,
            gpointer self) {
          auto* app = static_cast<GtkDesktopApp*>(self);
          // Data that comes during hovering, or belongs to another drag, is ignored. Clearing the
          // flag next means one drop is reported once, even when its data is delivered again.
          if (!app->drop_.pending || app->drop_.context != ctx) return;
          app->drop_.pending = false;
          std::vector<std::string> paths;
          if (gchar** uris = gtk_selection_data_get_uris(data)) {
            // Each URI is turned into a local path with its escapes decoded, so %20 becomes a
            // space. URIs that name no local file are skipped, and a drop with nothing else is not
            // reported.
            for (gchar** u = uris; *u; ++u)
              if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
              }
            g_strfreev(uris);
          }
          if (!paths.empty() && app->o_.on_drop)
            app->o_.on_drop(std::move(paths), app->drop_.x, app->drop_.y);
        },
        this);
  }

  struct Drop {
    // Used only to recognise the same drag again; no reference is held.
    GdkDragContext* context = nullptr;
    int x = 0, y = 0;
    bool pending = false;
  };

  DesktopOptions o_;
  std::string http_proxy_, http_page_, http_origin_;  // the page over HTTP ("http://host"), when shown so
  std::map<std::string, std::shared_ptr<Upload>> uploads_;  // open uploads in parts, by id
  std::vector<std::string> upload_order_;                   // their ids, oldest first
  std::unique_ptr<Dialogs> dialogs_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool close_pending_ = false;
  bool close_forced_ = false;  // a signal asked: the window closes after the grace whatever the page does
  gint64 close_sent_ = 0;
  Drop drop_;
};

std::unique_ptr<DesktopApp> DesktopApp::open(DesktopOptions options, std::string& why) {
  // WebAssembly with threads needs SharedArrayBuffer. WebKitGTK makes a page cross-origin isolated only when
  // its document comes over HTTP, never from an application's own scheme, and even then its web processes
  // get no SharedArrayBuffer unless JavaScriptCore's option is set in their environment, which they take
  // from ours. The web view shows only the application's own page.
  g_setenv("JSC_useSharedArrayBuffer", "1", TRUE);
  // The window's class (WM_CLASS "quorvina", "Quorvina"), which the desktop entry's StartupWMClass names.
  g_set_prgname("quorvina");
  gdk_set_program_class("Quorvina");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    why = "cannot open a display (DISPLAY=" + std::string(display ? display : "") +
          ", WAYLAND_DISPLAY=" + std::string(wayland ? wayland : "") + ")";
    return nullptr;
  }
  return std::make_unique<GtkDesktopApp>(std::move(options));
}

}  // namespace quorvina::platform
