#pragma once
// Registering a machine as a worker of a farm on the maker's web service.
// A cloud worker is simply created; every other registration is this
// desktop: its machine identity and GPU are read, a desktop worker that
// already carries the identity is reused (moved to the requested farm when
// it belongs to another), and only a machine without one gets a new worker.
// So one desktop keeps one worker record however often it registers.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qiro/core/web_farms.h"
#include "qiro/operations/configuration.h"
#include "qiro/runtime/runtime.h"
#include "system/system_info.h"
#include "vask/database.h"

namespace qiro::app {

inline constexpr std::string_view kNoGpuMessage =
    "No GPU memory detected. Check that the NVIDIA driver is available, then retry. Existing workers have been "
    "kept.";
inline constexpr std::string_view kNoDesktopIdentityMessage = "Could not identify this desktop";
// Workers asked for per page of the machine search.
inline constexpr int32_t kWorkerSearchPage = 50;

struct WorkerRegistration {
  std::optional<std::string> name;
  std::optional<std::string> farm_id;
  std::optional<core::WorkerKind> kind;
  std::optional<core::CloudConfig> cloud_config;
  std::optional<bool> serve_cloud;
  std::optional<float> idle_shutdown_secs;
};

// Where the desktop road reads the machine: the machine-id file and the
// NVIDIA library (tests point both elsewhere).
struct MachineProbe {
  std::string machine_id_file = kMachineIdFile;
  std::string nvml_library = kNvmlLibrary;
};

// The creation body: name, farm id and kind copied; the cloud configuration
// only for kind CLOUD; {serve_cloud} only for kind PEER with a flag; the
// idle time when given. Machine, memory and GPU are left for the caller.
core::CreateWorker worker_registration_body(const WorkerRegistration& r);

// Pages through GET /workers (limit 50, sort_field "_id", DESC, search the
// identifier in "machine_id") until a worker of kind PEER whose machine_id
// is `machine_id` byte for byte turns up; none after a short page or a full
// page of ids seen before (a service that ignores the offset).
runtime::Task<std::expected<std::optional<core::Worker>, operations::ApiError>> find_worker_by_machine_id(
    const operations::ApiConfiguration& config, std::string machine_id);

// The registration, on the settings read once at its start (a sign-out
// meanwhile does not stop it). Gives the worker, or the failure text: the
// ApiError's JSON text, or a plain text for an unreadable settings record,
// a machine without GPU memory and an unreadable machine identity.
runtime::Task<std::expected<core::Worker, std::string>> register_worker(runtime::Runtime& rt,
                                                                        std::shared_ptr<vask::Database> system_db,
                                                                        WorkerRegistration registration,
                                                                        MachineProbe probe);

}  // namespace qiro::app
