// The account commands of the front end: sign-in and sign-out, the own
// profile, registration and passwords, users, profile images and credit
// transfers. Each sends one request to the maker's web service; only
// sign-in and sign-out change the settings record, each in one
// transaction, and only the profile image writes a file. The commands that
// act for the signed-in account (the own profile, credits, the user list)
// send nothing while nobody is signed in.
#include <filesystem>

#include <fmt/format.h>

#include "handlers/handlers.h"
#include "huggingface/media_requests.h"
#include "lib/api_answers.h"
#include "lib/console.h"
#include "qiro/api/user_api.h"
#include "qiro/base/try.h"
#include "qiro/core/files/output_files.h"
#include "qiro/core/queue_db.h"
#include "qiro/json/reader.h"
#include "qiro/json/writer.h"
#include "qiro/operations/boundary.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

using operations::ApiConfiguration;
using operations::ApiError;

// Sign-in answers with this fixed text when the settings update fails, where sign-out passes on
// the store's own message.
constexpr std::string_view kSettingsUnreadable = "Could not read account settings";
// A profile image larger than this is refused before anything is written.
constexpr std::uint64_t kMaxProfileImageBytes = 16u << 20;
// Sits under `renders` in the data root; api_get_profile_image creates it on demand.
constexpr std::string_view kProfileImageFolder = "profile-images";

// Builds the configuration with no key at all, so sign-in and registration need no stored account
// and send none. A failure is already worded for the page, with the command's name, and
// QIRO_CO_TRY can hand it straight back.
Arg<ApiConfiguration> keyless_configuration(CommandContext& ctx) {
  auto config = operations::api_configuration_with_key(ctx.runtime().executor(), std::nullopt);
  if (!config) return std::unexpected(api_failure(ctx.name(), config.error()));
  return std::move(*config);
}

// Each endpoint has its own error type E; this folds any of them into ApiError and then into the
// text for the page. The error is taken by value and callers move it out of their answer, so that
// answer must not be read afterwards.
template <typename E>
std::string failure_of(CommandContext& ctx, operations::ClientError<E> error) {
  return api_failure(ctx.name(), ApiError::from_client_error(std::move(error)));
}

// Trades the input for a token at the service, then stores the token as the API key that
// stored_key_configuration can pick up for later commands. The page gets null, never the token. A
// refused sign-in returns before the settings are touched, so an earlier key stays in place.
runtime::Task<CommandReply> api_login(CommandContext& ctx) {
  QIRO_CO_TRY(input, ctx.record<core::ApiLoginRequest>("input", core::api_login_request_from_value));
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(config, keyless_configuration(ctx));
  auto answer = co_await api::api_login_post(config, input);
  if (!answer) co_return std::unexpected(failure_of(ctx, std::move(answer.error())));
  // Only the key changes, read and written in one transaction so that a
  // settings change made meanwhile is not lost.
  auto job = [db, token = std::move(answer->token)]() -> CommandReply {
    auto stored = core::settings_update(*db, [&](core::QiroSettings& s) { s.tovanel_settings.api_key = token; });
    // By now the service has accepted the sign-in, but the page still gets an error: without a
    // stored token the next command would not be signed in.
    if (!stored) return std::unexpected(std::string(kSettingsUnreadable));
    return reply_null();
  };
  co_return co_await blocking(ctx, std::move(job));
}

runtime::Task<CommandReply> api_logout(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  // Must stay ahead of the reset: the configuration carries the stored key, which the request
  // below still needs once the record has been reset.
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  // The local sign-out stands whatever the service answers.
  auto reset = [db]() -> CommandReply {
    if (auto done = core::settings_reset(*db); !done) return std::unexpected(done.error().message);
    return reply_null();
  };
  auto cleared = co_await blocking(ctx, std::move(reset));
  // If the local reset fails, the service is not contacted, so the key still in the settings is
  // not revoked behind the user's back.
  if (!cleared) co_return cleared;
  // The old key goes with the request so that the service can revoke it.
  auto answer = co_await api::logout_post(config);
  // A failure here reaches the page although the local sign-out is already done; it does not mean
  // that the user is still signed in.
  if (!answer) co_return std::unexpected(failure_of(ctx, std::move(answer.error())));
  co_return reply_null();
}

runtime::Task<CommandReply> api_get_me(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  // signed_out yields an error when no one is signed in and nothing otherwise, so this returns
  // before any request is sent.
  if (auto nobody = signed_out(config)) co_return std::unexpected(api_failure(ctx.name(), *nobody));
  auto user = co_await api::api_me_get(config);
  if (!user) co_return std::unexpected(failure_of(ctx, std::move(user.error())));
  // Only the success of this conversion matters: its value is dropped, and the reply is written
  // separately by user_to_json.
  auto checked = operations::serialize_api_result(core::user_to_value(*user));
  if (!checked) co_return std::unexpected(api_failure(ctx.name(), checked.error()));
  co_return reply_json(core::user_to_json(*user));
}

runtime::Task<CommandReply> api_update_me(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(input, ctx.record<core::UpdateUser>("input", core::update_user_from_value));
  // The input is read before the key, so a malformed record is reported first, even when nobody is
  // signed in.
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  if (auto nobody = signed_out(config)) co_return std::unexpected(api_failure(ctx.name(), *nobody));
  auto user = co_await api::api_me_update_post(config, input);
  if (!user) co_return std::unexpected(failure_of(ctx, std::move(user.error())));
  say(core::user_debug(*user));
  // The page receives the user as the service returned it, not an echo of the input it posted.
  co_return reply_json(core::user_to_json(*user));
}

// Creates the account but opens no settings database and keeps no key: the new user is not signed
// in until api_login runs.
runtime::Task<CommandReply> api_register(CommandContext& ctx) {
  QIRO_CO_TRY(input, ctx.record<core::RegisterUser>("input", core::register_user_from_value));
  QIRO_CO_TRY(config, keyless_configuration(ctx));
  auto user = co_await api::register_post(config, input);
  if (!user) co_return std::unexpected(failure_of(ctx, std::move(user.error())));
  say(core::user_debug(*user));
  co_return reply_json(core::user_to_json(*user));
}

// There is no signed_out check, so a user who cannot sign in can still ask for a reset.
runtime::Task<CommandReply> request_reset_password(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(input, ctx.record<core::UserRequestPasswordReset>("input", core::user_request_password_reset_from_value));
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  auto answer = co_await api::password_reset_post(config, input);
  if (!answer) co_return std::unexpected(failure_of(ctx, std::move(answer.error())));
  co_return reply_null();
}

// Completes a reset with the posted input, again without requiring a sign-in. The settings record
// is not changed, so a stored key stays as it was.
runtime::Task<CommandReply> set_password(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(input,
              ctx.record<core::UserActivatePasswordReset>("input", core::user_activate_password_reset_from_value));
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  auto answer = co_await api::password_set_post(config, input);
  if (!answer) co_return std::unexpected(failure_of(ctx, std::move(answer.error())));
  co_return reply_null();
}

runtime::Task<CommandReply> api_get_user_by_id(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  // Sent whether or not somebody is signed in; the service decides what to answer.
  auto user = co_await api::users_id_get(config, id);
  if (!user) co_return std::unexpected(failure_of(ctx, std::move(user.error())));
  co_return reply_json(core::user_to_json(*user));
}

runtime::Task<CommandReply> api_transfer_credit(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(input, ctx.record<core::UserTransferCreditInput>("input", core::user_transfer_credit_input_from_value));
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  // Stops the transfer before anything is posted when nobody is signed in.
  if (auto nobody = signed_out(config)) co_return std::unexpected(api_failure(ctx.name(), *nobody));
  auto answer = co_await api::api_transfer_credits_post(config, input);
  if (!answer) co_return std::unexpected(failure_of(ctx, std::move(answer.error())));
  co_return reply_null();
}

runtime::Task<CommandReply> get_all_users(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  api::UsersQuery query;
  QIRO_CO_TRY(limit, ctx.optional_i32("limit"));
  QIRO_CO_TRY(offset, ctx.optional_i32("offset"));
  QIRO_CO_TRY(sort_field, ctx.optional_text("sortField"));
  QIRO_CO_TRY(sort_direction, ctx.optional_text("sortDirection"));
  QIRO_CO_TRY(search, ctx.optional_text("search"));
  query.limit = limit;
  query.offset = offset;
  query.sort_field = std::move(sort_field);
  query.search = std::move(search);
  // An absent direction leaves the query field unset, while an unknown one such as `up` is refused
  // here, before the key is read or a request sent.
  if (sort_direction) {
    query.sort_direction = api::sort_direction_from_name(*sort_direction);
    if (!query.sort_direction) {
      co_return std::unexpected(ctx.failure(
          "sortDirection", fmt::format("unknown variant `{}`, expected `ASC` or `DESC`", *sort_direction)));
    }
  }
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  // Errors from here on are the plain display text, without the command name that api_get_me
  // passes to api_failure.
  if (auto nobody = signed_out(config)) co_return std::unexpected(operations::api_error_display(*nobody));
  auto users = co_await api::users_get(config, query);
  if (!users) co_return std::unexpected(operations::api_error_display(users.error()));
  co_return reply_json(core::users_to_json(*users));
}

// The answer's bytes: a JSON array of integers 0..255, blanks around it.
std::expected<std::string, std::string> profile_image_bytes(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected("The profile image is not a list of bytes: " + value.error().to_string());
  const json::Array* items = value->as_array();
  // Valid JSON of another kind, such as an object or a string, is refused here.
  if (items == nullptr) return std::unexpected(std::string("The profile image is not a list of bytes"));
  std::string bytes;
  bytes.reserve(items->size());
  for (const json::Value& item : *items) {
    auto b = item.as_u64();
    // One bad item refuses the whole list: 255 passes, 256 does not. An empty list is accepted and
    // gives an empty string.
    if (!b || *b > 255) return std::unexpected(std::string("The profile image is not a list of bytes"));
    bytes.push_back(static_cast<char>(*b));
  }
  return bytes;
}

// Writes the headers as `{name: value, name: value}` with names and values quoted, in list order;
// an empty list gives `{}`.
std::string header_map_debug(const net::Headers& headers) {
  std::string out = "{";
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i) out += ", ";
    out += os::debug_quoted(headers[i].name) + ": " + os::debug_quoted(headers[i].value);
  }
  return out + "}";
}

runtime::Task<CommandReply> api_get_profile_image(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(id, ctx.path_id("id"));
  // Resolved before the request, so a missing data root fails without a download.
  QIRO_CO_TRY(root, ctx.data_root());
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  net::Request request = api::profile_image_request(config, id);
  // The limit applies to the JSON text, not to the decoded image. A byte takes two to four
  // characters with its comma (`7,` or `255,`), so 16 MiB of text holds roughly 4 to 8 MiB of
  // image.
  auto response = co_await config.client->send(std::move(request), kMaxProfileImageBytes);
  if (!response) co_return std::unexpected(response.error().message);
  // Outside 200 to 299 the body is not parsed as an image; its text becomes the error message.
  if (response->status < 200 || response->status > 299) co_return std::unexpected(response->text());

  say("HEADERS " + header_map_debug(response->headers));
  auto disposition = response->header("Content-Disposition");
  say("content_disposition " + (disposition ? os::debug_quoted(*disposition) : std::string("None")));
  auto length = response->header("Content-Length");
  say("content_length " + (length ? os::debug_quoted(*length) : std::string("None")));
  if (!disposition) co_return std::unexpected(std::string("The profile image answer names no file"));
  auto name = content_disposition_filename_regex(*disposition);
  // An empty name is refused as well, since joined to the folder it would name the folder itself
  // and not a file in it.
  if (!name || name->empty()) co_return std::unexpected(std::string("The profile image answer names no usable file"));
  say(fmt::format("api get profile image Raw response bytes: {}", response->body.size()));

  // The answer is read first: nothing is written unless it is a list of
  // bytes, and only the bytes are kept.
  QIRO_CO_TRY(bytes, profile_image_bytes(response->body));
  // The name is moved into the job but the bytes are copied, because the reply below is built from
  // them after the job has run.
  auto job = [folder = std::filesystem::path(root) / "renders" / kProfileImageFolder, file = std::move(*name),
              bytes]() -> CommandReply {
    // With an error code the call reports failure instead of throwing, and a folder that already
    // exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("Could not create {}: {}", folder.string(), ec.message()));
    // Through a temporary file and a rename: the file is either the old
    // one or complete.
    auto written = files::replace_file((folder / file).string(), ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), files::FileMode::kPlain);
    if (!written) return std::unexpected(written.error().message);
    return reply_null();
  };
  auto saved = co_await blocking(ctx, std::move(job));
  // The page gets the image only once the file is in place; a failed write is the whole answer.
  if (!saved) co_return saved;
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    // Without the cast a platform with signed char would print byte 255 as -1. With it, the reply
    // repeats the values that profile_image_bytes accepted.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  co_return reply_json(out + "]");
}

}  // namespace

// The handlers have no linkage outside this file, so this table is the way to reach them. The
// strings are the names callers use: changing one still compiles but breaks the front end.
void bind_user_commands(CommandTable& table) {
  table.bind("api_login", api_login);
  table.bind("api_logout", api_logout);
  table.bind("api_get_me", api_get_me);
  table.bind("api_update_me", api_update_me);
  table.bind("api_register", api_register);
  table.bind("request_reset_password", request_reset_password);
  table.bind("set_password", set_password);
  table.bind("api_get_user_by_id", api_get_user_by_id);
  table.bind("api_transfer_credit", api_transfer_credit);
  table.bind("api_get_profile_image", api_get_profile_image);
  table.bind("get_all_users", get_all_users);
}

}  // namespace qiro::app
