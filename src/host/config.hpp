// The application configuration built into the executable, with its QUORVINA_<NAME> overrides.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvina::host {

// The program's version ("1.0.38"), which `quorvina --version` prints and an update is checked against.
extern const char kVersion[];

struct Config {
  std::string product_name = "Quorvina";
  std::string identifier = "com.harnomelle.quorvina";
  std::string version = kVersion;
  std::string window_title = "Quorvina by Harnomelle";

  // Configured values (CMake cache variables; QUORVINA_<NAME> overrides each at start).
  std::string backend_url;
  std::string publishable_key;
  std::string site_url;
  std::string account_function;  // the account server function's path under /functions/v1/
  std::string ca_file;           // a certificate authority file trusted instead of the system's (tests)
  std::string model_url;
  std::string model_sha256;
  std::uint64_t model_size = 98'484'532;  // the model file's length, which goes with its digest
  std::string release_pubkey;             // the minisign public key that signs every release
  // A download fails once no byte has arrived for this long (the model and updates).
  std::chrono::milliseconds download_stall{std::chrono::seconds(60)};
  std::vector<std::string> link_hosts;
  std::string share_url;    // the messaging service's share address, up to its text
  std::string support_url;  // the messaging address of the support number, with its greeting

  std::vector<std::string> args;          // the command line; args[0] is the program
  std::vector<std::string> command_line;  // the command line exactly as given, options included
  bool headless = false;
};

// The built-in values with the environment's overrides applied, and the command line.
Config build_config(int argc, char** argv);

// The Content-Security-Policy sent with the page's files.
std::string content_security_policy(const Config& config);

}  // namespace quorvina::host
