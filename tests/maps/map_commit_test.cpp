// The map receiver on a scripted device: commits, their failures and their clean-up.

#include <chrono>
#include <future>
#include <optional>

#include "receiver_fixture.hpp"

namespace drovane::testing {
namespace {

// ---- commit ----

TEST_F(MapReceiverTest, CommitWritesVerifiesAndMovesIntoPlace) {
  const std::string content = package(400000);  // two chunks
  const std::string id = stage(content);
  for (auto& step : commit_steps(id, content))
    device->expect(std::move(step));
  events.clear();
  const Json result = commit(id);
  EXPECT_EQ(result,
            (Json{{"saved", kName}, {"storage", "internal"}, {"sha256", sha256_hex(content)}}));
  const std::vector<Event> expected{
      {"report", "Sprawdzanie archiwum na komputerze klienta…"},
      {"report", "Zapisywanie mapy w eRUVO przez USB…"},
      {"report", "Sprawdzanie SHA-256 mapy zapisanej w eRUVO…"},
      {"progress", Json{{"value", 100}, {"text", "Mapa zapisana i zweryfikowana."}}},
      {"report", "Zapisano i zweryfikowano mapę: Mazury_zip1.zip"},
  };
  EXPECT_EQ(events, expected);
  expect_idle(id);
}

TEST_F(MapReceiverTest, CommitToTheSdCard) {
  const std::string content = package();
  const std::string cache = "/storage/1A2B-3C4D/cache";
  expect_sd_target();
  expect_begin(cache);
  const std::string id = run(receiver->begin(begin_request(kName, content, "sd")))["upload_id"];
  send(id, content);
  const std::string part = hidden(id, cache);
  expect_sd_target();
  device->expect_shell("df -k " + cache, 30, df_report("/storage/1A2B-3C4D", kPlentyKib));
  device->expect({"-s", kSerial, "push", staging(id).string(), part}, 3600);
  expect_sd_target();
  device->expect_shell("stat -c %s " + part, 30, std::to_string(content.size()));
  // Digests read on the base count in either letter case.
  std::string upper = sha256_hex(content);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  device->expect_shell("sha256sum " + part, 1800, upper + "  " + part);
  device->expect_shell("mv -n " + part + " " + cache + "/" + kName, 30);
  device->expect_shell("if [ -e " + part + " ]; then echo exists; fi", 30);
  device->expect(placement(cache + "/" + kName, std::to_string(content.size())));
  const Json result = commit(id);
  EXPECT_EQ(result["storage"], "sd");
  EXPECT_EQ(result["saved"], kName);
  expect_idle(id);
}

TEST_F(MapReceiverTest, PathsAreQuotedForTheShell) {
  const std::string name = "Mapa 'Polska' $(reboot)_zip1.zip";
  const std::string quoted_target =
      "'/sdcard/Android/data/com.vqz.bigdevice/files/bigdevice/cache/Mapa '\"'\"'Polska'\"'\"' "
      "$(reboot)_zip1.zip'";
  const std::string content = package();
  device->expect_shell("mkdir -p /sdcard/Android/data/com.vqz.bigdevice/files/bigdevice/cache", 30);
  device->expect_shell("if [ -e " + quoted_target + " ]; then echo exists; fi", 30);
  device->expect_shell("df -k /sdcard/Android/data/com.vqz.bigdevice/files/bigdevice/cache", 30,
                       df_report("/storage/emulated", kPlentyKib));
  const std::string id = run(receiver->begin(begin_request(name, content)))["upload_id"];
  send(id, content);
  auto steps = commit_steps(id, content);
  steps[4].args[3] = "mv -n " + hidden(id) + " " + quoted_target;
  steps[6] = placement(quoted_target, std::to_string(content.size()));
  for (auto& step : steps)
    device->expect(std::move(step));
  EXPECT_EQ(commit(id)["saved"], name);
}

TEST_F(MapReceiverTest, CommitBeforeTheLastByteEndsTheUpload) {
  const std::string content = package(400000);
  expect_begin();
  const std::string id = run(receiver->begin(begin_request(kName, content)))["upload_id"];
  run(receiver->chunk(chunk_request(id, 0, content.substr(0, CHUNK))));
  EXPECT_EQ(failure([&] { commit(id); }),
            refused("Niekompletna paczka lub niezgodna suma SHA-256."));
  expect_idle(id);
  EXPECT_EQ(failure([&] { run(receiver->chunk(chunk_request(id, CHUNK, content.substr(CHUNK)))); }),
            refused("Nieznany transfer."));
  EXPECT_TRUE(reports().empty());
}

TEST_F(MapReceiverTest, CommitRefusesBytesThatDoNotMatchTheDigest) {
  const std::string content = package();
  expect_begin();
  Json request = begin_request(kName, content);
  request["sha256"] = sha256_hex("something else");
  const std::string id = run(receiver->begin(request))["upload_id"];
  send(id, content);
  EXPECT_EQ(failure([&] { commit(id); }),
            refused("Niekompletna paczka lub niezgodna suma SHA-256."));
  expect_idle(id);
}

TEST_F(MapReceiverTest, CommitOfAnotherIdLeavesTheUploadStaged) {
  const std::string id = stage(package());
  EXPECT_EQ(failure([&] {
              run(receiver->commit(Json{{"upload_id", new_id()}}, reporter()));
            }),
            refused("Nieznany transfer."));
  ASSERT_TRUE(receiver->upload().has_value());
  EXPECT_EQ(receiver->upload()->id, id);
  EXPECT_TRUE(std::filesystem::exists(staging(id)));
}

TEST_F(MapReceiverTest, APackageFailingTheArchiveCheckNeverReachesTheBase) {
  const struct {
    std::string content;
    std::string expected;
  } cases[] = {
      {"To nie jest ZIP.", "BadArchive: Not a zip archive"},
      {testing::zip_bytes({{"12/1_1.png", "x"}, {"../x.png", "y"}}),
       refused("ZIP zawiera niedozwolony wpis.")},
      {testing::zip_bytes({{"mapa/12/1_1.png", "x"}}),
       refused("ZIP nie zawiera kafli mapy eRUVO w układzie zoom/x_y.png.")},
  };
  for (const auto& c : cases) {
    const std::string id = stage(c.content);
    EXPECT_EQ(failure([&] { commit(id); }), c.expected);
    expect_idle(id);
    EXPECT_EQ(device->pending(), 0u);
  }
}

TEST_F(MapReceiverTest, CommitFailuresOnTheBase) {
  const auto out = [](std::string text) { return [text](Step& s) { s.out = text; }; };
  const auto fails = [](std::string err) {
    return [err](Step& s) {
      s.status = 1;
      s.err = err;
    };
  };
  const struct {
    const char* label;
    std::size_t step;  // in commit_steps
    std::function<void(Step&)> fault;
    std::string expected;
    bool removes_hidden;
  } cases[] = {
      {"no room", 0, out(df_report("/x", 2097152)), refused("Za mało miejsca na zapis mapy."),
       false},
      {"df unusable", 0, out("?"), refused("Nie można ustalić wolnego miejsca w bazie."), false},
      {"push fails", 1, fails("adb: error: failed to copy"),
       "OperationError: adb: error: failed to copy", true},
      {"size differs", 2, out("12"), refused("Niezgodny rozmiar pliku w eRUVO."), true},
      {"stat fails", 2, fails("stat: No such file"), "OperationError: stat: No such file", true},
      {"digest differs", 3, out(sha256_hex("x") + "  f"),
       refused("Niezgodna suma SHA-256 w eRUVO."), true},
      {"no digest", 3, out(""), refused("Niezgodna suma SHA-256 w eRUVO."), true},
      {"move fails", 4, fails("mv: Read-only file system"),
       "OperationError: mv: Read-only file system", true},
      {"target appeared", 5, out("exists"),
       refused("Mapa docelowa już istnieje — nie została nadpisana."), true},
      {"target vanished", 6, out(""),
       refused("Mapa docelowa już istnieje — nie została nadpisana."), true},
      {"another file at the target", 6, out("12"),
       refused("Mapa docelowa już istnieje — nie została nadpisana."), true},
  };
  for (const auto& c : cases) {
    const std::string content = package();
    const std::string id = stage(content);
    auto steps = commit_steps(id, content);
    c.fault(steps[c.step]);
    for (std::size_t i = 0; i <= c.step; ++i)
      device->expect(std::move(steps[i]));
    if (c.removes_hidden)
      device->expect(removal(id));
    events.clear();
    EXPECT_EQ(failure([&] { commit(id); }), c.expected) << c.label;
    EXPECT_EQ(device->pending(), 0u) << c.label;
    expect_idle(id);
    for (const auto& e : events)
      EXPECT_NE(e.kind, "progress") << c.label;
  }
}

TEST_F(MapReceiverTest, AFileMovedIntoAFolderAtTheTargetIsRemovedFromThere) {
  const std::string content = package();
  const std::string id = stage(content);
  auto steps = commit_steps(id, content);
  steps[6].out = "folder";
  for (auto& step : steps)
    device->expect(std::move(step));
  device->expect(removal(id, kCache + "/" + kName));
  events.clear();
  EXPECT_EQ(failure([&] { commit(id); }),
            refused("Mapa docelowa już istnieje — nie została nadpisana."));
  expect_idle(id);
  for (const auto& e : events)
    EXPECT_NE(e.kind, "progress") << e;
}

TEST_F(MapReceiverTest, AFailedRemovalIsReportedAndTheFailureKept) {
  const std::string content = package();
  const std::string id = stage(content);
  auto steps = commit_steps(id, content);
  steps[2].out = "1";
  for (std::size_t i = 0; i <= 2; ++i)
    device->expect(std::move(steps[i]));
  Step rm = removal(id);
  rm.status = 1;
  rm.err = "rm: Permission denied";
  device->expect(std::move(rm));
  events.clear();
  EXPECT_EQ(failure([&] { commit(id); }), refused("Niezgodny rozmiar pliku w eRUVO."));
  EXPECT_EQ(events.back(),
            (Event{"status", "Nie udało się usunąć niekompletnego pliku .part z bazy."}));
  expect_idle(id);
}

TEST_F(MapReceiverTest, SdCardChangedBeforeThePush) {
  const std::string content = package();
  expect_sd_target();
  expect_begin("/storage/1A2B-3C4D/cache");
  const std::string id = run(receiver->begin(begin_request(kName, content, "sd")))["upload_id"];
  send(id, content);
  expect_sd_target("5E6F-7A8B");
  EXPECT_EQ(failure([&] { commit(id); }), refused("Zmieniono kartę SD podczas przesyłania."));
  expect_idle(id);
}

TEST_F(MapReceiverTest, SdCardChangedDuringThePush) {
  const std::string cache = "/storage/1A2B-3C4D/cache";
  const struct {
    const char* label;
    std::string listing_after;
    std::string expected;
  } cases[] = {
      {"other card", "5E6F-7A8B", refused("Zmieniono kartę SD.")},
      {"card gone", "emulated", refused("Włóż jedną kartę SD rozpoznawaną przez eRUVO.")},
  };
  for (const auto& c : cases) {
    const std::string content = package();
    expect_sd_target();
    expect_begin(cache);
    const std::string id = run(receiver->begin(begin_request(kName, content, "sd")))["upload_id"];
    send(id, content);
    expect_sd_target();
    device->expect_shell("df -k " + cache, 30, df_report("/storage/1A2B-3C4D", kPlentyKib));
    device->expect({"-s", kSerial, "push", staging(id).string(), hidden(id, cache)}, 3600);
    if (c.listing_after == "5E6F-7A8B") {
      expect_sd_target("5E6F-7A8B");
    } else {
      device->expect_shell("ls -1 /storage", 30, c.listing_after);
    }
    device->expect(removal(id, cache));
    EXPECT_EQ(failure([&] { commit(id); }), c.expected) << c.label;
    expect_idle(id);
  }
}

// ---- cancellation ----

TEST_F(MapReceiverTest, AStopDuringThePushRemovesTheHiddenFile) {
  const std::string content = package();
  const std::string id = stage(content);
  auto steps = commit_steps(id, content);
  device->expect(std::move(steps[0]));
  Step push = std::move(steps[1]);
  push.hang = true;
  push.on_start = [this] { cancel_soon(); };
  device->expect(std::move(push));
  Step rm = removal(id);
  // A second stop during the removal does not cut it short.
  rm.on_start = [this] { cancel_soon(); };
  rm.delay = std::chrono::milliseconds(20);
  device->expect(std::move(rm));
  events.clear();
  const auto finished_before = device->finished();
  EXPECT_EQ(failure([&] { commit(id); }), "Cancelled");
  EXPECT_EQ(device->pending(), 0u);
  EXPECT_EQ(device->finished() - finished_before, 2u) << "df and the removal run to their end";
  expect_idle(id);
  for (const auto& e : events)
    EXPECT_NE(e.kind, "status") << e;
}

TEST_F(MapReceiverTest, AStopDuringTheArchiveCheckWaitsForItAndWritesNothing) {
  const std::string id = stage(package(2'000'000));
  std::promise<void> entered;
  std::promise<void> release;
  receiver->before_check = [&entered, released = release.get_future().share()] {
    entered.set_value();
    released.wait_for(std::chrono::seconds(10));
  };
  const auto calls_before = device->calls().size();
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(loop, receiver->commit(Json{{"upload_id", id}}, reporter()),
                 asio::bind_cancellation_slot(
                     stop.slot(), [&outcome](std::exception_ptr e, Json) { outcome = e; }));
  loop.restart();
  loop.poll();  // up to the wait for the check
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stop.emit(asio::cancellation_type::terminal);
  loop.poll();  // all that the stop sets going while the check still runs
  EXPECT_FALSE(outcome.has_value()) << "the commit ended before its archive check";
  EXPECT_TRUE(std::filesystem::exists(staging(id))) << "the staging file went during the check";
  release.set_value();
  loop.run();
  stop.slot().clear();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome) << "the commit succeeded";
  EXPECT_EQ(failure([&] { std::rethrow_exception(*outcome); }), "Cancelled");
  EXPECT_EQ(receiver->checks_finished, 1);
  EXPECT_EQ(device->calls().size(), calls_before);
  expect_idle(id);
}

TEST_F(MapReceiverTest, AFailingProgressReportEndsTheCommitCleanly) {
  const std::string content = package();
  const std::string id = stage(content);
  auto steps = commit_steps(id, content);
  device->expect(std::move(steps[0]));
  device->expect(std::move(steps[1]));
  device->expect(removal(id));
  on_report = [](const std::string& text) {
    if (text.starts_with("Sprawdzanie SHA-256"))
      throw ConnectionLost("zerwane połączenie");
  };
  EXPECT_THROW(commit(id), ConnectionLost);
  expect_idle(id);
}

// ---- chunks written one behind the replies ----

// Holds the pool thread that writes one chosen chunk until the test lets it go.
struct HeldWrite {
  explicit HeldWrite(std::int64_t at) : at(at), released(release.get_future().share()) {}

  std::function<void(std::int64_t)> hook() {
    return [this](std::int64_t offset) {
      if (offset != at)
        return;
      entered.set_value();
      released.wait_for(std::chrono::seconds(10));
    };
  }
  bool started() {
    return entered.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  std::int64_t at;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released;
};

TEST_F(MapReceiverTest, AFailedWriteFailsTheNextAnswerWithItsOwnError) {
  const std::string content = package(600000);  // three chunks
  ASSERT_GT(content.size(), static_cast<std::size_t>(2 * CHUNK));
  // The staging file turned into a folder: the write of the chunk at `broken` fails, and the
  // answer that follows it (the next chunk's, or the commit's) carries its error.
  for (const std::int64_t broken : {std::int64_t{0}, 2 * CHUNK}) {
    SCOPED_TRACE(broken);
    expect_begin();
    const std::string id = run(receiver->begin(begin_request(kName, content)))["upload_id"];
    const auto piece = [&](std::int64_t at) {
      return chunk_request(id, at, content.substr(static_cast<std::size_t>(at), CHUNK));
    };
    std::int64_t offset = 0;
    for (; offset < broken; offset += CHUNK)
      run(receiver->chunk(piece(offset)));
    run_blocking(receiver->written());
    std::filesystem::remove(staging(id));
    std::filesystem::create_directory(staging(id));
    // Taken and confirmed as received: its write has not run yet.
    EXPECT_EQ(run(receiver->chunk(piece(offset))),
              (Json{{"offset", std::min<std::int64_t>(
                                   offset + CHUNK, static_cast<std::int64_t>(content.size()))}}));
    offset += CHUNK;
    const std::string error = failure([&] { run_blocking(receiver->written()); });
    EXPECT_TRUE(error.starts_with("LocalIoError: " + staging(id).string() + ": ")) << error;
    if (offset < static_cast<std::int64_t>(content.size())) {
      EXPECT_EQ(failure([&] { run(receiver->chunk(piece(offset))); }), error);
      EXPECT_EQ(failure([&] { run(receiver->chunk(piece(offset))); }), error)
          << "a later chunk forgot the failed write";
    }
    const auto calls = device->calls().size();
    events.clear();
    EXPECT_EQ(failure([&] { commit(id); }), error);
    EXPECT_EQ(device->calls().size(), calls) << "the base was asked after a failed write";
    EXPECT_TRUE(reports().empty());
    expect_idle(id);
  }
}

TEST_F(MapReceiverTest, ACommitWaitsForTheLastWriteAndChecksTheWholeFile) {
  const std::string content = package(400000);  // two chunks
  std::string altered = content;
  altered.back() = static_cast<char>(altered.back() ^ 1);
  const struct {
    const char* what;
    const std::string& sent;
    std::string expected;
  } cases[] = {
      {"the bytes announced", content, "ok"},
      {"the last byte altered", altered,
       refused("Niekompletna paczka lub niezgodna suma SHA-256.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_begin();
    const std::string id = run(receiver->begin(begin_request(kName, content)))["upload_id"];
    HeldWrite held(CHUNK);
    receiver->before_store = held.hook();
    run(receiver->chunk(chunk_request(id, 0, c.sent.substr(0, CHUNK))));
    // The answer does not wait for the write.
    EXPECT_EQ(run(receiver->chunk(chunk_request(id, CHUNK, c.sent.substr(CHUNK)))),
              (Json{{"offset", content.size()}}));
    ASSERT_TRUE(held.started());
    if (c.expected == "ok") {
      for (auto& step : commit_steps(id, content))
        device->expect(std::move(step));
    }
    events.clear();
    const auto calls = device->calls().size();
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(loop, receiver->commit(Json{{"upload_id", id}}, reporter()),
                   [&outcome](std::exception_ptr e, Json) { outcome = e; });
    loop.restart();
    loop.poll();
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(events.empty()) << "the commit went on before the last chunk was written";
    EXPECT_EQ(device->calls().size(), calls);
    held.release.set_value();
    loop.run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(failure([&] {
                if (*outcome)
                  std::rethrow_exception(*outcome);
              }),
              c.expected);
    expect_idle(id);
    receiver->before_store = nullptr;
  }
}

TEST_F(MapReceiverTest, AStopWaitsForTheWriteInFlightThenCleansUp) {
  const std::string content = package(400000);  // two chunks
  expect_begin();
  const std::string id = run(receiver->begin(begin_request(kName, content)))["upload_id"];
  HeldWrite held(0);
  receiver->before_store = held.hook();
  run(receiver->chunk(chunk_request(id, 0, content.substr(0, CHUNK))));
  ASSERT_TRUE(held.started());
  // The next chunk waits for the one in flight; the stop comes meanwhile.
  const Json next = chunk_request(id, CHUNK, content.substr(CHUNK));
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(loop, receiver->chunk(next),
                 asio::bind_cancellation_slot(
                     stop.slot(), [&outcome](std::exception_ptr e, Json) { outcome = e; }));
  loop.restart();
  loop.poll();
  stop.emit(asio::cancellation_type::terminal);
  loop.poll();
  EXPECT_FALSE(outcome.has_value()) << "the stop went on while a chunk was being written";
  held.release.set_value();
  loop.run();
  stop.slot().clear();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(is_cancellation(*outcome)) << "the stopped chunk was answered";
  // The chunk in flight was written whole; the stopped one was not taken.
  EXPECT_EQ(testing::read_file(staging(id)), content.substr(0, CHUNK));
  EXPECT_EQ(receiver->upload()->offset, CHUNK);
  receiver->close();
  EXPECT_FALSE(std::filesystem::exists(receiver->temp()));
}

}  // namespace
}  // namespace drovane::testing
