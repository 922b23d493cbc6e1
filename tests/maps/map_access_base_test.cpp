// Map cache access against the simulated base: the real enumeration in a real sh, real stat, rm,
// mv -n and pull, so that quoting, pattern and file-system mistakes show.

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <utility>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "fakebase/links.hpp"
#include "maps/map_access.hpp"
#include "maps/map_receiver.hpp"
#include "maps/maps.hpp"
#include "run_stoppable.hpp"
#include "session/deadlines.hpp"
#include "support/processes.hpp"
#include "support/zip_fixture.hpp"

namespace drovane {
namespace {

namespace fs = std::filesystem;
using testing::processes_mentioning;

const std::string kCache(CACHE);
constexpr char kStale[] = "Paczka zmieniła się od odczytu listy. Odśwież listę.";
constexpr char kUnknownEntry[] = "Odśwież listę i ponownie wybierz paczkę.";
constexpr char kForbidden[] = "Nazwa mapy zawiera znaki niedozwolone w Windows.";
constexpr char kTooMany[] = "Lista może zawierać maksymalnie 1000 paczek.";
constexpr char kBadTransfer[] = "Nieprawidłowy transfer lub kolejność fragmentów.";
constexpr char kChanged[] = "Paczka zmieniła się podczas odczytu albo odczyt jest niekompletny.";

// The access with the free space of this computer under the test's control.
class TestAccess : public MapAccess {
 public:
  using MapAccess::MapAccess;
  std::uintmax_t free_here = std::numeric_limits<std::uintmax_t>::max();

 protected:
  std::uintmax_t local_free() const override { return free_here; }
};

struct Event {
  std::string kind;
  Json data;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.kind << ' ' << e.data.dump();
}

Task<void> record(std::vector<Event>* events, std::string text) {
  events->push_back({"report", text});
  co_return;
}

// Bytes that differ from package to package.
std::string content(std::size_t size, unsigned variant = 1) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + variant * 17) % 251);
  return bytes;
}

class MapAccessOnBase : public ::testing::Test {
 protected:
  explicit MapAccessOnBase(FakeBase::Link link = FakeBase::Link::fakeadb)
      : base(FakeBase::Options{.link = link}),
        device(std::make_shared<Device>(base.adb())),
        receiver(device,
                 [this](const std::string& kind, const Json& data) {
                   events.push_back({kind, data});
                 }),
        access(receiver) {
    run_blocking(device->detect());
  }

  ~MapAccessOnBase() override {
    access.close();
    receiver.close();
    EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
  }

  template <class T>
  T run(Task<T> task) {
    return testing::run_stoppable(loop, stop, std::move(task));
  }

  template <class F>
  static std::string failure(F&& f) {
    try {
      f();
      return "ok";
    } catch (const Cancelled&) {
      return "Cancelled";
    } catch (const Error& e) {
      return e.what();
    }
  }

  void put(const std::string& name, const std::string& bytes) {
    base.write_file(kCache + "/" + name, bytes);
  }

  Json list(const std::string& storage = "internal") {
    return run(access.listing(Json{{"storage", storage}}));
  }

  // The names of a listing's rows, in order.
  static std::vector<std::string> names(const Json& listed) {
    std::vector<std::string> out;
    for (const auto& row : listed["maps"])
      out.push_back(row["name"]);
    return out;
  }

  static std::string id_of(const Json& listed, const std::string& name) {
    for (const auto& row : listed["maps"]) {
      if (row["name"] == name)
        return row["id"];
    }
    ADD_FAILURE() << name << " not listed";
    return "";
  }

  Json remove(const std::string& id) { return run(access.remove(Json{{"entry_id", id}})); }

  Json rename(const std::string& id, const std::string& name) {
    return run(access.rename(Json{{"entry_id", id}, {"name", name}}));
  }

  Json begin(const std::string& id) {
    MapAccess::Progress progress = [this](std::string text) {
      return record(&events, std::move(text));
    };
    return run(access.begin(Json{{"entry_id", id}}, progress));
  }

  // Moves a package's modification time, as a later write on the base would.
  void touch(const std::string& name) {
    const auto host = base.host_path(kCache + "/" + name);
    fs::last_write_time(host, fs::last_write_time(host) - std::chrono::hours(1));
  }

  // Names in a folder on the base, hidden ones included.
  std::vector<std::string> on_base(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base.host_path(folder), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> local_copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(receiver.temp()))
      out.push_back(e.path().filename().string());
    return out;
  }

  FakeBase base;
  std::shared_ptr<Device> device;
  std::vector<Event> events;
  MapReceiver receiver;
  TestAccess access;
  asio::io_context loop;
  asio::cancellation_signal stop;
};

// The main paths also through the real adb client.
using MapAccessThroughTool = testing::BothLinks<MapAccessOnBase>;
DROVANE_BOTH_LINKS(MapAccessThroughTool);

TEST_P(MapAccessThroughTool, ListsRegularPackagesSortedWithoutRegardToCase) {
  put("b.zip", content(10));
  put("A.zip", content(200));
  put("C.zip", content(3000));
  put("MAPA.ZIP", content(7));
  put(".z.zip", content(5));
  put("notatki.txt", content(5));
  base.make_dir(kCache + "/x.zip");
  base.make_link(kCache + "/y.zip", kCache + "/b.zip");

  const Json listed = list();
  EXPECT_EQ(listed["storage"], "internal");
  EXPECT_EQ(names(listed), (std::vector<std::string>{"A.zip", "b.zip", "C.zip", "MAPA.ZIP"}));
  const std::regex id("[0-9a-f]{32}");
  const std::regex stamp("[0-9]+\\|[0-9]+\\|[0-9]+\\|[0-9]+");
  std::set<std::string> ids;
  for (const auto& row : listed["maps"]) {
    EXPECT_EQ(row.size(), 3u) << row;
    EXPECT_TRUE(std::regex_match(row["id"].get<std::string>(), id)) << row;
    ids.insert(row["id"]);
    const MapEntry& entry = access.entries().at(row["id"]);
    EXPECT_EQ(entry.name, row["name"]);
    EXPECT_EQ(entry.storage, "internal");
    EXPECT_EQ(entry.cache, kCache);
    EXPECT_EQ(entry.size, row["size"]);
    EXPECT_TRUE(std::regex_match(entry.stamp, stamp)) << entry.stamp;
    EXPECT_TRUE(entry.stamp.starts_with(std::to_string(entry.size) + "|")) << entry.stamp;
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(access.entries().size(), 4u);
  const std::vector<std::int64_t> sizes = {listed["maps"][0]["size"], listed["maps"][1]["size"],
                                           listed["maps"][2]["size"], listed["maps"][3]["size"]};
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{200, 10, 3000, 7}));

  // A new listing hands out new ids; the old ones are forgotten.
  const Json again = list();
  EXPECT_EQ(names(again), names(listed));
  EXPECT_EQ(access.entries().count(id_of(listed, "A.zip")), 0u);
  EXPECT_EQ(failure([&] { remove(id_of(listed, "A.zip")); }), kUnknownEntry);
}

TEST_F(MapAccessOnBase, AMissingOrEmptyCacheListsNothing) {
  EXPECT_EQ(list(), (Json{{"maps", Json::array()}, {"storage", "internal"}}));
  base.make_dir(kCache);
  EXPECT_EQ(list(), (Json{{"maps", Json::array()}, {"storage", "internal"}}));
  base.insert_sd("1234-ABCD", {32 * 1024 * 1024, 1024, 31 * 1024 * 1024});
  base.write_file("/storage/1234-ABCD/cache/karta.zip", content(9));
  const Json sd = list("sd");
  EXPECT_EQ(names(sd), std::vector<std::string>{"karta.zip"});
  EXPECT_EQ(access.entries().begin()->second.cache, "/storage/1234-ABCD/cache");
}

TEST_F(MapAccessOnBase, AThousandPackagesAreListedAndOneMoreRefusesTheListing) {
  const fs::path folder = base.host_path(kCache);
  fs::create_directories(folder);
  for (int i = 0; i < 1000; ++i)
    testing::write_file(folder / ("p" + std::to_string(1000 + i) + ".zip"), "x");
  // Neither listed nor counted.
  base.make_dir(kCache + "/x.zip");
  base.make_link(kCache + "/y.zip", kCache + "/p1000.zip");
  put(".z.zip", "x");

  const Json listed = list();
  ASSERT_EQ(listed["maps"].size(), 1000u);
  EXPECT_EQ(listed["maps"][0]["name"], "p1000.zip");
  EXPECT_EQ(listed["maps"][999]["name"], "p1999.zip");
  const auto before = access.entries();

  put("p2000.zip", "x");
  EXPECT_EQ(failure([&] { list(); }), kTooMany);
  EXPECT_EQ(access.entries().size(), 1000u);
  EXPECT_EQ(access.entries().begin()->first, before.begin()->first);
  // The earlier ids still work.
  EXPECT_EQ(remove(id_of(listed, "p1000.zip"))["deleted"], "p1000.zip");
}

TEST_F(MapAccessOnBase, ABadNameOrAFailedEnumerationKeepsTheEarlierEntries) {
  put("dobra.zip", content(4));
  const Json first = list();
  const struct {
    std::string name;  // a package put beside the good one; empty: none
    std::optional<Fault> fault;
    std::string expected;
  } cases[] = {
      {"pyta?.zip", std::nullopt, kForbidden},
      {"a|b.zip", std::nullopt, kForbidden},
      {"kto<.zip", std::nullopt, kForbidden},
      {"", Fault::fail(Fault::Scope::shell, "^n=0; for f in ", "sh: cannot open", 1),
       "sh: cannot open"},
      {"", Fault::fail(Fault::Scope::shell, "^n=0; for f in ", "", 2), kTooMany},
      {"", Fault::print(Fault::Scope::shell, "^n=0; for f in ", "12|1|1|1\n"),
       "Nieprawidłowa lista map. Sprawdź nazwy plików w cache."},
      {"", Fault::print(Fault::Scope::shell, "^n=0; for f in ", "1|1|1|x|" + kCache + "/a.zip\n"),
       "Nieprawidłowa lista map. Sprawdź nazwy plików w cache."},
      {"", Fault::print(Fault::Scope::shell, "^n=0; for f in ", "1|1|1|1|/sdcard/inne/a.zip\n"),
       "Plik poza katalogiem map."},
      {"", Fault::print(Fault::Scope::shell, "^n=0; for f in ", "1|1|1|1|" + kCache + "/a.txt\n"),
       "Nieprawidłowa nazwa paczki mapy."},
  };
  for (const auto& c : cases) {
    base.clear_faults();
    if (c.fault)
      base.add_fault(*c.fault);
    if (!c.name.empty())
      put(c.name, content(3));
    EXPECT_EQ(failure([&] { list(); }), c.expected) << c.name;
    ASSERT_EQ(access.entries().size(), 1u);
    EXPECT_EQ(access.entries().begin()->first, id_of(first, "dobra.zip"));
    if (!c.name.empty())
      base.remove(kCache + "/" + c.name);
  }
  base.clear_faults();
  EXPECT_EQ(failure([&] { list("usb"); }), "Nieprawidłowa pamięć docelowa.");
  EXPECT_EQ(failure([&] { list("sd"); }), "Włóż jedną kartę SD rozpoznawaną przez eRUVO.");
  EXPECT_EQ(access.entries().size(), 1u);
}

TEST_F(MapAccessOnBase, APackageThatChangedOrWentAfterTheListingIsRefusedAndKept) {
  put("zmieniona.zip", content(100));
  put("usunieta.zip", content(100));
  const Json listed = list();
  touch("zmieniona.zip");
  base.remove(kCache + "/usunieta.zip");
  for (const auto& [name, expected] : {std::pair<std::string, std::string>{"zmieniona.zip", kStale},
                                       {"usunieta.zip", "Błąd USB"}}) {
    const std::string id = id_of(listed, name);
    EXPECT_EQ(failure([&] { remove(id); }), expected) << name;
    EXPECT_EQ(failure([&] { rename(id, "nowa.zip"); }), expected) << name;
    EXPECT_EQ(failure([&] { begin(id); }), expected) << name;
    EXPECT_EQ(access.entries().count(id), 1u) << name;
  }
  EXPECT_EQ(on_base(kCache), std::vector<std::string>{"zmieniona.zip"});
  EXPECT_FALSE(access.fetch().has_value());
  EXPECT_EQ(local_copies(), std::vector<std::string>{});
  EXPECT_EQ(events, std::vector<Event>{});
}

TEST_P(MapAccessThroughTool, DeleteRemovesThePackageOnceAndForgetsItsEntry) {
  const std::string name = "Mapa 'Łódź' $(touch x) `id`;a&b.zip";
  put(name, content(50));
  put("zostaje.zip", content(60));
  const Json listed = list();
  const std::string id = id_of(listed, name);
  EXPECT_EQ(remove(id), (Json{{"deleted", name}}));
  EXPECT_EQ(on_base(kCache), std::vector<std::string>{"zostaje.zip"});
  EXPECT_FALSE(base.exists("/x"));
  EXPECT_EQ(events, (std::vector<Event>{{"status", "Usuwanie paczki: " + name}}));
  EXPECT_EQ(failure([&] { remove(id); }), kUnknownEntry);
  EXPECT_EQ(access.entries().size(), 1u);
}

TEST_F(MapAccessOnBase, ADeleteTheBaseRefusesKeepsTheEntry) {
  put("chroniona.zip", content(5));
  const std::string id = id_of(list(), "chroniona.zip");
  base.add_fault(Fault::print(Fault::Scope::shell, "^rm -- ", ""));
  EXPECT_EQ(failure([&] { remove(id); }), "Nie udało się usunąć paczki.");
  EXPECT_EQ(access.entries().count(id), 1u);
  base.clear_faults();
  EXPECT_EQ(remove(id)["deleted"], "chroniona.zip");
}

TEST_P(MapAccessThroughTool, RenameMovesWithoutOverwritingAndForgetsTheOldEntry) {
  const std::string bytes = content(321);
  put("stara.zip", bytes);
  put("zajeta.zip", "inna");
  const Json listed = list();
  const std::string id = id_of(listed, "stara.zip");
  const struct {
    std::string name;
    std::string expected;
  } refusals[] = {
      {"stara.zip", "Podano tę samą nazwę."},
      {"zajeta.zip", "Nazwa jest już zajęta. Nie nadpisano pliku."},
      {"nowa.txt", "Nieprawidłowa nazwa paczki mapy."},
      {".ukryta.zip", "Nieprawidłowa nazwa paczki mapy."},
      {"podfolder/nowa.zip", "Nieprawidłowa nazwa paczki mapy."},
      {"pyta?.zip", "Niedozwolone znaki w nazwie paczki."},
      {"a|b.zip", "Niedozwolone znaki w nazwie paczki."},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(failure([&] { rename(id, r.name); }), r.expected) << r.name;
  EXPECT_EQ(on_base(kCache), (std::vector<std::string>{"stara.zip", "zajeta.zip"}));
  EXPECT_EQ(base.read_file(kCache + "/zajeta.zip"), "inna");
  EXPECT_EQ(access.entries().count(id), 1u);
  EXPECT_EQ(events, std::vector<Event>{});

  const std::string renamed = "Nowa 'Łódź' $(touch x).zip";
  EXPECT_EQ(rename(id, renamed), (Json{{"renamed", "stara.zip"}, {"name", renamed}}));
  EXPECT_EQ(base.read_file(kCache + "/" + renamed), bytes);
  EXPECT_EQ(on_base(kCache), (std::vector<std::string>{renamed, "zajeta.zip"}));
  EXPECT_FALSE(base.exists("/x"));
  EXPECT_EQ(events, (std::vector<Event>{{"status", "Zmiana nazwy paczki: stara.zip"}}));
  EXPECT_EQ(failure([&] { rename(id, "jeszcze.zip"); }), kUnknownEntry);
  // The renamed package is known only to a new listing.
  EXPECT_EQ(names(list()), (std::vector<std::string>{renamed, "zajeta.zip"}));
}

TEST_F(MapAccessOnBase, AFolderThatAppearsAtTheNewNameDoesNotSwallowThePackage) {
  const std::string bytes = content(77);
  put("paczka.zip", bytes);
  const std::string id = id_of(list(), "paczka.zip");
  // The folder appears between the check of the new name and the move.
  base.make_dir(kCache + "/nowa.zip");
  base.add_fault(
      Fault::print(Fault::Scope::shell, "^if \\[ -e " + kCache + "/nowa.zip \\]; then", ""));
  EXPECT_EQ(failure([&] { rename(id, "nowa.zip"); }),
            "Pod nową nazwą pojawił się folder. Nie zmieniono nazwy. Odśwież listę.");
  EXPECT_EQ(base.read_file(kCache + "/paczka.zip"), bytes);
  EXPECT_EQ(on_base(kCache + "/nowa.zip"), std::vector<std::string>{});
  EXPECT_EQ(access.entries().count(id), 1u);
}

TEST_P(MapAccessThroughTool, PreparesAVerifiedCopyAndHandsItOutPieceByPiece) {
  const std::string bytes = content(2 * CHUNK + 100);
  put("Mazury_zip1.zip", bytes);
  put("inna.zip", content(10));
  const Json listed = list();
  const Json prepared = begin(id_of(listed, "Mazury_zip1.zip"));
  ASSERT_TRUE(access.fetch().has_value());
  const FetchState fetch = *access.fetch();
  EXPECT_EQ(prepared, (Json{{"fetch_id", fetch.id},
                            {"size", bytes.size()},
                            {"sha256", sha256_hex(bytes)},
                            {"name", "Mazury_zip1.zip"}}));
  EXPECT_TRUE(std::regex_match(fetch.id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(fetch.local.parent_path(), receiver.temp());
  EXPECT_TRUE(
      std::regex_match(fetch.local.filename().string(), std::regex("fetch-[0-9a-f]{32}\\.zip")));
  EXPECT_EQ(local_copies(), std::vector<std::string>{fetch.local.filename().string()});
  EXPECT_EQ(events, (std::vector<Event>{{"report", "Odczyt i weryfikacja paczki w eRUVO…"}}));

  EXPECT_EQ(failure([&] { begin(id_of(listed, "inna.zip")); }), "Inna paczka jest już pobierana.");
  // A new listing forgets the ids but not the prepared download.
  list();
  ASSERT_TRUE(access.fetch().has_value());

  const auto piece = [&](const Json& id, const Json& offset) {
    return access.chunk(Json{{"fetch_id", id}, {"offset", offset}});
  };
  const Json bad_offsets[] = {1, CHUNK, -1, 0.0, "0", true, Json()};
  for (const auto& offset : bad_offsets)
    EXPECT_EQ(failure([&] { piece(fetch.id, offset); }), kBadTransfer) << offset;
  EXPECT_EQ(failure([&] { piece("x", 0); }), kBadTransfer);
  std::string received;
  for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(bytes.size());) {
    const Json got = piece(fetch.id, offset);
    const std::string data = base64_decode(got["data"].get<std::string>());
    EXPECT_EQ(data.size(), std::min<std::size_t>(CHUNK, bytes.size() - offset));
    offset += static_cast<std::int64_t>(data.size());
    EXPECT_EQ(got["offset"], offset);
    received += data;
    EXPECT_EQ(failure([&] { piece(fetch.id, offset - 1); }), kBadTransfer);
  }
  EXPECT_EQ(received, bytes);
  EXPECT_EQ(piece(fetch.id, bytes.size()), (Json{{"data", ""}, {"offset", bytes.size()}}));
  // It is read from the copy: the package on the base may go meanwhile.
  base.remove(kCache + "/Mazury_zip1.zip");

  EXPECT_EQ(failure([&] { access.end(Json{{"fetch_id", "x"}}); }), "Nieznany transfer.");
  EXPECT_TRUE(access.fetch().has_value());
  EXPECT_EQ(access.end(Json{{"fetch_id", fetch.id}}), (Json{{"released", true}}));
  EXPECT_FALSE(access.fetch().has_value());
  EXPECT_EQ(local_copies(), std::vector<std::string>{});
  EXPECT_EQ(failure([&] { access.end(Json{{"fetch_id", fetch.id}}); }), "Nieznany transfer.");
  EXPECT_EQ(failure([&] { piece(fetch.id, 0); }), kBadTransfer);
}

TEST_F(MapAccessOnBase, CloseDeletesThePreparedCopyAndKeepsTheEntries) {
  put("a.zip", content(1000));
  const Json listed = list();
  begin(id_of(listed, "a.zip"));
  access.close();
  EXPECT_FALSE(access.fetch().has_value());
  EXPECT_EQ(local_copies(), std::vector<std::string>{});
  EXPECT_EQ(access.entries().size(), 1u);
}

TEST_F(MapAccessOnBase, AFailedPreparationLeavesNoCopy) {
  const std::string bytes = content(CHUNK + 5);
  put("pusta.zip", "");
  put("a.zip", bytes);
  const std::string other_digest = std::string(64, 'b');
  const struct {
    std::string what;
    std::string name;
    std::optional<Fault> fault;
    std::uintmax_t free_here;
    std::string expected;
  } cases[] = {
      {"0 bytes", "pusta.zip", std::nullopt, UINTMAX_MAX,
       "Nieprawidłowy rozmiar paczki (limit 32 GB)."},
      {"space", "a.zip", std::nullopt, bytes.size() + 268435455,
       "Za mało miejsca tymczasowego na komputerze klienta."},
      {"no digest", "a.zip", Fault::print(Fault::Scope::shell, "^sha256sum ", ""), UINTMAX_MAX,
       "Nieprawidłowa suma SHA-256."},
      {"short digest", "a.zip", Fault::print(Fault::Scope::shell, "^sha256sum ", "abc  x\n"),
       UINTMAX_MAX, "Nieprawidłowa suma SHA-256."},
      {"other digest", "a.zip",
       Fault::print(Fault::Scope::shell, "^sha256sum ", other_digest + "  x\n"), UINTMAX_MAX,
       kChanged},
      {"pull", "a.zip", Fault::fail(Fault::Scope::adb, "^pull ", "adb: error: remote read failed"),
       UINTMAX_MAX, "adb: error: remote read failed"},
      {"digest fails", "a.zip", Fault::fail(Fault::Scope::shell, "^sha256sum ", "sha256sum: EIO"),
       UINTMAX_MAX, "sha256sum: EIO"},
  };
  for (const auto& c : cases) {
    base.clear_faults();
    if (c.fault)
      base.add_fault(*c.fault);
    access.free_here = c.free_here;
    const Json listed = list();
    EXPECT_EQ(failure([&] { begin(id_of(listed, c.name)); }), c.expected) << c.what;
    EXPECT_FALSE(access.fetch().has_value()) << c.what;
    EXPECT_EQ(local_copies(), std::vector<std::string>{}) << c.what;
  }
  // Upper-case digits from the base are read in lower case.
  base.clear_faults();
  std::string upper = sha256_hex(bytes);
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  base.add_fault(Fault::print(Fault::Scope::shell, "^sha256sum ", upper + "  x\n"));
  access.free_here = bytes.size() + 268435456;
  EXPECT_EQ(begin(id_of(list(), "a.zip"))["sha256"], sha256_hex(bytes));
}

TEST_F(MapAccessOnBase, APackageThatChangesDuringThePullIsRefused) {
  put("a.zip", content(5000));
  const std::string id = id_of(list(), "a.zip");
  // The second look at the package, after the pull, finds another stamp.
  base.add_fault(Fault::print(Fault::Scope::shell, "^if \\[ -f .*a.zip", "1|1|1|1").at_match(2));
  EXPECT_EQ(failure([&] { begin(id); }), kStale);
  EXPECT_FALSE(access.fetch().has_value());
  EXPECT_EQ(local_copies(), std::vector<std::string>{});
}

TEST_F(MapAccessOnBase, WhatReplacesThePackageBeforeThePullIsNeitherPulledNorLeftBehind) {
  const std::string path = kCache + "/a.zip";
  const std::string folder =
      "rm -f '" + path + "' && mkdir -p '" + path + "/w' && echo dane > '" + path + "/w/plik'";
  const struct {
    std::string what;
    Fault fault;
    bool pulled;
  } cases[] = {
      // The look right before the pull is the second at the package's stamp.
      {"a folder before the last look",
       Fault::before(Fault::Scope::shell, "^if \\[ -f .*a.zip", folder).at_match(2), false},
      {"a larger file before the last look",
       Fault::before(Fault::Scope::shell, "^if \\[ -f .*a.zip",
                     "head -c 9000 /dev/zero > '" + path + "'")
           .at_match(2),
       false},
      {"a folder just as the pull starts", Fault::before(Fault::Scope::adb, "^pull ", folder),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base.clear_faults();
    base.remove(path);
    put("a.zip", content(5000));
    const std::string id = id_of(list(), "a.zip");
    base.add_fault(c.fault);
    const std::size_t logged = base.log().size();
    const std::string outcome = failure([&] { begin(id); });
    EXPECT_NE(outcome, "ok");
    if (!c.pulled)
      EXPECT_EQ(outcome, kStale);
    bool pull = false;
    const auto log = base.log();
    for (std::size_t i = logged; i < log.size(); ++i)
      pull = pull || std::find(log[i].args.begin(), log[i].args.end(), "pull") != log[i].args.end();
    EXPECT_EQ(pull, c.pulled);
    EXPECT_FALSE(access.fetch().has_value());
    EXPECT_EQ(local_copies(), std::vector<std::string>{});
  }
}

// The device tool as the real one behaves for a folder on the base: pulled whole, here into
// a folder with one file at the local path.
class FolderPullingDevice : public Device {
 public:
  using Device::Device;
  Task<std::string> run(std::vector<std::string> args, double timeout_seconds) override {
    if (std::find(args.begin(), args.end(), "pull") == args.end())
      co_return co_await Device::run(std::move(args), timeout_seconds);
    fs::create_directories(fs::path(args.back()) / "w");
    std::ofstream(fs::path(args.back()) / "w" / "plik") << "dane";
    co_return "";
  }
};

TEST(MapAccessFolderPull, AFolderPulledInPlaceOfThePackageIsRefusedAndRemovedWhole) {
  FakeBase base;
  base.write_file(kCache + "/a.zip", content(5000));
  auto device = std::make_shared<FolderPullingDevice>(base.adb());
  run_blocking(device->detect());
  MapReceiver receiver(device, nullptr);
  TestAccess access(receiver);
  const Json listed = run_blocking(access.listing(Json{{"storage", "internal"}}));
  MapAccess::Progress progress = [](std::string) -> Task<void> { co_return; };
  EXPECT_THROW(run_blocking(access.begin(Json{{"entry_id", listed["maps"][0]["id"]}}, progress)),
               ValidationError);
  EXPECT_FALSE(access.fetch().has_value());
  EXPECT_TRUE(fs::is_empty(receiver.temp()));
  access.close();
  receiver.close();
}

// The device tool, adding up the deadlines given to its commands.
class DeadlineSum : public Device {
 public:
  using Device::Device;
  Task<std::string> run(std::vector<std::string> args, double timeout_seconds) override {
    seconds += timeout_seconds;
    co_return co_await Device::run(std::move(args), timeout_seconds);
  }
  Clock::duration take() {
    return std::chrono::duration_cast<Clock::duration>(Seconds(std::exchange(seconds, 0.0)));
  }
  double seconds = 0;
};

// The operator waits for each map request as long as the sum of the client's deadlines for it
// says (session/deadlines.hpp): a step that the sum does not count shows here. On the SD card,
// whose storage takes the most commands.
TEST(MapDeadlines, EveryRequestStaysWithinTheWorstCaseTheOperatorWaitsFor) {
  constexpr std::int64_t kGiB = 1 << 30;
  FakeBase base;
  base.insert_sd("1234-ABCD", {32 * kGiB, kGiB, 31 * kGiB});
  auto device = std::make_shared<DeadlineSum>(base.adb());
  run_blocking(device->detect());
  MapReceiver receiver(device, [](const std::string&, const Json&) {});
  TestAccess access(receiver);
  const SessionSettings settings;
  auto within = [&](const char* op) {
    const Clock::duration spent = device->take();
    EXPECT_GT(spent, Clock::duration::zero()) << op;
    EXPECT_LE(spent, client_worst_case(op, settings)) << op;
  };
  auto quiet = [](std::string) -> Task<void> { co_return; };

  const std::string bytes = testing::zip_bytes({{"12/2290_1380.png", testing::tile_data(5000)}});
  device->take();
  const Json begun = run_blocking(receiver.begin(Json{{"name", "Mazury_zip1.zip"},
                                                      {"size", bytes.size()},
                                                      {"sha256", sha256_hex(bytes)},
                                                      {"storage", "sd"}}));
  within("map_begin");
  const std::string upload = begun["upload_id"];
  receiver.chunk(Json{{"upload_id", upload}, {"offset", 0}, {"data", base64_encode(bytes)}});
  run_blocking(receiver.commit(Json{{"upload_id", upload}}, quiet));
  within("map_commit");

  Json listed = run_blocking(access.listing(Json{{"storage", "sd"}}));
  within("map_list");
  run_blocking(access.rename(Json{{"entry_id", listed["maps"][0]["id"]}, {"name", "Inna.zip"}}));
  within("map_rename");
  listed = run_blocking(access.listing(Json{{"storage", "sd"}}));
  device->take();
  run_blocking(access.begin(Json{{"entry_id", listed["maps"][0]["id"]}}, quiet));
  within("map_fetch_begin");
  access.close();
  run_blocking(access.remove(Json{{"entry_id", listed["maps"][0]["id"]}}));
  within("map_delete");
  access.close();
  receiver.close();
}

TEST_P(MapAccessThroughTool, AConnectionDroppedDuringThePullLeavesNoCopy) {
  put("a.zip", content(5000));
  const std::string id = id_of(list(), "a.zip");
  base.add_fault(Fault::drop(Fault::Scope::adb, "^pull "));
  EXPECT_EQ(failure([&] { begin(id); }), "Błąd USB");
  EXPECT_FALSE(access.fetch().has_value());
  EXPECT_EQ(local_copies(), std::vector<std::string>{});
  EXPECT_EQ(access.entries().size(), 1u);
}

TEST_P(MapAccessThroughTool, AStopDuringThePullLeavesNoCopy) {
  put("a.zip", content(5000));
  const std::string id = id_of(list(), "a.zip");
  base.add_fault(Fault::hang(Fault::Scope::adb, "^pull ", 10));
  auto watch = [](FakeBase* base, asio::cancellation_signal* stop) -> Task<void> {
    for (int i = 0; i < 500; ++i) {
      for (const auto& entry : base->log()) {
        if (std::find(entry.args.begin(), entry.args.end(), "pull") != entry.args.end()) {
          stop->emit(asio::cancellation_type::terminal);
          co_return;
        }
      }
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the pull never started";
  };
  asio::co_spawn(loop, watch(&base, &stop), asio::detached);
  EXPECT_EQ(failure([&] { begin(id); }), "Cancelled");
  EXPECT_FALSE(access.fetch().has_value());
  EXPECT_EQ(local_copies(), std::vector<std::string>{});
}

TEST(MapAccessWithoutBase, TheShellNeedsASelectedBase) {
  auto device = std::make_shared<Device>("adb");
  MapReceiver receiver(device, [](const std::string&, const Json&) {});
  MapAccess access(receiver);
  try {
    run_blocking(access.shell("true"));
    ADD_FAILURE() << "no refusal";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "Brak wybranej bazy.");
  }
}

}  // namespace
}  // namespace drovane
