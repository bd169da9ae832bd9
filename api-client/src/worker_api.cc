/*
 * Creates, lists, reads, changes and deletes workers over HTTP, and fetches the cloud GPU offers.
 * Each coroutine describes its request in an EndpointCall with keyed set, awaits call_endpoint and
 * passes the outcome on unchanged. Reads and creation name a JSON decoder for the answer, while
 * update and delete report only success or a typed error. Arguments are held by reference across
 * the await, so they must outlive the task.
 */
#include "qiro/api/worker_api.h"

namespace qiro::api {

namespace {

using operations::WorkerPostError;
using operations::WorkersAvailableCloudGpusGetError;
using operations::WorkersGetError;
using operations::WorkersIdDeleteError;
using operations::WorkersIdGetError;
using operations::WorkersIdPutError;

// Shared by the read, update and delete calls so that they encode an id alike: "a/b c" gives
// "/workers/a%2Fb+c", and the slash cannot open a new segment.
std::string worker_path(const std::string& id) { return "/workers/" + form_encode(id); }

}  // namespace

// Posts to the singular "/worker", while the list and the calls by id use "/workers". The answer
// is the created worker as the service stored it, including its id.
Answer<core::Worker, WorkerPostError> worker_post(const ApiConfiguration& config, const core::CreateWorker& body) {
  EndpointCall call{net::Method::kPost, "/worker", {}, core::create_worker_to_json(body), true};
  auto result = co_await call_endpoint<core::Worker, WorkerPostError>(config, std::move(call), "models::Worker",
                                                                      core::worker_from_json);
  co_return result;
}

Answer<std::vector<core::Worker>, WorkersGetError> workers_get(const ApiConfiguration& config, const ListQuery& query) {
  EndpointCall call{.path = "/workers", .keyed = true};
  // Pairs appear in the URL in this order, and unset fields are left out: a query with only search
  // "a b" and search_field "machine_id" gives "?search=a+b&search_field=machine_id".
  add_pair(call.query, "limit", query.limit);
  add_pair(call.query, "offset", query.offset);
  add_pair(call.query, "sort_field", query.sort_field);
  add_pair(call.query, "sort_direction", query.sort_direction);
  add_pair(call.query, "search", query.search);
  add_pair(call.query, "search_field", query.search_field);
  auto result = co_await call_endpoint<std::vector<core::Worker>, WorkersGetError>(
      config, std::move(call), "Vec&lt;models::Worker&gt;", core::workers_from_json);
  co_return result;
}

Answer<core::Worker, WorkersIdGetError> workers_id_get(const ApiConfiguration& config, const std::string& id) {
  // The key goes along so the service can check access to the worker.
  EndpointCall call{.path = worker_path(id), .keyed = true};
  auto result = co_await call_endpoint<core::Worker, WorkersIdGetError>(config, std::move(call), "models::Worker",
                                                                        core::worker_from_json);
  co_return result;
}

// Yields no worker, so a 204 with an empty body counts as success. A caller that needs the new
// state has to read it with workers_id_get.
Answer<void, WorkersIdPutError> workers_id_put(const ApiConfiguration& config, const std::string& id,
                                               const core::UpdateWorker& body) {
  EndpointCall call{net::Method::kPut, worker_path(id), {}, core::update_worker_to_json(body), true};
  auto result = co_await call_endpoint<WorkersIdPutError>(config, std::move(call));
  co_return result;
}

Answer<void, WorkersIdDeleteError> workers_id_delete(const ApiConfiguration& config, const std::string& id) {
  EndpointCall call{.method = net::Method::kDelete, .path = worker_path(id), .keyed = true};
  auto result = co_await call_endpoint<WorkersIdDeleteError>(config, std::move(call));
  co_return result;
}

Answer<core::AvailableCloudGpus, WorkersAvailableCloudGpusGetError> workers_available_cloud_gpus_get(
    const ApiConfiguration& config) {
  // A fixed path below the same "/workers/" prefix as the ids, written out because there is
  // nothing to encode.
  EndpointCall call{.path = "/workers/available_cloud_gpus", .keyed = true};
  auto result = co_await call_endpoint<core::AvailableCloudGpus, WorkersAvailableCloudGpusGetError>(
      config, std::move(call), "models::AvailableCloudGpus", core::available_cloud_gpus_from_json);
  co_return result;
}

}  // namespace qiro::api
