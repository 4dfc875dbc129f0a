/*
 * Seals a credential through the protector and stores the bytes as marked Base64 text; opening
 * takes the same steps backwards and accepts only UTF-8.
 */
#include "config/protected_value.h"

#include <sodium.h>

#include <algorithm>

#include "core/fs.h"
#include "core/text.h"

namespace quillorin::config {

bool is_protected_form(std::string_view stored) {
  return stored.substr(0, kProtectedMarker.size()) == kProtectedMarker;
}

core::Result<std::string> protect_key_value(platform::Protector& protector, std::string_view text) {
  Q_TRY_ASSIGN(sealed, protector.protect(text));
  // The macro's length counts the terminating NUL: 3 sealed bytes need 5 characters here, of which
  // 4 are kept.
  std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return std::string(kProtectedMarker) + b64;
}

core::Result<std::string> unprotect_key_value(platform::Protector& protector, std::string_view stored) {
  // The min keeps substr from throwing on text shorter than the marker; the marker itself is not
  // checked here.
  std::string_view b64 = stored.substr(std::min(stored.size(), kProtectedMarker.size()));
  std::string sealed(b64.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can succeed after stopping early, so the end must also be
  // the end of the text.
  if (!core::is_base64_text(b64) ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()), sealed.size(), b64.data(), b64.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size()) {
    return core::err("invalid Base64 in a protected value");
  }
  sealed.resize(len);
  Q_TRY_ASSIGN(plain, protector.unprotect(sealed));
  if (!core::is_valid_utf8(plain)) return core::err(std::string(core::kInvalidUtf8Text));
  return plain;
}

}  // namespace quillorin::config
