#include "platform/sodium/sodium_protector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <libsecret/secret.h>

#include "core/app_identity.h"
#include "core/fs.h"
#include "core/text.h"
#include "platform/glib/glib_error.h"

namespace quillorin::platform::sodium {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char kFormatVersion = 1;
constexpr std::string_view kApplicationAttribute = core::kAppIdentifier;
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;

static_assert(kKeySize == 32, "a 256-bit key");

// The key lives in locked, guarded memory for the life of the protector.
class SecureKey {
 public:
  SecureKey() : bytes_(static_cast<unsigned char*>(sodium_malloc(kKeySize))) {}
  ~SecureKey() {
    if (bytes_ != nullptr) sodium_free(bytes_);
  }
  SecureKey(const SecureKey&) = delete;
  SecureKey& operator=(const SecureKey&) = delete;
  bool valid() const { return bytes_ != nullptr; }
  unsigned char* data() { return bytes_; }
  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char* bytes_;
};

// --- Secret Service -------------------------------------------------------------------------

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.quillorin.app.ProtectorKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "application";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

enum class ServiceLookup { Found, Absent, Unavailable };

struct ServiceAnswer {
  ServiceLookup outcome = ServiceLookup::Unavailable;
  std::string reason;
};

// Only a session bus that the environment names (or the per-user bus socket) is tried, so a
// process without one never tries to launch a bus.
bool session_bus_present(const core::Env& env) {
  if (!env.get("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  std::string runtime = env.get("XDG_RUNTIME_DIR");
  if (runtime.empty()) return false;
  struct stat st {};
  return ::stat((fs::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

ServiceAnswer service_lookup(SecureKey& key) {
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &error, "application",
                                            std::string(kApplicationAttribute).c_str(), nullptr);
  if (error != nullptr) return {ServiceLookup::Unavailable, glib::take_error_text(error, "unknown error")};
  if (text == nullptr) return {ServiceLookup::Absent, {}};
  bool ok = key_from_text(text, std::span<unsigned char, kKeySize>(key.data(), kKeySize));
  secret_password_free(text);
  if (!ok) return {ServiceLookup::Unavailable, "stored key is not a 256-bit key"};
  return {ServiceLookup::Found, {}};
}

core::Result<void> service_store(const SecureKey& key) {
  std::string text = key_text(std::span<const unsigned char, kKeySize>(key.data(), kKeySize));
  GError* error = nullptr;
  gboolean stored =
      secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Quillorin settings key", text.c_str(),
                                 nullptr, &error, "application", std::string(kApplicationAttribute).c_str(), nullptr);
  sodium_memzero(text.data(), text.size());
  std::string why = glib::take_error_text(error, "secret service refused the key");
  if (!stored) return core::err(std::move(why));
  return core::ok();
}

// --- Key file ---------------------------------------------------------------------------------

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class FileLookup { Found, Absent, Corrupt, Failed };

struct FileAnswer {
  FileLookup outcome = FileLookup::Failed;
  std::string reason;
};

FileAnswer file_lookup(const fs::path& path, SecureKey& key) {
  // Not blocking: a FIFO in the key file's place must not hold start-up. A link is followed, as
  // for every per-user file (a dotfiles folder); where it ends is judged below.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) {
    if (errno == ENOENT) return {FileLookup::Absent, {}};
    if (errno == ELOOP) return {FileLookup::Corrupt, "not a regular file"};
    return {FileLookup::Failed, core::os_error_text(errno)};
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return {FileLookup::Failed, core::os_error_text(errno)};
  if (!S_ISREG(st.st_mode)) return {FileLookup::Corrupt, "not a regular file"};
  // A key another user made is known to them: nothing is sealed or opened with it.
  if (st.st_uid != ::geteuid()) return {FileLookup::Failed, "the key file belongs to another user"};
  // One that others may read is made private before its key is used.
  if ((st.st_mode & 077) != 0 && ::fchmod(f.fd, 0600) != 0) return {FileLookup::Failed, core::os_error_text(errno)};
  if (st.st_size != static_cast<off_t>(kKeySize)) return {FileLookup::Corrupt, "size is not 32 bytes"};
  std::size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = ::read(f.fd, key.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {FileLookup::Failed, core::os_error_text(errno)};
    if (n == 0) return {FileLookup::Corrupt, "size is not 32 bytes"};
    done += static_cast<std::size_t>(n);
  }
  return {FileLookup::Found, {}};
}

// Writes the key to a private temporary file and links it into place, so that the key file
// appears whole or not at all, and two processes that race agree on the first one's key.
// Returns false in `won` when another process linked its key first.
core::Result<void> file_create(const fs::path& link_or_file, const SecureKey& key, bool& won) {
  static std::atomic<unsigned> counter{0};
  // A key file kept as a link whose file does not exist yet is made where the link points.
  const fs::path path = core::final_link_target(link_or_file);
  fs::path tmp =
      path.parent_path() / core::temporary_file_name(path.filename().string(), ::getpid(), counter.fetch_add(1));
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (f.fd < 0) return core::err(core::os_error_text(errno));
    std::size_t done = 0;
    while (done < kKeySize) {
      ssize_t n = ::write(f.fd, key.data() + done, kKeySize - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return core::err(core::os_error_text(e));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return core::err(core::os_error_text(e));
    }
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) {
    won = true;
    return core::ok();
  }
  if (e == EEXIST) {
    won = false;
    return core::ok();
  }
  return core::err(core::os_error_text(e));
}

void default_warn(std::string_view message) { std::cerr << "[protector] " << message << '\n'; }

class SodiumProtector final : public Protector {
 public:
  SodiumProtector(bool try_service, core::Result<fs::path> app_dir, WarnSink warn, std::function<bool()> sealed)
      : try_service_(try_service),
        app_dir_(std::move(app_dir)),
        warn_(warn ? std::move(warn) : WarnSink(default_warn)),
        sealed_(std::move(sealed)) {}

  core::Result<std::string> protect(std::string_view plain) override {
    Q_TRY_VOID(ensure_key());
    std::string out(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = kFormatVersion;
    unsigned char* nonce = bytes + 1;
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce, key_.data());
    return out;
  }

  core::Result<std::string> unprotect(std::string_view sealed) override {
    constexpr std::size_t kOverhead = 1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (sealed.size() < kOverhead || static_cast<unsigned char>(sealed[0]) != kFormatVersion) {
      return core::err("the protected data is not in a known form");
    }
    Q_TRY_VOID(ensure_key());
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* nonce = bytes + 1;
    const unsigned char* box = nonce + crypto_secretbox_NONCEBYTES;
    std::size_t box_len = sealed.size() - 1 - crypto_secretbox_NONCEBYTES;
    std::string out(box_len - crypto_secretbox_MACBYTES, '\0');
    auto* plain = reinterpret_cast<unsigned char*>(out.data());
    // The older key file's key second: what a session without a Secret Service sealed still opens.
    if (crypto_secretbox_open_easy(plain, box, box_len, nonce, key_.data()) == 0) return out;
    if (have_second_ && crypto_secretbox_open_easy(plain, box, box_len, nonce, second_.data()) == 0) return out;
    return core::err("the protected data was sealed with another key or is damaged");
  }

 private:
  // Finds or makes the key once; a failure is not remembered, so the next call tries again.
  // One user keeps one key: a key file left by a session without a Secret Service moves into
  // the Secret Service when that holds none, and when both hold different keys the Secret
  // Service's seals and both open, so nothing sealed under either is stranded.
  core::Result<void> ensure_key() {
    std::lock_guard lock(mu_);
    if (have_key_) return core::ok();
    if (!key_.valid() || !second_.valid()) return core::err("cannot allocate protected memory for the key");
    std::string service_reason = "no session bus";
    ServiceLookup service = ServiceLookup::Unavailable;
    if (try_service_) {
      ServiceAnswer answer = service_lookup(key_);
      service = answer.outcome;
      service_reason = answer.reason;
    }
    auto path = key_file_path();
    if (service == ServiceLookup::Found) {
      // The key file only matters as a second key; a store that cannot be reached changes nothing.
      if (path) {
        FileLookup file = read_key_file(*path, second_, /*announce=*/false);
        if (file == FileLookup::Found) {
          if (sodium_memcmp(key_.data(), second_.data(), kKeySize) == 0) {
            ::unlink(path->c_str());
          } else {
            have_second_ = true;
          }
        }
      }
      have_key_ = true;
      return core::ok();
    }
    if (!path) return core::err(path.error());
    FileLookup file = read_key_file(*path, key_, /*announce=*/service != ServiceLookup::Absent);
    if (file == FileLookup::Failed) return core::err(file_failure_);
    if (file == FileLookup::Found) {
      if (service == ServiceLookup::Absent) move_into_service(*path);
      have_key_ = true;
      return core::ok();
    }

    randombytes_buf(key_.data(), kKeySize);
    if (service == ServiceLookup::Absent) {
      auto stored = service_store(key_);
      if (stored) {
        have_key_ = true;
        return core::ok();
      }
      service_reason = stored.error();
    }
    bool won = false;
    Q_TRY_VOID(file_create(*path, key_, won));
    if (!won) {
      FileLookup again = read_key_file(*path, key_, /*announce=*/true);
      if (again == FileLookup::Failed) return core::err(file_failure_);
      if (again != FileLookup::Found) return core::err("the key file could not be read back");
      have_key_ = true;
      return core::ok();
    }
    warn_("protector_key_store store=key_file path=" + path->string() + " reason=" + one_line(service_reason));
    file_warned_ = true;
    have_key_ = true;
    return core::ok();
  }

  // The key file's key (now in key_) goes to a Secret Service that holds none; the file is
  // removed once the service reads the same key back. When the service refuses, the file stays
  // in use.
  void move_into_service(const fs::path& path) {
    auto stored = service_store(key_);
    if (!stored) {
      warn_("protector_key_store store=key_file path=" + path.string() + " reason=" + one_line(stored.error()));
      return;
    }
    SecureKey check;
    if (!check.valid() || service_lookup(check).outcome != ServiceLookup::Found ||
        sodium_memcmp(check.data(), key_.data(), kKeySize) != 0) {
      return;
    }
    ::unlink(path.c_str());
    warn_("protector_key_moved from=" + path.string() + " to=secret_service");
  }

  core::Result<fs::path> key_file_path() {
    if (!app_dir_) return core::err(app_dir_.error());
    Q_TRY_VOID(core::create_private_dir(*app_dir_));
    return *app_dir_ / kKeyFileName;
  }

  // Loads an existing key file into `into`; a damaged one is renamed aside (its bytes may still
  // matter to the user) and counts as absent. `announce` says the key file is the store in use.
  FileLookup read_key_file(const fs::path& path, SecureKey& into, bool announce) {
    FileAnswer answer = file_lookup(path, into);
    switch (answer.outcome) {
      case FileLookup::Found:
        if (announce && !file_warned_) {
          warn_("protector_key_store store=key_file path=" + path.string());
          file_warned_ = true;
        }
        return FileLookup::Found;
      case FileLookup::Absent: return FileLookup::Absent;
      case FileLookup::Failed: file_failure_ = answer.reason; return FileLookup::Failed;
      case FileLookup::Corrupt: {
        // While credentials sealed under it are stored, a new key would strand them for good:
        // the file stays as it is and nothing is sealed or opened until the user mends it.
        if (sealed_ && sealed_()) {
          file_failure_ = "the key file cannot be used (" + answer.reason + ") and credentials sealed with it are kept";
          if (!kept_warned_) {
            warn_("protector_key_file_unreadable path=" + path.string() + " reason=" + one_line(answer.reason) +
                  " kept=credentials_sealed_with_it");
            kept_warned_ = true;
          }
          return FileLookup::Failed;
        }
        auto aside = core::rename_aside(path);
        if (!aside) {
          file_failure_ = aside.error();
          return FileLookup::Failed;
        }
        warn_("protector_key_file_unreadable path=" + path.string() + " reason=" + one_line(answer.reason) +
              " renamed_to=" + aside->string() + " effect=credentials sealed under it need re-entering");
        return FileLookup::Absent;
      }
    }
    return FileLookup::Absent;
  }

  static std::string one_line(std::string text) {
    for (char& c : text) {
      if (c == '\n' || c == '\r' || c == '|') c = ' ';
    }
    return text;
  }

  const bool try_service_;
  const core::Result<fs::path> app_dir_;
  const WarnSink warn_;
  std::mutex mu_;
  SecureKey key_;     // seals and opens
  SecureKey second_;  // an older key file's key that differs from the Secret Service's: opens only
  bool have_key_ = false;
  bool have_second_ = false;
  bool file_warned_ = false;
  bool kept_warned_ = false;
  std::string file_failure_;
  const std::function<bool()> sealed_;
};

}  // namespace

std::string key_text(std::span<const unsigned char, 32> key) {
  std::string out(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool key_from_text(std::string_view text, std::span<unsigned char, 32> key) {
  if (!core::is_base64_text(text)) return false;
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return len == key.size() && end == text.data() + text.size();
}

std::shared_ptr<Protector> make_protector(const core::Env& env, core::Result<fs::path> app_dir, WarnSink warn,
                                          std::function<bool()> sealed_records_exist) {
  if (sodium_init() < 0) {
    // Without a working random source nothing can be sealed; every call then fails.
    class Broken final : public Protector {
     public:
      core::Result<std::string> protect(std::string_view) override { return core::err("libsodium failed to start"); }
      core::Result<std::string> unprotect(std::string_view) override { return core::err("libsodium failed to start"); }
    };
    return std::make_shared<Broken>();
  }
  return std::make_shared<SodiumProtector>(session_bus_present(env), std::move(app_dir), std::move(warn),
                                           std::move(sealed_records_exist));
}

}  // namespace quillorin::platform::sodium
