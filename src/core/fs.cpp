#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/text.h"
#include "core/timestamp.h"

namespace quillorin::core {

namespace fs = std::filesystem;

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the message, not necessarily in buf.
  const char* msg = strerror_r(errno_value, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

namespace {

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return err(os_error_text(errno));
  std::string out;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file_utf8(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return err(std::string(kInvalidUtf8Text));
  return bytes;
}

namespace {

std::string larger_than(std::size_t limit) { return std::string(kLargerThanText) + std::to_string(limit) + " bytes"; }

// Opens a file to read without waiting for a writer (a FIFO) or a device, and refuses anything
// but a regular file; `size` is its size at opening.
Result<void> open_regular(const fs::path& path, Fd& f, std::uint64_t& size) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return err(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(std::string(kNotRegularFileText));
  size = static_cast<std::uint64_t>(st.st_size);
  return ok();
}

// Reads at most `limit` bytes from where `fd` stands; `more` tells whether bytes were left.
Result<std::string> read_at_most(int fd, std::size_t limit, std::uint64_t size_hint, bool& more) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, limit)));
  char buf[65536];
  more = false;
  while (true) {
    // One byte beyond the limit tells a file that grew past it from one that ends there.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      out.resize(limit);
      more = true;
      return out;
    }
  }
}

}  // namespace

Result<std::string> read_user_file(const fs::path& path, std::size_t limit) {
  Fd f;
  std::uint64_t size = 0;
  Q_TRY_VOID(open_regular(path, f, size));
  if (size > limit) return err(larger_than(limit));
  bool more = false;
  Q_TRY_ASSIGN(bytes, read_at_most(f.fd, limit, size, more));
  if (more) return err(larger_than(limit));
  return bytes;
}

Result<std::string> read_user_file_utf8(const fs::path& path, std::size_t limit) {
  auto bytes = read_user_file(path, limit);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return err(std::string(kInvalidUtf8Text));
  return bytes;
}

bool is_unreadable_text(std::string_view error) {
  return error == kInvalidUtf8Text || error == kNotRegularFileText || error.starts_with(kLargerThanText);
}

Result<FileTail> read_user_file_tail(const fs::path& path, std::size_t limit) {
  Fd f;
  std::uint64_t size = 0;
  Q_TRY_VOID(open_regular(path, f, size));
  FileTail tail;
  if (size > limit) {
    if (::lseek(f.fd, static_cast<off_t>(size - limit), SEEK_SET) < 0) return err(os_error_text(errno));
    tail.cut = true;
  }
  bool more = false;
  Q_TRY_ASSIGN(bytes, read_at_most(f.fd, limit, std::min<std::uint64_t>(size, limit), more));
  tail.bytes = std::move(bytes);
  return tail;
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The process's file-creation mask, read without changing it (umask() would, for every thread).
mode_t process_umask() {
  static const mode_t mask = [] {
    auto status = read_file_bytes("/proc/self/status");
    if (status) {
      std::size_t at = status->find("\nUmask:");
      if (at != std::string::npos) {
        std::size_t i = at + 7;
        while (i < status->size() && ((*status)[i] == '\t' || (*status)[i] == ' ')) ++i;
        mode_t m = 0;
        while (i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7') m = m * 8 + ((*status)[i++] - '0');
        return m;
      }
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

}  // namespace

fs::path final_link_target(const fs::path& path) {
  fs::path at = path;
  // As many hops as the kernel follows (SYMLOOP_MAX on Linux); a longer chain is used as it is.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return at;
    target.resize(static_cast<std::size_t>(n));
    fs::path next(target);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

std::string temporary_file_name(std::string_view file_name, long pid, unsigned n) {
  return "." + std::string(file_name) + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
}

Result<void> write_file_atomic(const fs::path& requested, std::string_view bytes, unsigned new_file_mode) {
  static std::atomic<unsigned> counter{0};
  // A per-user file kept as a link (a dotfiles folder) stays a link: the file it points to is
  // the one replaced.
  const fs::path path = final_link_target(requested);
  if (path != requested) {
    // A link to a device or a FIFO (keys.env -> /dev/zero) must not have its target replaced:
    // that is no file of the user's.
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) return err(std::string(kNotRegularFileText));
  }
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp = dir / temporary_file_name(path.filename().string(), ::getpid(), counter.fetch_add(1));
  // Keep the permissions of the file being replaced (keys.env stays private); a new file gets
  // `new_file_mode` under the process's mask.
  mode_t mode = static_cast<mode_t>(new_file_mode) & ~process_umask() & 07777;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    // A private record stays private, whatever mode an older file had.
    if ((new_file_mode & 077) == 0) mode &= ~static_cast<mode_t>(077);
  }
  {
    // Private from the first byte: a temporary left by a kill never shows its content to others.
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (f.fd < 0) return err(os_error_text(errno));
    if (auto w = write_all(f.fd, bytes); !w) {
      ::unlink(tmp.c_str());
      return w;
    }
    if (::fsync(f.fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return err(os_error_text(e));
    }
    // The final mode is in place before the name is, so no moment shows it wider.
    if (mode != 0600) ::fchmod(f.fd, mode);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  // Best effort: make the rename itself durable.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return ok();
}

std::vector<fs::path> remove_stale_temporaries(const fs::path& dir) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ".NAME.tmp-PID-N"
    if (name.size() < 2 || name[0] != '.') continue;
    std::size_t mark = name.rfind(".tmp-");
    if (mark == std::string::npos || mark < 2) continue;
    std::size_t dash = name.find('-', mark + 5);
    if (dash == std::string::npos || dash == mark + 5 || dash + 1 == name.size()) continue;
    auto digits = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
      }
      return to - from <= 10;
    };
    if (!digits(mark + 5, dash) || !digits(dash + 1, name.size())) continue;
    long pid = std::stol(name.substr(mark + 5, dash - mark - 5));
    if (pid <= 0 || pid == ::getpid()) continue;
    // A process that still runs (or that this user may not signal) may still be writing.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

Result<void> append_file(const fs::path& path, std::string_view bytes) {
  // Without a reader a FIFO would hold the writer (and every line after it) for good.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600)};
  if (f.fd < 0) return err(errno == ENXIO ? std::string(kNotRegularFileText) : os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string(kNotRegularFileText));
  return write_all(f.fd, bytes);
}

Result<void> remove_file_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(os_error_text(errno));
  return ok();
}

Result<fs::path> rename_aside(const fs::path& path) {
  std::string base = path.filename().string() + ".corrupt-" + format_compact_utc(system_wall_clock()());
  fs::path target = path.parent_path() / base;
  for (int n = 1; file_exists(target); ++n) target = path.parent_path() / (base + "-" + std::to_string(n));
  if (::rename(path.c_str(), target.c_str()) != 0) return err(os_error_text(errno));
  return target;
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(os_error_text(ec));
  // create_directories reports success when a non-directory already stands there on some paths.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(os_error_text(EEXIST));
  return ok();
}

Result<void> create_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    // As create_dirs words a file in the folder's place.
    if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
    return ok();
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) Q_TRY_VOID(create_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
  if (::stat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(os_error_text(EEXIST));
  return ok();
}

Result<void> check_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ok();
  if (st.st_uid != ::geteuid()) return err("the folder " + dir.string() + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return err("the folder " + dir.string() + " may be written by other users");
  return ok();
}

std::vector<fs::path> narrow_private_dir(const fs::path& dir) {
  std::vector<fs::path> narrowed;
  const uid_t me = ::geteuid();
  auto narrow = [&](const fs::path& p, bool want_dir) {
    struct stat st {};
    // stat follows a link: a record kept in a dotfiles folder is narrowed where it lives.
    if (::stat(p.c_str(), &st) != 0 || st.st_uid != me || (st.st_mode & 077) == 0) return;
    if (want_dir ? !S_ISDIR(st.st_mode) : !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return;
    if (::chmod(p.c_str(), st.st_mode & 07700) == 0) narrowed.push_back(p);
  };
  narrow(dir, true);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) narrow(it->path(), false);
  return narrowed;
}

std::filesystem::path own_executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

}  // namespace quillorin::core
