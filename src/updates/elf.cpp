#include "updates/elf.hpp"

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace quorvina::updates {
namespace {

std::unexpected<std::string> refuse(std::string why) {
  return std::unexpected(std::move(why));
}

template <typename T>
T read_at(std::string_view bytes, std::uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The file read as an ELF file of the class `Ehdr`/`Phdr` (the running program's).
template <typename Ehdr, typename Phdr>
std::expected<void, std::string> check_as(std::string_view file, std::string_view running) {
  if (running.size() < sizeof(Ehdr)) return refuse("the running program's own header cannot be read");
  const auto own = read_at<Ehdr>(running, 0);
  if (file.size() < sizeof(Ehdr)) return refuse("it is not an ELF executable");
  const auto header = read_at<Ehdr>(file, 0);
  if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] || header.e_ident[EI_DATA] != own.e_ident[EI_DATA] ||
      header.e_machine != own.e_machine)
    return refuse("it is built for another architecture (ELF machine " + std::to_string(header.e_machine) +
                  (header.e_ident[EI_CLASS] == own.e_ident[EI_CLASS] ? "" : ", another word size") +
                  (header.e_ident[EI_DATA] == own.e_ident[EI_DATA] ? "" : ", another byte order") +
                  "; this computer runs ELF machine " + std::to_string(own.e_machine) + ")");
  if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT)
    return refuse("it is not an ELF executable (ELF version " + std::to_string(header.e_version) + ")");
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
    return refuse("it is not a program (ELF type " + std::to_string(header.e_type) + ")");

  const std::uint64_t size = file.size();
  const std::uint64_t table_end =
      static_cast<std::uint64_t>(header.e_phoff) + static_cast<std::uint64_t>(header.e_phnum) * sizeof(Phdr);
  if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0)
    return refuse("it is not an ELF executable (it has no program header table)");
  if (header.e_phoff > size || table_end > size)
    return refuse("it is cut short (its program header table ends at byte " + std::to_string(table_end) +
                  " of " + std::to_string(size) + ")");
  bool loads = false;
  for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
    const auto segment = read_at<Phdr>(file, header.e_phoff + i * sizeof(Phdr));
    if (segment.p_type != PT_LOAD && segment.p_type != PT_INTERP && segment.p_type != PT_DYNAMIC) continue;
    loads = loads || segment.p_type == PT_LOAD;
    const std::uint64_t offset = segment.p_offset, length = segment.p_filesz;
    if (offset > size || length > size - offset)
      return refuse("it is cut short (a segment ends at byte " + std::to_string(offset + length) + " of " +
                    std::to_string(size) + ")");
  }
  if (!loads) return refuse("it is not a program (it has no loadable segment)");
  return {};
}

}  // namespace

std::expected<void, std::string> check_executable(std::string_view file, std::string_view running) {
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
    return refuse("it is not an ELF executable");
  if (running.size() < EI_NIDENT || std::memcmp(running.data(), ELFMAG, SELFMAG) != 0)
    return refuse("the running program's own header cannot be read");
  if (static_cast<unsigned char>(running[EI_CLASS]) == ELFCLASS64)
    return check_as<Elf64_Ehdr, Elf64_Phdr>(file, running);
  return check_as<Elf32_Ehdr, Elf32_Phdr>(file, running);
}

}  // namespace quorvina::updates
