// Builds a Pipeline from the text of a tokenizer.json.
#pragma once

#include <memory>
#include <string_view>

#include "components.h"

namespace qiro::tokenizer::detail {

Result<std::unique_ptr<Pipeline>> load_pipeline(std::string_view text);

}  // namespace qiro::tokenizer::detail
