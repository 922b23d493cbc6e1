// The operator's map download against a scripted client: answers that a real client never gives,
// and the relay going away while the client's copy is being released.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/sha256.hpp"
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
            {"size", 1000},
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
       (folder / "brak").string() + ": " + std::generic_category().message(ENOENT)},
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

}  // namespace
}  // namespace drovane::testing
