// Whether a file is a program this computer can run: an ELF executable of the running program's class,
// byte order and machine, whose loaded segments all lie within the file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvina::updates {

// `file` is the whole file, `running` the start of the running program's own file (at least its ELF
// header). Nothing, or why the file cannot run here: "it is not an ELF executable", "it is built for
// another architecture (...)", "it is not a program (ELF type N)", "it is cut short (...)".
std::expected<void, std::string> check_executable(std::string_view file, std::string_view running);

}  // namespace quorvina::updates
