// Application updates: the release feed on the hosted backend, update_check and update_install with the
// update-progress event. An update is a new executable, signed with minisign; it is installed by renaming
// it over the running program, which then ends and is started again with the same command line.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "host/command.hpp"
#include "host/states.hpp"

namespace quorvina::updates {

// Where the feed lives under the hosted backend's base address.
inline constexpr std::string_view kFeedPath = "/storage/v1/object/public/releases/latest.json";
// The feed's entry for this system.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// The release a feed offers, when it is newer than `running`; none when it is not. The failure is the
// updater's description.
std::expected<std::optional<host::Release>, std::string> read_feed(std::string_view text,
                                                                   std::string_view running);

// Where an installation keeps the old program while the new one starts: ".<name>.old" beside it.
std::filesystem::path kept_program_path(const std::filesystem::path& program);

// Removes the old program that the installation which started this one kept beside it: called once this
// program has started.
void drop_kept_program();

// update_check, update_install.
std::span<const host::Command> update_commands();

}  // namespace quorvina::updates
