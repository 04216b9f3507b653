// check_executable over this test program's own file and altered copies of it.
#include "updates/elf.hpp"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace quorvina::updates {
namespace {

// The file is read on the first call and kept for the rest of the run, so the returned reference
// stays valid and the cases share one copy.
const std::string& own_file() {
  static const std::string bytes = [] {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

// Copies the test program and overwrites `sizeof(T)` bytes at `offset`. Callers name T so that it
// matches the field's width: EM_AARCH64 is a plain int, and writing it as four bytes at
// `e_machine` would run on into `e_version`.
template <typename T>
std::string with(std::size_t offset, T value) {
  std::string bytes = own_file();
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

// `file` is a function, so an altered image is built when its test runs and not while the table is
// initialised.
struct Case {
  const char* name;
  std::function<std::string()> file;
  std::string refusal;  // the beginning of the refusal; empty when the file is accepted
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The expected texts hold for a 64-bit little-endian x86-64 build, whose ELF machine is 62.
// ThirtyTwoBit and BigEndian change one identification byte each, so their refusals still name
// machine 62.
const Case kCases[] = {
    {"ThisProgram", [] { return own_file(); }, ""},
    {"WithBytesAfterItsEnd", [] { return own_file() + std::string(1000, 'x'); }, ""},
    {"Empty", [] { return std::string(); }, "it is not an ELF executable"},
    {"AScript", [] { return std::string("#!/bin/sh\necho quorvina 1.0.39\n"); },
     "it is not an ELF executable"},
    {"OnlyTheMagic", [] { return std::string(ELFMAG); }, "it is not an ELF executable"},
    {"Aarch64", [] { return with<std::uint16_t>(offsetof(Elf64_Ehdr, e_machine), EM_AARCH64); },
     "it is built for another architecture (ELF machine 183; this computer runs ELF machine 62)"},
    {"ThirtyTwoBit", [] { return with<unsigned char>(EI_CLASS, ELFCLASS32); },
     "it is built for another architecture (ELF machine 62, another word size;"},
    {"BigEndian", [] { return with<unsigned char>(EI_DATA, ELFDATA2MSB); },
     "it is built for another architecture (ELF machine 62, another byte order;"},
    {"AnObjectFile", [] { return with<std::uint16_t>(offsetof(Elf64_Ehdr, e_type), ET_REL); },
     "it is not a program (ELF type 1)"},
    {"NoProgramHeaders", [] { return with<std::uint16_t>(offsetof(Elf64_Ehdr, e_phnum), 0); },
     "it is not an ELF executable (it has no program header table)"},
    {"HeadersPastTheEnd", [] { return with<std::uint64_t>(offsetof(Elf64_Ehdr, e_phoff), 1ull << 40); },
     "it is cut short (its program header table ends at byte "},
    {"CutInHalf", [] { return own_file().substr(0, own_file().size() / 2); },
     "it is cut short (a segment ends at byte "},
};

class CheckExecutable : public ::testing::TestWithParam<Case> {};

// The first 128 bytes stand for the running program; a 64-bit ELF header takes 64 of them.
TEST_P(CheckExecutable, AcceptsOnlyAProgramOfThisComputer) {
  const std::string file = GetParam().file();
  auto checked = check_executable(file, own_file().substr(0, 128));
  if (GetParam().refusal.empty()) {
    EXPECT_TRUE(checked) << checked.error();
  } else {
    // Ends the test here if the file was accepted, because `error()` may not be read from an
    // expected that holds a value.
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error(), ::testing::StartsWith(GetParam().refusal));
  }
}

// GoogleTest builds test names from these strings, so a new case needs a unique name of letters
// and digits without spaces.
INSTANTIATE_TEST_SUITE_P(Files, CheckExecutable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvina::updates
