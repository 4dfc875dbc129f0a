#include "platform/posix/single_instance_flock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quillorin::platform::posix {
namespace {

class FlockSingleInstance final : public SingleInstance {
 public:
  explicit FlockSingleInstance(std::filesystem::path path) : path_(std::move(path)) {}
  ~FlockSingleInstance() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FlockSingleInstance(const FlockSingleInstance&) = delete;
  FlockSingleInstance& operator=(const FlockSingleInstance&) = delete;

  InstanceLock acquire() override {
    if (fd_ >= 0) return InstanceLock::Acquired;
    // O_CLOEXEC: the webview's helper processes must not inherit the lock and keep it after
    // we exit. O_NOFOLLOW and the owner check: in the shared /tmp another user could plant a
    // link or a file of their own under our name.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return InstanceLock::Unavailable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return InstanceLock::Unavailable;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int e = errno;
      ::close(fd);
      return e == EWOULDBLOCK ? InstanceLock::AlreadyRunning : InstanceLock::Unavailable;
    }
    fd_ = fd;
    return InstanceLock::Acquired;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

std::filesystem::path single_instance_lock_path(const core::Env& env) {
  std::filesystem::path runtime_dir = env.get("XDG_RUNTIME_DIR");
  if (!runtime_dir.empty() && runtime_dir.is_absolute()) return runtime_dir / "quillorin-single-instance.lock";
  return std::filesystem::path("/tmp") / ("quillorin-single-instance-" + std::to_string(::geteuid()) + ".lock");
}

std::unique_ptr<SingleInstance> make_single_instance(std::filesystem::path lock_path) {
  return std::make_unique<FlockSingleInstance>(std::move(lock_path));
}

}  // namespace quillorin::platform::posix
