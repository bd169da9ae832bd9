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
// A network render (a `network_render_id` and a `reporter`) reports its
// steps to the job through the render-run module in the same way: after
// the stored record's write, if any, the newest step noted goes to the job,
// each step once and only when it is higher than the last one reported (a
// later node's progress that starts again from 1 is not reported). A report
// that finds the job withdrawn (its requester paused or deleted it) stops
// the run as a cancellation does, without touching the stored record.
//
// Cancellation is noticed by those writes and, while the server is silent,
// by re-reading the stored record about every 1.5 s: a stored "CANCEL"
// stores "CANCELED", takes the prompt off the server and ends with
// "Cancelled". A stored CANCEL or CANCELED is never replaced. Taking the
// prompt off touches no other client's prompt: while it waits in the
// server's queue it is deleted from there, and only while it executes (as
// the events, or the queue after the deletion, tell) is it interrupted, by
// its id.
//
// Only events of the prompt this run queued are acted on. Every image of
// every executed node is saved, previews ("temp") included: the first goes
// to the record's `filename`, further ones to "<stem>_<n><ext>" beside it;
// every file is written through a temporary file and a rename. A run that
// reports success without an image, an execution error (its note names the
// node and the exception) or an interruption ends with an error.
//
// After the event stream reconnects, events may have been lost, and a
// restarted server forgets its prompts: the run asks the server's queue
// and history. It keeps waiting while the prompt is queued or executes,
// saves what the history holds of a prompt that finished (and ends as the
// prompt ended), and ends with kComfyPromptForgottenText when the server
// knows the prompt no longer.
//
// While the server cannot be reached (a reconnection failed) the stored
// record's note says so (kComfyUnreachableNote); once connected again, and
// when the run ends, the note is what it was before.
//
// When the program stops (`stop_requested` turns true) the run takes its
// prompt off the server as a cancellation does and ends with
// kComfyStoppedText within about `stop_poll`, leaving the stored record for
// its caller to queue again.
//
// Taking the prompt off waits for the server's answers only briefly
// (`withdraw_timeouts`), and asks nothing more of a server that let one of
// them time out: a server that stopped answering (its process stopped, not
// dead) does not hold up the end of a cancelled or stopped run, nor the
// renders queued after it. The prompt is then left behind (see
// note_prompt_left_behind) for the next clearing of the queue.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qiro/comfyui/client.h"
#include "qiro/core/render_model.h"
#include "qiro/core/render_run/render_run.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::comfyui {

// The error of a run ended because the program is stopping.
inline constexpr std::string_view kComfyStoppedText = core::kRunStoppedText;
// The error of a run whose server, asked after a reconnection, knows its
// prompt neither in its queue nor in its history.
inline constexpr std::string_view kComfyPromptForgottenText =
    "The ComfyUI server no longer knows this render's prompt (it was restarted or the prompt was removed); "
    "the render did not finish";

// The note of a render whose server cannot be reached, for the server's
// address and the failure of the last reconnection.
std::string comfy_unreachable_note(std::string_view address, std::string_view failure);

struct ComfyRunInput {
  core::RenderModelV3 render;
  // The render's key in table `queue`; absent for network renders.
  std::optional<std::string> queue_render_id;
  std::optional<std::string> network_render_id;
  std::shared_ptr<vask::Database> queue_db;
  std::shared_ptr<vask::Database> system_db;
  ComfyClientOptions client_options;
  // Where the steps of a network render go; used only with
  // `network_render_id`. Its calls block, and are made on `blocking`, one at
  // a time.
  std::shared_ptr<core::NetworkRenderReporter> reporter;
  // How often the stored record is re-read while no event arrives.
  std::chrono::milliseconds cancel_poll{1500};
  // True once the program is stopping; checked at every event and, while
  // the server is silent, every `stop_poll`. May be empty.
  std::function<bool()> stop_requested;
  std::chrono::milliseconds stop_poll{200};
  // Each request that takes the prompt off the server after a cancel or a
  // stop waits this long to connect and for the answer.
  net::Timeouts withdraw_timeouts{.connect = std::chrono::seconds(5), .idle = std::chrono::seconds(5)};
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
