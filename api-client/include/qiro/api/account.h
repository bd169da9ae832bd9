#pragma once
// The web-service configuration built from the stored settings: the
// signed-in account's key, read afresh for every operation.

#include <expected>
#include <string>

#include "qiro/operations/configuration.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::api {

// The default configuration with the stored `api_key` attached unchanged,
// an empty key included: whether it signs anyone in is decided by
// `api_key_header_value` or by the service. Fails with the settings read's
// text, or with the client's when it cannot be built.
std::expected<operations::ApiConfiguration, std::string> account_api_configuration(runtime::Executor executor,
                                                                                   vask::Database& system_db);
// The same configuration, for the background work and the commands that
// take the core's reader.
std::expected<operations::ApiConfiguration, std::string> api_configuration_from_settings(runtime::Executor executor,
                                                                                         vask::Database& system_db);

}  // namespace qiro::api
