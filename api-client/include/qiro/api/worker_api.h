#pragma once
// The worker endpoints of the maker's web service (the cloud GPU offers
// come with their records).

#include <string>
#include <vector>

#include "qiro/api/endpoint.h"
#include "qiro/api/network_render_api.h"
#include "qiro/core/web_cloud_gpus.h"
#include "qiro/core/web_farms.h"

namespace qiro::api {

// POST "/worker".
Answer<core::Worker, operations::WorkerPostError> worker_post(const ApiConfiguration& config,
                                                              const core::CreateWorker& body);
// GET "/workers" with "limit", "offset", "sort_field", "sort_direction",
// "search", "search_field".
Answer<std::vector<core::Worker>, operations::WorkersGetError> workers_get(const ApiConfiguration& config,
                                                                          const ListQuery& query);
// GET, PUT and DELETE "/workers/" + id.
Answer<core::Worker, operations::WorkersIdGetError> workers_id_get(const ApiConfiguration& config,
                                                                   const std::string& id);
Answer<void, operations::WorkersIdPutError> workers_id_put(const ApiConfiguration& config, const std::string& id,
                                                           const core::UpdateWorker& body);
Answer<void, operations::WorkersIdDeleteError> workers_id_delete(const ApiConfiguration& config,
                                                                 const std::string& id);
// GET "/workers/available_cloud_gpus": the cloud GPUs a cloud worker can be
// started on.
Answer<core::AvailableCloudGpus, operations::WorkersAvailableCloudGpusGetError> workers_available_cloud_gpus_get(
    const ApiConfiguration& config);

}  // namespace qiro::api
