// The application configuration built into the executable, with its QUORVINA_<NAME> overrides.
#pragma once

#include <string>
#include <vector>

namespace quorvina::host {

struct Config {
  std::string product_name = "Quorvina";
  std::string identifier = "com.harnomelle.quorvina";
  std::string version = "1.0.38";
  std::string window_title = "Quorvina by Harnomelle";

  // Configured values (CMake cache variables; QUORVINA_<NAME> overrides each at start).
  std::string backend_url;
  std::string publishable_key;
  std::string site_url;
  std::string model_url;
  std::string model_sha256;
  std::string release_feed;
  std::string release_pubkey;
  std::vector<std::string> link_hosts;

  std::vector<std::string> args;  // the command line; args[0] is the program
  bool headless = false;
};

// The built-in values with the environment's overrides applied, and the command line.
Config build_config(int argc, char** argv);

// The Content-Security-Policy sent with the page's files.
std::string content_security_policy(const Config& config);

}  // namespace quorvina::host
