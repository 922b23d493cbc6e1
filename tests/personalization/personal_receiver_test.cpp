// The personalization receiver on a scripted device: the commands, deadlines and reports of each
// step, its refusals and its clean-up.

#include <fstream>
#include <sstream>

#include "personalization/personal_fixture.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- begin ----

TEST_F(PersonalReceiverTest, BeginRefusesBadAnnouncementsBeforeAskingTheBase) {
  const std::string kind_or_size = refused("Nieprawidłowy rodzaj lub rozmiar personalizacji.");
  const std::string bad_digest = refused("Nieprawidłowa suma SHA-256.");
  const std::string digest(64, 'a');
  const struct {
    const char* label;
    Json request;
    std::string expected;
  } cases[] = {
      {"unknown kind", {{"kind", "ringtone"}, {"size", 10}, {"sha256", digest}}, kind_or_size},
      {"kind not text", {{"kind", 1}, {"size", 10}, {"sha256", digest}}, kind_or_size},
      {"size true", {{"kind", "wallpaper"}, {"size", true}, {"sha256", digest}}, kind_or_size},
      {"size zero", {{"kind", "wallpaper"}, {"size", 0}, {"sha256", digest}}, kind_or_size},
      {"size with a fraction",
       {{"kind", "wallpaper"}, {"size", 10.0}, {"sha256", digest}},
       kind_or_size},
      {"one byte above the limit",
       {{"kind", "wallpaper"}, {"size", 33'554'433}, {"sha256", digest}},
       kind_or_size},
      {"animation above its limit",
       {{"kind", "animation"}, {"size", 268'435'457}, {"sha256", digest}},
       kind_or_size},
      {"upper-case digest",
       {{"kind", "wallpaper"}, {"size", 10}, {"sha256", std::string(64, 'A')}},
       bad_digest},
      {"short digest", {{"kind", "wallpaper"}, {"size", 10}, {"sha256", "abc"}}, bad_digest},
      {"no digest", {{"kind", "wallpaper"}, {"size", 10}}, bad_digest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { run(receiver->begin(c.request)); }), c.expected) << c.label;
  }
  EXPECT_FALSE(receiver->upload().has_value());
  EXPECT_TRUE(fs::is_empty(receiver->temp()));
}

TEST_F(PersonalReceiverTest, BeginAtTheLimitStagesAnEmptyFile) {
  expect_root();
  const Json result = run(receiver->begin(
      Json{{"kind", "wallpaper"}, {"size", 33'554'432}, {"sha256", std::string(64, 'b')}}));
  const std::string id = result["upload_id"];
  EXPECT_TRUE(is_id(id));
  EXPECT_EQ(result, (Json{{"upload_id", id}, {"offset", 0}}));
  ASSERT_TRUE(receiver->upload().has_value());
  EXPECT_EQ(receiver->upload()->kind, "wallpaper");
  EXPECT_EQ(receiver->upload()->name, "Tapeta");
  EXPECT_EQ(fs::file_size(local(id)), 0u);
  EXPECT_EQ(events, (std::vector<Event>{{"status", "Odbieranie pliku: Tapeta"}}));
}

TEST_F(PersonalReceiverTest, BeginNeedsRootAndRoomOnThisComputer) {
  const std::string content = wallpaper_bytes();
  expect_root("2000");
  EXPECT_EQ(failure([&] { run(receiver->begin(begin_request("wallpaper", content))); }),
            refused("Personalizacja wymaga dostępu root w bazie. Nie zmieniono plików."));

  receiver->free_here = content.size() + 134217728 - 1;
  expect_root();
  EXPECT_EQ(failure([&] { run(receiver->begin(begin_request("wallpaper", content))); }),
            refused("Za mało miejsca na komputerze klienta."));
  EXPECT_FALSE(receiver->upload().has_value());

  receiver->free_here = content.size() + 134217728;
  expect_root();
  run(receiver->begin(begin_request("wallpaper", content)));
  EXPECT_TRUE(receiver->upload().has_value());
}

TEST_F(PersonalReceiverTest, ASecondBeginLeavesTheFirstUploadAlone) {
  const std::string content = wallpaper_bytes();
  expect_root();
  const std::string id = run(receiver->begin(begin_request("wallpaper", content)))["upload_id"];
  EXPECT_EQ(failure([&] { run(receiver->begin(begin_request("animation", animation_bytes()))); }),
            refused("Personalizacja już trwa."));
  EXPECT_EQ(receiver->upload()->id, id);
  run(receiver->chunk(Json{{"upload_id", id}, {"offset", 0}, {"data", base64_encode(content)}}));
  EXPECT_EQ(receiver->upload()->offset, static_cast<std::int64_t>(content.size()));
  const auto size = static_cast<std::int64_t>(content.size());
  EXPECT_EQ(events.back(), (Event{"progress",
                                  {{"value", 100.0},
                                   {"text", "Odbieranie: Tapeta"},
                                   {"done_bytes", size},
                                   {"total_bytes", size}}}));
}

// ---- commit of a wallpaper ----

TEST_F(PersonalReceiverTest, WallpaperIsReplacedBehindAVerifiedCopy) {
  const OldTarget old{wallpaper_bytes(32), kWallpaperContext};
  const std::string fresh = wallpaper_bytes(64);
  const std::string id = stage("wallpaper", fresh);
  expect_steps(wallpaper_steps(id, old, fresh));
  events.clear();
  const Json result = commit(id);
  EXPECT_EQ(result,
            (Json{{"personalized", "Tapeta"},
                  {"sha256", sha256_hex(fresh)},
                  {"backup", std::string(kWallpaper) + ".dvbackup-" + id},
                  {"next_step", "Oczekiwanie na zakończenie wybranych zmian i restart końcowy."}}));
  const std::vector<Event> expected{
      {"report", "Sprawdzanie pliku personalizacji…"},
      {"report", "Tworzenie kopii poprzedniego pliku…"},
      {"report", "Wgrywanie personalizacji przez USB…"},
      {"report", "Zatwierdzanie zweryfikowanego pliku…"},
      {"progress", {{"value", 100}, {"text", "Personalizacja zapisana i zweryfikowana."}}},
      {"report", "Zapisano: Tapeta. Zmiana będzie widoczna po restarcie bazy."},
  };
  EXPECT_EQ(events, expected);
  expect_idle(id);
}

TEST_F(PersonalReceiverTest, AFirstWallpaperIsLinkedIntoPlaceAndLabelledBySystemDefault) {
  const std::string fresh = wallpaper_bytes();
  const std::string id = stage("wallpaper", fresh);
  const std::string staged = staged_name(kWallpaperFolder, id);
  expect_steps({
      shell("id -u", 30, "0"),
      shell("if [ -L /data/system/users/0/wallpaper ]; then echo link; fi", 30),
      shell("if [ -f /data/system/users/0/wallpaper ]; then echo exists; fi", 30),
      // No old file: only the new file's 4 KiB and the 1 MiB floor are needed.
      shell("df -k /data/system/users/0", 30, df_line("/data", 1028)),
      ScriptedDevice::command({"-s", kSerial, "push", local(id).string(), staged}, 600),
      shell("stat -c %s " + staged, 30, std::to_string(fresh.size())),
      shell("sha256sum " + staged, 300, digest_line(fresh, staged)),
      shell("chown system:system " + staged, 30),
      shell("chmod 600 " + staged, 30),
      shell("ln -T " + staged + " /data/system/users/0/wallpaper", 30),
      shell("restorecon -F /data/system/users/0/wallpaper", 30),
      shell("rm -f " + staged, 15),
      shell("sha256sum /data/system/users/0/wallpaper", 300, digest_line(fresh, kWallpaper)),
      shell("sync", 60),
  });
  events.clear();
  const Json result = commit(id);
  EXPECT_EQ(result["backup"], "Brak poprzedniej tapety — utworzono nowy plik.");
  EXPECT_EQ(reports(),
            (std::vector<Event>{
                {"report", "Sprawdzanie pliku personalizacji…"},
                {"report", "Brak zapisanej tapety użytkownika. Przygotowuję pierwszą tapetę…"},
                {"report", "Wgrywanie personalizacji przez USB…"},
                {"report", "Tworzenie pierwszej tapety w bazie…"},
                {"report", "Zapisano: Tapeta. Zmiana będzie widoczna po restarcie bazy."},
            }));
  expect_idle(id);
}

TEST_F(PersonalReceiverTest, ContextsWithCategoriesAndDigestsInEitherCase) {
  const OldTarget old{wallpaper_bytes(32), "u:object_r:wallpaper_file:s0:c1,c2"};
  const std::string fresh = wallpaper_bytes(64);
  const std::string id = stage("wallpaper", fresh);
  auto steps = wallpaper_steps(id, old, fresh);
  std::string upper = sha256_hex(fresh);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  steps[11].out = upper + "  x";
  steps[14].args[3] =
      "chcon u:object_r:wallpaper_file:s0:c1,c2 " + staged_name(kWallpaperFolder, id);
  expect_steps(std::move(steps));
  EXPECT_EQ(commit(id)["sha256"], sha256_hex(fresh));
}

TEST_F(PersonalReceiverTest, TheSpaceRuleAtItsBoundary) {
  // 40000 and 9000 bytes take 40960 and 12288 bytes: 53248, plus the 1 MiB floor.
  const OldTarget old{std::string(9000, 'o'), kWallpaperContext};
  const std::string fresh = png(64, 64, 40000 - png(64, 64, 1).size() + 1);
  ASSERT_EQ(fresh.size(), 40000u);
  const std::int64_t required = 53248 + 1048576;
  for (const std::int64_t free_kib : {required / 1024, required / 1024 - 1}) {
    SCOPED_TRACE(free_kib);
    const std::string id = stage("wallpaper", fresh);
    auto steps = wallpaper_steps(id, old, fresh);
    steps[6].out = df_line("/data", free_kib);
    if (free_kib * 1024 < required)
      steps.resize(7);
    expect_steps(std::move(steps));
    const std::string got = failure([&] { commit(id); });
    if (free_kib * 1024 >= required) {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_EQ(got, refused("Za mało miejsca w /data/system/users/0: dostępne 1075 KiB, wymagane "
                             "1076 KiB (nowy plik, kopia poprzedniego i zapas)."));
    }
    expect_idle(id);
  }
}

TEST_F(PersonalReceiverTest, AboveTwentyMebibytesTheMarginIsFivePercent) {
  // 30 MiB new and no old file: 31457280 allocated, 1572864 margin; 33030144 bytes required.
  const std::string fresh = png(64, 64, 31457280 - png(64, 64, 1).size() + 1);
  ASSERT_EQ(fresh.size(), 31457280u);
  const std::string id = stage("wallpaper", fresh);
  auto steps = wallpaper_steps(id, {}, fresh);
  steps[2].out = "";
  steps.erase(steps.begin() + 3, steps.begin() + 6);
  steps[3].out = df_line("/data", 33030144 / 1024 - 1);
  steps.resize(4);
  expect_steps(std::move(steps));
  EXPECT_EQ(failure([&] { commit(id); }),
            refused("Za mało miejsca w /data/system/users/0: dostępne 32255 KiB, wymagane 32256 "
                    "KiB (nowy plik, kopia poprzedniego i zapas)."));
}

// Each failure after the push removes the staged file; before it, nothing is written.
TEST_F(PersonalReceiverTest, CommitFailuresAndWhatTheyLeave) {
  const OldTarget old{wallpaper_bytes(32), kWallpaperContext};
  const std::string fresh = wallpaper_bytes(64);
  const std::string other = digest_line("another", kWallpaper);
  const struct {
    const char* label;
    std::size_t at;  // the step that answers differently; the steps after it do not run
    std::string out;
    int status;
    bool removes_staged;
    std::string expected;
  } cases[] = {
      {"not root", 0, "2000", 0, false,
       refused("Personalizacja wymaga dostępu root w bazie. Nie zmieniono plików.")},
      {"a link", 1, "link", 0, false, refused("Plik docelowy jest dowiązaniem. Zapis zatrzymany.")},
      {"no context", 5, "? /data/system/users/0/wallpaper", 0, false,
       refused("Nie udało się ustalić kontekstu systemowego pliku. Zapis zatrzymany.")},
      {"unreadable digest", 4, "sha256sum: cannot read", 0, false,
       refused("Nie można odczytać sumy SHA-256 w bazie.")},
      {"no usable df line", 6, "df: /data/system/users/0: denied", 0, false,
       refused("Nie można ustalić wolnego miejsca w bazie.")},
      {"copy differs", 8, digest_line("x", kWallpaper), 0, false,
       refused("Nie udało się zweryfikować kopii. Nie zmieniono pliku docelowego.")},
      {"push fails", 9, "", 1, true, "OperationError: Błąd USB"},
      {"size after the push", 10, "12", 0, true,
       refused("Nieprawidłowy rozmiar pliku po przesłaniu USB.")},
      {"digest after the push", 11, digest_line("x", "s"), 0, true,
       refused("Błędna suma SHA-256 pliku przesłanego USB.")},
      {"chown fails", 12, "", 1, true, "OperationError: Błąd USB"},
      {"target changed meanwhile", 15, other, 0, true,
       refused("Plik docelowy zmienił się podczas operacji. Nie został zastąpiony.")},
      {"final digest", 17, other, 0, false,
       refused("Nie potwierdzono końcowego zapisu. Kopia poprzedniego pliku: " +
               std::string(kWallpaper) + ".dvbackup-{id}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = stage("wallpaper", fresh);
    auto steps = wallpaper_steps(id, old, fresh);
    steps.resize(c.at + 1);
    steps[c.at].out = c.out;
    steps[c.at].status = c.status;
    if (c.removes_staged)
      steps.push_back(shell("rm -f " + staged_name(kWallpaperFolder, id), 15));
    expect_steps(std::move(steps));
    std::string expected = c.expected;
    if (const auto at = expected.find("{id}"); at != std::string::npos)
      expected.replace(at, 4, id);
    EXPECT_EQ(failure([&] { commit(id); }), expected);
    expect_idle(id);
    EXPECT_EQ(device->pending(), 0u);
  }
}

TEST_F(PersonalReceiverTest, ARestoreconFailureOfAFirstWallpaperStopsBeforeTheRestart) {
  const std::string fresh = wallpaper_bytes();
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs);
    const std::string id = stage("wallpaper", fresh);
    const std::string staged = staged_name(kWallpaperFolder, id);
    expect_steps({
        shell("id -u", 30, "0"),
        shell("if [ -L /data/system/users/0/wallpaper ]; then echo link; fi", 30),
        shell("if [ -f /data/system/users/0/wallpaper ]; then echo exists; fi", 30),
        shell("df -k /data/system/users/0", 30, df_line("/data", 2'000'000)),
        ScriptedDevice::command({"-s", kSerial, "push", local(id).string(), staged}, 600),
        shell("stat -c %s " + staged, 30, std::to_string(fresh.size())),
        shell("sha256sum " + staged, 300, digest_line(fresh, staged)),
        shell("chown system:system " + staged, 30),
        shell("chmod 600 " + staged, 30),
        shell("ln -T " + staged + " /data/system/users/0/wallpaper", 30),
    });
    Step& label = device->expect_shell("restorecon -F /data/system/users/0/wallpaper", 30);
    if (hangs) {
      // What the bridge reports when the deadline passes.
      label.on_start = [] { throw TimeoutExpired(); };
    } else {
      label.status = 1;
    }
    // The staged name is still the file's second name: the clean-up removes it.
    device->expect_shell("rm -f " + staged, 15);
    EXPECT_EQ(failure([&] { commit(id); }),
              refused("Nowy plik tapety zapisano, ale nie potwierdzono uprawnień systemowych. "
                      "Zatrzymano personalizację przed restartem."));
    expect_idle(id);
  }
}

TEST_F(PersonalReceiverTest, AFailedCleanUpIsReportedAndTheFailureKept) {
  const OldTarget old{wallpaper_bytes(32), kWallpaperContext};
  const std::string fresh = wallpaper_bytes(64);
  const std::string id = stage("wallpaper", fresh);
  auto steps = wallpaper_steps(id, old, fresh);
  steps.resize(11);
  steps[10].out = "1";
  expect_steps(std::move(steps));
  device->expect_shell("rm -f " + staged_name(kWallpaperFolder, id), 15).status = 1;
  events.clear();
  EXPECT_EQ(failure([&] { commit(id); }),
            refused("Nieprawidłowy rozmiar pliku po przesłaniu USB."));
  EXPECT_EQ(events.back(),
            (Event{"status", "Nie usunięto pliku tymczasowego personalizacji z bazy."}));
  expect_idle(id);
}

TEST_F(PersonalReceiverTest, CommitOfAnotherIdLeavesTheUploadAndAnEarlyOneEndsIt) {
  const std::string fresh = wallpaper_bytes();
  expect_root();
  const std::string id = run(receiver->begin(begin_request("wallpaper", fresh)))["upload_id"];
  EXPECT_EQ(failure([&] { commit(std::string(32, '0')); }), refused("Nieznany transfer."));
  EXPECT_EQ(receiver->upload()->id, id);
  EXPECT_EQ(failure([&] { commit(id); }),
            refused("Niekompletny plik personalizacji lub niezgodna SHA-256."));
  expect_idle(id);
  EXPECT_EQ(failure([&] {
              run(receiver->chunk(Json{{"upload_id", id}, {"offset", 0}, {"data", "AAAA"}}));
            }),
            refused("Nieznany transfer."));
}

TEST_F(PersonalReceiverTest, AFileFailingItsLocalCheckNeverReachesTheBase) {
  const std::string id = stage("wallpaper", png(8193, 16));
  EXPECT_EQ(failure([&] { commit(id); }),
            refused("Wybierz obraz PNG/JPEG o wymiarach do 8192 pikseli."));
  expect_idle(id);
}

TEST_F(PersonalReceiverTest, AStopDuringThePushRemovesTheStagedFile) {
  const OldTarget old{wallpaper_bytes(32), kWallpaperContext};
  const std::string fresh = wallpaper_bytes(64);
  const std::string id = stage("wallpaper", fresh);
  auto steps = wallpaper_steps(id, old, fresh);
  steps.resize(10);
  steps[9].hang = true;
  steps[9].on_start = [this] { cancel_soon(); };
  expect_steps(std::move(steps));
  device->expect_shell("rm -f " + staged_name(kWallpaperFolder, id), 15);
  EXPECT_EQ(failure([&] { commit(id); }), "Cancelled");
  expect_idle(id);
}

// ---- commit of a boot animation ----

TEST_F(PersonalReceiverTest, AnimationIsBackedUpOnThisComputerFirst) {
  const std::string old_bytes = animation_bytes(320);
  const std::string fresh = animation_bytes(480);
  const std::string id = stage("animation", fresh);
  const std::string staged = staged_name("/system/media", id);
  const fs::path folder = app_data.path() / "DrovaneRemote" / "Backups" / "SER1" / id;
  Step pull = ScriptedDevice::command(
      {"-s", kSerial, "pull", kAnimation, (folder / "bootanimation.zip.part").string()}, 600);
  pull.on_start = [&] {
    std::ofstream(folder / "bootanimation.zip.part", std::ios::binary) << old_bytes;
  };
  expect_steps({
      shell("id -u", 30, "0"),
      ScriptedDevice::command({"-s", kSerial, "remount"}, 60, "remount succeeded"),
      shell(ProbingDevice::probe_line(), 15, "writable"),
      shell("if [ -L /system/media/bootanimation.zip ]; then echo link; fi", 30),
      shell("if [ -f /system/media/bootanimation.zip ]; then echo exists; fi", 30, "exists"),
      shell("stat -c %s /system/media/bootanimation.zip", 30, std::to_string(old_bytes.size())),
      shell("sha256sum /system/media/bootanimation.zip", 300, digest_line(old_bytes, kAnimation)),
      shell("ls -Zd /system/media/bootanimation.zip", 30,
            std::string(kSystemContext) + " " + kAnimation),
      // The old animation's copy is not on the base: only the new file counts.
      shell("df -k /system/media", 30, df_line("/", 1100)),
      std::move(pull),
      ScriptedDevice::command({"-s", kSerial, "push", local(id).string(), staged}, 600),
      shell("stat -c %s " + staged, 30, std::to_string(fresh.size())),
      shell("sha256sum " + staged, 300, digest_line(fresh, staged)),
      shell("chown root:root " + staged, 30),
      shell("chmod 644 " + staged, 30),
      shell("chcon u:object_r:system_file:s0 " + staged, 30),
      shell("sha256sum /system/media/bootanimation.zip", 300, digest_line(old_bytes, kAnimation)),
      shell("mv -f " + staged + " /system/media/bootanimation.zip", 30),
      shell("sha256sum /system/media/bootanimation.zip", 300, digest_line(fresh, kAnimation)),
      shell("sync", 60),
  });
  events.clear();
  const Json result = commit(id);
  const std::string copy = (folder / "bootanimation.zip").string();
  EXPECT_EQ(result["personalized"], "Animacja startowa");
  EXPECT_EQ(result["backup"], copy);
  EXPECT_EQ(read_all(copy), old_bytes);
  EXPECT_FALSE(fs::exists(folder / "bootanimation.zip.part"));
  EXPECT_EQ(read_all(folder / "informacje.json"),
            "{\n  \"serial\": \"SER1\",\n  \"target\": \"/system/media/bootanimation.zip\",\n"
            "  \"sha256\": \"" +
                sha256_hex(old_bytes) +
                "\",\n  \"selinux\": \"u:object_r:system_file:s0\",\n  \"mode\": \"644\",\n"
                "  \"owner\": \"root:root\"\n}");
  EXPECT_EQ(reports(), (std::vector<Event>{
                           {"report", "Sprawdzanie pliku personalizacji…"},
                           {"report", "Odblokowywanie i sprawdzanie zapisu animacji…"},
                           {"report", "Zapisywanie kopii starej animacji na komputerze klienta…"},
                           {"report", "Kopia na komputerze klienta: " + copy},
                           {"report", "Wgrywanie personalizacji przez USB…"},
                           {"report", "Zatwierdzanie zweryfikowanego pliku…"},
                           {"report",
                            "Zapisano: Animacja startowa. Zmiana będzie widoczna po "
                            "restarcie bazy."},
                       }));
  expect_idle(id);
}

TEST_F(PersonalReceiverTest, ABackupThatDoesNotMatchStopsTheAnimationAndKeepsTheFolder) {
  const std::string old_bytes = animation_bytes(320);
  const std::string fresh = animation_bytes(480);
  for (const bool short_copy : {true, false}) {
    SCOPED_TRACE(short_copy);
    const std::string id = stage("animation", fresh);
    const fs::path folder = app_data.path() / "DrovaneRemote" / "Backups" / "SER1" / id;
    Step pull = ScriptedDevice::command(
        {"-s", kSerial, "pull", kAnimation, (folder / "bootanimation.zip.part").string()}, 600);
    pull.on_start = [&] {
      std::ofstream(folder / "bootanimation.zip.part", std::ios::binary)
          << (short_copy ? old_bytes.substr(1) : flip(old_bytes, 3));
    };
    expect_steps({
        shell("id -u", 30, "0"),
        ScriptedDevice::command({"-s", kSerial, "remount"}, 60),
        shell(ProbingDevice::probe_line(), 15, "writable"),
        shell("if [ -L /system/media/bootanimation.zip ]; then echo link; fi", 30),
        shell("if [ -f /system/media/bootanimation.zip ]; then echo exists; fi", 30, "exists"),
        shell("stat -c %s /system/media/bootanimation.zip", 30, std::to_string(old_bytes.size())),
        shell("sha256sum /system/media/bootanimation.zip", 300, digest_line(old_bytes, kAnimation)),
        shell("ls -Zd /system/media/bootanimation.zip", 30, kSystemContext),
        shell("df -k /system/media", 30, df_line("/", 1100)),
        std::move(pull),
    });
    EXPECT_EQ(failure([&] { commit(id); }),
              refused("Nie udało się zweryfikować kopii na komputerze klienta. Animacja nie "
                      "została zmieniona."));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    expect_idle(id);
  }
}

TEST_F(PersonalReceiverTest, AnAnimationNeedsRoomForItsBackupOnThisComputer) {
  const std::string old_bytes = animation_bytes(320);
  const std::string fresh = animation_bytes(480);
  receiver->free_for_backup = old_bytes.size() + 16777216 - 1;
  const std::string id = stage("animation", fresh);
  expect_steps({
      shell("id -u", 30, "0"),
      ScriptedDevice::command({"-s", kSerial, "remount"}, 60),
      shell(ProbingDevice::probe_line(), 15, "writable"),
      shell("if [ -L /system/media/bootanimation.zip ]; then echo link; fi", 30),
      shell("if [ -f /system/media/bootanimation.zip ]; then echo exists; fi", 30, "exists"),
      shell("stat -c %s /system/media/bootanimation.zip", 30, std::to_string(old_bytes.size())),
      shell("sha256sum /system/media/bootanimation.zip", 300, digest_line(old_bytes, kAnimation)),
      shell("ls -Zd /system/media/bootanimation.zip", 30, kSystemContext),
      shell("df -k /system/media", 30, df_line("/", 1100)),
  });
  EXPECT_EQ(failure([&] { commit(id); }),
            refused("Za mało miejsca na kopię animacji na komputerze klienta."));
  expect_idle(id);
}

TEST_F(PersonalReceiverTest, AReadOnlySystemIsRestartedOnceAndUnlockedAgain) {
  const std::string fresh = animation_bytes(480);
  const std::string id = stage("animation", fresh);
  std::vector<Step> steps{
      shell("id -u", 30, "0"),
      // A failing remount is only a reason to look.
      ScriptedDevice::command({"-s", kSerial, "remount"}, 60),
      shell(ProbingDevice::probe_line(), 15, "readonly"),
  };
  steps.back().status = 0;
  steps[1].status = 1;
  for (auto& step : restart_steps())
    steps.push_back(std::move(step));
  for (auto& step : std::vector<Step>{
           shell("id -u", 30, "0"),
           shell("pm path com.vqz.bigdevice", 30, "package:/data/app/base.apk"),
           ScriptedDevice::command({"-s", kSerial, "remount"}, 60, "remount succeeded"),
           shell(ProbingDevice::probe_line(), 15, "writable"),
           shell("if [ -L /system/media/bootanimation.zip ]; then echo link; fi", 30),
           shell("if [ -f /system/media/bootanimation.zip ]; then echo exists; fi", 30),
       })
    steps.push_back(std::move(step));
  expect_steps(std::move(steps));
  events.clear();
  EXPECT_EQ(failure([&] { commit(id); }),
            refused("Brak poprzedniego pliku animacji. Zapis zatrzymany."));
  EXPECT_EQ(reports(),
            (std::vector<Event>{
                {"report", "Sprawdzanie pliku personalizacji…"},
                {"report", "Odblokowywanie i sprawdzanie zapisu animacji…"},
                {"report",
                 "System wymaga restartu. Automatycznie restartuję bazę; pozostaw "
                 "kabel USB podłączony…"},
                {"report", "Oczekiwanie na ponowne uruchomienie tej samej bazy (do 3 minut)…"},
                {"report", "Baza uruchomiona. Ponowne odblokowywanie zapisu…"},
                {"report", "Zapis odblokowany. Automatycznie kontynuuję podmianę animacji…"},
            }));
  // Each probe has a name of its own.
  ASSERT_EQ(device->probes.size(), 2u);
  EXPECT_NE(device->probes[0], device->probes[1]);
  EXPECT_TRUE(is_id(device->probes[0]));
  expect_idle(id);
}

TEST_F(PersonalReceiverTest, TheUnlockAfterARestartHasItsOwnRefusals) {
  const std::string fresh = animation_bytes(480);
  const struct {
    const char* label;
    std::string packages;
    int package_status;
    std::string second_probe;
    std::string expected;
  } cases[] = {
      {"main application gone", "", 1, "",
       refused("Po restarcie nie potwierdzono aplikacji eRUVO. Zapis zatrzymany.")},
      {"package query prints nothing", "", 0, "",
       refused("Po restarcie nie potwierdzono aplikacji eRUVO. Zapis zatrzymany.")},
      {"still read-only", "package:/data/app/base.apk", 0, "readonly",
       refused("Po automatycznym restarcie system nadal jest tylko do odczytu. Animacja nie "
               "została zmieniona.")},
      {"probe answers otherwise", "package:/data/app/base.apk", 0, "writable?",
       refused("Po automatycznym restarcie system nadal jest tylko do odczytu. Animacja nie "
               "została zmieniona.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = stage("animation", fresh);
    std::vector<Step> steps{
        shell("id -u", 30, "0"),
        ScriptedDevice::command({"-s", kSerial, "remount"}, 60),
        shell(ProbingDevice::probe_line(), 15, "readonly"),
    };
    for (auto& step : restart_steps())
      steps.push_back(std::move(step));
    steps.push_back(shell("id -u", 30, "0"));
    steps.push_back(shell("pm path com.vqz.bigdevice", 30, c.packages));
    steps.back().status = c.package_status;
    if (!c.second_probe.empty()) {
      steps.push_back(ScriptedDevice::command({"-s", kSerial, "remount"}, 60));
      steps.push_back(shell(ProbingDevice::probe_line(), 15, c.second_probe));
    }
    expect_steps(std::move(steps));
    EXPECT_EQ(failure([&] { commit(id); }), c.expected);
    expect_idle(id);
  }
}

TEST_F(PersonalReceiverTest, ARemountThatOutlivesItsDeadlineEndsTheCommit) {
  const std::string id = stage("animation", animation_bytes());
  expect_root();
  device->expect({"-s", kSerial, "remount"}, 60).on_start = [] { throw TimeoutExpired(); };
  EXPECT_EQ(failure([&] { commit(id); }), "TimeoutExpired");
  expect_idle(id);
}

// ---- restart and finish ----

TEST_F(PersonalReceiverTest, TheRestartWaitsThroughABaseThatIsAwayOrStillBooting) {
  std::vector<Step> steps{
      shell(kBootId, 15, kBootA),
      ScriptedDevice::command({"-s", kSerial, "reboot"}, 30),
      shell(kBootId, 5),          // away from USB
      shell(kBootId, 5, kBootA),  // not restarted yet
      shell("getprop sys.boot_completed", 5, "1"),
      shell(kBootId, 5, kBootB),  // restarted, still booting
      shell("getprop sys.boot_completed", 5),
      shell(kBootId, 5, "not-a-boot-identity"),
      shell("getprop sys.boot_completed", 5, "1"),
      shell(kBootId, 5, kBootB),
      shell("getprop sys.boot_completed", 5, "1"),
  };
  steps[2].status = 1;
  expect_steps(std::move(steps));
  run(receiver->restart_and_wait(reporter()));
  EXPECT_EQ(reports(),
            (std::vector<Event>{
                {"report", "Oczekiwanie na ponowne uruchomienie tej samej bazy (do 3 minut)…"}}));
}

TEST_F(PersonalReceiverTest, NoRestartWithoutABootIdentity) {
  device->expect_shell(kBootId, 15, "unknown");
  EXPECT_EQ(failure([&] { run(receiver->restart_and_wait(reporter())); }),
            refused("Nie można potwierdzić tożsamości uruchomienia bazy."));
}

TEST_F(PersonalReceiverTest, FinishRefusalsLeaveTheCommittedSetAsItWas) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
  receiver->committed = {a, b, c, d};
  const std::set<std::string> before = receiver->committed;
  const Json cases[] = {
      Json{{"upload_ids", Json::array({a, b, c, d})}},
      Json{{"upload_ids", Json::array({a, a})}},
      Json{{"upload_ids", Json::array({a, std::string(32, 'e')})}},
      Json{{"upload_ids", Json::array({a, 5})}},
      Json{{"upload_ids", Json::array()}},
      Json{{"upload_ids", a}},
      Json::object(),
  };
  for (const auto& request : cases) {
    EXPECT_EQ(failure([&] { run(receiver->finish(request, reporter())); }), refused(kNoSet))
        << request;
  }
  // An upload in progress holds the restart back.
  expect_root();
  run(receiver->begin(begin_request("wallpaper", wallpaper_bytes())));
  EXPECT_EQ(failure([&] {
              run(receiver->finish(Json{{"upload_ids", Json::array({a})}}, reporter()));
            }),
            refused(kNoSet));
  EXPECT_EQ(receiver->committed, before);
  EXPECT_TRUE(reports().empty());
}

TEST_F(PersonalReceiverTest, FinishConsumesItsIdsAndConfirmsTheRestart) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  receiver->committed = {a, b, c};
  device->expect_shell("sync", 60);
  expect_steps(restart_steps());
  const Json result = run(receiver->finish(Json{{"upload_ids", Json::array({b, a})}}, reporter()));
  EXPECT_EQ(result, (Json{{"restarted", true}}));
  EXPECT_EQ(receiver->committed, std::set<std::string>{c});
  EXPECT_EQ(
      reports(),
      (std::vector<Event>{
          {"report", "Wszystkie wybrane zmiany zapisane. Automatyczny restart końcowy bazy…"},
          {"report", "Oczekiwanie na ponowne uruchomienie tej samej bazy (do 3 minut)…"},
          {"report", "Personalizacja zakończona. Baza uruchomiona ponownie po zapisaniu zmian."},
      }));
  EXPECT_EQ(failure([&] {
              run(receiver->finish(Json{{"upload_ids", Json::array({a})}}, reporter()));
            }),
            refused(kNoSet));
}

TEST_F(PersonalReceiverTest, FinishTakesAsManyAsThreeIdsAndEmptiesTheSet) {
  // One of each kind that can be committed at once: the most a run sends.
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  receiver->committed = {a, b, c};
  device->expect_shell("sync", 60);
  expect_steps(restart_steps());
  EXPECT_EQ(run(receiver->finish(Json{{"upload_ids", Json::array({c, a, b})}}, reporter())),
            (Json{{"restarted", true}}));
  EXPECT_TRUE(receiver->committed.empty());
  EXPECT_EQ(device->pending(), 0u);
}

TEST_F(PersonalReceiverTest, AnUnconfirmedFinalRestartNamesItsReason) {
  const std::string a(32, 'a');
  auto failing = [](Step step, std::string err) {
    step.status = 1;
    step.err = std::move(err);
    return step;
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
    std::string reason;
  } cases[] = {
      {"sync fails", {failing(shell("sync", 60), "sync: I/O error")}, "sync: I/O error"},
      {"no boot identity",
       {shell("sync", 60), shell(kBootId, 15, "")},
       "Nie można potwierdzić tożsamości uruchomienia bazy."},
      {"reboot refused",
       {shell("sync", 60), shell(kBootId, 15, kBootA),
        failing(ScriptedDevice::command({"-s", kSerial, "reboot"}, 30), "error: closed")},
       "error: closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    receiver->committed = {a};
    expect_steps(c.steps);
    EXPECT_EQ(failure([&] {
                run(receiver->finish(Json{{"upload_ids", Json::array({a})}}, reporter()));
              }),
              refused("Zmiany zapisano, ale nie potwierdzono restartu końcowego: " + c.reason));
    EXPECT_TRUE(receiver->committed.empty());
  }
}

// ---- abort and names ----

TEST_F(PersonalReceiverTest, ReleaseDropsOnlyTheUploadItNames) {
  receiver->release(Json{{"upload_id", "anything"}});
  expect_root();
  const std::string id =
      run(receiver->begin(begin_request("wallpaper", wallpaper_bytes())))["upload_id"];
  EXPECT_EQ(failure([&] {
              receiver->release(Json{{"upload_id", std::string(32, '0')}});
            }),
            refused("Nieznany transfer."));
  EXPECT_TRUE(fs::exists(local(id)));
  receiver->release(Json{{"upload_id", id}});
  expect_idle(id);
}

TEST(AnimationBackupNames, SerialsBecomeFolderNames) {
  EXPECT_EQ(backup_serial("AB:12/x"), "AB_12_x");
  EXPECT_EQ(backup_serial(std::string(100, 'Q')), std::string(80, 'Q'));
  EXPECT_EQ(backup_serial("Łódź-1_a"), "__d_-1_a");
  EXPECT_EQ(backup_serial(""), "device");
  EXPECT_EQ(animation_backup_folder("/x", "AB:12/x", "id"),
            fs::path("/x/DrovaneRemote/Backups/AB_12_x/id"));
}

TEST(AnimationBackupNames, TheRecordKeepsNonAsciiAsItIs) {
  EXPECT_EQ(backup_record("Łódź", "/t", "ab", "u:r:x:s0"),
            "{\n  \"serial\": \"Łódź\",\n  \"target\": \"/t\",\n  \"sha256\": \"ab\",\n"
            "  \"selinux\": \"u:r:x:s0\",\n  \"mode\": \"644\",\n  \"owner\": \"root:root\"\n}");
}

}  // namespace
}  // namespace drovane::testing
