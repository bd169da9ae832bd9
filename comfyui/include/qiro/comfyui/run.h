#pragma once
// Renders one render record on a ComfyUI server: queues the workflow held in
// the record's `json_data`, follows the server's events, mirrors progress
// into the stored record, stops on a cancellation and saves the images.
//
// Progress goes into the stored record without holding up the events: each
// step is noted, and one writer on `blocking` stores the newest step noted
// by the time it gets to write (a step that a newer one replaced first is
// skipped), each write a durable commit. When the run returns, the newest
// step is stored and no write of it is still under way.
//
// Cancellation is noticed by those writes and, while the server is silent,
// by re-reading the stored record about every 1.5 s: a stored "CANCEL" asks
// the server to interrupt, stores "CANCELED" and ends with "Cancelled". A
// stored CANCEL or CANCELED is never replaced.
//
// Only events of the prompt this run queued are acted on. The first output
// image goes to the record's `filename`, further ones to "<stem>_<n><ext>"
// beside it; preview ("temp") images are not saved; every file is written
// through a temporary file and a rename. A run that reports success without
// an image, an execution error or an interruption ends with an error.
//
// When the program stops (`stop_requested` turns true) the run asks the
// server to interrupt its prompt and ends with kComfyStoppedText within about
// `stop_poll`, leaving the stored record for its caller to queue again.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qiro/comfyui/client.h"
#include "qiro/core/render_model.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::comfyui {

// The error of a run ended because the program is stopping.
inline constexpr std::string_view kComfyStoppedText = "The render was stopped before it finished";

struct ComfyRunInput {
  core::RenderModelV3 render;
  // The render's key in table `queue`; absent for network renders.
  std::optional<std::string> queue_render_id;
  std::optional<std::string> network_render_id;
  std::shared_ptr<vask::Database> queue_db;
  std::shared_ptr<vask::Database> system_db;
  ComfyClientOptions client_options;
  // How often the stored record is re-read while no event arrives.
  std::chrono::milliseconds cancel_poll{1500};
  // True once the program is stopping; checked at every event and, while
  // the server is silent, every `stop_poll`. May be empty.
  std::function<bool()> stop_requested;
  std::chrono::milliseconds stop_poll{200};
  // Where the server's event stream is read and its messages turned into
  // events; empty: the run's own executor. A pool of threads here lets the
  // reading go on while the run handles the events already read.
  std::optional<runtime::Executor> events_executor;
};

// Success, or the error's display text. Runs in the caller's task; file
// writes go to `blocking`.
runtime::Task<std::expected<void, std::string>> comfyui_run(ComfyRunInput input, runtime::Executor blocking);

// The debug text of a JSON value: Null, Bool(true), Number(1.5),
// String("x"), Array [..], Object {"k": ..}.
std::string json_value_debug(const json::Value& v);

}  // namespace qiro::comfyui
