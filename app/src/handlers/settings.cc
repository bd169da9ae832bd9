// The settings commands of the front end.
#include "handlers/handlers.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"

namespace qiro::app {

namespace {

using core::QiroSettings;

// What the page sees in place of a stored API key.
constexpr std::string_view kMaskedApiKey = "********";

runtime::Task<CommandReply> get_qiro_settings(CommandContext& ctx) {
  auto db = ctx.system_db();
  if (!db) co_return std::unexpected(db.error());
  auto job = [db = *db]() -> CommandReply {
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
  auto db = ctx.system_db();
  if (!db) co_return std::unexpected(db.error());
  auto edited = ctx.record<QiroSettings>("newSettings", core::qiro_settings_from_value);
  if (!edited) co_return std::unexpected(edited.error());
  auto job = [db = *db, edited = std::move(*edited)]() -> CommandReply {
    auto stored = core::settings_update(*db, [&](QiroSettings& s) { apply_user_fields(s, edited); });
    if (!stored) return std::unexpected(stored.error().message);
    return reply_null();
  };
  co_return co_await blocking(ctx, std::move(job));
}

}  // namespace

void bind_settings_commands(CommandTable& table) {
  table.bind("get_qiro_settings", get_qiro_settings);
  table.bind("update_qiro_settings", update_qiro_settings);
}

}  // namespace qiro::app
