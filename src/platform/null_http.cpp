/*
 * An HTTP client that sends nothing: each request comes back at once with an error of the Build
 * phase that carries kHttpNotAvailableText.
 */
#include "platform/http_client.h"

namespace quillorin::platform {
namespace {

class NullHttpClient final : public HttpClient {
 public:
  HttpOutcome send(const HttpRequest&) override {
    HttpOutcome out;
    out.error = HttpError{HttpPhase::Build, false, std::string(kHttpNotAvailableText)};
    return out;
  }
};

}  // namespace

std::shared_ptr<HttpClient> make_null_http_client() { return std::make_shared<NullHttpClient>(); }

}  // namespace quillorin::platform
