#pragma once
// The farm endpoints of the maker's web service.

#include <string>
#include <vector>

#include "qiro/api/endpoint.h"
#include "qiro/api/network_render_api.h"
#include "qiro/core/web_farms.h"

namespace qiro::api {

// POST "/farm".
Answer<core::Farm, operations::FarmPostError> farm_post(const ApiConfiguration& config, const core::CreateFarm& body);
// POST "/farm-user".
Answer<void, operations::FarmUserPostError> farm_user_post(const ApiConfiguration& config,
                                                           const core::CreateFarmUser& body);
// POST "/farm-user-update".
Answer<void, operations::FarmUserUpdatePostError> farm_user_update_post(const ApiConfiguration& config,
                                                                        const core::UpdateFarmAccess& body);
// GET "/farms" with "_limit", "_offset", "_sort_field", "_sort_direction",
// "_search", "_search_field".
Answer<std::vector<core::Farm>, operations::FarmsGetError> farms_get(const ApiConfiguration& config,
                                                                     const ListQuery& query);
// GET, PUT and DELETE "/farms/" + id.
Answer<core::Farm, operations::FarmsIdGetError> farms_id_get(const ApiConfiguration& config, const std::string& id);
Answer<void, operations::FarmsIdPutError> farms_id_put(const ApiConfiguration& config, const std::string& id,
                                                       const core::UpdateFarm& body);
Answer<void, operations::FarmsIdDeleteError> farms_id_delete(const ApiConfiguration& config, const std::string& id);

}  // namespace qiro::api
