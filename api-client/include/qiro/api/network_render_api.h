#pragma once
// The network-render endpoints of the maker's web service: jobs created by
// this account, their list, ids and state, and the jobs ready for a worker.
// All carry the API key.

#include <optional>
#include <string>
#include <vector>

#include "qiro/api/endpoint.h"
#include "qiro/api/user_api.h"
#include "qiro/core/neighbours.h"
#include "qiro/core/web_records.h"

namespace qiro::api {

// The paging, sorting and search of the list endpoints, each sent only when
// present.
struct ListQuery {
  std::optional<int32_t> limit;
  std::optional<int32_t> offset;
  std::optional<std::string> sort_field;
  std::optional<SortDirection> sort_direction;
  std::optional<std::string> search;
  std::optional<std::string> search_field;
};

// POST "/network-render".
Answer<core::NetworkRender, operations::NetworkRenderPostError> network_render_post(
    const ApiConfiguration& config, const core::CreateNetworkRender& body);
// GET "/network_renders" with "limit", "offset", "sort_field",
// "sort_direction", "search", "search_field".
Answer<std::vector<core::NetworkRender>, operations::NetworkRendersGetError> network_renders_get(
    const ApiConfiguration& config, const ListQuery& query);

struct IdsQuery {
  std::optional<int32_t> limit;
  std::optional<int32_t> offset;
  std::optional<std::string> sort_field;
  std::optional<SortDirection> sort_direction;
  // One "searches" pair per element, then one "search_fields" pair each.
  std::vector<std::string> searches;
  std::vector<std::string> search_fields;
};
// GET "/network_render_ids".
Answer<std::vector<std::string>, operations::NetworkRenderIdsGetError> network_render_ids_get(
    const ApiConfiguration& config, const IdsQuery& query);
// GET, PUT and DELETE "/network_renders/" + id.
Answer<core::NetworkRender, operations::NetworkRendersIdGetError> network_renders_id_get(const ApiConfiguration& config,
                                                                                        const std::string& id);
Answer<void, operations::NetworkRendersIdPutError> network_renders_id_put(const ApiConfiguration& config,
                                                                          const std::string& id,
                                                                          const core::UpdateNetworkRender& body);
Answer<void, operations::NetworkRendersIdDeleteError> network_renders_id_delete(const ApiConfiguration& config,
                                                                                const std::string& id);
// GET "/network_renders_ready": "worker_id" always first, then "limit",
// "offset", "sort_field", "sort_direction", "_search", "_search_field".
Answer<std::vector<core::NetworkRender>, operations::NetworkRendersReadyGetError> network_renders_ready_get(
    const ApiConfiguration& config, const std::string& worker_id, const ListQuery& query);

}  // namespace qiro::api
