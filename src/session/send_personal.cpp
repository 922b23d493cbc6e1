#include "session/send_personal.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/progress.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "maps/maps.hpp"
#include "personalization/assets.hpp"
#include "personalization/welmira.hpp"
#include "session/controller.hpp"
#include "session/deadlines.hpp"

namespace drovane {

namespace {

constexpr char kDisconnect[] = "device_disconnect";

struct Asset {
  std::string kind;
  std::filesystem::path path;
};

// A field of a command record as text; nothing when it is absent or not text.
std::string text_field(const Json& record, const char* key) {
  if (!record.is_object())
    return "";
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

std::filesystem::path local_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

Json result_of(const Json& reply) {
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object())
    return Json::object();
  return *result;
}

Task<void> yield_to_loop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// One local file read from its start in pieces of at most CHUNK bytes.
class Pieces {
 public:
  explicit Pieces(const std::filesystem::path& path) : path_(path), in_(path, std::ios::binary) {
    if (!in_)
      throw LocalIoError(path_text(path_) + ": nie można otworzyć pliku.");
  }

  // The next piece; empty at the end.
  const std::string& next() {
    piece_.resize(static_cast<std::size_t>(CHUNK));
    in_.read(piece_.data(), static_cast<std::streamsize>(piece_.size()));
    if (in_.bad())
      throw LocalIoError(path_text(path_) + ": błąd odczytu pliku.");
    piece_.resize(static_cast<std::size_t>(in_.gcount()));
    return piece_;
  }

 private:
  std::filesystem::path path_;
  std::ifstream in_;
  std::string piece_;
};

std::vector<Asset> checked_assets_list(const Json& cmd) {
  const Json assets = cmd.is_object() && cmd.contains("assets") ? cmd["assets"] : Json::array();
  if (!assets.is_array() || assets.empty() || assets.size() > 3)
    throw ValidationError("Wybierz od jednego do trzech elementów personalizacji.");
  std::vector<Asset> list;
  for (const auto& asset : assets)
    list.push_back({text_field(asset, "kind"), local_path(text_field(asset, "path"))});
  return list;
}

struct Run {
  Json completed = Json::array();
  Json committed_ids = Json::array();
};

Task<void> send_asset(SessionController& session, RelaySocket& ws, const Asset& asset, Run& run) {
  Sha256 digest;
  {
    Pieces file(asset.path);
    for (const std::string* piece = &file.next(); !piece->empty(); piece = &file.next()) {
      digest.update(*piece);
      co_await yield_to_loop();
    }
  }
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(asset.path, ec));
  if (ec)
    throw LocalIoError(path_text(asset.path) + ": " + decode_utf8(ec.message()));

  Json begin = Json::object();
  begin["kind"] = asset.kind;
  begin["size"] = size;
  begin["sha256"] = digest.hex_digest();
  const Json begun = co_await session.rpc(
      ws, "personal_begin", request_deadline("personal_begin", session.settings), std::move(begin));
  const Json upload_id = result_of(begun).value("upload_id", Json(""));

  std::exception_ptr failure;
  try {
    const std::string label = "Przesyłanie personalizacji: " + path_text(asset.path.filename());
    Pieces file(asset.path);
    std::int64_t offset = 0;
    for (const std::string* piece = &file.next(); !piece->empty(); piece = &file.next()) {
      Json chunk = Json::object();
      chunk["upload_id"] = upload_id;
      chunk["offset"] = offset;
      chunk["data"] = base64_encode(*piece);
      offset += static_cast<std::int64_t>(piece->size());
      const Json confirmed = co_await session.rpc(
          ws, "personal_chunk", request_deadline("personal_chunk", session.settings),
          std::move(chunk));
      if (whole_number(result_of(confirmed).value("offset", Json())) != offset)
        throw ValidationError("Nieprawidłowe potwierdzenie fragmentu.");
      session.emit("progress", transfer_progress(offset, size, label));
    }
    Json commit = Json::object();
    commit["upload_id"] = upload_id;
    const Json reply = co_await session.rpc(ws, "personal_commit",
                                            request_deadline("personal_commit", session.settings),
                                            std::move(commit));
    run.completed.push_back(result_of(reply).value("personalized", Json()));
    run.committed_ids.push_back(upload_id);
    session.emit("result", reply);
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever happened, the client lets the upload go; after a commit it holds none any more.
  if (session.ready) {
    std::exception_ptr abort_failure;
    try {
      Json abort = Json::object();
      abort["upload_id"] = upload_id;
      co_await session.rpc(ws, "personal_abort",
                           request_deadline("personal_abort", session.settings), std::move(abort));
    } catch (...) {
      abort_failure = std::current_exception();
    }
    if (abort_failure && is_cancellation(abort_failure))
      rethrow_as_category(abort_failure);
  }
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace

Task<void> send_personal(SessionController& session, RelaySocket& ws, const Json& cmd) {
  const std::vector<Asset> assets = checked_assets_list(cmd);
  std::set<std::string> kinds;
  // The catalogue whose protection-app kind checks against the session's approved build.
  auto catalogue =
      std::make_shared<const AssetKinds>(welmira_asset_kinds(session.settings.approved_welmira));
  for (const auto& asset : assets) {
    if (!kinds.insert(asset.kind).second)
      throw ValidationError("Powtórzony element personalizacji.");
    // Shielded: a stop waits for the check to end before it goes on.
    co_await throw_if_cancelled();
    auto check = [asset, catalogue] { validate_asset(*catalogue, asset.path, asset.kind); };
    co_await run_in_pool(std::move(check), PoolWait::shielded);
  }

  const Json status = result_of(co_await session.rpc(
      ws, "personal_status", request_deadline("personal_status", session.settings)));
  const bool disconnect = status.value("restart_mode", Json()) == kDisconnect;
  if (status.value("final_restart", Json()) != true && !disconnect) {
    throw ValidationError(
        "Zaktualizuj Pomoc zdalną na komputerze klienta do 0.5.5 lub nowszej albo Pomoc eRUVO do "
        "0.1.2 lub nowszej. Nie rozpoczęto zapisu zmian.");
  }

  Run run;
  for (const auto& asset : assets)
    co_await send_asset(session, ws, asset, run);

  Json finish = Json::object();
  finish["upload_ids"] = run.committed_ids;
  const Json finished = result_of(co_await session.rpc(
      ws, "personal_finish", request_deadline("personal_finish", session.settings),
      std::move(finish)));
  Json record = Json::object();
  record["op"] = "personalize";
  Json result = Json::object();
  result["completed"] = run.completed;
  if (disconnect) {
    if (finished.value("restart_scheduled", Json()) != true)
      throw ValidationError("Zmiany zapisano, ale nie potwierdzono zlecenia restartu eRUVO.");
    result["restarted"] = false;
    result["restart_scheduled"] = true;
    record["result"] = std::move(result);
    session.emit("action_result", record);
    session.emit("status", Json("Zmiany zapisane. eRUVO uruchamia się ponownie; ta sesja zostanie "
                                "zakończona. Po starcie sprawdź efekt na urządzeniu."));
    co_return;
  }
  if (finished.value("restarted", Json()) != true)
    throw ValidationError("Zmiany zapisano, ale nie potwierdzono restartu końcowego.");
  result["restarted"] = true;
  record["result"] = std::move(result);
  session.emit("action_result", record);
}

}  // namespace drovane
