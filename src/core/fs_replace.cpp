#include "core/fs_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"

namespace quillorin::core {

Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err(os_error_text(errno));
  return ok();
}

Result<void> replace_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned new_file_mode) {
  // The rename would go through a read-only file; the user meant it not to change.
  if (::access(path.c_str(), W_OK) != 0 && errno == EACCES) return err(os_error_text(EACCES));
  return write_file_atomic(path, bytes, new_file_mode);
}

}  // namespace quillorin::core
