#pragma once
// The arguments of the dbusmenu calls a tray host makes, decoded from their GVariant tuples: pure
// functions over outside data (any D-Bus peer may call), any thread. A tuple of another type
// decodes as nothing (GDBus checks the types against the interface before a call arrives).

#include <glib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quillorin::framework::gtk {

/// GetLayout (i parentId, i recursionDepth, as propertyNames).
struct LayoutRequest {
  gint32 parent = 0;
  /// A depth of 0 asks for the item alone; any other (-1: all) for its children too.
  bool with_children = true;
};
inline LayoutRequest layout_request(GVariant* params) {
  LayoutRequest r;
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(iias)"))) return r;
  gint32 depth = -1;
  g_variant_get_child(params, 0, "i", &r.parent);
  g_variant_get_child(params, 1, "i", &depth);
  r.with_children = depth != 0;
  return r;
}

/// GetGroupProperties (ai ids, as propertyNames): the ids in order.
inline std::vector<gint32> group_ids(GVariant* params) {
  std::vector<gint32> ids;
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(aias)"))) return ids;
  GVariantIter* it = nullptr;
  g_variant_get_child(params, 0, "ai", &it);
  gint32 id = 0;
  while (g_variant_iter_next(it, "i", &id)) ids.push_back(id);
  g_variant_iter_free(it);
  return ids;
}

/// GetProperty (i id, s name).
struct PropertyRequest {
  gint32 id = 0;
  std::string name;
};
inline std::optional<PropertyRequest> property_request(GVariant* params) {
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(is)"))) return std::nullopt;
  PropertyRequest r;
  const gchar* name = nullptr;
  g_variant_get(params, "(i&s)", &r.id, &name);
  r.name = name;
  return r;
}

/// One event of Event (i id, s eventId, v data, u timestamp) or EventGroup (a(isvu)).
struct MenuEvent {
  gint32 id = 0;
  std::string event;
};
inline std::optional<MenuEvent> event_call(GVariant* params) {
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(isvu)"))) return std::nullopt;
  MenuEvent e;
  const gchar* event = nullptr;
  g_variant_get(params, "(i&svu)", &e.id, &event, nullptr, nullptr);
  e.event = event;
  return e;
}
inline std::vector<MenuEvent> event_group_call(GVariant* params) {
  std::vector<MenuEvent> out;
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(a(isvu))"))) return out;
  GVariantIter* it = nullptr;
  g_variant_get_child(params, 0, "a(isvu)", &it);
  gint32 id = 0;
  const gchar* event = nullptr;
  GVariant* data = nullptr;
  guint32 stamp = 0;
  while (g_variant_iter_next(it, "(i&svu)", &id, &event, &data, &stamp)) {
    out.push_back(MenuEvent{id, event});
    g_variant_unref(data);
  }
  g_variant_iter_free(it);
  return out;
}

/// The index of the menu item a "clicked" event names among `item_count` items (ids count from
/// 1; 0 is the root); nullopt for another event or an id out of range.
inline std::optional<std::size_t> clicked_item(const MenuEvent& e, std::size_t item_count) {
  if (e.event != "clicked" || e.id < 1 || static_cast<std::size_t>(e.id) > item_count) return std::nullopt;
  return static_cast<std::size_t>(e.id) - 1;
}

}  // namespace quillorin::framework::gtk
