#include "core/fs_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "core/unique_fd.h"

namespace quillorin::core {

Result<void> write_export(const std::filesystem::path& path, std::string_view bytes) {
  // Exported dictations are as private as the records they come from. No link is followed:
  // in a shared folder another user could point one at any file of this user's.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP) return err(std::string(kExportLinkText));
      if (errno == ENXIO) return err(std::string(kNotRegularFileText));
      return err(os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return err(std::string(kNotRegularFileText));
    if (st.st_uid != ::geteuid()) return err(std::string(kExportForeignText));
    if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0) return err(os_error_text(errno));
  } else if (!fd) {
    return err(os_error_text(errno));
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return err(os_error_text(errno));
  return ok();
}

Result<void> replace_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned new_file_mode) {
  // The rename would go through a read-only file; the user meant it not to change.
  if (::access(path.c_str(), W_OK) != 0 && errno == EACCES) return err(os_error_text(EACCES));
  return write_file_atomic(path, bytes, new_file_mode);
}

}  // namespace quillorin::core
