#pragma once
// The private-route health check: whether the route the privacy settings select can be used.

#include <chrono>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/json.h"
#include "platform/http_client.h"
#include "stt/routes.h"

namespace quillorin::stt {

/// The reply of validate_private_route.
struct RouteValidation {
  bool ok = false;
  /// QUILLORIN_PRIVACY_COMPLIANCE_PROFILE as set ("us_standard" when it is not).
  std::string profile;
  /// route_name of the route's kind.
  std::string route;
  std::string details;
};

/// {"ok", "profile", "route", "details"} in this order.
core::Json route_validation_json(const RouteValidation& v);

struct HealthServices {
  const core::Env& env;
  std::shared_ptr<platform::HttpClient> http;
  DeepgramHosts hosts{};
  /// The probe's limits: 10 s up to the response head; the body is not used, and no more than
  /// 1 MiB of it is taken in.
  platform::HttpLimits limits{std::chrono::milliseconds(10'000), std::chrono::milliseconds(10'000),
                              std::chrono::milliseconds(2'000), 1024 * 1024};
};

/// The route's listen URL without its query and trailing "/", then "/health".
std::string health_probe_url(const SttRoute& route);

/// Resolves the route as a transcription would; cloud and relay routes are answered without
/// traffic (a cloud route without a usable key is not ok), private endpoints and the local
/// runtime with one GET of the probe URL. Every outcome is a RouteValidation.
RouteValidation validate_private_route(const HealthServices& services);

}  // namespace quillorin::stt
