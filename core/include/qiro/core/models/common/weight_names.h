#pragma once
// Weights stored under names other than the ones a model asks for: a view
// of a weight builder that rewrites every full name (prefix and leaf) before
// it is looked up. A family whose checkpoint names the same network
// differently supplies only the rewriting.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qiro/tensor/weights.h"

namespace qiro::models {

// The stored name of one name a model asks for. Must be a pure function of
// its argument and safe to call from any thread.
using WeightRename = std::function<std::string(std::string_view)>;

// A builder over `inner` (its prefix, type and device) whose lookups ask
// `inner` for rename(name). Errors name the stored name. Recording
// builders keep their records on `inner` (ask it for requested()).
// An empty `rename` gives `inner` itself.
tensor::WeightBuilder renamed_weights(const tensor::WeightBuilder& inner, WeightRename rename);

}  // namespace qiro::models
