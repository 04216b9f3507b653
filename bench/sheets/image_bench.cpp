// The whole tech_sheet "image" call over the bridge for a 3 MiB picture (base64 in the JSON body, the
// session's refresh, the decoding and the upload to the stand-in backend over TLS) beside curl uploading
// the same bytes to the same stand-in address with the same headers, in the same run, alternating; and a
// "list" call, which makes the session's refresh and one small request, for scale.
// Usage: image_bench [--runs R]        (default 15 runs each)
#include <sodium.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/host.hpp"
#include "support/measure.hpp"
#include "support/secret_service.hpp"
#include "support/standin.hpp"

using namespace quorvina::testing;
using nlohmann::json;

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  if (sodium_init() < 0) return 1;

  std::string picture(3'145'728, '\0');
  std::mt19937 rng(3);
  for (auto& c : picture) c = static_cast<char>(rng());
  picture[0] = '\xFF';
  picture[1] = '\xD8';
  std::string text(sodium_base64_ENCODED_LEN(picture.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(picture.data()),
                    picture.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();

  TempDir root;
  StandIn server("backend.py");
  SecretService keyring(root.path() / "keyring");
  const std::string key = "sb_publishable_StandInKeyForQuorvinaTests_0001";
  Host::Options o;
  o.root = root.path() / "host";
  o.env = {{"QUORVINA_BACKEND_URL", server.url()},
           {"QUORVINA_CA_FILE", server.ca_file()},
           {"QUORVINA_PUBLISHABLE_KEY", key},
           {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}};
  Host host(o);
  server.control({{"op", "user"}, {"email", "ana@taller.test"}, {"password", "secreta-8841"}});
  if (host.invoke("account_sign_in", {{"email", "ana@taller.test"}, {"password", "secreta-8841"}}).status !=
      200)
    return 1;
  const std::string path = "/storage/v1/object/tech-sheets/Bench1234/portada.jpg";
  server.route("POST", path, {{"json", {{"Key", "tech-sheets/Bench1234/portada.jpg"}}}});
  const fs::path file = root.path() / "portada.jpg";
  put(file, picture);

  const json call = {{"action", "image"},
                     {"payload", {{"code", "Bench1234"}, {"name", "portada.jpg"}, {"data", text}}}};
  const std::string curl = "curl -sS -o /dev/null --fail --cacert '" + server.ca_file() +
                           "' -H 'apikey: " + key +
                           "' -H 'authorization: Bearer x' -H 'content-type: image/jpeg' -H 'x-upsert: true'"
                           " --data-binary '@" +
                           file.native() + "' '" + server.url() + path + "'";
  std::vector<double> t_host, t_curl, t_list;
  for (int r = 0; r < runs; ++r) {
    t_host.push_back(seconds([&] {
      auto answer = host.invoke("tech_sheet", call);
      if (answer.status != 200) {
        std::fprintf(stderr, "tech_sheet image: %s\n", answer.body.c_str());
        std::exit(1);
      }
    }));
    t_curl.push_back(seconds([&] {
      if (std::system(curl.c_str()) != 0) std::exit(1);
    }));
    // The part of every sheet call that is not the picture: the session's refresh and one small request.
    t_list.push_back(seconds([&] {
      if (host.invoke("tech_sheet", {{"action", "list"}, {"payload", nullptr}}).status != 200) std::exit(1);
    }));
  }
  auto uploads = server.requests();
  std::size_t seen = 0;
  for (const auto& r : uploads)
    if (r.path == path && r.length == picture.size()) ++seen;
  if (seen != 2 * static_cast<std::size_t>(runs)) {
    std::fprintf(stderr, "uploads recorded: %zu\n", seen);
    return 1;
  }
  double a = median(t_host), b = median(t_curl), c = median(t_list);
  std::printf(
      "a 3 MiB picture (%zu bytes, %zu of base64) to the stand-in backend over TLS, %d runs each (median)\n",
      picture.size(), text.size(), runs);
  std::printf("  %-52s %8.1f ms\n", "tech_sheet \"image\" over the bridge (refresh + upload)", a * 1e3);
  std::printf("  %-52s %8.1f ms\n", "curl --data-binary of the same bytes", b * 1e3);
  std::printf("  %-52s %8.1f ms\n", "tech_sheet \"list\" (refresh + a small GET), for scale", c * 1e3);
  std::printf("  ratio tech_sheet image / curl: %.2f\n", a / b);
  return 0;
}
