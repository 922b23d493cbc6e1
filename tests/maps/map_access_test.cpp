// Map cache access on a scripted device: the exact command lines and their deadlines.

#include "maps/map_access.hpp"
#include "receiver_fixture.hpp"

namespace drovane::testing {
namespace {

const std::string kPath = kCache + "/a b.zip";
const std::string kQuoted = "'" + kPath + "'";
const std::string kStamp = "5|100|200|7";

std::string stamp_line(const std::string& quoted, bool fail_when_absent = true) {
  return "if [ -f " + quoted + " ] && [ ! -L " + quoted + " ]; then stat -c \"%s|%Y|%Z|%i\" " +
         quoted + (fail_when_absent ? "; else exit 1; fi" : "; fi");
}

std::string enumeration(const std::string& cache) {
  return "n=0; for f in " + cache +
         "/*.[zZ][iI][pP]; do [ -f \"$f\" ] && [ ! -L \"$f\" ] || continue; n=$((n+1)); "
         "[ \"$n\" -le 1000 ] || exit 2; stat -c \"%s|%Y|%Z|%i|%n\" \"$f\"; done";
}

class MapAccessTest : public MapReceiverTest {
 protected:
  MapAccessTest() : access(*receiver) {}

  std::string listed() {
    device->expect_shell(enumeration(kCache), 60, kStamp + "|" + kPath + "\n");
    const Json listing = run(access.listing(Json{{"storage", "internal"}}));
    return listing["maps"][0]["id"];
  }

  MapAccess access;
};

TEST_F(MapAccessTest, ListsTheSdCardWithItsOwnFolder) {
  expect_sd_target();
  const std::string cache = std::string("/storage/") + kVolume + "/cache";
  device->expect_shell(enumeration(cache), 60, "12|1|2|3|" + cache + "/karta.zip");
  const Json listing = run(access.listing(Json{{"storage", "sd"}}));
  EXPECT_EQ(listing["maps"][0]["name"], "karta.zip");
  EXPECT_EQ(listing["maps"][0]["size"], 12);
  EXPECT_EQ(access.entries().begin()->second.stamp, "12|1|2|3");
}

TEST_F(MapAccessTest, DeleteAndRenameAskTheBaseInThisOrder) {
  const std::string id = listed();
  device->expect_shell(stamp_line(kQuoted), 60, kStamp);
  device->expect_shell("if [ -e " + kCache + "/c.zip ]; then echo exists; fi", 60);
  device->expect_shell("mv -n " + kQuoted + " " + kCache + "/c.zip", 60);
  device->expect_shell("if [ -e " + kQuoted + " ]; then echo exists; fi", 60);
  device->expect_shell(stamp_line(kCache + "/c.zip", false), 60, "5|100|300|7");
  EXPECT_EQ(run(access.rename(Json{{"entry_id", id}, {"name", "c.zip"}})),
            (Json{{"renamed", "a b.zip"}, {"name", "c.zip"}}));

  const std::string again = listed();
  device->expect_shell(stamp_line(kQuoted), 60, kStamp);
  device->expect_shell("rm -- " + kQuoted, 60);
  device->expect_shell("if [ -e " + kQuoted + " ]; then echo exists; fi", 60);
  EXPECT_EQ(run(access.remove(Json{{"entry_id", again}})), (Json{{"deleted", "a b.zip"}}));
}

TEST_F(MapAccessTest, AStampThatIsNotFourNumbersIsRefused) {
  const std::string id = listed();
  for (const char* printed : {"5|100|200", "5|100|200|7|8", "5|100|x|7", "5||200|7", ""}) {
    device->expect_shell(stamp_line(kQuoted), 60, printed);
    EXPECT_EQ(failure([&] {
                run(access.remove(Json{{"entry_id", id}}));
              }),
              refused("Nie można odczytać informacji o paczce."))
        << printed;
  }
}

TEST_F(MapAccessTest, ThePreparationReadsTheDigestUnderItsOwnDeadline) {
  const std::string id = listed();
  device->expect_shell(stamp_line(kQuoted), 60, kStamp);
  device->expect_shell("sha256sum " + kQuoted, 1800, "nie-suma  " + kPath);
  EXPECT_EQ(failure([&] {
              run(access.begin(Json{{"entry_id", id}}, reporter()));
            }),
            refused("Nieprawidłowa suma SHA-256."));
  EXPECT_EQ(reports(), (std::vector<Event>{{"report", "Odczyt i weryfikacja paczki w eRUVO…"}}));
  EXPECT_TRUE(std::filesystem::is_empty(receiver->temp()));
}

}  // namespace
}  // namespace drovane::testing
