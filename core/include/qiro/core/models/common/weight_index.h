#pragma once
// The index of a sharded safetensors checkpoint
// ("model.safetensors.index.json"): its "weight_map" names, for every
// tensor, the shard file that holds it. The shard names come from a
// downloaded file, so each must be a plain file name of the index's own
// folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/tensor/tensor.h"

namespace qiro::models {

// The shard file names of an index text, each once, sorted. Text that is
// not JSON, a missing or empty "weight_map", a value that is not a text, or
// a name that is not a plain file name (empty, ".", "..", a slash or
// backslash, a control byte) is an error beginning "weight index: ".
tensor::Result<std::vector<std::string>> weight_index_shards(std::string_view index_json);

// The whole of a small text file (an index, a configuration): a file that
// cannot be read, or is larger than `max_bytes`, is an error naming it.
tensor::Result<std::string> read_small_text_file(const std::filesystem::path& path, uintmax_t max_bytes);

// The shards of the index file at `index`, as paths beside it. A file that
// cannot be read, or is larger than an index can be (64 MiB), is an error
// naming it.
tensor::Result<std::vector<std::filesystem::path>> weight_index_files(
    const std::filesystem::path& index);

}  // namespace qiro::models
