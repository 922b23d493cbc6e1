// The map receiver on a scripted device: storage targets, free space, begin, chunks, close.

#include "receiver_fixture.hpp"

namespace drovane::testing {
namespace {

// ---- storage targets and free space ----

TEST_F(MapReceiverTest, InternalTargetAsksNothing) {
  const StorageTarget t = run(receiver->target("internal"));
  EXPECT_EQ(t.cache, kCache);
  EXPECT_EQ(t.reserve, 2147483648);
}

TEST_F(MapReceiverTest, SdTargetIsTheOneMountedVolume) {
  const std::string one_card = "Włóż jedną kartę SD rozpoznawaną przez eRUVO.";
  const struct {
    const char* label;
    std::string listing;
    std::string volume;  // empty: df is not run
    std::string df;
    std::string expected;
  } cases[] = {
      {"one card", "emulated\nself\n1A2B-3C4D", "1A2B-3C4D", df_report("/storage/1A2B-3C4D", 5),
       "/storage/1A2B-3C4D/cache"},
      {"lower-case hex, CRLF lines", "emulated\r\nabcd-0123\r\nself", "abcd-0123",
       df_report("/mnt/media_rw/abcd-0123", 5), "/storage/abcd-0123/cache"},
      {"no card", "emulated\nself", "", "", refused(one_card)},
      {"nothing listed", "", "", "", refused(one_card)},
      {"two cards", "1A2B-3C4D\nemulated\n5E6F-7A8B", "", "", refused(one_card)},
      {"names that only look like volumes", "1A2B-3C4DX\n 1A2B-3C4D\n1A2B_3C4D\nG1A2-3C4D", "", "",
       refused(one_card)},
      {"listed but not mounted", "emulated\n1A2B-3C4D", "1A2B-3C4D", df_report("/storage", 5),
       refused("Karta SD nie jest zamontowana.")},
      {"df with too few fields", "1A2B-3C4D", "1A2B-3C4D", "/dev/x 1 2 3 /storage/1A2B-3C4D",
       refused("Karta SD nie jest zamontowana.")},
      {"df says nothing", "1A2B-3C4D", "1A2B-3C4D", "\n",
       refused("Karta SD nie jest zamontowana.")},
  };
  for (const auto& c : cases) {
    device->expect_shell("ls -1 /storage", 30, c.listing);
    if (!c.volume.empty())
      device->expect_shell("df -k /storage/" + c.volume, 30, c.df);
    std::string got;
    const std::string outcome = failure([&] {
      const StorageTarget t = run(receiver->target("sd"));
      EXPECT_EQ(t.reserve, 134217728);
      got = t.cache;
    });
    EXPECT_EQ(outcome == "ok" ? got : outcome, c.expected) << c.label;
    EXPECT_EQ(device->pending(), 0u) << c.label;
  }
}

TEST_F(MapReceiverTest, OtherStoragesAreRefusedWithoutAsking) {
  for (const std::string storage : {"SD", "Internal", "", "sd "}) {
    EXPECT_EQ(failure([&] { run(receiver->target(storage)); }),
              refused("Nieprawidłowa pamięć docelowa."))
        << storage;
  }
  EXPECT_TRUE(device->calls().empty());
}

TEST_F(MapReceiverTest, FreeSpaceFromTheLastUsableDfLine) {
  const struct {
    const char* label;
    std::string df;
    std::string expected;
  } cases[] = {
      {"one line", df_report("/storage/emulated", 1000), std::to_string(1000 * 1024)},
      // A long device name makes df wrap its line; the wrapped rest has five fields only.
      {"wrapped",
       "Filesystem 1K-blocks Used Available Use% Mounted on\n"
       "/dev/block/mapper/userdata 9 9 77 1% /data\n"
       "/dev/block/very/long/name\n   10 5 5 50% /x",
       std::to_string(77 * 1024)},
      {"header only", "Filesystem 1K-blocks Used Available Use% Mounted on",
       refused("Nie można ustalić wolnego miejsca w bazie.")},
      {"nothing", "", refused("Nie można ustalić wolnego miejsca w bazie.")},
      {"no number", "/dev/fuse 10 5 -5 0% /x\n/dev/fuse 10 5 5K 0% /x",
       refused("Nie można ustalić wolnego miejsca w bazie.")},
  };
  for (const auto& c : cases) {
    device->expect_shell("df -k " + kCache, 30, c.df);
    std::string got;
    const std::string outcome = failure([&] { got = std::to_string(run(receiver->free(kCache))); });
    EXPECT_EQ(outcome == "ok" ? got : outcome, c.expected) << c.label;
  }
}

TEST(MapReceiverNoBase, ShellNeedsASelectedBase) {
  auto device = std::make_shared<ScriptedDevice>();
  MapReceiver receiver(device, [](const std::string&, const Json&) {});
  for (auto* op : {+[](MapReceiver& r) { run_blocking(r.shell("id")); },
                   +[](MapReceiver& r) { run_blocking(r.target("sd")); }}) {
    try {
      op(receiver);
      ADD_FAILURE() << "no failure";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "Brak wybranej bazy.");
    }
  }
  EXPECT_TRUE(device->calls().empty());
}

// ---- begin ----

TEST_F(MapReceiverTest, BeginRefusesBadAnnouncementsBeforeAskingTheBase) {
  const std::string digest(64, 'a');
  const auto request = [&](Json name, Json size, Json sha, Json storage = "internal") {
    return Json{{"name", name}, {"size", size}, {"sha256", sha}, {"storage", storage}};
  };
  const struct {
    Json request;
    std::string expected;
  } cases[] = {
      {request("a/b.zip", 10, digest), refused("Nieprawidłowa nazwa paczki mapy.")},
      {request(nullptr, 10, digest), refused("Nieprawidłowa nazwa paczki mapy.")},
      {request(kName, 0, digest), refused("Nieprawidłowy rozmiar paczki (limit 32 GB).")},
      {request(kName, -1, digest), refused("Nieprawidłowy rozmiar paczki (limit 32 GB).")},
      {request(kName, 34359738369, digest), refused("Nieprawidłowy rozmiar paczki (limit 32 GB).")},
      {request(kName, 1.0, digest), refused("Nieprawidłowy rozmiar paczki (limit 32 GB).")},
      {request(kName, true, digest), refused("Nieprawidłowy rozmiar paczki (limit 32 GB).")},
      {request(kName, "10", digest), refused("Nieprawidłowy rozmiar paczki (limit 32 GB).")},
      {request(kName, 10, std::string(64, 'A')), refused("Nieprawidłowa suma kontrolna.")},
      {request(kName, 10, std::string(63, 'a')), refused("Nieprawidłowa suma kontrolna.")},
      {request(kName, 10, nullptr), refused("Nieprawidłowa suma kontrolna.")},
      // The largest size passes; the storage is what is refused then.
      {request(kName, 34359738368, digest, "SD"), refused("Nieprawidłowa pamięć docelowa.")},
      {request(kName, 10, digest, nullptr), refused("Nieprawidłowa pamięć docelowa.")},
      {Json{{"name", kName}, {"size", 10}, {"sha256", digest}},
       refused("Nieprawidłowa pamięć docelowa.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { run(receiver->begin(c.request)); }), c.expected) << c.request.dump();
  }
  EXPECT_TRUE(device->calls().empty());
  EXPECT_FALSE(receiver->upload().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(receiver->temp()));
}

TEST_F(MapReceiverTest, BeginStagesAnEmptyUpload) {
  const std::string content = package();
  expect_begin();
  const Json result = run(receiver->begin(begin_request(kName, content)));
  ASSERT_TRUE(result["upload_id"].is_string());
  const std::string id = result["upload_id"];
  EXPECT_TRUE(is_id(id));
  EXPECT_EQ(result, (Json{{"upload_id", id}, {"offset", 0}}));
  ASSERT_TRUE(receiver->upload().has_value());
  const UploadState& up = *receiver->upload();
  EXPECT_EQ(up.id, id);
  EXPECT_EQ(up.name, kName);
  EXPECT_EQ(up.size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(up.sha256, sha256_hex(content));
  EXPECT_EQ(up.storage, "internal");
  EXPECT_EQ(up.cache, kCache);
  EXPECT_EQ(up.reserve, 2147483648);
  EXPECT_EQ(up.offset, 0);
  EXPECT_EQ(up.local, staging(id));
  EXPECT_EQ(std::filesystem::file_size(staging(id)), 0u);
  EXPECT_EQ(events, (std::vector<Event>{{"status", "Odbieranie mapy: Mazury_zip1.zip"}}));
  EXPECT_TRUE(receiver->temp().filename().string().starts_with("drovane-remote-"));
  // Compared this way because Windows names the temporary folder with a trailing separator.
  EXPECT_EQ(receiver->temp(), std::filesystem::temp_directory_path() / receiver->temp().filename());
}

TEST_F(MapReceiverTest, BeginOnTheSdCard) {
  expect_sd_target();
  expect_begin("/storage/1A2B-3C4D/cache");
  run(receiver->begin(begin_request(kName, package(), "sd")));
  ASSERT_TRUE(receiver->upload().has_value());
  EXPECT_EQ(receiver->upload()->cache, "/storage/1A2B-3C4D/cache");
  EXPECT_EQ(receiver->upload()->reserve, 134217728);
  EXPECT_EQ(receiver->upload()->storage, "sd");
}

TEST_F(MapReceiverTest, OnlyOneUploadAtATime) {
  stage(package());
  const std::string first = receiver->upload()->id;
  EXPECT_EQ(failure([&] { run(receiver->begin(begin_request("Inna_zip2.zip", package()))); }),
            refused("Inna paczka jest już przesyłana."));
  // A bad name is reported before the staged upload.
  EXPECT_EQ(failure([&] { run(receiver->begin(begin_request("a/b.zip", package()))); }),
            refused("Nieprawidłowa nazwa paczki mapy."));
  EXPECT_EQ(receiver->upload()->id, first);
}

TEST_F(MapReceiverTest, BeginRefusesATakenName) {
  device->expect_shell("mkdir -p " + kCache, 30);
  device->expect_shell("if [ -e " + kCache + "/" + kName + " ]; then echo exists; fi", 30,
                       "exists\n");
  EXPECT_EQ(failure([&] { run(receiver->begin(begin_request(kName, package()))); }),
            refused("Mapa o tej nazwie już istnieje. Zmień nazwę przed wysłaniem."));
  EXPECT_FALSE(receiver->upload().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(receiver->temp()));
}

TEST_F(MapReceiverTest, BeginNeedsRoomOnTheBase) {
  // 2 GiB reserve + 2048 bytes = 2097154 KiB.
  const std::string digest(64, 'a');
  const Json request{{"name", kName}, {"size", 2048}, {"sha256", digest}, {"storage", "internal"}};
  expect_begin(kCache, kName, 2097153);
  EXPECT_EQ(failure([&] { run(receiver->begin(request)); }),
            refused("Za mało miejsca w wybranej pamięci eRUVO."));
  EXPECT_FALSE(receiver->upload().has_value());
  expect_begin(kCache, kName, 2097154);
  EXPECT_EQ(failure([&] { run(receiver->begin(request)); }), "ok");
}

TEST_F(MapReceiverTest, BeginNeedsRoomOnTheSdCard) {
  // 128 MiB reserve + 1024 bytes = 131073 KiB.
  const Json request{
      {"name", kName}, {"size", 1024}, {"sha256", std::string(64, 'a')}, {"storage", "sd"}};
  expect_sd_target();
  expect_begin("/storage/1A2B-3C4D/cache", kName, 131072);
  EXPECT_EQ(failure([&] { run(receiver->begin(request)); }),
            refused("Za mało miejsca w wybranej pamięci eRUVO."));
}

TEST_F(MapReceiverTest, BeginNeedsRoomOnThisComputer) {
  const std::string digest(64, 'a');
  const Json request{{"name", kName}, {"size", 1000}, {"sha256", digest}, {"storage", "internal"}};
  receiver->free_here = 1000 + 268435456 - 1;
  expect_begin();
  EXPECT_EQ(failure([&] { run(receiver->begin(request)); }),
            refused("Za mało miejsca na komputerze klienta na plik tymczasowy."));
  EXPECT_FALSE(receiver->upload().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(receiver->temp()));
  receiver->free_here = 1000 + 268435456;
  expect_begin();
  EXPECT_EQ(failure([&] { run(receiver->begin(request)); }), "ok");
}

TEST_F(MapReceiverTest, DeviceFailuresDuringBeginStageNothing) {
  device->expect_shell("mkdir -p " + kCache, 30).status = 1;
  EXPECT_EQ(failure([&] { run(receiver->begin(begin_request(kName, package()))); }),
            "OperationError: Błąd USB");
  EXPECT_FALSE(receiver->upload().has_value());
}

// ---- chunks ----

TEST_F(MapReceiverTest, ChunksAppendInOrderAndRefusalsLeaveTheUploadStaged) {
  const std::string content = testing::tile_data(300000, 5);
  expect_begin();
  Json begin = begin_request(kName, content);
  const std::string id = run(receiver->begin(begin))["upload_id"];
  events.clear();

  EXPECT_EQ(run(receiver->chunk(chunk_request(id, 0, content.substr(0, CHUNK)))),
            (Json{{"offset", CHUNK}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "progress");
  EXPECT_DOUBLE_EQ(events[0].data["value"].get<double>(), 262144 * 100.0 / 300000);
  EXPECT_EQ(events[0].data["text"], "Odbieranie: Mazury_zip1.zip");
  EXPECT_EQ(events[0].data["done_bytes"], CHUNK);
  EXPECT_EQ(events[0].data["total_bytes"], 300000);

  const auto with = [&](const char* key, Json value) {
    Json request = chunk_request(id, CHUNK, content.substr(CHUNK));
    request[key] = std::move(value);
    return request;
  };
  const struct {
    Json request;
    std::string expected;
  } cases[] = {
      {chunk_request(id, 0, content.substr(0, 10)), refused("Niezgodna kolejność fragmentów.")},
      {with("offset", 262145), refused("Niezgodna kolejność fragmentów.")},
      {with("offset", 262144.0), refused("Niezgodna kolejność fragmentów.")},
      {with("offset", "262144"), refused("Niezgodna kolejność fragmentów.")},
      {with("offset", nullptr), refused("Niezgodna kolejność fragmentów.")},
      {with("data", std::string(349530, 'A')), refused("Zbyt duży fragment.")},
      {with("data", 5), refused("Zbyt duży fragment.")},
      // 349528 characters pass the text limit and decode to 262146 bytes.
      {with("data", std::string(349528, 'A')), refused("Nieprawidłowy rozmiar fragmentu.")},
      {with("data", ""), refused("Nieprawidłowy rozmiar fragmentu.")},
      {with("data", base64_encode(content.substr(CHUNK) + "x")),
       refused("Nieprawidłowy rozmiar fragmentu.")},
      {with("data", "@@@@"), refused("Nieprawidłowe dane Base64: znak spoza alfabetu.")},
      {with("data", "QUJD\n"),
       refused("Nieprawidłowe dane Base64: długość nie jest wielokrotnością 4.")},
      {with("upload_id", new_id()), refused("Nieznany transfer.")},
      {with("upload_id", nullptr), refused("Nieznany transfer.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { run(receiver->chunk(c.request)); }), c.expected)
        << c.request.dump().substr(0, 200);
  }
  EXPECT_EQ(receiver->upload()->offset, CHUNK);
  EXPECT_EQ(std::filesystem::file_size(staging(id)), static_cast<std::uintmax_t>(CHUNK));
  EXPECT_EQ(events.size(), 1u);

  EXPECT_EQ(run(receiver->chunk(chunk_request(id, CHUNK, content.substr(CHUNK)))),
            (Json{{"offset", 300000}}));
  run_blocking(receiver->written());
  EXPECT_EQ(testing::read_file(staging(id)), content);
  EXPECT_DOUBLE_EQ(events.back().data["value"].get<double>(), 100.0);
  EXPECT_EQ(failure([&] { run(receiver->chunk(chunk_request(id, 300000, "x"))); }),
            refused("Nieprawidłowy rozmiar fragmentu."));
}

TEST_F(MapReceiverTest, ChunkWithoutAStagedUpload) {
  EXPECT_EQ(failure([&] { run(receiver->chunk(chunk_request(new_id(), 0, "abc"))); }),
            refused("Nieznany transfer."));
}

// ---- close ----

TEST_F(MapReceiverTest, CloseRemovesTheTemporaryFolderAndTheUpload) {
  stage(package());
  const auto temp = receiver->temp();
  ASSERT_FALSE(std::filesystem::is_empty(temp));
  const auto before = device->calls().size();
  receiver->close();
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(receiver->upload().has_value());
  EXPECT_EQ(device->calls().size(), before);
  receiver->close();
}

TEST(MapReceiverLifetime, EachReceiverHasItsOwnFolderUntilItEnds) {
  auto device = std::make_shared<ScriptedDevice>();
  std::filesystem::path first_temp;
  {
    MapReceiver first(device, [](const std::string&, const Json&) {});
    MapReceiver second(device, [](const std::string&, const Json&) {});
    first_temp = first.temp();
    EXPECT_NE(first.temp(), second.temp());
    EXPECT_TRUE(std::filesystem::is_directory(first_temp));
#ifndef _WIN32
    // On Windows the user's own temporary folder already keeps others out.
    EXPECT_EQ(std::filesystem::status(first_temp).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
#endif
  }
  EXPECT_FALSE(std::filesystem::exists(first_temp));
}

}  // namespace
}  // namespace drovane::testing
