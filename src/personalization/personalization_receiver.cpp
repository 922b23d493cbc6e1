#include "personalization/personalization_receiver.hpp"

#include <algorithm>
#include <regex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/local_file.hpp"
#include "common/local_path.hpp"
#include "common/quote.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "device/device.hpp"
#include "personalization/assets.hpp"
#include "personalization/personal_commands.hpp"

namespace drovane {

namespace {

constexpr std::uintmax_t kLocalReserve = 134217728;  // 128 MiB
constexpr std::int64_t kBlock = 4096;
constexpr std::int64_t kSpaceFloor = 1048576;  // 1 MiB

constexpr char kUnsupported[] = "Ta operacja nie jest obsługiwana w wersji testowej.";

const Json& field(const Json& data, const char* key) {
  static const Json absent;
  if (!data.is_object())
    return absent;
  const auto it = data.find(key);
  return it == data.end() ? absent : *it;
}

std::string label_of(const std::string& kind) {
  if (kind == "wallpaper")
    return "Tapeta";
  if (kind == "animation")
    return "Animacja startowa";
  if (kind == "icon")
    return "Ikona i nazwa Drovane";
  if (kind == "welmira_0120")
    return "Welmira i SOS 0.1.20";
  return kind;
}

struct Attributes {
  const char* owner;
  const char* mode;
};

Attributes attributes_of(const std::string& kind) {
  if (kind == "wallpaper")
    return {"system:system", "600"};
  return {"root:root", "644"};
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::int64_t rounded_up(std::int64_t bytes) {
  return (bytes + kBlock - 1) / kBlock * kBlock;
}

// The first word of `ls -Zd` output that has the form of a security context.
std::optional<std::string> context_word(const std::string& listing) {
  static const std::regex context("[A-Za-z0-9_]+:[A-Za-z0-9_]+:[A-Za-z0-9_]+:s0(?:[:c,0-9.-]*)?");
  for (const auto& word : split(listing)) {
    if (std::regex_match(word, context))
      return word;
  }
  return std::nullopt;
}

}  // namespace

PersonalizationReceiver::PersonalizationReceiver(std::shared_ptr<Device> device, Emit emit,
                                                 RestartTimings timings)
    : MapReceiver(std::move(device), std::move(emit)), timings_(timings) {}

std::uintmax_t PersonalizationReceiver::free_space_at(const std::filesystem::path& folder) const {
  std::error_code ec;
  const auto info = std::filesystem::space(folder, ec);
  if (ec)
    throw LocalIoError(path_text(folder) + ": " + decode_utf8(ec.message()));
  return info.available;
}

Task<Json> PersonalizationReceiver::begin(Json data) {
  const Json& kind = field(data, "kind");
  const auto size = whole_number(field(data, "size"));
  const auto limit =
      kind.is_string() ? LIMITS.find(kind.get_ref<const std::string&>()) : LIMITS.end();
  if (limit == LIMITS.end() || !TARGETS.contains(limit->first) || !size || *size <= 0 ||
      *size > limit->second) {
    throw ValidationError("Nieprawidłowy rodzaj lub rozmiar personalizacji.");
  }
  const Json& digest = field(data, "sha256");
  if (!digest.is_string() || !is_digest(digest.get_ref<const std::string&>()))
    throw ValidationError("Nieprawidłowa suma SHA-256.");
  if (upload_)
    throw ValidationError("Personalizacja już trwa.");
  co_await require_root();
  if (local_free() < static_cast<std::uintmax_t>(*size) + kLocalReserve)
    throw ValidationError("Za mało miejsca na komputerze klienta.");
  const UploadState& staged = stage_upload(limit->first, *size, digest.get<std::string>());
  emit_("status", "Odbieranie pliku: " + staged.name);
  Json result = Json::object();
  result["upload_id"] = staged.id;
  result["offset"] = 0;
  co_return result;
}

UploadState& PersonalizationReceiver::stage_upload(const std::string& kind, std::int64_t size,
                                                   std::string sha256) {
  const std::string id = new_id();
  const auto local = temp_ / (id + ".asset");
  create_new_file(local);
  UploadState& staged = upload_.emplace();
  staged.id = id;
  staged.kind = kind;
  staged.name = label_of(kind);
  staged.size = size;
  staged.sha256 = std::move(sha256);
  staged.local = local;
  return staged;
}

Task<Json> PersonalizationReceiver::commit(Json data, Progress progress) {
  UploadState& staged = get(data);
  std::optional<std::string> staged_remote;
  std::exception_ptr failure;
  Json result;
  try {
    co_await written();
    if (staged.kind == "icon") {
      result = co_await commit_icon(staged, progress);
    } else {
      result = co_await write_asset(staged, progress, staged_remote);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (staged_remote) {
    // Still talks to the base after a stop, under its own deadline; a second stop cannot cut
    // it short.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await shielded_cleanup(remove_staged(*staged_remote));
  }
  std::error_code ec;
  std::filesystem::remove(staged.local, ec);
  upload_.reset();
  if (failure)
    rethrow_as_category(failure);
  co_return result;
}

Task<Json> PersonalizationReceiver::write_asset(UploadState& staged, Progress& progress,
                                                std::optional<std::string>& staged_remote) {
  const auto target_entry = TARGETS.find(staged.kind);
  if (target_entry == TARGETS.end() || !target_entry->second ||
      (staged.kind != "wallpaper" && staged.kind != "animation")) {
    throw ValidationError(kUnsupported);
  }
  const std::string target = *target_entry->second;
  const std::string parent = parent_of(target);
  const std::string staged_name = parent + "/.drovane-personal-" + staged.id + ".part";
  const std::string backup_name = target + ".dvbackup-" + staged.id;
  const bool wallpaper = staged.kind == "wallpaper";

  if (staged.offset != staged.size || staged.digest.hex_digest() != staged.sha256)
    throw ValidationError("Niekompletny plik personalizacji lub niezgodna SHA-256.");

  co_await progress("Sprawdzanie pliku personalizacji…");
  // Shielded: a stop waits for the check to end, so the local file is never deleted under it.
  // A stop that came before ends the commit before the check starts.
  co_await throw_if_cancelled();
  auto check = [local = staged.local, kind = staged.kind] { validate_asset(local, kind); };
  co_await run_in_pool(std::move(check), PoolWait::shielded);

  co_await require_root();
  if (!wallpaper)
    co_await prepare_animation_write(progress);

  if (co_await shell(commands::link_test(target)) == "link")
    throw ValidationError("Plik docelowy jest dowiązaniem. Zapis zatrzymany.");
  const bool exists = co_await shell(commands::existence_test(target)) == "exists";
  if (!exists && !wallpaper)
    throw ValidationError("Brak poprzedniego pliku animacji. Zapis zatrzymany.");
  std::string backup;
  if (!exists) {
    backup = kFirstWallpaper;
    co_await progress("Brak zapisanej tapety użytkownika. Przygotowuję pierwszą tapetę…");
  }

  const OldFile old = exists ? co_await read_old_file(target) : OldFile{};
  co_await check_space(staged, old, parent);

  if (exists && !wallpaper) {
    backup = co_await back_up_animation(staged, old, target, progress);
  } else if (exists) {
    co_await progress("Tworzenie kopii poprzedniego pliku…");
    co_await shell("cp -p " + shell_quote(target) + " " + shell_quote(backup_name),
                   commands::kCopyTimeout);
    if (co_await digest(backup_name) != old.sha256)
      throw ValidationError("Nie udało się zweryfikować kopii. Nie zmieniono pliku docelowego.");
    backup = backup_name;
  }

  co_await progress("Wgrywanie personalizacji przez USB…");
  staged_remote = staged_name;
  std::vector<std::string> push{"-s", serial(), "push", utf8_path(staged.local), staged_name};
  co_await device_->run(std::move(push), commands::kTransferTimeout);
  const std::string quoted = shell_quote(staged_name);
  if (co_await shell("stat -c %s " + quoted) != std::to_string(staged.size))
    throw ValidationError("Nieprawidłowy rozmiar pliku po przesłaniu USB.");
  if (co_await digest(staged_name) != staged.sha256)
    throw ValidationError("Błędna suma SHA-256 pliku przesłanego USB.");
  const Attributes attributes = attributes_of(staged.kind);
  co_await shell(std::string("chown ") + attributes.owner + " " + quoted);
  co_await shell(std::string("chmod ") + attributes.mode + " " + quoted);
  if (old.context)
    co_await shell("chcon " + shell_quote(*old.context) + " " + quoted);

  if (exists) {
    if (co_await digest(target) != old.sha256)
      throw ValidationError("Plik docelowy zmienił się podczas operacji. Nie został zastąpiony.");
    co_await progress("Zatwierdzanie zweryfikowanego pliku…");
    // A rename within one folder: the target is replaced in one step.
    co_await shell("mv -f " + quoted + " " + shell_quote(target));
    staged_remote.reset();
  } else {
    co_await progress("Tworzenie pierwszej tapety w bazie…");
    // A second name of the staged file; fails if a wallpaper has appeared meanwhile.
    co_await shell("ln -T " + quoted + " " + shell_quote(target));
    bool labelled = true;
    try {
      co_await shell("restorecon -F " + shell_quote(target));
    } catch (const OperationError&) {
      labelled = false;
    } catch (const TimeoutExpired&) {
      labelled = false;
    }
    if (!labelled) {
      throw ValidationError(
          "Nowy plik tapety zapisano, ale nie potwierdzono uprawnień systemowych. Zatrzymano "
          "personalizację przed restartem.");
    }
    co_await shell("rm -f " + quoted, commands::kRemoveTimeout);
    staged_remote.reset();
  }

  if (co_await digest(target) != staged.sha256)
    throw ValidationError("Nie potwierdzono końcowego zapisu. Kopia poprzedniego pliku: " + backup);
  co_await shell("sync", commands::kSyncTimeout);
  Json done = Json::object();
  done["value"] = 100;
  done["text"] = "Personalizacja zapisana i zweryfikowana.";
  emit_("progress", done);
  co_await progress("Zapisano: " + staged.name + ". Zmiana będzie widoczna po restarcie bazy.");
  Json result = Json::object();
  result["personalized"] = staged.name;
  result["sha256"] = staged.sha256;
  result["backup"] = backup;
  result["next_step"] = kNextStep;
  co_return result;
}

Task<PersonalizationReceiver::OldFile> PersonalizationReceiver::read_old_file(
    const std::string& target) {
  OldFile old;
  old.exists = true;
  const std::string quoted = shell_quote(target);
  const auto size = commands::decimal(co_await shell("stat -c %s " + quoted));
  if (!size)
    throw OperationError("Nie można odczytać rozmiaru pliku w bazie.");
  old.size = *size;
  old.sha256 = co_await digest(target);
  old.context = context_word(co_await shell("ls -Zd " + quoted));
  if (!old.context) {
    throw ValidationError("Nie udało się ustalić kontekstu systemowego pliku. Zapis zatrzymany.");
  }
  co_return old;
}

Task<void> PersonalizationReceiver::check_space(const UploadState& staged, const OldFile& old,
                                                const std::string& parent) {
  // An animation's backup goes to this computer, a wallpaper's stays beside it on the base.
  const std::int64_t backup = staged.kind == "animation" ? 0 : old.size;
  const std::int64_t allocated = rounded_up(staged.size) + rounded_up(backup);
  const std::int64_t required = allocated + std::max(kSpaceFloor, (allocated + 19) / 20);
  const std::int64_t available = co_await free(parent);
  if (available < required) {
    throw ValidationError("Za mało miejsca w " + parent + ": dostępne " +
                          std::to_string(available / 1024) + " KiB, wymagane " +
                          std::to_string((required + 1023) / 1024) +
                          " KiB (nowy plik, kopia poprzedniego i zapas).");
  }
}

Task<void> PersonalizationReceiver::remove_staged(std::string staged) {
  bool removed = true;
  try {
    co_await shell("rm -f " + shell_quote(staged), commands::kRemoveTimeout);
  } catch (...) {
    removed = false;
  }
  if (!removed)
    emit_("status", "Nie usunięto pliku tymczasowego personalizacji z bazy.");
}

Task<std::string> PersonalizationReceiver::digest(std::string path) {
  const auto words =
      split(co_await shell("sha256sum " + shell_quote(path), commands::kDigestTimeout));
  if (words.empty() || words.front().size() != 64 ||
      !std::all_of(words.front().begin(), words.front().end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    throw ValidationError("Nie można odczytać sumy SHA-256 w bazie.");
  }
  std::string lower = words.front();
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F')
      c = static_cast<char>(c - 'A' + 'a');
  }
  co_return lower;
}

Task<Json> PersonalizationReceiver::finish(Json data, Progress progress) {
  const Json& ids = field(data, "upload_ids");
  bool accepted = !upload_ && ids.is_array() && !ids.empty() && ids.size() <= 3;
  std::set<std::string> chosen;
  for (std::size_t i = 0; accepted && i < ids.size(); ++i) {
    accepted = ids[i].is_string() && committed.contains(ids[i].get_ref<const std::string&>()) &&
               chosen.insert(ids[i].get<std::string>()).second;
  }
  if (!accepted)
    throw ValidationError("Brak kompletu potwierdzonych zmian do restartu.");
  // Consumed before anything else happens: the same ids can never restart the base twice.
  for (const auto& id : chosen)
    committed.erase(id);

  co_await progress("Wszystkie wybrane zmiany zapisane. Automatyczny restart końcowy bazy…");
  std::optional<std::string> reason;
  try {
    co_await shell("sync", commands::kSyncTimeout);
    co_await restart_and_wait(progress);
  } catch (const ValidationError& e) {
    reason = e.what();
  } catch (const OperationError& e) {
    reason = e.what();
  } catch (const TimeoutExpired& e) {
    reason = e.what();
  } catch (...) {
    // A stop met inside the wait for the base surfaces as the loop's own abort.
    rethrow_as_category(std::current_exception());
  }
  if (reason)
    throw ValidationError("Zmiany zapisano, ale nie potwierdzono restartu końcowego: " + *reason);
  co_await progress("Personalizacja zakończona. Baza uruchomiona ponownie po zapisaniu zmian.");
  Json result = Json::object();
  result["restarted"] = true;
  co_return result;
}

void PersonalizationReceiver::release(const Json& data) {
  if (!upload_)
    return;
  const auto local = get(data).local;
  // Dropping the upload waits for a chunk still being written, which would recreate the file.
  upload_.reset();
  std::error_code ec;
  std::filesystem::remove(local, ec);
}

}  // namespace drovane
