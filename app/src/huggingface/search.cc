/*
 * Fetches the hub's model list over HTTP, turns the answer into records and writes such records
 * back as JSON. The field tables serve both directions: the descriptions at the end bind each
 * table to its type, and the list reader and writer work through them. A search joins the client's
 * base address and the set parameters into a URL, sends one request, checks the status and then
 * reads the body. An answer with a bad status is an error of the API kind; a failed client, a
 * failed send and an unreadable body are all of the HTTP kind.
 */
#include "huggingface/search.h"

#include <array>
#include <cstdlib>

#include "qiro/base/try.h"
#include "qiro/operations/client_error.h"
#include "qiro/hub/client.h"
#include "qiro/net/http.h"
#include "qiro/net/url.h"

namespace qiro::app {

namespace {

using json::field;
using json::Presence;

// Any JSON value, kept whole.
struct AnyKind {
  using Type = json::Value;
  static std::string_view expected() { return "any value"; }
  static json::Result<Type> read_value(const json::Value& v) { return v; }
  // No type is demanded here, so a failure can come only from the reader itself; the scratch
  // buffer is not needed.
  static json::Result<Type> read_text(json::TextReader& r, std::string&) { return r.read_value(); }
  static void write(json::Writer& w, const Type& v) { w.value(v); }
  static void debug(std::string& out, const Type& v) { out += json::to_text(v); }
};

// A file entry may lack its `lfs` object, but one that is present must carry all three members.
constexpr std::array<json::FieldDesc<LfsInfo>, 3> kLfsFields{
    field<&LfsInfo::size, json::U64Kind>("size", Presence::kRequired),
    field<&LfsInfo::sha256, json::TextKind>("sha256", Presence::kRequired),
    field<&LfsInfo::pointer_size, json::U64Kind>("pointer_size", Presence::kRequired),
};

constexpr std::array<json::FieldDesc<ModelFile>, 4> kModelFileFields{
    field<&ModelFile::rfilename, json::TextKind>("rfilename", Presence::kRequired),
    field<&ModelFile::size, json::U64Kind>("size"),
    field<&ModelFile::blob_id, json::TextKind>("blob_id"),
    field<&ModelFile::lfs, json::RecordKind<LfsInfo>>("lfs"),
};

using I = ModelListInfo;
// Only `id` is required. The key texts are the spelling on the wire for reading and writing alike,
// so changing one alters both what is understood from the hub and what is handed on. `private` is
// a C++ keyword, hence the member `private_`.
constexpr std::array<json::FieldDesc<I>, 13> kModelFields{
    field<&I::id, json::TextKind>("id", Presence::kRequired),
    field<&I::author, json::TextKind>("author"),
    field<&I::sha, json::TextKind>("sha"),
    field<&I::createdAt, json::TextKind>("createdAt"),
    field<&I::lastModified, json::TextKind>("lastModified"),
    field<&I::private_, json::BoolKind>("private"),
    field<&I::downloads, json::U64Kind>("downloads"),
    field<&I::likes, json::U64Kind>("likes"),
    field<&I::tags, json::ListKind<json::TextKind>>("tags"),
    field<&I::pipeline_tag, json::TextKind>("pipeline_tag"),
    field<&I::library_name, json::TextKind>("library_name"),
    field<&I::config, AnyKind>("config"),
    field<&I::siblings, json::ListKind<json::RecordKind<ModelFile>>>("siblings"),
};

}  // namespace

HubApiClient hub_api_client() {
  HubApiClient c{std::string(hub::kDefaultEndpoint), {}};
  // A variable that is set but empty counts as unset and leaves the default in place.
  if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint != nullptr && *endpoint != '\0') {
    // The request path brings its own leading slash, so "host//" is cut to "host" and yields
    // "host/api/models".
    c.base = endpoint;
    while (c.base.ends_with('/')) c.base.pop_back();
  }
  return c;
}

std::string HubApiError::text() const {
  return (kind == Kind::kHttp ? "HTTP error: " : "API error: ") + message;
}

std::vector<std::pair<std::string, std::string>> models_list_query(const core::ModelsListParams& p) {
  std::vector<std::pair<std::string, std::string>> q;
  // Only an unset field is left out; a field set to the empty text still gives a pair with an
  // empty value.
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) q.emplace_back(key, *v);
  };
  text("search", p.search);
  text("author", p.author);
  text("filter", p.filter);
  text("sort", p.sort);
  text("direction", p.direction);
  if (p.limit) q.emplace_back("limit", std::to_string(*p.limit));
  // An explicit false is sent as "false", which differs from sending no pair at all.
  if (p.full) q.emplace_back("full", *p.full ? "true" : "false");
  if (p.config) q.emplace_back("config", *p.config ? "true" : "false");
  return q;
}

json::Result<std::vector<ModelListInfo>> read_model_list(std::string_view text) {
  json::TextReader r(text);
  std::string scratch;
  auto list = json::ListKind<json::RecordKind<ModelListInfo>>::read_text(r, scratch);
  if (!list) return list;
  // The list reader stops after the closing bracket, so this check is what refuses an answer such
  // as `[] x`.
  QIRO_TRY_VOID(r.finish());
  return list;
}

std::string write_model_list(const std::vector<ModelListInfo>& models) {
  std::string out;
  json::Writer w(out);
  json::ListKind<json::RecordKind<ModelListInfo>>::write(w, models);
  return out;
}

// Both parameters are taken by value so that the coroutine owns them while it is suspended,
// whatever the caller does with its own.
runtime::Task<std::expected<std::vector<ModelListInfo>, HubApiError>> list_models(HubApiClient client,
                                                                                  core::ModelsListParams params) {
  std::string url = client.base + "/api/models";
  auto query = models_list_query(params);
  if (!query.empty()) url += "?" + net::form_encode_pairs(query);
  net::ClientOptions options;
  options.tls = client.tls;
  auto http = net::Client::create(co_await boost::asio::this_coro::executor, std::move(options));
  if (!http) co_return std::unexpected(HubApiError{HubApiError::Kind::kHttp, http.error().message});
  net::Request request;
  // Copied rather than moved, because the failure text below still needs the URL.
  request.url = url;
  auto response = co_await (*http)->send(std::move(request));
  if (!response) {
    co_return std::unexpected(
        HubApiError{HubApiError::Kind::kHttp, "error sending request for url (" + url + ")"});
  }
  // Both ends are inclusive: 200 and 299 pass. A 404 gives "API request failed with status: 404
  // Not Found", and a status without a known phrase ends in "<unknown status code>".
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(HubApiError{
        HubApiError::Kind::kApi, "API request failed with status: " + std::to_string(response->status) + " " +
                                     std::string(operations::status_reason_phrase(static_cast<uint16_t>(response->status)).value_or("<unknown status code>"))});
  }
  auto list = read_model_list(response->body);
  // The reader's own message is dropped here; the caller sees one fixed text for every unreadable
  // body.
  if (!list) co_return std::unexpected(HubApiError{HubApiError::Kind::kHttp, "error decoding response body"});
  co_return std::move(*list);
}

}  // namespace qiro::app

namespace qiro::json {
// The tables sit in an unnamed namespace, so these descriptions have to stay in the same source
// file.
QIRO_JSON_RECORD_DESC(app::LfsInfo, "LfsInfo", app::kLfsFields)
QIRO_JSON_RECORD_DESC(app::ModelFile, "ModelFile", app::kModelFileFields)
QIRO_JSON_RECORD_DESC(app::ModelListInfo, "ModelListInfo", app::kModelFields)
}  // namespace qiro::json
