#pragma once

#include <memory>

#include "common/async.hpp"
#include "common/json.hpp"
#include "personalization/personalization_receiver.hpp"
#include "personalization/welmira.hpp"

namespace drovane {

// The personalization receiver that also installs the approved protection-app build: for that
// kind it does the work of begin, commit and finish itself; every other kind goes to the
// receiver it derives from, unchanged, but for one thing: any accepted finish after a successful
// protection-app commit also confirms the app's shortcut after its restart.
//
// The commit installs the package over the old app with its data kept, checks the installed
// version, stages the package and its shortcut tool in welmira::STAGE, restarts the base and runs
// the tool's fix; the finish's restart is the second one, after which the tool confirms the
// shortcut and the staged files are removed. The staged files are read back (SHA-256 on the base
// against the approved digests) before the tool runs as root, every time.
class WelmiraReceiver : public PersonalizationReceiver {
 public:
  static constexpr char kNextStep[] = "Drugi restart i weryfikacja skrótu.";
  static constexpr char kVersion[] = "0.1.20";

  WelmiraReceiver(std::shared_ptr<Device> device, Emit emit, RestartTimings timings = {},
                  WelmiraDigests approved = WelmiraDigests::deployed());

  // For the protection app: checks size and digest ("Nieprawidłowa paczka Welmiry."), that
  // nothing else is staged ("Inna operacja przesyłania już trwa."), root and local space.
  Task<Json> begin(Json data) override;

  // For the protection app: {personalized, sha256, next_step}. Whatever its outcome, nothing is
  // staged afterwards and the local file is gone; what it did on the base stays.
  Task<Json> commit(Json data, Progress progress) override;

  // The finish of every kind, then, when a protection-app commit is waiting for it, the shortcut
  // confirmation: {restarted, welmira_version, shortcut_verified, data_preserved}.
  Task<Json> finish(Json data, Progress progress) override;

  // After a restart: adbd restarted as root, then root looked for until it answers or
  // RestartTimings::root_deadline has passed.
  Task<void> root_after_restart();

  // A protection-app commit has succeeded and its shortcut is not confirmed yet.
  bool welmira_verify_pending = false;

 protected:
  Task<Json> commit_welmira(UploadState& staged, Progress& progress);

 private:
  // The two files in welmira::STAGE still have the approved digests.
  Task<void> check_staged();

  WelmiraDigests approved_;
};

}  // namespace drovane
