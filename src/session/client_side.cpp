#include "session/client_side.hpp"

#include "device/device.hpp"

namespace drovane {

namespace {

constexpr const char* kServiceOperations[] = {
    "app_maps_status", "app_install_maps", "language_status", "language_install",
    "language_enable", "language_disable", "sos_status",      "sos_install",
    "help_status",     "help_install",
};

Task<Json> ping(const Json&, const ProgressReporter&) {
  Json result = Json::object();
  result["connection"] = "ok";
  co_return result;
}

}  // namespace

ClientSide::ClientSide(std::shared_ptr<Device> device, Emit emit, const SessionSettings& settings)
    : device_(std::move(device)),
      emit_(emit),
      settings_(settings),
      maps_(device_, emit),
      access_(maps_),
      personal_(device_, emit, settings.personal_restart, settings.approved_welmira),
      service_apps_(device_, emit, settings.trusted_payloads, settings.service) {}

// Dropped at the end of a run, after the last request task: the receivers delete their local
// temporary files.
ClientSide::~ClientSide() {
  personal_.close();
  access_.close();
  maps_.close();
}

Catalogue ClientSide::catalogue() {
  const OperationHandler device_info = [this](const Json&, const ProgressReporter&) {
    return this->device_info();
  };
  const OperationHandler map_begin = [this](const Json& request, const ProgressReporter&) {
    return maps_.begin(request);
  };
  const OperationHandler map_chunk = [this](const Json& request,
                                            const ProgressReporter&) -> Task<Json> {
    co_return co_await maps_.chunk(request);
  };
  const OperationHandler map_commit = [this](const Json& request, const ProgressReporter& report) {
    return maps_.commit(request, report);
  };
  const OperationHandler map_list = [this](const Json& request, const ProgressReporter&) {
    return access_.listing(request);
  };
  const OperationHandler map_delete = [this](const Json& request, const ProgressReporter&) {
    return access_.remove(request);
  };
  const OperationHandler map_rename = [this](const Json& request, const ProgressReporter&) {
    return access_.rename(request);
  };
  const OperationHandler map_fetch_begin = [this](const Json& request,
                                                  const ProgressReporter& report) {
    return access_.begin(request, report);
  };
  const OperationHandler map_fetch_chunk = [this](const Json& request,
                                                  const ProgressReporter&) -> Task<Json> {
    co_return access_.chunk(request);
  };
  const OperationHandler map_fetch_end = [this](const Json& request,
                                                const ProgressReporter&) -> Task<Json> {
    co_return access_.end(request);
  };
  Catalogue catalogue = {
      {"ping", OperationGate::none, ping, ""},
      {"device_info", OperationGate::none, device_info, ""},
      {"personal_status", OperationGate::no_map_transfer, personal_handler("personal_status"), ""},
      {"personal_begin", OperationGate::no_map_transfer, personal_handler("personal_begin"), ""},
      {"personal_chunk", OperationGate::no_map_transfer, personal_handler("personal_chunk"), ""},
      {"personal_commit", OperationGate::no_map_transfer, personal_handler("personal_commit"), ""},
      {"personal_abort", OperationGate::no_map_transfer, personal_handler("personal_abort"), ""},
      {"personal_finish", OperationGate::no_map_transfer, personal_handler("personal_finish"), ""},
      {"map_list", OperationGate::no_map_upload, map_list, "odczyt listy map"},
      {"map_delete", OperationGate::no_map_upload, map_delete, "usunięcie paczki"},
      {"map_rename", OperationGate::no_map_upload, map_rename, "zmiana nazwy paczki"},
      {"map_fetch_begin", OperationGate::no_map_upload, map_fetch_begin,
       "przygotowanie paczki do pobrania"},
      {"map_fetch_chunk", OperationGate::no_map_upload, map_fetch_chunk, ""},
      {"map_fetch_end", OperationGate::no_map_upload, map_fetch_end, "pobieranie paczki"},
      {"map_begin", OperationGate::none, map_begin, ""},
      {"map_chunk", OperationGate::none, map_chunk, ""},
      {"map_commit", OperationGate::none, map_commit, ""},
  };
  for (const char* name : kServiceOperations) {
    const OperationHandler service = [this, name](const Json&, const ProgressReporter&) {
      return service_apps_.operation(name);
    };
    catalogue.push_back(ClientOperation{name, OperationGate::none, service, ""});
  }
  return catalogue;
}

OperationHandler ClientSide::personal_handler(std::string_view op) {
  if (op == "personal_status") {
    return [this](const Json&, const ProgressReporter&) -> Task<Json> {
      co_await personal_.require_root();
      Json result = Json::object();
      result["personalization"] = "Dostęp root potwierdzony; gotowy do personalizacji.";
      result["final_restart"] = true;
      co_return result;
    };
  }
  if (op == "personal_begin") {
    return
        [this](const Json& request, const ProgressReporter&) { return personal_.begin(request); };
  }
  if (op == "personal_chunk") {
    return [this](const Json& request, const ProgressReporter&) -> Task<Json> {
      co_return co_await personal_.chunk(request);
    };
  }
  if (op == "personal_commit") {
    return [this](const Json& request, const ProgressReporter& report) -> Task<Json> {
      Json result = co_await personal_.commit(request, report);
      // Only a commit that succeeded can be finished by a restart.
      personal_.committed.insert(request.at("upload_id").get<std::string>());
      co_return result;
    };
  }
  if (op == "personal_abort") {
    // Nothing on the base is touched: a staged upload lives only here until its commit.
    return [this](const Json& request, const ProgressReporter&) -> Task<Json> {
      personal_.release(request);
      Json result = Json::object();
      result["released"] = true;
      co_return result;
    };
  }
  return [this](const Json& request, const ProgressReporter& report) {
    return personal_.finish(request, report);
  };
}

TransferStaging ClientSide::staging() const {
  TransferStaging staging;
  staging.map_upload = maps_.upload().has_value();
  staging.map_fetch = access_.fetch().has_value();
  return staging;
}

Task<Json> ClientSide::device_info() {
  emit_("status", "Serwis odczytuje informacje o bazie…");
  co_return co_await with_timeout(device_->info(), settings_.device_info_deadline);
}

}  // namespace drovane
