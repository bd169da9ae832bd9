#pragma once
// The reports of a render done for another machine: the step reached, sent
// to the web service's network-render job, and each preview uploaded to it.
// The account's API key goes only in the "X-API-Key" header and never into a
// message. Every request has time-outs, so a silent service delays a step by
// at most their sum.

#include <chrono>
#include <memory>

#include "qiro/core/models/stable_diffusion/generate.h"
#include "vask/database.h"

namespace qiro::app {

struct NetworkReportOptions {
  std::chrono::milliseconds connect_timeout{5'000};
  // The longest wait for any progress of a request or its answer.
  std::chrono::milliseconds idle_timeout{20'000};
  // The whole of one step report, and of one preview upload: past it the
  // request is abandoned and the render goes on.
  std::chrono::milliseconds report_limit{20'000};
  std::chrono::milliseconds upload_limit{60'000};
};

// A reporter that reads the web service's address and the account's key from
// `system_db` at every call (a sign-out applies at once). Fails only when its
// private runtime cannot be started.
std::expected<std::shared_ptr<models::NetworkRenderReporter>, std::string> make_network_render_reporter(
    std::shared_ptr<vask::Database> system_db, NetworkReportOptions options = {});

}  // namespace qiro::app
