#include "demo/maps_app.hpp"

#include <map>
#include <memory>
#include <vector>

#include <zip.h>

#include "common/sha256.hpp"
#include "demo/demo_error.hpp"
#include "fakebase/fake_base.hpp"
#include "service/map_package.hpp"
#include "service/service_apps.hpp"

namespace drovane::demo {

namespace fs = std::filesystem;

namespace {

constexpr char kInstallScript[] = R"sh(# Demo stand-in of the maps application's installer.
d=$(dirname "$0")
case "$1" in
  preflight) [ "$(id -u)" = 0 ] || { echo "wymagany root" >&2; exit 3; }
             echo "preflight: baza gotowa" ;;
  install) pm install -r "$d/mapy.apk" && setprop init.svc.drovane_map_writer running &&
           echo "autostart drovane_map_writer: running" ;;
  icon) echo "ikona Map poprawiona" ;;
  *) exit 2 ;;
esac
)sh";

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

[[noreturn]] void failed(const fs::path& path, zip_t* archive) {
  throw DemoError("Nie można zapisać paczki " + path.string() + ": " +
                  zip_error_strerror(zip_get_error(archive)));
}

}  // namespace

StandInMapsPayload make_maps_payload(const fs::path& resources) {
  std::map<std::string, std::string> members;
  for (const auto name : MAP_FILES)
    members[std::string(name)] = "# składnik zastępczy demo: " + std::string(name) + "\n";
  members["mapy.apk"] = FakeBase::fake_apk(MAPS, "0.6.4", 64);
  members["install.sh"] = kInstallScript;

  StandInMapsPayload payload;
  fs::create_directories(resources / "payloads");
  payload.package = resources / "payloads" / "Mapy_0.6.4.dvupdate";
  int open_error = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open(payload.package.c_str(), ZIP_CREATE | ZIP_EXCL, &open_error));
  if (!archive)
    throw DemoError("Nie można utworzyć paczki " + payload.package.string() + ".");
  for (const auto& [name, bytes] : members) {
    zip_source_t* source = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (!source)
      failed(payload.package, archive.get());
    if (zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      failed(payload.package, archive.get());
    }
  }
  // `members` holds the sources' bytes until the archive is written here.
  if (zip_close(archive.get()) != 0)
    failed(payload.package, archive.get());
  archive.release();
  payload.sha256 = sha256_file(payload.package);
  payload.trusted[payload.package.filename().string()] = payload.sha256;
  return payload;
}

}  // namespace drovane::demo
