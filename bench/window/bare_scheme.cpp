// The floor that WebKitGTK allows for the window's byte path: a web view whose custom-scheme handler does
// nothing but take a request body and serve an answer from memory. Its page times, with the same fetch
// calls as the application's page, a 50 MiB POST whose body the handler reads into one buffer of its
// final size, and a 50 MiB answer served from a GBytes that is never copied; then one 256 MiB POST; then the
// same POSTs as parts of 4 MiB, four on the way at once. A 1 ms timer on the main loop notes the loop's
// longest gap during each. The page posts its figures back, the
// program writes them as JSON to the file named on its command line and ends.
// Usage: bare_scheme OUT.json [ROUNDS]   (needs a display)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr gsize kBytes = gsize{50} << 20;

const char* page(int rounds) {
  static std::string html;
  html = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const r = { write: [], read: [], writeBytes: 0, readBytes: 0 };
  const big = new Uint8Array()" +
         std::to_string(kBytes) + R"();
  for (let i = 0; i < big.length; i += 997) big[i] = i % 251;
  const gap = async () => (await fetch("/gap", { method: "POST", body: "{}" })).json();
  const write = async (bytes) => {
    const res = await fetch("/write", { method: "POST", headers: { "content-type": "application/octet-stream" }, body: bytes });
    return res.json();
  };
  r.gapWrite = 0; r.gapRead = 0;
  for (let k = 0; k < )" +
         std::to_string(rounds) + R"(; ++k) {
    await gap();
    let t = performance.now();
    r.writeBytes = await write(big);
    r.write.push(performance.now() - t);
    r.gapWrite = Math.max(r.gapWrite, await gap());
    t = performance.now();
    const res = await fetch("/read", { method: "POST", headers: { "content-type": "application/json" }, body: "{}" });
    r.readBytes = (await res.arrayBuffer()).byteLength;
    r.read.push(performance.now() - t);
    r.gapRead = Math.max(r.gapRead, await gap());
  }
  // The same bytes as parts of 4 MiB, four on the way at once, as the application's bridge sends them.
  const parts = async (bytes) => {
    const ahead = [];
    for (let offset = 0; offset < bytes.length; offset += 4 << 20) {
      ahead.push(write(bytes.subarray(offset, offset + (4 << 20))));
      if (ahead.length >= 4) await ahead.shift();
    }
    await Promise.all(ahead);
  };
  r.parts = []; r.gapParts = 0;
  for (let k = 0; k < )" +
         std::to_string(rounds) + R"(; ++k) {
    await gap();
    const t = performance.now();
    await parts(big);
    r.parts.push(performance.now() - t);
    r.gapParts = Math.max(r.gapParts, await gap());
  }
  const huge = new Uint8Array(256 * 1024 * 1024);
  for (let i = 0; i < huge.length; i += 997) huge[i] = i % 251;
  await gap();
  let t = performance.now();
  r.hugeBytes = await write(huge);
  r.huge = performance.now() - t;
  r.gapHuge = await gap();
  t = performance.now();
  await parts(huge);
  r.hugeParts = performance.now() - t;
  r.gapHugeParts = await gap();
  await fetch("/done", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(r) });
})();
</script>)";
  return html.c_str();
}

struct Bare {
  int rounds = 5;
  std::string out;
  GBytes* answer = nullptr;  // the 50 MiB served by /read
  gint64 last_tick = 0;      // the main loop's 1 ms timer: its previous tick and the longest gap since /gap
  gint64 longest_gap = 0;
};

gboolean tick(gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  const gint64 now = g_get_monotonic_time();
  if (bare->last_tick != 0) bare->longest_gap = std::max(bare->longest_gap, now - bare->last_tick);
  bare->last_tick = now;
  return G_SOURCE_CONTINUE;
}

void respond(WebKitURISchemeRequest* request, GBytes* bytes, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void respond_text(WebKitURISchemeRequest* request, std::string text, const char* type) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  respond(request, bytes, type);
  g_bytes_unref(bytes);
}

// A body read whole into one buffer of its final size (the page sends kBytes; a longer one grows it).
struct Body {
  WebKitURISchemeRequest* request;
  GInputStream* stream;
  Bare* bare;
  std::string path;
  char* data;
  gsize capacity, size = 0;
};

void read_on(Body* body);

void body_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* body = static_cast<Body*>(data);
  GError* error = nullptr;
  const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (got > 0) {
    body->size += static_cast<gsize>(got);
    if (body->size == body->capacity) {
      body->capacity *= 2;
      body->data = static_cast<char*>(g_realloc(body->data, body->capacity));
    }
    read_on(body);
    return;
  }
  if (error) g_error_free(error);
  g_object_unref(body->stream);
  if (body->path == "/done") {
    if (FILE* f = std::fopen(body->bare->out.c_str(), "w")) {
      std::fwrite(body->data, 1, body->size, f);
      std::fclose(f);
    }
    respond_text(body->request, "null", "application/json");
    gtk_main_quit();
  } else {
    respond_text(body->request, std::to_string(body->size), "application/json");
  }
  g_free(body->data);
  g_object_unref(body->request);
  delete body;
}

// At most 4 MiB a turn of the main loop, so that the loop's gaps are the web view's own.
void read_on(Body* body) {
  g_input_stream_read_async(body->stream, body->data + body->size,
                            std::min(body->capacity - body->size, gsize{4} << 20), G_PRIORITY_DEFAULT,
                            nullptr, body_read, body);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path == "/read") {
    respond(request, bare->answer, "application/octet-stream");
    return;
  }
  if (path == "/gap") {  // the longest gap of the main loop since the last ask, in ms
    respond_text(request, std::to_string(static_cast<double>(bare->longest_gap) / 1000.0),
                 "application/json");
    bare->longest_gap = 0;
    bare->last_tick = g_get_monotonic_time();
    return;
  }
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) {
    respond_text(request, page(bare->rounds), "text/html");
    return;
  }
  const gsize capacity = path == "/write" ? kBytes + 1 : gsize{1} << 16;  // a larger body grows it
  auto* body = new Body{static_cast<WebKitURISchemeRequest*>(g_object_ref(request)),
                        stream,
                        bare,
                        std::string(path),
                        static_cast<char*>(g_malloc(capacity)),
                        capacity};
  read_on(body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_scheme OUT.json [ROUNDS]\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare_scheme: no display\n");
    return 1;
  }
  Bare bare;
  bare.out = argv[1];
  if (argc > 2) bare.rounds = std::atoi(argv[2]);
  {
    auto* bytes = static_cast<char*>(g_malloc(kBytes));
    for (gsize i = 0; i < kBytes; ++i) bytes[i] = static_cast<char>(i % 251);
    bare.answer = g_bytes_new_take(bytes, kBytes);
  }
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  webkit_web_context_register_uri_scheme(context, "bare", on_request, &bare, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1, tick, &bare, nullptr);
  webkit_web_view_load_uri(view, "bare://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  g_bytes_unref(bare.answer);
  return 0;
}
