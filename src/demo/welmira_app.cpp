#include "demo/welmira_app.hpp"

#include "common/sha256.hpp"
#include "demo/zip_writer.hpp"
#include "fakebase/fake_base.hpp"

namespace drovane::demo {

StandInWelmiraPackage make_welmira_package(const std::filesystem::path& folder) {
  const std::string apk = FakeBase::fake_apk(welmira::PACKAGE, "0.1.20", 21);
  const std::string jar = "# narzędzie skrótu zastępcze demo\n";
  StandInWelmiraPackage made;
  made.package = folder / "welmira_0120.zip";
  write_stored_zip(made.package, {{welmira::APK, apk}, {welmira::JAR, jar}});
  made.sha256 = sha256_file(made.package);
  made.approved = {sha256_hex(apk), sha256_hex(jar)};
  return made;
}

}  // namespace drovane::demo
