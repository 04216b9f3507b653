// Fuzzes the recovery store's readers of page input: copy ids, names, asset extensions and metadata text.
// A name that passes the rules never leads out of the recovery folder; accepted metadata parses and prints.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recovery/store.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

namespace rc = quorvina::recovery;

// The name stays one plain component of the folder.
void stays_inside(const rc::fs::path& p, const rc::fs::path& folder) {
  check(p.parent_path() == folder);
  std::string name = p.filename().string();
  check(!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
        name.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const rc::fs::path folder = "/r/recuperacion";

  if (auto id = rc::split_copy_id(in)) {
    check(rc::valid_copy_name(id->session).has_value() && rc::valid_copy_name(id->tab).has_value());
    check(id->session + "_" + id->tab == in);
    stays_inside(rc::copy_path(folder, in), folder);
    stays_inside(rc::meta_path(folder, in), folder);
    stays_inside(rc::temp_path(rc::copy_path(folder, in)), folder);
    stays_inside(rc::alive_path(folder, id->session), folder);
  } else {
    check(rc::split_copy_id(in).error() == "Nombre de copia inválido");
  }
  auto cut = in.find('.');
  std::string_view asset = in.substr(0, cut), ext = cut == std::string_view::npos ? "" : in.substr(cut + 1);
  if (rc::valid_copy_name(asset) && rc::check_asset_ext(ext)) {
    stays_inside(rc::asset_path(folder, "1-1", asset, ext), folder);
    stays_inside(rc::temp_path(rc::asset_path(folder, "1-1", asset, ext)), folder);
  }

  if (rc::valid_meta(in)) {
    check(in.size() <= rc::kMaxMeta);
    auto j = nlohmann::json::parse(in, nullptr, false);
    check(!j.is_discarded());
    rc::RecoveryEntry e{"1-1_t", j, 0, 0};
    check(!rc::to_json(e).dump().empty());
  }
  return 0;
}
