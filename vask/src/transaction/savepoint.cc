/*
 * Turns savepoints into their stored records and back. Decoding moves a cursor over the bytes,
 * tests that each field fits before taking it, and stops at the first error. Encoding writes the
 * same fields in the same order, so a change of layout has to be made on both sides.
 */
#include "transaction/savepoint.h"

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "util/bytes.h"

namespace vask {

namespace {

// Regions a file can have: region numbers are 20 bits wide.
constexpr std::uint64_t kMaxRegions = 1u << 20;

StorageError bad_savepoint(const std::string& what) {
  return StorageError::corrupted("savepoint record: " + what);
}

// A cursor over the record. take() does not test the length itself, so a has() or an equal check
// must come first.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}
  // The subtraction cannot wrap while every take() is checked, since pos_ then never passes the
  // size.
  bool has(std::size_t n) const { return bytes_.size() - pos_ >= n; }
  ByteView take(std::size_t n) {
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::size_t pos() const { return pos_; }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

std::expected<std::optional<TreeRoot>, StorageError> read_root(Reader& r, const char* name) {
  if (!r.has(1 + kTreeRootSize)) return std::unexpected(bad_savepoint(fmt::format("{} runs past the end", name)));
  std::uint8_t present = r.take(1)[0];
  // The 32 bytes are taken even for an absent root, so the next field stays at its fixed place;
  // their content is ignored then.
  auto bytes = r.take(kTreeRootSize);
  if (present > 1) return std::unexpected(bad_savepoint(fmt::format("{} presence byte {}", name, present)));
  if (present == 0) return std::nullopt;
  return tree_root_from_le_bytes(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

void write_root(std::vector<std::uint8_t>& out, const std::optional<TreeRoot>& root) {
  std::size_t at = out.size();
  // An absent root becomes 33 zero bytes. The place is kept as an index because resize may move
  // the buffer.
  out.resize(at + 1 + kTreeRootSize, 0);
  if (!root) return;
  out[at] = 1;
  tree_root_to_le_bytes(*root, std::span<std::uint8_t, 32>(out.data() + at + 1, 32));
}

}  // namespace

std::expected<Savepoint, StorageError> savepoint_from_bytes(ByteView bytes) {
  Reader r(bytes);
  // Version, id and transaction id: 1 + 8 + 8 bytes.
  if (!r.has(17)) return std::unexpected(bad_savepoint("shorter than its ids"));
  Savepoint s;
  s.version = r.take(1)[0];
  if (s.version != 2 && s.version != 3) {
    return std::unexpected(bad_savepoint(fmt::format("unknown version {}", s.version)));
  }
  s.id = get_u64(r.take(8).data());
  s.transaction_id = get_u64(r.take(8).data());
  QIRO_TRY(data, read_root(r, "data root"));
  s.data_root = data;
  if (s.version == 2) {
    QIRO_TRY(system, read_root(r, "system root"));
    s.system_root = system;
    QIRO_TRY(freed, read_root(r, "freed root"));
    s.freed_root = freed;
    if (!r.has(8)) return std::unexpected(bad_savepoint("region counts run past the end"));
    std::uint64_t count = get_u32(r.take(4).data());
    std::uint64_t length = get_u32(r.take(4).data());
    // Needed above all for length 0, where the next check is skipped and nothing else would limit
    // the reserve and the loop.
    if (count > kMaxRegions) return std::unexpected(bad_savepoint(fmt::format("{} region states", count)));
    // Asks how many whole states fit: 100 bytes left and a length of 30 allow 3, so a count of 4
    // fails. This one check covers every take() in the loop.
    if (length != 0 && count > (bytes.size() - r.pos()) / length) {
      return std::unexpected(bad_savepoint("region states run past the end"));
    }
    s.region_states.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      auto state = r.take(length);
      s.region_states.emplace_back(state.begin(), state.end());
    }
  }
  if (r.pos() != bytes.size()) {
    return std::unexpected(bad_savepoint(fmt::format("{} bytes after the last field", bytes.size() - r.pos())));
  }
  return s;
}

std::vector<std::uint8_t> savepoint_to_bytes(const Savepoint& s) {
  std::vector<std::uint8_t> out(17);
  out[0] = s.version;
  put_u64(out.data() + 1, s.id);
  put_u64(out.data() + 9, s.transaction_id);
  write_root(out, s.data_root);
  // 17 bytes of ids and one 33-byte root make the 50 bytes of version 3.
  if (s.version == 3) return out;
  write_root(out, s.system_root);
  write_root(out, s.freed_root);
  std::uint32_t length = s.region_states.empty() ? 0 : static_cast<std::uint32_t>(s.region_states[0].size());
  std::size_t at = out.size();
  out.resize(at + 8);
  put_u32(out.data() + at, static_cast<std::uint32_t>(s.region_states.size()));
  put_u32(out.data() + at + 4, length);
  for (const auto& state : s.region_states) {
    // The record holds one length for all states, so a state of another size would shift
    // everything the reader takes after it.
    if (state.size() != length) internal_fault("savepoint region states of different lengths");
    out.insert(out.end(), state.begin(), state.end());
  }
  return out;
}

}  // namespace vask
