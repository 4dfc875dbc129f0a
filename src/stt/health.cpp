/*
 * Decides whether the currently selected speech route is usable and phrases the answer as a small
 * record. Cloud and relay routes are judged from settings alone, while the others get one blocking
 * GET. The result starts as not ok, so each early return reports a failure unless a branch has set
 * the flag.
 */
#include "stt/health.h"

#include <utility>

#include "core/json_record.h"
#include "core/setting_vars.h"

namespace quillorin::stt {

core::Json route_validation_json(const RouteValidation& v) {
  return core::record_json(
      v, core::field("ok", &RouteValidation::ok), core::field("profile", &RouteValidation::profile),
      core::field("route", &RouteValidation::route), core::field("details", &RouteValidation::details));
}

std::string health_probe_url(const SttRoute& route) {
  std::string url = route.batch_url.substr(0, route.batch_url.find('?'));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/health";
}

RouteValidation validate_private_route(const HealthServices& services) {
  const SttRoute route = resolve_stt_route(services.env, services.hosts);
  RouteValidation v;
  v.profile = services.env.lookup(core::kPrivacyComplianceProfileVar).value_or("us_standard");
  v.route = std::string(route_name(route.kind));
  if (route.unavailable_reason) {
    v.details = *route.unavailable_reason;
    return v;
  }
  switch (route.kind) {
    case SttRouteKind::CloudUs:
    case SttRouteKind::CloudEu: {
      // A cloud route that would fail every upload for want of a key is not reported healthy.
      core::Result<std::optional<std::string>> auth = route_authorization(route);
      // Success is enough here; the credential itself is not used, because no request is sent.
      if (!auth.ok()) {
        v.details = auth.error();
        return v;
      }
      const std::string& base = route.kind == SttRouteKind::CloudUs ? services.hosts.us_base : services.hosts.eu_base;
      v.ok = true;
      v.details = "Cloud route active: " + std::string(host_of(base)) + ".";
      return v;
    }
    case SttRouteKind::Relay:
      v.ok = true;
      v.details = "Quillorin relay active (provider keys held server-side).";
      return v;
    case SttRouteKind::CustomerEndpoint:
    case SttRouteKind::LocalRuntime:
    case SttRouteKind::Unavailable: break;
  }

  platform::HttpRequest req;
  req.method = "GET";
  req.url = health_probe_url(route);
  req.limits = services.limits;
  // The key goes along only when the route has one; a private endpoint without a key is probed
  // without the header.
  if (route.auth) req.headers.push_back({"Authorization", "Token " + *route.auth});
  platform::HttpOutcome out = services.http->send(req);
  // User information in the address (a password, perhaps) is shown as "***", read by the same
  // parser that the request goes by.
  const std::string shown = platform::shown_http_url(req.url);
  // No response means the exchange itself failed, so the text comes from `out.error`, which must
  // be set in that case.
  if (!out.response) {
    v.details = "Health probe failed at " + shown + ": " + out.error->text;
    return v;
  }
  const int status = out.response->status;
  // Any 2xx counts, so 204 passes while 301 or 401 is reported with its status.
  if (status >= 200 && status <= 299) {
    v.ok = true;
    v.details = "Validated with " + shown + ".";
  } else {
    v.details = "Health probe returned status " + platform::http_status_text(status) + " at " + shown + ".";
  }
  return v;
}

}  // namespace quillorin::stt
