// The app's URI scheme: pages and assets out of the asset table, and the byte paths through
// which byte lists travel between a page and the bridge.
#include "framework/gtk/gtk_app_impl.h"

namespace quillorin::framework::gtk::detail {

namespace {

// WebKit reads a scheme response 8 KiB at a time and sends each piece to the web process as one
// IPC message. Over its Unix socket a message beyond 4 KiB travels in a shared-memory segment
// of its own, created, mapped and unmapped on both sides for every piece, which costs far more
// than the bytes themselves (each unmap is a TLB shootdown). Reads of at most this many bytes
// keep every piece inside its socket message: a recording reaches the page several times sooner.
constexpr gsize kResponseReadLimit = 3840;

// A memory stream whose reads answer at most kResponseReadLimit bytes. It stays pollable, so
// WebKit's asynchronous reads complete on the main loop without a helper thread.
struct QuillorinResponseStream {
  GMemoryInputStream parent;
};
struct QuillorinResponseStreamClass {
  GMemoryInputStreamClass parent_class;
};
G_DEFINE_TYPE(QuillorinResponseStream, quillorin_response_stream, G_TYPE_MEMORY_INPUT_STREAM)

gssize response_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                            GError** error) {
  return G_INPUT_STREAM_CLASS(quillorin_response_stream_parent_class)
      ->read_fn(stream, buffer, std::min(count, kResponseReadLimit), cancellable, error);
}

void quillorin_response_stream_class_init(QuillorinResponseStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = response_stream_read;
}

void quillorin_response_stream_init(QuillorinResponseStream*) {}

using Body = std::shared_ptr<const std::vector<std::uint8_t>>;

// The stream's one GBytes shares the body, never copies it.
void finish(WebKitURISchemeRequest* request, std::string_view csp, int status, const char* mime, Body body) {
  auto* shared = new Body(std::move(body));
  const core::CHandle<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
      (*shared)->data(), (*shared)->size(), +[](gpointer p) { delete static_cast<Body*>(p); }, shared));
  const GRef<GInputStream> stream(G_INPUT_STREAM(g_object_new(quillorin_response_stream_get_type(), nullptr)));
  g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream.get()), bytes.get());
  const GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime);
  // Module scripts and fetch() load in CORS mode even from the page's own origin on a custom
  // scheme; only that origin is named.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(csp).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish(WebKitURISchemeRequest* request, std::string_view csp, int status, const char* mime,
            std::vector<std::uint8_t> body) {
  finish(request, csp, status, mime, std::make_shared<const std::vector<std::uint8_t>>(std::move(body)));
}

void finish_text(WebKitURISchemeRequest* request, std::string_view csp, int status, std::string_view text) {
  finish(request, csp, status, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The body is already in memory (the page sent it whole), so a blocking read is brief. Reading
// stops one byte past the bridge's bound, which then refuses the upload.
std::vector<std::uint8_t> read_all(GInputStream* stream, std::size_t expected) {
  std::vector<std::uint8_t> out;
  if (stream == nullptr) return out;
  constexpr std::size_t kLimit = kMaxUploadBytes + 1;
  // The announced length only sizes the first buffer, and within the bound.
  out.resize(expected > 0 && expected <= kLimit ? expected : 64 * 1024);
  std::size_t used = 0;
  for (;;) {
    if (used >= kLimit) break;
    if (used == out.size()) out.resize(std::min(out.size() * 2, kLimit));
    gssize n = g_input_stream_read(stream, out.data() + used, out.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

void GtkAppImpl::serve(WebKitURISchemeRequest* request) {
  assert_main_thread(main_);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_origin_uri(uri)) return finish_text(request, content_security_policy_, 404, "Not Found");
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path != nullptr ? raw_path : "/";
  if (path == kBytesPath || path.rfind(std::string(kBytesPath) + "/", 0) == 0) return serve_bytes(request, path);

  core::startup_mark("serve " + path);
  const Asset* asset = find_asset(assets_, request_path(path));
  if (asset == nullptr) return finish_text(request, content_security_policy_, 404, "Not Found");
  auto bytes = decompress_asset(*asset);
  if (!bytes) return finish_text(request, content_security_policy_, 500, bytes.error());
  finish(request, content_security_policy_, 200, std::string(asset->mime_type).c_str(), std::move(*bytes));
}

// The byte paths answer only pages of the app's origin in windows the app created, as the
// message handler does.
void GtkAppImpl::serve_bytes(WebKitURISchemeRequest* request, const std::string& path) {
  auto w = window_of_view(webkit_uri_scheme_request_get_web_view(request));
  bool trusted = w && w->trusted();
  std::size_t length = 0;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request); headers != nullptr) {
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (origin != nullptr && std::string_view(origin) != kAppOrigin) trusted = false;
    length = static_cast<std::size_t>(std::max<goffset>(0, soup_message_headers_get_content_length(headers)));
  }
  if (!trusted) return finish_text(request, content_security_policy_, 403, kForeignCallerText);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view m = method != nullptr ? method : "GET";
  if (m == "POST" && path == kBytesPath) {
    const GRef<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));  // a reference of our own
    auto bytes = read_all(body.get(), length);
    auto token = bridge_.put_bytes(w->label(), std::move(bytes));
    if (!token) return finish_text(request, content_security_policy_, 413, token.error());
    const std::string json = core::write_json_compact(Json{{"token", *token}});
    return finish(request, content_security_policy_, 200, "application/json",
                  std::vector<std::uint8_t>(json.begin(), json.end()));
  }
  if (m == "GET" && path.size() > kBytesPath.size() + 1) {
    auto bytes = bridge_.fetch_bytes(w->label(), std::string_view(path).substr(kBytesPath.size() + 1));
    if (!bytes) return finish_text(request, content_security_policy_, 404, kBytesGoneText);
    return finish(request, content_security_policy_, 200, "application/octet-stream", std::move(bytes));
  }
  finish_text(request, content_security_policy_, 405, "Method Not Allowed");
}

}  // namespace quillorin::framework::gtk::detail
