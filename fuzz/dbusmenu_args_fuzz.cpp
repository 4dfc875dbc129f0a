// The dbusmenu call arguments a tray host sends: each decoder gives back what the tuple holds, read
// here by another route (fixed arrays, child values), as valid UTF-8; a tuple of another type
// decodes as nothing; and only a "clicked" event naming one of the items selects that item.
// The first byte picks the call (and the number of menu items); the rest is the tuple's
// serialised data, untrusted, as GLib normalises it.

#include <glib.h>

#include <cstring>
#include <string>

#include "framework/gtk/dbusmenu_args.h"
#include "fuzz_check.h"

namespace {

namespace gtk = quillorin::framework::gtk;

const char* const kTypes[] = {"(iias)", "(aias)", "(is)", "(isvu)", "(a(isvu))"};

gint32 int_at(GVariant* v, gsize i) {
  GVariant* c = g_variant_get_child_value(v, i);
  const gint32 out = g_variant_get_int32(c);
  g_variant_unref(c);
  return out;
}

std::string string_at(GVariant* v, gsize i) {
  GVariant* c = g_variant_get_child_value(v, i);
  std::string out = g_variant_get_string(c, nullptr);
  g_variant_unref(c);
  return out;
}

void check_clicked(const gtk::MenuEvent& e, std::size_t items) {
  const auto index = gtk::clicked_item(e, items);
  const bool names_item = e.event == "clicked" && e.id >= 1 && static_cast<std::size_t>(e.id) <= items;
  QFUZZ_CHECK(index.has_value() == names_item);
  QFUZZ_CHECK(!index || *index + 1 == static_cast<std::size_t>(e.id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t call = data[0] % 5;
  const std::size_t items = (data[0] >> 3) % 8;
  gpointer copy = g_memdup2(data + 1, size - 1);
  GVariant* v =
      g_variant_ref_sink(g_variant_new_from_data(G_VARIANT_TYPE(kTypes[call]), copy, size - 1, FALSE, g_free, copy));
  // Every decoder refuses a tuple of another type.
  if (call != 0) {
    const gtk::LayoutRequest r = gtk::layout_request(v);
    QFUZZ_CHECK(r.parent == 0 && r.with_children);
  }
  if (call != 1) QFUZZ_CHECK(gtk::group_ids(v).empty());
  if (call != 2) QFUZZ_CHECK(!gtk::property_request(v));
  if (call != 3) QFUZZ_CHECK(!gtk::event_call(v));
  if (call != 4) QFUZZ_CHECK(gtk::event_group_call(v).empty());

  switch (call) {
    case 0: {
      const gtk::LayoutRequest r = gtk::layout_request(v);
      QFUZZ_CHECK(r.parent == int_at(v, 0));
      QFUZZ_CHECK(r.with_children == (int_at(v, 1) != 0));
      break;
    }
    case 1: {
      GVariant* array = g_variant_get_child_value(v, 0);
      gsize n = 0;
      const auto* raw = static_cast<const gint32*>(g_variant_get_fixed_array(array, &n, sizeof(gint32)));
      const auto ids = gtk::group_ids(v);
      QFUZZ_CHECK(ids.size() == n);
      QFUZZ_CHECK(n == 0 || std::memcmp(ids.data(), raw, n * sizeof(gint32)) == 0);
      g_variant_unref(array);
      break;
    }
    case 2: {
      const auto r = gtk::property_request(v);
      QFUZZ_CHECK(r && r->id == int_at(v, 0) && r->name == string_at(v, 1));
      QFUZZ_CHECK(g_utf8_validate(r->name.data(), static_cast<gssize>(r->name.size()), nullptr));
      break;
    }
    case 3: {
      const auto e = gtk::event_call(v);
      QFUZZ_CHECK(e && e->id == int_at(v, 0) && e->event == string_at(v, 1));
      QFUZZ_CHECK(g_utf8_validate(e->event.data(), static_cast<gssize>(e->event.size()), nullptr));
      check_clicked(*e, items);
      break;
    }
    case 4: {
      const auto events = gtk::event_group_call(v);
      GVariant* array = g_variant_get_child_value(v, 0);
      QFUZZ_CHECK(events.size() == g_variant_n_children(array));
      for (gsize i = 0; i < events.size(); ++i) {
        GVariant* one = g_variant_get_child_value(array, i);
        QFUZZ_CHECK(events[i].id == int_at(one, 0) && events[i].event == string_at(one, 1));
        g_variant_unref(one);
        check_clicked(events[i], items);
      }
      g_variant_unref(array);
      break;
    }
  }
  g_variant_unref(v);
  return 0;
}
