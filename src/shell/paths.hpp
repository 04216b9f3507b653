// Path operations of the page with POSIX rules: only "/" separates, and a path is absolute when it
// begins with "/". Names and results follow the usual path module of web runtimes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvina::shell {

// "." and empty components dropped, ".." taken back where it can be, a trailing "/" kept; "" is ".".
std::string normalize(std::string_view path);
// The non-empty parts joined with "/" and normalised; no parts give ".".
std::string join(const std::vector<std::string>& parts);
// From the last part back to the first absolute one (else `cwd`), normalised, without a trailing "/".
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
// The path without its last component: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
std::string dirname(std::string_view path);
// The last component, trailing "/" ignored; none for "", "/" and a path ending in "..". With `ext`, that
// ending is removed when it leaves something.
std::optional<std::string> basename(std::string_view path, std::string_view ext = {});
// The part of the last component after its last "."; none when it has no "." or only a leading one.
std::optional<std::string> extname(std::string_view path);
bool is_absolute(std::string_view path);

}  // namespace quorvina::shell
