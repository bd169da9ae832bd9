/*
 * Describes the network-render requests as EndpointCalls and lets `call_endpoint` send them and
 * judge the answers. The list functions share `add_paging` for their common pairs and add their
 * own search pairs after it; the by-id functions share `job_path`. Every call is keyed.
 */
#include "qiro/api/network_render_api.h"

#include "qiro/json/reader.h"

namespace qiro::api {

namespace {

using operations::NetworkRenderIdsGetError;
using operations::NetworkRenderPostError;
using operations::NetworkRendersGetError;
using operations::NetworkRendersIdDeleteError;
using operations::NetworkRendersIdGetError;
using operations::NetworkRendersIdPutError;
using operations::NetworkRendersReadyGetError;

constexpr std::string_view kJobList = "Vec&lt;models::NetworkRender&gt;";

// Has the signature `call_endpoint` expects of a reader, so the list of ids is read like any
// record; a failure here reaches the caller as the endpoint's ClientError.
json::Result<std::vector<std::string>> texts_from_json(std::string_view text) {
  json::TextReader r(text);
  std::string scratch;
  auto list = json::ListKind<json::TextKind>::read_text(r, scratch);
  if (!list) return list;
  // Reading the list is not enough: `finish` must succeed too, otherwise its error replaces the
  // list already read.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return list;
}

// Serves the lists whose paging names have no underscore; `farms_get` needs other names and adds
// its pairs itself. The order of the calls is the order in the URL.
void add_paging(Query& q, const std::optional<int32_t>& limit, const std::optional<int32_t>& offset,
                const std::optional<std::string>& sort_field, const std::optional<SortDirection>& sort_direction) {
  add_pair(q, "limit", limit);
  add_pair(q, "offset", offset);
  add_pair(q, "sort_field", sort_field);
  add_pair(q, "sort_direction", sort_direction);
}

// An empty id gives "/network_renders/", whose last segment is empty and not a dot segment, so
// that request is sent. Callers who must not address the bare collection have to check the id
// first.
std::string job_path(const std::string& id) { return "/network_renders/" + form_encode(id); }

}  // namespace

Answer<core::NetworkRender, NetworkRenderPostError> network_render_post(const ApiConfiguration& config,
                                                                        const core::CreateNetworkRender& body) {
  // Creation uses the singular path with a hyphen, while the other paths here use underscores.
  EndpointCall call{net::Method::kPost, "/network-render", {}, core::create_network_render_to_json(body), true};
  auto result = co_await call_endpoint<core::NetworkRender, NetworkRenderPostError>(
      config, std::move(call), "models::NetworkRender", core::network_render_from_json_text);
  co_return result;
}

Answer<std::vector<core::NetworkRender>, NetworkRendersGetError> network_renders_get(const ApiConfiguration& config,
                                                                                     const ListQuery& query) {
  EndpointCall call{.path = "/network_renders", .keyed = true};
  add_paging(call.query, query.limit, query.offset, query.sort_field, query.sort_direction);
  // The search names are plain here but underscored in `network_renders_ready_get`, which is why
  // they are left out of `add_paging`.
  add_pair(call.query, "search", query.search);
  add_pair(call.query, "search_field", query.search_field);
  auto result = co_await call_endpoint<std::vector<core::NetworkRender>, NetworkRendersGetError>(
      config, std::move(call), kJobList, core::network_renders_from_json_text);
  co_return result;
}

Answer<std::vector<std::string>, NetworkRenderIdsGetError> network_render_ids_get(const ApiConfiguration& config,
                                                                                  const IdsQuery& query) {
  EndpointCall call{.path = "/network_render_ids", .keyed = true};
  add_paging(call.query, query.limit, query.offset, query.sort_field, query.sort_direction);
  // Searches "a" and "b" with the field "name" give searches=a, searches=b, search_fields=name, in
  // that order. The two lengths are not compared, and an empty vector adds nothing.
  for (const auto& s : query.searches) call.query.emplace_back("searches", s);
  for (const auto& s : query.search_fields) call.query.emplace_back("search_fields", s);
  auto result = co_await call_endpoint<std::vector<std::string>, NetworkRenderIdsGetError>(
      config, std::move(call), "Vec&lt;String&gt;", texts_from_json);
  co_return result;
}

Answer<core::NetworkRender, NetworkRendersIdGetError> network_renders_id_get(const ApiConfiguration& config,
                                                                            const std::string& id) {
  EndpointCall call{.path = job_path(id), .keyed = true};
  // The answer must be JSON even with a good status; a text answer fails with the content-type
  // message naming the target.
  auto result = co_await call_endpoint<core::NetworkRender, NetworkRendersIdGetError>(
      config, std::move(call), "models::NetworkRender", core::network_render_from_json_text);
  co_return result;
}

Answer<void, NetworkRendersIdPutError> network_renders_id_put(const ApiConfiguration& config, const std::string& id,
                                                              const core::UpdateNetworkRender& body) {
  // `job_path` encodes the id before `send_endpoint` checks the last segment, so an id of "."
  // fails without a request.
  EndpointCall call{net::Method::kPut, job_path(id), {}, core::update_network_render_to_json(body), true};
  auto result = co_await call_endpoint<NetworkRendersIdPutError>(config, std::move(call));
  co_return result;
}

Answer<void, NetworkRendersIdDeleteError> network_renders_id_delete(const ApiConfiguration& config,
                                                                    const std::string& id) {
  EndpointCall call{.method = net::Method::kDelete, .path = job_path(id), .keyed = true};
  // A 3xx answer to this DELETE is a failure, so success means a status outside both the redirect
  // and the refusal range.
  auto result = co_await call_endpoint<NetworkRendersIdDeleteError>(config, std::move(call));
  co_return result;
}

Answer<std::vector<core::NetworkRender>, NetworkRendersReadyGetError> network_renders_ready_get(
    const ApiConfiguration& config, const std::string& worker_id, const ListQuery& query) {
  EndpointCall call{.path = "/network_renders_ready", .keyed = true};
  // Added directly and not through `add_pair`, so the pair is sent even when the id is empty. It
  // comes before the paging to keep it first in the URL.
  call.query.emplace_back("worker_id", worker_id);
  add_paging(call.query, query.limit, query.offset, query.sort_field, query.sort_direction);
  // This endpoint mixes both styles: "limit" and "sort_field" without an underscore, the search
  // pair with one.
  add_pair(call.query, "_search", query.search);
  add_pair(call.query, "_search_field", query.search_field);
  auto result = co_await call_endpoint<std::vector<core::NetworkRender>, NetworkRendersReadyGetError>(
      config, std::move(call), kJobList, core::network_renders_from_json_text);
  co_return result;
}

}  // namespace qiro::api
