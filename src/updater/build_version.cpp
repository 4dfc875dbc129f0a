/*
 * Finds the version stamped into a 64-bit little-endian ELF file by reading it, without running
 * it. The search goes from the ELF header to the section table, then to the section names, and
 * from there to the one section named core::kVersionSection. Offsets and sizes taken from the file
 * pass through the local read_at, which checks them against the file size before allocating. Each
 * failure becomes an error that refuses the install.
 */
#include "updater/build_version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/build_info.h"
#include "core/unique_fd.h"
#include "updater/version.h"

namespace quillorin::updater {
namespace {

// Limits the buffer for the section names, whose size is stated by the file itself.
constexpr std::uint64_t kMaxNames = 1024 * 1024;
// "\0" + a version + "\0"; a longer stamp is no stamp of ours.
constexpr std::uint64_t kMaxStamp = 258;

core::Error no_version(std::string_view why) {
  return core::err("install refused: the downloaded build carries no version: " + std::string(why));
}

// `size` bytes at `offset`, or nullopt when the file does not hold them.
std::optional<std::string> read_at(int fd, std::uint64_t file_size, std::uint64_t offset, std::uint64_t size) {
  // Written as a subtraction because offset + size could wrap around. For a 100-byte file, offset
  // 90 and size 20 fail, since 20 > 10.
  if (offset > file_size || size > file_size - offset) return std::nullopt;
  std::string out(size, '\0');
  if (core::read_at(fd, out.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
    return std::nullopt;
  return out;
}

}  // namespace

core::Result<std::string> read_build_version(const std::filesystem::path& executable) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular-file
  // check in read_build_version_fd then rejects it.
  core::UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return no_version("the file cannot be read");
  return read_build_version_fd(fd.get());
}

// The descriptor is borrowed: the caller still owns it and closes it.
core::Result<std::string> read_build_version_fd(int in) {
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return no_version("the file cannot be read");
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  auto head = read_at(in, file_size, 0, sizeof(Elf64_Ehdr));
  if (!head) return no_version("not an executable of this platform");
  Elf64_Ehdr eh;
  std::memcpy(&eh, head->data(), sizeof eh);
  // The entry size must match because the table is copied straight into Elf64_Shdr objects, and
  // the names index must be below e_shnum because it indexes `sections` unchecked.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shstrndx == SHN_UNDEF || eh.e_shstrndx >= eh.e_shnum)
    return no_version("not an executable of this platform");

  auto table = read_at(in, file_size, eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr));
  if (!table) return no_version("its section table is cut short");
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), table->data(), table->size());

  const Elf64_Shdr& names_header = sections[eh.e_shstrndx];
  if (names_header.sh_type != SHT_STRTAB || names_header.sh_size > kMaxNames)
    return no_version("its section names cannot be read");
  auto names = read_at(in, file_size, names_header.sh_offset, names_header.sh_size);
  if (!names) return no_version("its section names cannot be read");

  std::optional<std::string> stamp;
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_name >= names->size()) continue;
    const char* name = names->data() + sh.sh_name;
    const std::size_t room = names->size() - sh.sh_name;
    // A name without a terminating zero inside the table is skipped first, since building the
    // string_view would read past the buffer.
    if (strnlen(name, room) == room || std::string_view(name) != core::kVersionSection) continue;
    // The loop runs on after a match so that a second version section is noticed and refused.
    if (stamp) return no_version("it holds two version sections");
    // Three bytes is the least: two zeros around one character. A SHT_NOBITS section occupies no
    // bytes in the file.
    if (sh.sh_type == SHT_NOBITS || sh.sh_size < 3 || sh.sh_size > kMaxStamp)
      return no_version("the stamp is malformed");
    stamp = read_at(in, file_size, sh.sh_offset, sh.sh_size);
    if (!stamp) return no_version("the stamp is cut short");
  }
  if (!stamp) return no_version("no version section");
  if (stamp->front() != '\0' || stamp->back() != '\0') return no_version("the stamp is malformed");
  // Drops the two enclosing zeros: a 7-byte stamp around "1.2.3" yields those 5 characters.
  std::string version = stamp->substr(1, stamp->size() - 2);
  if (version.find('\0') != std::string::npos || !parse_semver(version))
    return no_version("the stamp is not a version");
  return version;
}

}  // namespace quillorin::updater
