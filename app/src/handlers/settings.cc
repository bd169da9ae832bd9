// The settings commands of the front end.
#include "handlers/handlers.h"
#include "network_render/worker.h"
#include "qiro/base/try.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"

namespace qiro::app {

namespace {

using core::QiroSettings;

// What the page sees in place of a stored API key.
constexpr std::string_view kMaskedApiKey = "********";

runtime::Task<CommandReply> get_qiro_settings(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  auto job = [db]() -> CommandReply {
    auto s = core::settings_get(*db);
    if (!s) return std::unexpected(s.error().message);
    // The page learns whether someone is signed in, never the key itself.
    if (!s->tovanel_settings.api_key.empty()) s->tovanel_settings.api_key = std::string(kMaskedApiKey);
    s->tovanel_settings.password.clear();
    return core::qiro_settings_to_json(*s);
  };
  co_return co_await blocking(ctx, std::move(job));
}

// The page edits where renders run, the serving and download flags, the
// preview count and the ComfyUI address. The account and the rendering
// status belong to the native side: a page's copy of them may be stale
// (signed in or out, a render started meanwhile) and is never stored.
void apply_user_fields(QiroSettings& stored, const QiroSettings& edited) {
  stored.render_location = edited.render_location;
  stored.serve_render_worker = edited.serve_render_worker;
  stored.num_previews = edited.num_previews;
  stored.auto_download_images = edited.auto_download_images;
  stored.serve_nr_comfy = edited.serve_nr_comfy;
  stored.comfy_url = edited.comfy_url;
}

runtime::Task<CommandReply> update_qiro_settings(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(edited, ctx.record<QiroSettings>("newSettings", core::qiro_settings_from_value));
  using Stored = std::expected<std::pair<QiroSettings, std::optional<operations::ApiConfiguration>>, std::string>;
  auto executor = ctx.runtime().executor();
  auto job = [db, edited = std::move(edited), executor]() -> Stored {
    auto stored = core::settings_update(*db, [&](QiroSettings& s) { apply_user_fields(s, edited); });
    if (!stored) return std::unexpected(stored.error().message);
    // The report below signs in with the stored key: the page's copy of
    // the account is masked and never stored.
    auto config = authorized_api_config(executor, *db);
    const bool report = config && signed_in(*config);
    return std::pair{std::move(*stored), report ? std::optional(std::move(*config)) : std::nullopt};
  };
  QIRO_CO_TRY(stored, co_await ctx.runtime().spawn_blocking(std::move(job)));
  // Best effort: the web service learns whether this machine serves; the
  // answer waits for it, and no failure of it is reported.
  if (stored.second) co_await report_serving_flags(std::move(*stored.second), std::move(stored.first));
  co_return reply_null();
}

}  // namespace

void bind_settings_commands(CommandTable& table) {
  table.bind("get_qiro_settings", get_qiro_settings);
  table.bind("update_qiro_settings", update_qiro_settings);
}

}  // namespace qiro::app
