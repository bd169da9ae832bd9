/*
 * Each function here describes its farm request as an EndpointCall, with path, query or JSON body,
 * and awaits `call_endpoint`, which sends it and reads or refuses the answer. All of them set
 * `keyed`, so the account's key goes along when there is one. Errors pass through unchanged.
 */
#include "qiro/api/farm_api.h"

namespace qiro::api {

namespace {

using operations::FarmPostError;
using operations::FarmsGetError;
using operations::FarmsIdDeleteError;
using operations::FarmsIdGetError;
using operations::FarmsIdPutError;
using operations::FarmUserPostError;
using operations::FarmUserUpdatePostError;

// Encoding keeps a slash inside an id from starting a new path segment. An id of ".." comes out
// unchanged and is stopped in `send_endpoint`.
std::string farm_path(const std::string& id) { return "/farms/" + form_encode(id); }

}  // namespace

Answer<core::Farm, FarmPostError> farm_post(const ApiConfiguration& config, const core::CreateFarm& body) {
  // The positional order is method, path, query, body, keyed. The body is serialized before the
  // wait, so the request in flight no longer refers to `body`.
  EndpointCall call{net::Method::kPost, "/farm", {}, core::create_farm_to_json(body), true};
  auto result =
      co_await call_endpoint<core::Farm, FarmPostError>(config, std::move(call), "models::Farm", core::farm_from_json);
  co_return result;
}

Answer<void, FarmUserPostError> farm_user_post(const ApiConfiguration& config, const core::CreateFarmUser& body) {
  EndpointCall call{net::Method::kPost, "/farm-user", {}, core::create_farm_user_to_json(body), true};
  // A single template argument selects the overload without a result, so the body of a successful
  // answer is not parsed.
  auto result = co_await call_endpoint<FarmUserPostError>(config, std::move(call));
  co_return result;
}

Answer<void, FarmUserUpdatePostError> farm_user_update_post(const ApiConfiguration& config,
                                                            const core::UpdateFarmAccess& body) {
  EndpointCall call{net::Method::kPost, "/farm-user-update", {}, core::update_farm_access_to_json(body), true};
  auto result = co_await call_endpoint<FarmUserUpdatePostError>(config, std::move(call));
  co_return result;
}

Answer<std::vector<core::Farm>, FarmsGetError> farms_get(const ApiConfiguration& config, const ListQuery& query) {
  // The method keeps its default, GET. The pair names below start with an underscore, unlike those
  // of the network-render lists, so the two sets cannot be swapped.
  EndpointCall call{.path = "/farms", .keyed = true};
  add_pair(call.query, "_limit", query.limit);
  add_pair(call.query, "_offset", query.offset);
  add_pair(call.query, "_sort_field", query.sort_field);
  add_pair(call.query, "_sort_direction", query.sort_direction);
  add_pair(call.query, "_search", query.search);
  add_pair(call.query, "_search_field", query.search_field);
  auto result = co_await call_endpoint<std::vector<core::Farm>, FarmsGetError>(
      config, std::move(call), "Vec&lt;models::Farm&gt;", core::farms_from_json);
  co_return result;
}

Answer<core::Farm, FarmsIdGetError> farms_id_get(const ApiConfiguration& config, const std::string& id) {
  // The key goes along so the service can check access to the farm.
  EndpointCall call{.path = farm_path(id), .keyed = true};
  auto result =
      co_await call_endpoint<core::Farm, FarmsIdGetError>(config, std::move(call), "models::Farm", core::farm_from_json);
  co_return result;
}

Answer<void, FarmsIdPutError> farms_id_put(const ApiConfiguration& config, const std::string& id,
                                           const core::UpdateFarm& body) {
  // Because this is a PUT, a 3xx answer is also reported as a failure.
  EndpointCall call{net::Method::kPut, farm_path(id), {}, core::update_farm_to_json(body), true};
  auto result = co_await call_endpoint<FarmsIdPutError>(config, std::move(call));
  co_return result;
}

Answer<void, FarmsIdDeleteError> farms_id_delete(const ApiConfiguration& config, const std::string& id) {
  // With `json_body` left unset, the request has neither a body nor a Content-Type header.
  EndpointCall call{.method = net::Method::kDelete, .path = farm_path(id), .keyed = true};
  auto result = co_await call_endpoint<FarmsIdDeleteError>(config, std::move(call));
  co_return result;
}

}  // namespace qiro::api
