/*
 * Turns a JSON weight index into the list of shard files that hold a model's tensors. The index is
 * read under a size cap, parsed, and its "weight_map" reduced to distinct file names, which are
 * then joined to the index's own folder. A failure at any step comes back as an error, and no
 * partial list is returned.
 */
#include "qiro/core/models/common/weight_index.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/json/reader.h"

namespace qiro::models {
namespace {

// 64 · 2^20 = 67108864 bytes; a larger index is refused before it is read into memory.
constexpr uintmax_t kMaxIndexBytes = uintmax_t(64) << 20;

// Separators of both styles are refused on each platform, so a name cannot lead into another
// folder once it is joined. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would
// otherwise be negative and count as a control character.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace

tensor::Result<std::vector<std::string>> weight_index_shards(std::string_view index_json) {
  auto doc = json::parse(index_json);
  if (!doc) return tensor::make_error("weight index: " + doc.error().to_string());
  const json::Value* map = doc->find("weight_map");
  const json::Object* members = map ? map->as_object() : nullptr;
  if (!members || members->empty()) {
    return tensor::make_error("weight index: no \"weight_map\" of tensor names to shard files");
  }
  // Many tensors share one shard. The set keeps each file once and in sorted order, whatever the
  // order of the map.
  std::set<std::string> names;
  for (const auto& [tensor_name, file] : *members) {
    const auto text = file.as_string();
    if (!text) {
      return tensor::make_error(fmt::format("weight index: the shard of \"{}\" is not a text", tensor_name));
    }
    if (!plain_file_name(*text)) {
      return tensor::make_error(fmt::format("weight index: \"{}\" is not a file name of the index's folder", *text));
    }
    names.emplace(*text);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

tensor::Result<std::string> read_small_text_file(const std::filesystem::path& path, uintmax_t max_bytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return tensor::make_error(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  if (size > max_bytes) {
    return tensor::make_error(fmt::format("{}: {} bytes is more than such a file can be", path.string(), size));
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit, so it is reported here rather than returned as
  // empty text.
  if (!in && !in.eof()) return tensor::make_error(fmt::format("cannot read {}", path.string()));
  return text;
}

tensor::Result<std::vector<std::filesystem::path>> weight_index_files(const std::filesystem::path& index) {
  QIRO_TRY(text, read_small_text_file(index, kMaxIndexBytes));
  auto names = weight_index_shards(text);
  if (!names) return tensor::make_error(fmt::format("{} ({})", names.error().message, index.string()));
  std::vector<std::filesystem::path> out;
  // An index given without a folder has an empty parent path, which leaves the bare shard name.
  for (const auto& n : *names) out.push_back(index.parent_path() / n);
  return out;
}

}  // namespace qiro::models
