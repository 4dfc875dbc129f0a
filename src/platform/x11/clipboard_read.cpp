/*
 * Turns the raw bytes of a clipboard offer into UTF-8 text or RGBA pixels, and encodes pixels into
 * an image format for others to paste. Reading an image feeds a PNG loader piece by piece; a
 * callback run by the loader checks the announced size, and the flag it sets ends the feeding. A
 * finished pixbuf is then copied into tightly packed rows, the same layout that encoding expects.
 * Failures come back as error results with a text.
 */
#include "platform/x11/clipboard_read.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>

#include "core/c_callback.h"
#include "core/c_handle.h"
#include "core/text.h"

namespace quillorin::platform::x11 {
namespace {

// A loader is fed in pieces, so that an image whose header announces too many pixels is left
// before its pixels are decoded.
constexpr std::size_t kFeedChunk = 64 * 1024;

using Pixbuf = core::CHandle<GdkPixbuf, g_object_unref>;

struct SizeCheck {
  bool too_large = false;
};

// Runs inside gdk_pixbuf_loader_write, as soon as the header is parsed. Both sides are known
// positive when they are multiplied, and two gint values cannot overflow the 64-bit product.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer user) {
  core::guard_c_callback("image size-prepared", [&] {
    auto* check = static_cast<SizeCheck*>(user);
    if (width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels) {
      check->too_large = true;
      // A size of nothing makes the loaders stop before they allocate the announced one.
      gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
  });
}

// Either branch yields a reference of its own, so the handle can release it without touching the
// caller's pixbuf. If no RGBA pixbuf could be made, the image stays 0 by 0, which
// decode_clipboard_image reports as an error.
platform::ClipboardImage to_image(GdkPixbuf* pixbuf) {
  // Always 8-bit RGBA rows without padding.
  const Pixbuf rgba(gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  platform::ClipboardImage out;
  if (rgba == nullptr) return out;
  out.width = static_cast<std::size_t>(gdk_pixbuf_get_width(rgba.get()));
  out.height = static_cast<std::size_t>(gdk_pixbuf_get_height(rgba.get()));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  out.rgba.reserve(out.width * out.height * 4);
  // Rows start a stride apart, but only width * 4 bytes of each are copied: GdkPixbuf does not
  // promise that the last row is padded to the full stride.
  for (std::size_t y = 0; y < out.height; ++y) {
    out.rgba.insert(out.rgba.end(), pixels + y * stride, pixels + y * stride + out.width * 4);
  }
  return out;
}

}  // namespace

platform::ClipboardHistory history_of_hint(std::string_view value) {
  return value == kHistoryHintSecret ? platform::ClipboardHistory::Excluded : platform::ClipboardHistory::Allowed;
}

// The limit applies to the bytes as received, before one trailing NUL is dropped; further NULs
// stay in the text.
core::Result<std::string> decode_clipboard_text(std::string_view type, std::string_view bytes) {
  if (bytes.size() > kMaxTextBytes) return core::err(std::string(kTextTooLargeText));
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  std::string out;
  out.reserve(bytes.size());
  if (type == "STRING") {
    // STRING is Latin-1, where each byte is its own code point: 0xE9 becomes the two bytes C3 A9.
    for (char c : bytes) core::append_utf8(out, static_cast<unsigned char>(c));
    return out;
  }
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one. For E2 82 41
    // the length is 3 but the sequence is invalid, so E2 and then 82 each become U+FFFD and 41 is
    // kept as "A".
    const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len != 0 && i + len <= bytes.size() && core::is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      core::append_utf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

core::Result<platform::ClipboardImage> decode_clipboard_image(std::string_view bytes) {
  if (bytes.empty()) return core::err("the clipboard holds no image");
  if (bytes.size() > kMaxImageBytes) return core::err(std::string(kImageTooLargeText));
  // PNG only: every program that copies an image offers it, and the other loaders trust their
  // headers (the BMP one allocates what a crafted header announces before any size is known).
  SizeCheck check;  // outlives the loader, which points at it
  const core::CHandle<GdkPixbufLoader, g_object_unref> owned(gdk_pixbuf_loader_new_with_type("png", nullptr));
  GdkPixbufLoader* loader = owned.get();
  if (loader == nullptr) return core::err("the clipboard's image cannot be read");
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
  bool ok = true;
  // 150000 bytes go in as 65536, 65536 and 18928, unless a write fails or the size check trips
  // first.
  for (std::size_t at = 0; ok && !check.too_large && at < bytes.size(); at += kFeedChunk) {
    const std::size_t n = std::min(kFeedChunk, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, nullptr) != 0;
  }
  // Closing a loader that was left early reports an error; only a whole image counts.
  ok = gdk_pixbuf_loader_close(loader, nullptr) != 0 && ok;
  core::Result<platform::ClipboardImage> out = core::err("the clipboard's image cannot be read");
  // Tested before the general failure, because a load stopped for its size also fails to close and
  // would otherwise lose its specific message.
  if (check.too_large) {
    out = core::err(std::string(kImageTooLargeText));
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); ok && pixbuf != nullptr) {
    // The loader owns this pixbuf, so the pixels are copied out while it is still alive.
    platform::ClipboardImage image = to_image(pixbuf);
    if (image.width > 0 && image.height > 0) out = std::move(image);
  }
  g_signal_handlers_disconnect_by_data(loader, &check);
  return out;
}

// Built once, on the first call. PNG leads the list, and a format with several MIME types gets an
// entry for each under the same name.
const std::vector<ImageFormat>& offered_image_formats() {
  static const std::vector<ImageFormat> formats = [] {
    std::vector<ImageFormat> out{{"image/png", "png"}};
    GSList* all = gdk_pixbuf_get_formats();
    for (GSList* l = all; l != nullptr; l = l->next) {
      auto* format = static_cast<GdkPixbufFormat*>(l->data);
      if (gdk_pixbuf_format_is_writable(format) == 0 || gdk_pixbuf_format_is_disabled(format) != 0) continue;
      const core::CHandle<gchar, g_free> name(gdk_pixbuf_format_get_name(format));
      const core::CHandle<gchar*, g_strfreev> types(gdk_pixbuf_format_get_mime_types(format));
      for (gchar** t = types.get(); t != nullptr && *t != nullptr; ++t) {
        if (std::string_view(*t) != "image/png") out.push_back({*t, name.get()});
      }
    }
    // Frees only the list nodes; the formats belong to gdk-pixbuf.
    g_slist_free(all);
    return out;
  }();
  return formats;
}

core::Result<std::string> encode_clipboard_image(const platform::ClipboardImage& image, const std::string& format) {
  // The buffer must match the dimensions exactly, 24 bytes for 2 by 3 pixels, since the pixbuf is
  // built over it with a stride of width * 4.
  if (image.width == 0 || image.height == 0 || image.width > kMaxImagePixels || image.height > kMaxImagePixels ||
      image.rgba.size() != image.width * image.height * 4) {
    return core::err("Unknown error while interacting with the clipboard: the image is empty");
  }
  const core::CHandle<GBytes, g_bytes_unref> bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  const Pixbuf pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4));
  if (pixbuf == nullptr) return core::err("Unknown error while interacting with the clipboard: the image is empty");
  gchar* raw = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf.get(), &raw, &size, format.c_str(), nullptr, nullptr) != 0;
  // Takes the buffer before the result is checked, so every return below frees it.
  const core::CHandle<gchar, g_free> buffer(raw);
  if (!saved || buffer == nullptr) return core::err("the image cannot be written as " + format);
  // Encoded images contain zero bytes, so the length is passed explicitly.
  return std::string(buffer.get(), size);
}

}  // namespace quillorin::platform::x11
