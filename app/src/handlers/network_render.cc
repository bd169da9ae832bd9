// The network-render commands of the front end: create a job from a render
// record and upload its reference images, read, list, change and delete the
// account's jobs, fetch a reference again, and fetch an output file into
// memory or stream it into a file. The requests that act for the account
// run under the account guard; nothing is sent while nobody is signed in.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "files/confine.h"
#include "handlers/handlers.h"
#include "huggingface/media_requests.h"
#include "lib/api_answers.h"
#include "media_download/media_download.h"
#include "network_render/account_guard.h"
#include "network_render/downloads.h"
#include "network_render/service_url.h"
#include "qiro/api/account.h"
#include "qiro/api/network_render_api.h"
#include "qiro/base/try.h"
#include "qiro/json/writer.h"
#include "qiro/operations/boundary.h"
#include "qiro/operations/upload.h"
#include "qiro/os/utf8.h"

namespace qiro::app {

namespace {

namespace fs = std::filesystem;
using operations::ApiConfiguration;
using operations::ApiError;
using operations::ApiErrorKind;

// The in-memory file fetch: 1 byte to 256 MiB, the whole exchange within
// 120 seconds.
constexpr uint64_t kMaxMediaBytes = 256ull << 20;
// Used twice: as the client's timeouts and as the limit `deadline` sets on the exchange as a
// whole, headers and body together.
constexpr std::chrono::seconds kMediaFetchLimit{120};
// Reference images: regular files of at most this size.
constexpr uint64_t kMaxReferenceBytes = 64ull << 20;
// The streamed file's size limit (the environment setting, else 4 GiB).
constexpr const char* kStreamLimitVariable = "QIRO_MEDIA_STREAM_MAX_BYTES";
// 4 GiB is 4294967296 bytes, more than 32 bits hold; the `ull` keeps the shift in 64 bits.
constexpr uint64_t kDefaultStreamLimit = 4ull << 30;
// Goes into the client's timeouts for a stream. No `deadline` is started there, so this code sets
// no limit on the total time of a large transfer.
constexpr std::chrono::seconds kStreamResponseLimit{30};

std::string error_json(const ApiError& e) { return operations::api_error_to_json(e); }

// A header's value when every byte is visible ASCII or tab.
std::optional<std::string> clean_header(const net::Headers& headers, std::string_view name) {
  // A value with one unfit byte is dropped as a whole, not repaired. The caller sees the same
  // empty result as for a missing header and falls back in the same way.
  auto value = net::find_header(headers, name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return value;
}

// Cancels `token` after `limit` unless `done` is set first.
runtime::Task<void> deadline(std::shared_ptr<std::atomic<bool>> done, net::CancelToken token,
                             std::chrono::milliseconds limit) {
  // Looks at the flag every 50 ms, so the cancel can come about that much late, and the coroutine
  // can outlive the finished fetch by as much. The flag is shared for that reason. The steady
  // clock keeps changes of the system time out of the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done->load()) {
    if (std::chrono::steady_clock::now() >= end) {
      token.cancel();
      co_return;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
  }
}

// The arguments are checked before the sign-in, so a malformed record ends the command without any
// request. The job itself is created inside `run_guarded`, which hands the work its configuration.
runtime::Task<CommandReply> network_render_create(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(input, ctx.record<core::CreateNetworkRender>("input", core::create_network_render_from_value));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
  // The object is therefore moved into `run_guarded`, which has to keep it until the work has
  // finished.
  std::function work = [input](ApiConfiguration c) -> runtime::Task<std::expected<core::NetworkRender, ApiError>> {
    auto job = co_await api::network_render_post(c, input);
    if (!job) co_return std::unexpected(ApiError::from_client_error(std::move(job.error())));
    co_return std::move(*job);
  };
  auto job = co_await run_guarded<core::NetworkRender>(db, config, std::move(work));
  if (!job) co_return std::unexpected(error_json(job.error()));
  co_return reply_json(core::network_render_to_json(*job));
}

// Starts from the stored key and turns it into an authenticated configuration; if that fails, the
// command ends with the JSON error before the job is asked for.
runtime::Task<CommandReply> network_render_get_by_id(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  auto keyed = operations::authenticated_api_configuration(config, ctx.runtime().executor());
  if (!keyed) co_return std::unexpected(error_json(keyed.error()));
  auto job = co_await api::network_renders_id_get(*keyed, id);
  if (!job) co_return std::unexpected(client_failure(ctx.name(), std::move(job.error())));
  co_return reply_json(core::network_render_to_json(*job));
}

// The listing arguments are read before the sign-in, so a bad query costs no request.
runtime::Task<CommandReply> network_render_get_all(CommandContext& ctx) {
  QIRO_CO_TRY(query, list_query_args(ctx));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto jobs = co_await api::network_renders_get(config, query);
  if (!jobs) co_return std::unexpected(client_failure(ctx.name(), std::move(jobs.error())));
  co_return reply_json(core::network_renders_to_json(*jobs));
}

// Takes the paging arguments and two optional text lists, and answers a plain JSON array of ids.
runtime::Task<CommandReply> network_render_get_all_ids(CommandContext& ctx) {
  QIRO_CO_TRY(paging, paging_args(ctx));
  QIRO_CO_TRY(searches, ctx.optional_text_list("searches"));
  QIRO_CO_TRY(search_fields, ctx.optional_text_list("searchFields"));
  api::IdsQuery query;
  query.limit = paging.limit;
  query.offset = paging.offset;
  // The field is moved out of `paging`, which is not read for it again.
  query.sort_field = std::move(paging.sort_field);
  query.sort_direction = paging.sort_direction;
  // A list the caller left out becomes an empty one, so the request code need not tell the two
  // apart.
  query.searches = searches.value_or(std::vector<std::string>{});
  query.search_fields = search_fields.value_or(std::vector<std::string>{});
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto ids = co_await api::network_render_ids_get(config, query);
  if (!ids) co_return std::unexpected(client_failure(ctx.name(), std::move(ids.error())));
  // The comma goes before each id but the first; no ids give [].
  std::string out = "[";
  for (size_t i = 0; i < ids->size(); ++i) {
    if (i) out += ',';
    json::append_string(out, (*ids)[i]);
  }
  co_return reply_json(out + "]");
}

// Success answers a JSON null and not the changed record; a caller that wants the new state reads
// the job again.
runtime::Task<CommandReply> network_render_update(CommandContext& ctx) {
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(input, ctx.record<core::UpdateNetworkRender>("input", core::update_network_render_from_value));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto done = co_await api::network_renders_id_put(config, id, input);
  if (!done) co_return std::unexpected(client_failure(ctx.name(), std::move(done.error())));
  co_return reply_null();
}

// Only the id is needed. As with the update, a failure is worded by `client_failure` with the
// command's name.
runtime::Task<CommandReply> network_render_delete(CommandContext& ctx) {
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto done = co_await api::network_renders_id_delete(config, id);
  if (!done) co_return std::unexpected(client_failure(ctx.name(), std::move(done.error())));
  co_return reply_null();
}

// {"data":[…],"contentType":…,"contentDisposition":…}
std::string media_payload_json(std::string_view bytes, const std::optional<std::string>& type,
                               const std::optional<std::string>& disposition) {
  std::string out;
  // A byte takes up to three digits and a comma, hence four characters each, and 64 more for the
  // keys. It is only an estimate: long header texts make the string grow once more.
  out.reserve(bytes.size() * 4 + 64);
  out += "{\"data\":[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    // The cast keeps the number between 0 and 255. Where `char` is signed, the byte 0xFF would
    // otherwise widen to a huge 64-bit number.
    json::append_u64(out, static_cast<unsigned char>(bytes[i]));
  }
  out += "],\"contentType\":";
  // A header that is missing or was dropped becomes a JSON null, so both keys are present in each
  // answer.
  if (type) json::append_string(out, *type); else out += "null";
  out += ",\"contentDisposition\":";
  if (disposition) json::append_string(out, *disposition); else out += "null";
  return out + "}";
}

// A client for one media request: no redirects, the service's own TLS trust.
std::expected<std::shared_ptr<net::Client>, ApiError> media_client(const ApiConfiguration& config,
                                                                  runtime::Executor executor, net::Timeouts timeouts) {
  net::ClientOptions options;
  // No default headers: the ones to send come from the file request the caller builds.
  options.default_headers = {};
  // A redirect comes back as its 3xx status, which both callers refuse, so the request's headers
  // are not carried on to another address.
  options.redirects = net::RedirectPolicy::none();
  options.timeouts = timeouts;
  // Without a client in the configuration the default TLS settings stay in place.
  if (config.client) options.tls = config.client->options().tls;
  auto client = net::Client::create(executor, options);
  if (!client) return std::unexpected(ApiError::network(std::move(client.error())));
  return std::move(*client);
}

// Collects the file in memory and returns the finished JSON payload. `config` is a reference held
// across the waits, so the caller must keep it alive until the result is there, as
// `network_render_file` does by awaiting it with its own local.
runtime::Task<std::expected<std::string, ApiError>> fetch_network_render_file(const ApiConfiguration& config,
                                                                              runtime::Executor executor,
                                                                              std::string id, uint64_t max_bytes) {
  // Besides bounding memory, this gives the loop below a limit of at least 1 to count against.
  if (max_bytes < 1 || max_bytes > kMaxMediaBytes) co_return std::unexpected(ApiError::boundary("Invalid media size limit"));
  QIRO_CO_TRY(file, operations::network_render_file_request(config, id));
  QIRO_CO_TRY(client, media_client(config, executor, net::Timeouts{kMediaFetchLimit, kMediaFetchLimit}));
  net::Request request;
  request.url = file.url;
  request.headers = file.headers;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The token is handed over before `request` is moved into `open`. Cancelling it stops the
  // exchange at whatever point it has reached.
  boost::asio::co_spawn(executor, deadline(done, request.cancel, kMediaFetchLimit), boost::asio::detached);
  // Sets the flag however the function is left, errors included, so that the detached `deadline`
  // coroutine ends soon after and does not wait out its full limit.
  struct Finish {
    std::shared_ptr<std::atomic<bool>> d;
    ~Finish() { d->store(true); }
  } finish{done};
  auto response = co_await client->open(std::move(request));
  if (!response) co_return std::unexpected(ApiError::network(std::move(response.error())));
  // Any status from 200 to 299 is accepted; redirects end here too, as the client does not follow
  // them.
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(ApiError::http(response->status(), "Media request failed"));
  }
  const auto too_large = ApiError::boundary("Media exceeds the download size limit");
  // A declared length above the limit is refused before any of the body is read. The header can be
  // missing, so the loop checks the real amount as well.
  if (auto length = response->content_length(); length && *length > max_bytes) co_return std::unexpected(too_large);
  auto type = clean_header(response->headers(), "Content-Type");
  auto disposition = clean_header(response->headers(), "Content-Disposition");
  std::string body;
  for (;;) {
    auto piece = co_await response->read_some();
    if (!piece) co_return std::unexpected(ApiError::network(std::move(piece.error())));
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    // Written as a subtraction so that no sum can overflow; the body held so far is at most
    // `max_bytes`, so the difference cannot wrap. With a limit of 10 and 8 bytes held, a piece of
    // 3 is refused because 3 is more than 2.
    if (piece->size() > max_bytes - body.size()) co_return std::unexpected(too_large);
    body.append(*piece);
  }
  co_return media_payload_json(body, type, disposition);
}

// "maxBytes" is the caller's own limit; its range is checked in `fetch_network_render_file`,
// before a request is made.
runtime::Task<CommandReply> network_render_file(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(max_bytes, ctx.u64("maxBytes"));
  QIRO_CO_TRY(config, co_await stored_key_configuration(ctx, db));
  auto payload = co_await fetch_network_render_file(config, ctx.runtime().executor(), std::move(id), max_bytes);
  if (!payload) co_return std::unexpected(error_json(payload.error()));
  co_return reply_json(std::move(*payload));
}

// Signals the request by its id and returns at once. The watch that polls for this signal does the
// rest, and the answer does not say whether such a request was running.
runtime::Task<CommandReply> network_render_stream_release(CommandContext& ctx) {
  QIRO_CO_TRY(id, ctx.text("requestId"));
  cancel_media_request(id);
  co_return reply_null();
}

// --- reference images ----------------------------------------------------------

bool image_signature(std::string_view b) {
  // The length is tested first: a file shorter than the mark gives false, and `substr` is not
  // asked for a position beyond the end.
  auto starts = [&](std::string_view magic, size_t at = 0) { return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic; };
  // "RIFF" alone also starts WAV and AVI files, so the format name at byte 8 is compared too. The
  // marks that contain a zero byte are built with an explicit length, as the text would otherwise
  // end at that byte.
  return starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || (starts("RIFF") && starts("WEBP", 8)) ||
         starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
         starts("\x76\x2f\x31\x01") || starts("GIF87a") || starts("GIF89a");
}

// The reference file's bytes: a regular file (no link), at most 64 MiB,
// that starts like an image. The user picks it wherever it lies (a source
// image from the Pictures folder as much as one in the data root), so an
// absolute path is read where it points; only an image leaves the machine.
// A relative path names a file inside the data root.
std::expected<std::string, ApiError> read_reference(const fs::path& path, const fs::path& data_root) {
  // Tidies "." and ".." in the text of the path without touching the disk. For a relative path
  // this value is replaced by the confined one below.
  fs::path where = path.lexically_normal();
  if (!path.is_absolute()) {
    auto confined = confine_path(data_root.string(), path.string());
    if (!confined) return std::unexpected(ApiError::boundary(confined.error()));
    where = fs::path(*confined);
  }
  // `O_NOFOLLOW` makes the open fail with ELOOP when the last component is a link, which the next
  // lines turn into a message of its own. `O_CLOEXEC` keeps the descriptor from programs started
  // by this process.
  int fd = ::open(where.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(ApiError::boundary("Reference must be a regular file"));
    return std::unexpected(ApiError::io(std::error_code(errno, std::generic_category())));
  }
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor and not the path, so type and size belong to the very file that
  // is read, even if the path is replaced in the meantime.
  if (::fstat(fd, &st) != 0) return std::unexpected(ApiError::io(std::error_code(errno, std::generic_category())));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ApiError::boundary("Reference must be a regular file"));
  // Checked before the buffer is made, so an oversized file costs no memory. A file of exactly 64
  // MiB still passes.
  if (static_cast<uint64_t>(st.st_size) > kMaxReferenceBytes) {
    return std::unexpected(ApiError::boundary("Reference image exceeds 64 MiB"));
  }
  // The buffer has the size seen by `fstat`; bytes added to the file afterwards are not read.
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    // One read may return less than asked for, so the loop goes on from `got` until the buffer is
    // full.
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // An interrupted read has transferred nothing and is simply repeated; this test must stand
    // before the general error return.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ApiError::io(std::error_code(errno, std::generic_category())));
    // The file became shorter since `fstat`; the resize below cuts off the unfilled zero bytes.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  // Comes last because it needs the bytes. An empty file fails here as well.
  if (!image_signature(bytes)) return std::unexpected(ApiError::boundary("Reference is not an image file"));
  return bytes;
}

// Index 0 is the first slot and any other value the second; callers get the index from
// `operations::reference_slot`, which checks the slot number.
std::string_view slot_name(size_t index) { return index == 0 ? kReferenceSlot1 : kReferenceSlot2; }

// Works in a fixed order: settle the file name, read the bytes on the blocking pool, check the
// account again, then choose the content type and send. Nothing has left the machine when one of
// the earlier steps fails.
runtime::Task<std::expected<void, ApiError>> upload_network_render_reference(
    runtime::Runtime& rt, std::shared_ptr<vask::Database> db, ApiConfiguration config, std::string job_id,
    size_t index, std::string path, std::string data_root) {
  fs::path p(path);
  // Removes trailing "/" and "/." so that a name remains: "pics/cat.png/" becomes "pics/cat.png".
  while (!p.empty() && (p.filename().empty() || p.filename() == ".")) {
    // The root folder is its own parent; without this stop the loop would not end.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  const std::string name = p.filename().string();
  // The name is sent along with the upload, so it must be a real one and valid UTF-8.
  if (name.empty() || name == ".." || name == "/" || !os::is_valid_utf8(name)) {
    co_return std::unexpected(ApiError::boundary("Reference must have a valid filename"));
  }
  auto read = [p, data_root] { return read_reference(p, data_root); };
  QIRO_CO_TRY(bytes, co_await rt.spawn_blocking(std::move(read)));
  // Reading can take a while, and the account may have changed since the guard began; checked
  // here, the image is not sent for the wrong account.
  if (!account_unchanged(*db, config)) co_return std::unexpected(ApiError::boundary("Account changed during reference upload"));
  QIRO_CO_TRY(part, operations::upload_content_type(operations::Upload{name, std::move(bytes), std::nullopt}));
  const std::string endpoint(slot_name(index));
  co_return co_await operations::upload_network_render_file(config, rt.executor(), endpoint, job_id, part.file_name,
                                                             part.part);
}

// Checks the arguments and the slot, then runs the upload as guarded work, so both the guard and
// the upload itself watch for a change of account.
runtime::Task<CommandReply> network_render_upload_reference(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(id, ctx.text("id"));
  QIRO_CO_TRY(slot, ctx.u8("slot"));
  QIRO_CO_TRY(path, ctx.text("path"));
  QIRO_CO_TRY(root, ctx.data_root());
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto index = operations::reference_slot(slot);
  if (!index) co_return std::unexpected(error_json(index.error()));
  auto& rt = ctx.runtime();
  // The runtime is held by reference, which works because the command awaits the work and its
  // context lives that long; the other values are copies.
  std::function work = [&rt, db, id, index = *index, path, root](ApiConfiguration c)
      -> runtime::Task<std::expected<bool, ApiError>> {
    QIRO_CO_TRY_VOID(co_await upload_network_render_reference(rt, db, std::move(c), id, index, path, root));
    co_return true;
  };
  // The upload has no result of its own, so the work returns true merely to give the guard a
  // value; it is not used.
  auto done = co_await run_guarded<bool>(db, config, std::move(work));
  if (!done) co_return std::unexpected(error_json(done.error()));
  co_return reply_null();
}

// The way back: downloads the reference held in the given slot and answers, as a JSON string, the
// path it was saved to. The slot is checked before the download begins.
runtime::Task<CommandReply> network_render_retry_reference(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(slot, ctx.u8("slot"));
  QIRO_CO_TRY(root, ctx.data_root());
  auto index = operations::reference_slot(slot);
  if (!index) co_return std::unexpected(error_json(index.error()));
  QIRO_CO_TRY(saved, co_await download_reference_media(ctx.runtime(), id, "img2img", db, std::string(slot_name(*index)), root));
  co_return reply_string(saved);
}

// --- the media stream ------------------------------------------------------------

bool valid_request_id(std::string_view id) {
  // The length of a written UUID, made of hex digits and dashes. The cast below matters because
  // `isxdigit` is undefined for negative values.
  if (id.size() != 36) return false;
  for (char c : id) {
    if (c != '-' && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Read anew for each stream. The whole text has to be a positive number: "1048576" is taken as it
// is, while "10MB", "0" and an empty value fall back to the default.
uint64_t stream_limit() {
  const char* text = ::getenv(kStreamLimitVariable);
  if (text == nullptr || *text == '\0') return kDefaultStreamLimit;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  return end && *end == '\0' && v > 0 ? v : kDefaultStreamLimit;
}

// What one finished stream hands back. `saved` tells a file kept in the renders folder from a
// preview whose folder lasts until it is released; `network_render_stream` decides by it what
// happens next.
struct MediaFile {
  std::string path;
  std::string filename;
  std::string mime;
  bool saved = false;
};

std::string media_file_json(const MediaFile& f) {
  std::string out = "{\"path\":";
  json::append_string(out, f.path);
  out += ",\"filename\":";
  json::append_string(out, f.filename);
  out += ",\"mime\":";
  json::append_string(out, f.mime);
  out += f.saved ? ",\"saved\":true}" : ",\"saved\":false}";
  return out;
}

// Why the stream was stopped from outside, set by its watch.
enum class StreamStop { kNone, kReleased, kAccount };

// Polls the release every few milliseconds and the account every 100 ms
// until `done`; either cancels the transfer's token.
runtime::Task<void> watch_stream(std::shared_ptr<std::atomic<StreamStop>> stop, std::shared_ptr<std::atomic<bool>> done,
                                 std::shared_ptr<CancelReceiver> receiver, net::CancelToken token,
                                 std::shared_ptr<vask::Database> db, ApiConfiguration captured) {
  // Starting at the present time makes the first round check the account at once.
  auto next_account = std::chrono::steady_clock::now();
  while (!done->load()) {
    // The release is looked at first, so it is the reason given when both happen within one round.
    if (receiver->poll()) {
      // The reason is stored before the cancel: the transfer may wake up at once, and
      // `network_render_stream` then has to find it.
      stop->store(StreamStop::kReleased);
      token.cancel();
      co_return;
    }
    if (std::chrono::steady_clock::now() >= next_account) {
      if (!account_unchanged(*db, captured)) {
        stop->store(StreamStop::kAccount);
        token.cancel();
        co_return;
      }
      // Spaces the account checks out, as they go to the database, while the cheaper release poll
      // runs on each round.
      next_account = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
    co_await runtime::sleep_for(kCancelPoll);
  }
}

// The transfer of one output file into the renders folder or a preview
// folder. Errors: an ApiError's JSON text or a plain text.
runtime::Task<std::expected<MediaFile, std::string>> stream_render_media(runtime::Runtime& rt, ApiConfiguration config,
                                                                         std::string id, std::string purpose,
                                                                         std::string request_id,
                                                                         std::shared_ptr<vask::Database> db,
                                                                         std::string data_root, net::CancelToken token) {
  auto file = operations::network_render_file_request(config, id);
  if (!file) co_return std::unexpected(error_json(file.error()));
  auto client = media_client(config, rt.executor(), net::Timeouts{kStreamResponseLimit, kStreamResponseLimit});
  if (!client) co_return std::unexpected(error_json(client.error()));
  net::Request request;
  request.url = file->url;
  request.headers = file->headers;
  // The token the watch holds, so a release also stops a connection that is still being opened.
  request.cancel = token;
  auto response = co_await (*client)->open(std::move(request));
  if (!response) {
    // A timeout gets a wording of its own; other failures are passed on as network errors.
    if (response.error().kind == net::ErrorKind::kTimeout) {
      co_return std::unexpected(error_json(ApiError::boundary("Media server did not respond")));
    }
    co_return std::unexpected(error_json(ApiError::network(std::move(response.error()))));
  }
  // Only 200 will do here: a 206, for instance, would carry just a part of the file.
  if (response->status() != 200) co_return std::unexpected(error_json(ApiError::http(response->status(), "Media request failed")));
  std::string name;
  // The name is looked for in steps: the regular parser, then the looser pattern, then
  // "output-<id>.bin" when neither gives one.
  if (auto disposition = clean_header(response->headers(), "Content-Disposition")) {
    if (auto n = operations::disposition_file_name(*disposition)) {
      name = *n;
    } else if (auto plain = content_disposition_filename_regex(*disposition)) {
      name = *plain;
    }
  }
  if (name.empty()) name = "output-" + id + ".bin";
  // The name may come from the server, so it is cleaned before it becomes part of a path.
  name = safe_file_name(name);
  MediaFile out;
  out.mime = clean_header(response->headers(), "Content-Type").value_or("application/octet-stream");
  // `network_render_stream` lets only "download" and "preview" through, so false means a preview.
  out.saved = purpose == "download";
  std::string folder;
  if (out.saved) {
    // Creating the folder touches the disk and is done on the blocking pool. A folder that already
    // exists is no error.
    folder = (fs::path(data_root) / "renders").string();
    auto make = [folder] {
      std::error_code ec;
      fs::create_directories(folder, ec);
      return ec;
    };
    auto made = co_await rt.spawn_blocking(std::move(make));
    if (made) co_return std::unexpected(made.message());
  } else {
    // mkdtemp makes the folder 0700: the preview is this user's alone.
    std::string pattern = (fs::temp_directory_path() / "qiro-media-preview-XXXXXX").string();
    // `mkdtemp` writes the real name over the X characters, so `pattern` must be a writable string
    // and is copied to `folder` only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) co_return std::unexpected(std::string(std::strerror(errno)));
    folder = pattern;
    // Ties the folder to the request before anything is written into it. From here on this
    // function removes only the file on failure; the folder goes with the request.
    QIRO_CO_TRY_VOID(attach_preview_dir(request_id, TempFolder(folder)));
  }
  // Yields a name not yet taken and claims it with an empty file, so two transfers of the same
  // name get different targets.
  auto target = operations::unique_output_path(folder, name);
  if (!target) co_return std::unexpected(error_json(target.error()));
  // `overwrite` has to be true because the claimed, empty file already stands at the target.
  MediaDownload what{.target = target->string(), .overwrite = true, .max_bytes = stream_limit()};
  auto done = co_await download_media_to_file(std::move(*response), token, what, db, config);
  std::error_code ec;
  if (!done) {
    fs::remove(*target, ec);  // the claimed name, left empty
    co_return std::unexpected(error_json(done.error()));
  }
  // A last look after the final byte: a change the watch has not seen yet still keeps the file
  // from staying under another account.
  if (!account_unchanged(*db, config)) {
    fs::remove(*target, ec);
    co_return std::unexpected(std::string("Account changed during download"));
  }
  out.path = target->string();
  // Taken from the target and not from the header, since making the name unique can have changed
  // it.
  out.filename = target->filename().string();
  co_return out;
}

// Checks the request, registers it, runs the transfer next to a watch and then settles who cleans
// up. The watch, the transfer and this function share the cancel token, the stop reason and the
// finished flag.
runtime::Task<CommandReply> network_render_stream(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(request_id, ctx.text("requestId"));
  QIRO_CO_TRY(purpose, ctx.text("purpose"));
  QIRO_CO_TRY(root, ctx.data_root());
  // Both values are checked before the settings are read or the request is registered.
  if (!valid_request_id(request_id) || (purpose != "download" && purpose != "preview")) {
    co_return std::unexpected(std::string("Invalid media request"));
  }
  auto executor = ctx.runtime().executor();
  // Reading the settings means database work, so it is done on the blocking pool.
  auto read = [db, executor] { return api::api_configuration_from_settings(executor, *db); };
  QIRO_CO_TRY(config, co_await ctx.runtime().spawn_blocking(std::move(read)));
  // Comes after the steps that can return early, so those leave no registration behind. Past this
  // point, each way out either cancels the registration or passes it to the preview watch.
  QIRO_CO_TRY(registered, register_media_request(request_id));
  auto receiver = std::make_shared<CancelReceiver>(std::move(registered));

  auto stop = std::make_shared<std::atomic<StreamStop>>(StreamStop::kNone);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  net::CancelToken token;
  // Runs detached beside the transfer, so it is given shared pointers and copies and does not
  // depend on this coroutine's locals.
  boost::asio::co_spawn(executor, watch_stream(stop, finished, receiver, token, db, config), boost::asio::detached);
  auto result = co_await stream_render_media(ctx.runtime(), config, id, purpose, request_id, db, root, token);
  // Tells the watch to stop. It may still be asleep and notice a little later, which its shared
  // pointers allow.
  finished->store(true);
  // A stop reason outranks the transfer's own outcome: a file completed just as the release came
  // in is removed, and a cancelled transfer is reported by its cause and not as a network error.
  if (StreamStop why = stop->load(); why != StreamStop::kNone) {
    std::error_code ec;
    // The form with an error code does not throw, so a file that is already gone does no harm.
    if (result) fs::remove(result->path, ec);
    result = std::unexpected(std::string(why == StreamStop::kReleased ? "Media request canceled"
                                                                       : "Account changed during download"));
  }
  // A failed stream and a saved file need no further watching, so the registration ends here. For
  // a failed preview this also lets go of the folder tied to the request.
  if (!result || result->saved) {
    cancel_media_request(request_id);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return reply_json(media_file_json(*result));
  }
  // A preview stays with its folder until the front end releases it.
  boost::asio::co_spawn(executor, watch_preview_release(std::move(*receiver), request_id, db, config),
                        boost::asio::detached);
  co_return reply_json(media_file_json(*result));
}

}  // namespace

// Binds the handlers directly, as each already has the signature the table expects. They are
// coroutines that take the context by reference, so it must stay alive until the task has
// finished.
void bind_network_render_commands(CommandTable& table) {
  table.bind("network_render_create", network_render_create);
  table.bind("network_render_get_by_id", network_render_get_by_id);
  table.bind("network_render_get_all", network_render_get_all);
  table.bind("network_render_get_all_ids", network_render_get_all_ids);
  table.bind("network_render_update", network_render_update);
  table.bind("network_render_delete", network_render_delete);
  table.bind("network_render_file", network_render_file);
  table.bind("network_render_stream", network_render_stream);
  table.bind("network_render_stream_release", network_render_stream_release);
  table.bind("network_render_upload_reference", network_render_upload_reference);
  table.bind("network_render_retry_reference", network_render_retry_reference);
}

}  // namespace qiro::app
