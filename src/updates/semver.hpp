// Semantic versions (semver.org 2.0.0): reading and precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvina::updates {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // the pre-release identifiers; the build metadata is not kept
};

// MAJOR.MINOR.PATCH with an optional "-pre.release" and "+build"; numbers without leading zeros.
std::optional<Version> read_version(std::string_view text);

// Precedence: below zero when a comes first, zero when equal (build metadata aside), above zero otherwise.
int compare(const Version& a, const Version& b);

}  // namespace quorvina::updates
