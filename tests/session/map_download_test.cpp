// The operator's map download against a scripted client: answers that a real client never gives,
// and the relay going away while the client's copy is being released.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/sha256.hpp"
#include "maps/maps.hpp"
#include "peer_scripts.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFetching[] = "Pobieranie paczki z eRUVO klienta…";
const std::string kPackage(1000, 'm');

// The client's answer to one request; null for none.
using Answer = std::function<Json(const Json& request)>;

Json prepared(Json sha256 = sha256_hex(kPackage)) {
  return {{"result", {{"fetch_id", "f1"}, {"size", 1000}, {"sha256", sha256}, {"name", "a.zip"}}}};
}

Json piece(Json data, Json offset = 1000) {
  return {{"result", {{"data", std::move(data)}, {"offset", std::move(offset)}}}};
}

// A client that answers the three fetch requests with `begin`, `chunk` and `end`.
Answer fetching(Json begin, Json chunk, Json end = {{"result", {{"released", true}}}}) {
  return [=](const Json& request) {
    const std::string op = request.value("op", "");
    if (op == "map_fetch_begin")
      return begin;
    if (op == "map_fetch_chunk")
      return chunk;
    return end;
  };
}

Json with_id(const Json& request, const Json& reply) {
  Json framed = Json::object();
  framed["id"] = request.value("id", Json());
  framed.update(reply);
  return framed;
}

// After "ready", answers each request until the connection ends; notes each request's operation
// and fields after its id.
ScriptedRelay::Script client(PeerLog& log, Answer answer) {
  return [&log, answer](PeerSocket& peer) -> Task<void> {
    co_await peer.send_text(kReady);
    for (;;) {
      const PeerFrame frame = co_await peer.receive();
      if (frame.kind == PeerFrame::Kind::closed)
        break;
      const auto request = parse_json(frame.data);
      if (!request)
        continue;
      Json noted = *request;
      noted.erase("id");
      log.note(dump_utf8(noted));
      const Json reply = answer(*request);
      if (!reply.is_null())
        co_await peer.send_binary(dump_utf8(with_id(*request, reply)));
    }
    log.finish();
  };
}

std::string codec_message(const std::string& text) {
  try {
    base64_decode(text);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "decoded";
}

// The whole package arrived in one piece.
Json downloaded(const std::string& text) {
  Json data = Json::object();
  data["value"] = 100.0;
  data["text"] = text;
  data["done_bytes"] = static_cast<std::int64_t>(kPackage.size());
  data["total_bytes"] = static_cast<std::int64_t>(kPackage.size());
  return data;
}

class OperatorDownload : public ::testing::Test {
 protected:
  Json command() const {
    return {{"action", "manage"},
            {"op", "map_download"},
            {"destination", destination.string()},
            {"size", size},
            {"fields", {{"entry_id", "e1"}}}};
  }

  // One session that submits the download once ready and stops after it.
  Events run(Answer answer) {
    OperatorSetup s;
    s.start(client(s.peer, std::move(answer)));
    s.log.react = [&](const std::string& kind, const Json& data) {
      if (kind == "ready")
        s.connection->submit(command());
      if (kind == "busy" && data == false)
        s.connection->submit("stop");
    };
    s.run();
    EXPECT_TRUE(s.peer.wait_finished());
    requests = s.peer.lines();
    return s.log.events();
  }

  std::vector<std::string> left_here() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  TempDir folder;
  fs::path destination = folder / "a.zip";
  std::int64_t size = 1000;
  std::vector<std::string> requests;
};

const std::string kBegin = R"({"op":"map_fetch_begin","entry_id":"e1"})";
const std::string kFirstChunk = R"({"op":"map_fetch_chunk","fetch_id":"f1","offset":0})";
const std::string kEnd = R"({"op":"map_fetch_end","fetch_id":"f1"})";

TEST_F(OperatorDownload, AnswersARealClientNeverGivesAreRefusedAndTheCopyReleased) {
  const std::string wrong_size = "Nieprawidłowy rozmiar fragmentu.";
  const std::string bad_piece = "Nieprawidłowy fragment paczki.";
  const struct {
    const char* what;
    Answer answer;
    std::string expected;
    std::vector<std::string> requests;
  } cases[] = {
      {"digest not hex",
       fetching(prepared(std::string(64, 'G')), piece(base64_encode(kPackage))),
       "Niezgodne informacje o pobieranej paczce.",
       {kBegin, kEnd}},
      {"digest missing",
       fetching(prepared(nullptr), piece(base64_encode(kPackage))),
       "Niezgodne informacje o pobieranej paczce.",
       {kBegin, kEnd}},
      {"data not text", fetching(prepared(), piece(5)), bad_piece, {kBegin, kFirstChunk, kEnd}},
      {"data too long",
       fetching(prepared(), piece(std::string(349530, 'A'))),
       bad_piece,
       {kBegin, kFirstChunk, kEnd}},
      {"data not Base64",
       fetching(prepared(), piece("bW@w")),
       codec_message("bW@w"),
       {kBegin, kFirstChunk, kEnd}},
      {"no bytes", fetching(prepared(), piece("")), wrong_size, {kBegin, kFirstChunk, kEnd}},
      {"past the size",
       fetching(prepared(), piece(base64_encode(kPackage + "x"), 1001)),
       wrong_size,
       {kBegin, kFirstChunk, kEnd}},
      {"offset differs",
       fetching(prepared(), piece(base64_encode(kPackage), 999)),
       "Nieprawidłowa kolejność fragmentów.",
       {kBegin, kFirstChunk, kEnd}},
      {"other bytes",
       fetching(prepared(), piece(base64_encode(std::string(1000, 'n')))),
       "Niezgodna suma pobranej paczki. Plik nie został zapisany.",
       {kBegin, kFirstChunk, kEnd}},
      {"client refuses",
       fetching({{"error", "Inna paczka jest już pobierana."}}, nullptr),
       "Inna paczka jest już pobierana.",
       {kBegin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Events events = run(c.answer);
    const bool wrote = c.expected.starts_with("Niezgodna suma");
    Events expected = with(OperatorSetup::ready_events(), {{"busy", true}, {"status", kFetching}});
    if (wrote)
      expected.emplace_back("progress", downloaded("Pobieranie: a.zip"));
    expected = with(expected, {{"action_error", c.expected}, {"busy", false}, {"ended", kEnded}});
    EXPECT_EQ(events, expected);
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(left_here(), std::vector<std::string>{});
  }
}

TEST_F(OperatorDownload, ADestinationThatCannotBeWrittenIsRefusedBeforeAnyRequest) {
  std::ofstream(folder / "plik") << "x";
  fs::create_directory(folder / "istnieje.zip");
  const struct {
    const char* what;
    fs::path destination;
    std::string expected;
  } cases[] = {
      {"its folder is a file", folder / "plik" / "a.zip",
       (folder / "plik").string() + ": to nie jest folder."},
      {"no such folder", folder / "brak" / "a.zip",
       (folder / "brak").string() + ": nie ma takiego pliku ani folderu."},
      {"taken by a folder", folder / "istnieje.zip",
       "Plik docelowy już istnieje. Wybierz inną nazwę."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    destination = c.destination;
    const Events events = run(fetching(prepared(), piece(base64_encode(kPackage))));
    EXPECT_EQ(
        events,
        with(OperatorSetup::ready_events(),
             {{"busy", true}, {"action_error", c.expected}, {"busy", false}, {"ended", kEnded}}));
    EXPECT_EQ(requests, std::vector<std::string>{});
  }
}

TEST_F(OperatorDownload, AFailedReleaseDoesNotUndoTheDownload) {
  const Events events =
      run(fetching(prepared(), piece(base64_encode(kPackage)), {{"error", "Nieznany transfer."}}));
  const Json result = {{"downloaded", destination.string()}, {"sha256", sha256_hex(kPackage)}};
  EXPECT_EQ(events, with(OperatorSetup::ready_events(),
                         {{"busy", true},
                          {"status", kFetching},
                          {"progress", downloaded("Pobieranie: a.zip")},
                          {"action_result", {{"op", "map_download"}, {"result", result}}},
                          {"busy", false},
                          {"ended", kEnded}}));
  EXPECT_EQ(requests, (std::vector<std::string>{kBegin, kFirstChunk, kEnd}));
  EXPECT_EQ(read_file(destination), kPackage);
  EXPECT_EQ(left_here(), std::vector<std::string>{"a.zip"});
}

TEST_F(OperatorDownload, TheRelayClosingDuringTheReleaseEndsTheSession) {
  OperatorSetup s;
  s.start([&s](PeerSocket& peer) -> Task<void> {
    co_await peer.send_text(kReady);
    const Json begin = co_await peer.receive_request();
    co_await peer.send_binary(dump_utf8(with_id(begin, prepared())));
    const Json chunk = co_await peer.receive_request();
    co_await peer.send_binary(dump_utf8(with_id(chunk, piece(base64_encode(kPackage)))));
    const Json end = co_await peer.receive_request();
    s.peer.note(end.value("op", ""));
    co_await peer.close();
    s.peer.finish();
  });
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit(command());
  };
  // A writer that took the stop for a failed release would wait for its next command for ever.
  run_session(*s.connection, kCode, kServiceKey, 10s);
  ASSERT_TRUE(s.peer.wait_finished());
  EXPECT_EQ(s.peer.lines(), std::vector<std::string>{"map_fetch_end"});
  EXPECT_EQ(s.log.events(),
            with(OperatorSetup::ready_events(), {{"busy", true},
                                                 {"status", kFetching},
                                                 {"progress", downloaded("Pobieranie: a.zip")},
                                                 {"busy", false},
                                                 {"ended", kEnded}}));
  // The file had been published before the release was asked for.
  EXPECT_EQ(read_file(destination), kPackage);
  EXPECT_EQ(left_here(), std::vector<std::string>{"a.zip"});
}

// ---- pieces written one behind the requests ----

// A client that hands out `bytes` piece by piece as a real one does, announcing `sha256`.
Answer serving(std::string bytes, std::string sha256) {
  return [bytes = std::move(bytes), sha256 = std::move(sha256)](const Json& request) -> Json {
    const std::string op = request.value("op", "");
    if (op == "map_fetch_begin") {
      return {
          {"result",
           {{"fetch_id", "f1"}, {"size", bytes.size()}, {"sha256", sha256}, {"name", "a.zip"}}}};
    }
    if (op == "map_fetch_chunk") {
      const auto at = request.value("offset", std::size_t{0});
      const std::string part = bytes.substr(at, CHUNK);
      return piece(base64_encode(part), at + part.size());
    }
    return {{"result", {{"released", true}}}};
  };
}

const std::string kThreePieces = testing::tile_data(2 * CHUNK + 100, 3);

std::vector<std::string> kinds(const Events& events) {
  std::vector<std::string> out;
  for (const auto& [kind, data] : events)
    out.push_back(kind);
  return out;
}

TEST_F(OperatorDownload, TheDigestCoversEveryPieceWritten) {
  size = static_cast<std::int64_t>(kThreePieces.size());
  std::string altered = kThreePieces;
  altered.back() = static_cast<char>(altered.back() ^ 1);
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the bytes announced" : "the last byte altered");
    const Events events = run(serving(whole ? kThreePieces : altered, sha256_hex(kThreePieces)));
    ASSERT_GE(events.size(), 3u);
    const auto& [kind, data] = events[events.size() - 3];
    if (whole) {
      EXPECT_EQ(kind, "action_result");
      EXPECT_EQ(read_file(destination), kThreePieces);
      EXPECT_EQ(left_here(), std::vector<std::string>{"a.zip"});
      fs::remove(destination);
    } else {
      EXPECT_EQ(kind, "action_error");
      EXPECT_EQ(data, "Niezgodna suma pobranej paczki. Plik nie został zapisany.");
      EXPECT_EQ(left_here(), std::vector<std::string>{});
    }
  }
}

#ifndef _WIN32
// A process file-size limit is a POSIX facility.
// Writes past a size limit of this process fail as a full disk would, whatever the folder.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

TEST_F(OperatorDownload, AFailedWriteEndsTheDownloadWithItsOwnError) {
  size = static_cast<std::int64_t>(kThreePieces.size());
  Events events;
  {
    // The second piece's write fails; the third piece's answer is where that shows.
    const FileSizeLimit limit(CHUNK + CHUNK / 2);
    events = run(serving(kThreePieces, sha256_hex(kThreePieces)));
  }
  ASSERT_GE(events.size(), 3u);
  const auto& [kind, data] = events[events.size() - 3];
  EXPECT_EQ(kind, "action_error");
  const std::string text = json_text(data);
  EXPECT_TRUE(text.starts_with(path_text(folder.path() / ".drovane-"))) << text;
  EXPECT_TRUE(text.ends_with(": plik jest za duży.")) << text;
  const std::string chunk = R"({"op":"map_fetch_chunk","fetch_id":"f1","offset":)";
  EXPECT_EQ(requests,
            (std::vector<std::string>{kBegin, chunk + "0}", chunk + std::to_string(CHUNK) + "}",
                                      chunk + std::to_string(2 * CHUNK) + "}", kEnd}));
  EXPECT_EQ(left_here(), std::vector<std::string>{});
}
#endif

// Every thread of the process-wide pool held until released, so that work posted meanwhile waits
// in its queue. Going away, it releases them and waits until each has left.
class HeldPool {
 public:
  HeldPool() : threads_(std::max(2u, std::thread::hardware_concurrency())) {
    // As many jobs as the pool has threads.
    for (unsigned i = 0; i < threads_; ++i) {
      asio::post(pool(), [state = state_] {
        std::unique_lock lock(state->mutex);
        ++state->started;
        state->changed.notify_all();
        state->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state->released; });
        ++state->left;
        state->changed.notify_all();
      });
    }
    std::unique_lock lock(state_->mutex);
    held_ = state_->changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return state_->started == threads_; });
  }
  ~HeldPool() {
    release();
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(20),
                             [&] { return state_->left == state_->started; });
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  bool held() const { return held_; }
  void release() {
    const std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned started = 0;
    unsigned left = 0;
    bool released = false;
  };
  const unsigned threads_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  bool held_ = false;
};

TEST_F(OperatorDownload, AStopWaitsForThePieceInFlightThenCleansUp) {
  size = static_cast<std::int64_t>(kThreePieces.size());
  OperatorSetup s;
  s.start(client(s.peer, serving(kThreePieces, sha256_hex(kThreePieces))));
  HeldPool held;
  ASSERT_TRUE(held.held());
  std::atomic<bool> part_kept{false};
  std::atomic<bool> ended_early{false};
  std::thread releaser;
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit(command());
    // The first piece is in the pool's queue now: stop, and let the pool go a moment later.
    if (kind == "progress" && !releaser.joinable()) {
      s.connection->submit("stop");
      releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const auto& name : left_here())
          part_kept = part_kept || name.starts_with(".drovane-");
        const auto seen = kinds(s.log.events());
        ended_early = std::find(seen.begin(), seen.end(), "ended") != seen.end();
        held.release();
      });
    }
  };
  s.run();
  ASSERT_TRUE(releaser.joinable());
  releaser.join();
  EXPECT_TRUE(part_kept) << "the temporary file went while its piece was being written";
  EXPECT_FALSE(ended_early) << "the session ended while a piece was being written";
  const auto seen = kinds(s.log.events());
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{"progress", "busy", "ended"}));
  EXPECT_EQ(left_here(), std::vector<std::string>{});
}

}  // namespace
}  // namespace drovane::testing
