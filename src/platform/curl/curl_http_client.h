#pragma once
// The HTTP client over libcurl.

#include <memory>

#include "core/env.h"
#include "platform/http_client.h"

namespace quillorin::platform::curl {

/// A client that builds one libcurl easy handle per request. Proxies come from `env`
/// (`https_proxy`/`HTTPS_PROXY`, `http_proxy`, `all_proxy`/`ALL_PROXY`, `no_proxy`/`NO_PROXY`),
/// read at each request; libcurl's own look-up in the process environment is switched off.
/// `env` must outlive the client.
std::shared_ptr<HttpClient> make_http_client(const core::Env& env);

}  // namespace quillorin::platform::curl
