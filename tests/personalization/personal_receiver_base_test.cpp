// The personalization receiver on the simulated base, with its real restarts: what each commit
// leaves in the base's files and in the local backups.

#include <regex>

#include "personalization/personal_base_fixture.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;

using PersonalThroughTool = BothLinks<PersonalOnBase>;
DROVANE_BOTH_LINKS(PersonalThroughTool);

// The main path, also through the real adb client: the wallpaper behind its copy, then the
// finish's restart confirmed by a new boot identity.
TEST_P(PersonalThroughTool, AWallpaperIsReplacedBehindItsCopyThenTheFinishConfirmsTheRestart) {
  const std::string old = wallpaper_bytes(32);
  const std::string fresh = wallpaper_bytes(64);
  base.add_wallpaper(old);
  const std::string id = send("wallpaper", fresh);
  const Json result = commit(id);
  const std::string backup = std::string(kWallpaper) + ".dvbackup-" + id;
  EXPECT_EQ(result["backup"], backup);
  EXPECT_EQ(base.read_file(kWallpaper), fresh);
  EXPECT_EQ(base.owner(kWallpaper), "system:system");
  EXPECT_EQ(base.mode(kWallpaper), 0600u);
  EXPECT_EQ(base.context(kWallpaper), kWallpaperContext);
  EXPECT_EQ(base.read_file(backup), old);
  EXPECT_EQ(staged_files(kWallpaperFolder), std::vector<std::string>{});
  EXPECT_FALSE(receiver->upload().has_value());
  EXPECT_TRUE(fs::is_empty(receiver->temp()));

  const std::string boot = base.boot_id();
  receiver->committed.insert(id);
  EXPECT_EQ(run(receiver->finish(Json{{"upload_ids", Json::array({id})}}, reporter())),
            (Json{{"restarted", true}}));
  EXPECT_EQ(base.boot_count(), 2);
  EXPECT_NE(base.boot_id(), boot);
  EXPECT_TRUE(base.boot_completed());
  EXPECT_EQ(base.read_file(kWallpaper), fresh);
  EXPECT_TRUE(receiver->committed.empty());
}

TEST_F(PersonalOnBase, AFirstWallpaperGetsTheSystemDefaultContext) {
  const std::string fresh = wallpaper_bytes();
  const std::string id = send("wallpaper", fresh);
  EXPECT_EQ(commit(id)["backup"], "Brak poprzedniej tapety — utworzono nowy plik.");
  EXPECT_EQ(base.read_file(kWallpaper), fresh);
  EXPECT_EQ(base.owner(kWallpaper), "system:system");
  EXPECT_EQ(base.mode(kWallpaper), 0600u);
  EXPECT_EQ(base.context(kWallpaper), kWallpaperContext);
  EXPECT_EQ(fs::hard_link_count(base.host_path(kWallpaper)), 1u);
  EXPECT_EQ(staged_files(kWallpaperFolder), std::vector<std::string>{});
}

TEST_F(PersonalOnBase, AnAnimationOnAReadOnlySystemRestartsOnceThenTheFinishRestartsAgain) {
  base.set_verity(true);
  const std::string old = animation_bytes(320);
  const std::string fresh = animation_bytes(480);
  base.add_boot_animation(old);
  const std::string context = base.context(kAnimation);
  const std::string id = send("animation", fresh);
  const Json result = commit(id);
  EXPECT_EQ(base.boot_count(), 2);
  EXPECT_EQ(base.read_file(kAnimation), fresh);
  EXPECT_EQ(base.owner(kAnimation), "root:root");
  EXPECT_EQ(base.mode(kAnimation), 0644u);
  EXPECT_EQ(base.context(kAnimation), context);
  EXPECT_EQ(staged_files("/system/media"), std::vector<std::string>{});

  const fs::path folder = backup_folder(id);
  EXPECT_EQ(result["backup"], (folder / "bootanimation.zip").string());
  EXPECT_EQ(read_all(folder / "bootanimation.zip"), old);
  const Json record = Json::parse(read_all(folder / "informacje.json"));
  EXPECT_EQ(record, (Json{{"serial", base.serial()},
                          {"target", kAnimation},
                          {"sha256", sha256_hex(old)},
                          {"selinux", context},
                          {"mode", "644"},
                          {"owner", "root:root"}}));

  receiver->committed.insert(id);
  EXPECT_EQ(run(receiver->finish(Json{{"upload_ids", Json::array({id})}}, reporter())),
            (Json{{"restarted", true}}));
  EXPECT_EQ(base.boot_count(), 3);
  EXPECT_TRUE(base.boot_completed());
}

TEST_F(PersonalOnBase, TargetsThatMustNotBeWrittenStopBeforeAnythingChanges) {
  base.make_link(kWallpaper, "/data/local/tmp/elsewhere");
  base.write_file("/data/local/tmp/elsewhere", "other");
  const struct {
    const char* label;
    std::string kind;
    std::string content;
    std::string expected;
  } cases[] = {
      {"wallpaper link", "wallpaper", wallpaper_bytes(),
       "ValidationError: Plik docelowy jest dowiązaniem. Zapis zatrzymany."},
      {"missing animation", "animation", animation_bytes(),
       "ValidationError: Brak poprzedniego pliku animacji. Zapis zatrzymany."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = send(c.kind, c.content);
    EXPECT_EQ(failure([&] { commit(id); }), c.expected);
    EXPECT_FALSE(fs::exists(backup_folder(id)));
  }
  EXPECT_EQ(base.read_file("/data/local/tmp/elsewhere"), "other");
  EXPECT_FALSE(base.exists(kAnimation));
  EXPECT_EQ(staged_files(kWallpaperFolder), std::vector<std::string>{});
  EXPECT_EQ(staged_files("/system/media"), std::vector<std::string>{});

  base.write_file("/system/media/real.zip", animation_bytes());
  base.make_link(kAnimation, "/system/media/real.zip");
  const std::string id = send("animation", animation_bytes(480));
  EXPECT_EQ(failure([&] { commit(id); }),
            "ValidationError: Plik docelowy jest dowiązaniem. Zapis zatrzymany.");
  EXPECT_EQ(base.read_file("/system/media/real.zip"), animation_bytes());
}

TEST_F(PersonalOnBase, NoContextWordStopsBeforeTheSpaceCheckAndTheCopy) {
  const std::string old = wallpaper_bytes(32);
  base.add_wallpaper(old);
  base.add_fault(Fault::print(Fault::Scope::tool, "^ls -Zd", "? /data/system/users/0/wallpaper\n"));
  const std::string id = send("wallpaper", wallpaper_bytes(64));
  EXPECT_EQ(
      failure([&] { commit(id); }),
      "ValidationError: Nie udało się ustalić kontekstu systemowego pliku. Zapis zatrzymany.");
  EXPECT_EQ(base.read_file(kWallpaper), old);
  EXPECT_FALSE(base.exists(std::string(kWallpaper) + ".dvbackup-" + id));
  for (const auto& line : base.shell_lines())
    EXPECT_FALSE(line.starts_with("df -k ")) << line;
}

TEST_F(PersonalOnBase, TheSpaceRuleAtTheBoundaryOfWhatDfReports) {
  const std::string old = std::string(9000, 'o');
  const std::string fresh = png(64, 64, 40000 - png(64, 64, 1).size() + 1);
  base.write_file(kWallpaper, old, {0600, "system:system", kWallpaperContext});
  const std::int64_t required_kib = (40960 + 12288 + 1048576) / 1024;
  base.set_disk("/data", {24'000'000, 1'000'000, required_kib - 1});
  std::string id = send("wallpaper", fresh);
  EXPECT_EQ(failure([&] { commit(id); }),
            "ValidationError: Za mało miejsca w /data/system/users/0: dostępne 1075 KiB, wymagane "
            "1076 KiB (nowy plik, kopia poprzedniego i zapas).");
  EXPECT_EQ(base.read_file(kWallpaper), old);
  EXPECT_FALSE(base.exists(std::string(kWallpaper) + ".dvbackup-" + id));

  base.set_disk("/data", {24'000'000, 1'000'000, required_kib});
  id = send("wallpaper", fresh);
  commit(id);
  EXPECT_EQ(base.read_file(kWallpaper), fresh);
}

TEST_F(PersonalOnBase, AStagedFileThatDoesNotMatchIsRemovedAndTheTargetKept) {
  const std::string old = wallpaper_bytes(32);
  base.add_wallpaper(old);
  base.add_fault(Fault::print(Fault::Scope::shell, "^sha256sum .*\\.drovane-personal-",
                              std::string(64, '0') + "  x\n"));
  const std::string id = send("wallpaper", wallpaper_bytes(64));
  EXPECT_EQ(failure([&] { commit(id); }),
            "ValidationError: Błędna suma SHA-256 pliku przesłanego USB.");
  EXPECT_EQ(base.read_file(kWallpaper), old);
  EXPECT_EQ(base.read_file(std::string(kWallpaper) + ".dvbackup-" + id), old);
  EXPECT_EQ(staged_files(kWallpaperFolder), std::vector<std::string>{});
}

TEST_F(PersonalOnBase, FailuresAfterThePushLeaveWhatTheySay) {
  const std::string old = wallpaper_bytes(32);
  const std::string fresh = wallpaper_bytes(64);
  const std::string other = std::string(64, '1') + "  x\n";
  const std::string target_digest = "^sha256sum /data/system/users/0/wallpaper$";

  // The target read again before the move: another writer changed it.
  base.add_wallpaper(old);
  base.add_fault(Fault::print(Fault::Scope::shell, target_digest, other).at_match(2));
  std::string id = send("wallpaper", fresh);
  EXPECT_EQ(failure([&] { commit(id); }),
            "ValidationError: Plik docelowy zmienił się podczas operacji. Nie został zastąpiony.");
  EXPECT_EQ(base.read_file(kWallpaper), old);
  EXPECT_EQ(base.read_file(std::string(kWallpaper) + ".dvbackup-" + id), old);
  EXPECT_EQ(staged_files(kWallpaperFolder), std::vector<std::string>{});

  // The final check after the move: the new file stays, the copy is named.
  base.clear_faults();
  base.add_fault(Fault::print(Fault::Scope::shell, target_digest, other).at_match(3));
  id = send("wallpaper", fresh);
  EXPECT_EQ(failure([&] { commit(id); }),
            "ValidationError: Nie potwierdzono końcowego zapisu. Kopia poprzedniego pliku: " +
                std::string(kWallpaper) + ".dvbackup-" + id);
  EXPECT_EQ(base.read_file(kWallpaper), fresh);
  EXPECT_EQ(staged_files(kWallpaperFolder), std::vector<std::string>{});

  // A first wallpaper whose context cannot be set: in place, the staged name gone.
  base.clear_faults();
  base.remove(kWallpaper);
  base.add_fault(Fault::fail(Fault::Scope::tool, "^restorecon -F", "restorecon: denied"));
  id = send("wallpaper", fresh);
  EXPECT_EQ(failure([&] { commit(id); }),
            "ValidationError: Nowy plik tapety zapisano, ale nie potwierdzono uprawnień "
            "systemowych. Zatrzymano personalizację przed restartem.");
  EXPECT_EQ(base.read_file(kWallpaper), fresh);
  EXPECT_EQ(fs::hard_link_count(base.host_path(kWallpaper)), 1u);
  EXPECT_EQ(staged_files(kWallpaperFolder), std::vector<std::string>{});
}

TEST_F(PersonalOnBase, AStopDuringThePushLeavesTheTargetAndNoStagedFile) {
  const std::string old = wallpaper_bytes(32);
  base.add_wallpaper(old);
  base.add_fault(Fault::hang(Fault::Scope::adb, "^push ", 5));
  const std::string id = send("wallpaper", wallpaper_bytes(64));
  on_report = [this](const std::string& text) {
    if (text == "Wgrywanie personalizacji przez USB…")
      asio::post(loop, [this] { stop.emit(asio::cancellation_type::terminal); });
  };
  EXPECT_EQ(failure([&] { commit(id); }), "Cancelled");
  EXPECT_EQ(base.read_file(kWallpaper), old);
  EXPECT_EQ(staged_files(kWallpaperFolder), std::vector<std::string>{});
  EXPECT_FALSE(receiver->upload().has_value());
  EXPECT_TRUE(fs::is_empty(receiver->temp()));
}

TEST_F(PersonalOnBase, ABaseThatDoesNotComeBackOrIgnoresTheRestart) {
  make_receiver(quick(std::chrono::milliseconds(1500)));
  base.add_fault(Fault::print(Fault::Scope::adb, "^reboot$", ""));
  EXPECT_EQ(failure([&] { run(receiver->restart_and_wait(reporter())); }),
            std::string("ValidationError: ") + kNotBack);
  EXPECT_EQ(base.boot_count(), 1);

  base.clear_faults();
  base.set_reboot_time(60, 0);
  receiver->committed.insert(std::string(32, 'a'));
  EXPECT_EQ(failure([&] {
              run(receiver->finish(Json{{"upload_ids", Json::array({std::string(32, 'a')})}},
                                   reporter()));
            }),
            std::string("ValidationError: Zmiany zapisano, ale nie potwierdzono restartu "
                        "końcowego: ") +
                kNotBack);
  EXPECT_TRUE(receiver->committed.empty());
  EXPECT_FALSE(base.online());
}

TEST_F(PersonalOnBase, AStopWhileTheFinishWaitsForTheBaseIsACancellation) {
  // The first match reads the boot identity before the restart; the second is the first look
  // for the base coming back, held while the stop comes.
  base.add_fault(Fault::hang(Fault::Scope::adb, "^shell (cat|getprop) ", 5).at_match(2));
  receiver->committed.insert(std::string(32, 'a'));
  on_report = [this](const std::string& text) {
    if (text.starts_with("Oczekiwanie na ponowne uruchomienie"))
      asio::post(loop, [this] { stop.emit(asio::cancellation_type::terminal); });
  };
  EXPECT_EQ(failure([&] {
              run(receiver->finish(Json{{"upload_ids", Json::array({std::string(32, 'a')})}},
                                   reporter()));
            }),
            "Cancelled");
  EXPECT_TRUE(receiver->committed.empty());
}

class BackupFolderOfASerial
    : public PersonalOnBase,
      public ::testing::WithParamInterface<std::pair<std::string, std::string>> {
 protected:
  BackupFolderOfASerial() : PersonalOnBase(rooted(GetParam().first)) {}
};

TEST_P(BackupFolderOfASerial, IsNamedSafely) {
  base.add_boot_animation(animation_bytes(320));
  const std::string id = send("animation", animation_bytes(480));
  commit(id);
  const fs::path folder = app_data.path() / "DrovaneRemote/Backups" / GetParam().second / id;
  EXPECT_TRUE(fs::is_regular_file(folder / "bootanimation.zip"));
  EXPECT_EQ(Json::parse(read_all(folder / "informacje.json"))["serial"], GetParam().first);
}

INSTANTIATE_TEST_SUITE_P(
    Serials, BackupFolderOfASerial,
    ::testing::Values(std::make_pair(std::string("AB:12/x"), std::string("AB_12_x")),
                      std::make_pair(std::string(100, 'S'), std::string(80, 'S'))),
    [](const auto& info) { return info.index == 0 ? std::string("Punctuation") : "Long"; });

}  // namespace
}  // namespace drovane::testing
