/*
 * Keeps bits in 64-bit words, either flat or under summary levels that let a search for a clear
 * bit read one word per level. A parent bit is set exactly when the child word it stands for is
 * all ones. Changes start at the bottom and carry that fact up to the root; searches go from the
 * root down. Decoding checks the same rule, because the search relies on it.
 */
#include "page_store/bitmap.h"

#include <bit>

#include "qiro/base/try.h"
#include "util/bytes.h"

namespace vask {

namespace {
constexpr std::uint64_t kAll = ~0ull;
// Widened to 64 bits so that adding 63 cannot wrap; 65 bits need 2 words, 0 bits need none.
std::size_t words_for(std::uint64_t bits) { return static_cast<std::size_t>((bits + 63) / 64); }
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  put_u32(b, v);
  out.insert(out.end(), b, b + 4);
}
}  // namespace

WordBitmap::WordBitmap(std::uint32_t len, bool set)
    : len_(len), words_(words_for(len), set ? kAll : 0) {}

void WordBitmap::encode(std::vector<std::uint8_t>& out) const {
  append_u32(out, len_);
  for (std::uint64_t w : words_) {
    std::uint8_t b[8];
    put_u64(b, w);
    out.insert(out.end(), b, b + 8);
  }
}

std::expected<WordBitmap, StorageError> WordBitmap::decode(ByteView bytes) {
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) {
    return std::unexpected(StorageError::corrupted("bitmap encoding has a bad length"));
  }
  WordBitmap bm;
  bm.len_ = get_u32(bytes.data());
  std::size_t count = (bytes.size() - 4) / 8;
  // The count comes from the input size and must agree with the stored length before words_ is
  // sized, so a damaged length cannot cause a huge allocation.
  if (count != words_for(bm.len_)) {
    return std::unexpected(StorageError::corrupted("bitmap word count does not match its length"));
  }
  bm.words_.resize(count);
  for (std::size_t i = 0; i < count; ++i) bm.words_[i] = get_u64(bytes.data() + 4 + 8 * i);
  return bm;
}

HierarchicalBitmap::HierarchicalBitmap(std::uint32_t n) {
  std::vector<WordBitmap> bottom_up;
  bottom_up.emplace_back(n, true);
  // Builds upwards until one word covers a level: 5000 bits take 79 words, those 79 bits take 2
  // words, and a root of 2 bits ends the loop.
  while (bottom_up.back().len() > 64) {
    bottom_up.emplace_back(static_cast<std::uint32_t>(bottom_up.back().words().size()), true);
  }
  levels_.assign(bottom_up.rbegin(), bottom_up.rend());
}

void HierarchicalBitmap::set(std::uint32_t bit) {
  WordBitmap& bottom = levels_.back();
  bottom.set(bit);
  update_to_root(bit, bottom.words()[bit / 64] == kAll);
}

void HierarchicalBitmap::clear(std::uint32_t bit) {
  levels_.back().clear(bit);
  update_to_root(bit, false);
}

// Starts just above the bottom level, so a one-level bitmap does nothing here. Bit 130 maps to
// parent bit 2. Once a word is not full, the ancestors above it are cleared too.
void HierarchicalBitmap::update_to_root(std::uint32_t bit, bool full) {
  for (std::size_t level = levels_.size() - 1; level-- > 0;) {
    bit /= 64;
    WordBitmap& bm = levels_[level];
    if (full) {
      bm.set(bit);
      full = bm.words()[bit / 64] == kAll;
    } else {
      bm.clear(bit);
    }
  }
}

std::optional<std::uint32_t> HierarchicalBitmap::find_first_clear() const {
  const auto& root = levels_.front().words();
  if (root.empty() || root[0] == kAll) return std::nullopt;
  std::uint64_t index = static_cast<std::uint64_t>(std::countr_one(root[0]));
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    std::uint64_t word = levels_[level].words()[index];
    // A clear summary bit promises a clear bit in the child word: index 2, whose word has its low
    // 5 bits set, gives 2 * 64 + 5 = 133.
    index = index * 64 + static_cast<std::uint64_t>(std::countr_one(word));
  }
  if (index >= levels_.back().len()) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

std::size_t HierarchicalBitmap::encoded_len() const {
  std::size_t total = 4 + 4 * levels_.size();
  for (const auto& l : levels_) total += l.encoded_len();
  return total;
}

void HierarchicalBitmap::encode(std::vector<std::uint8_t>& out) const {
  std::uint32_t h = static_cast<std::uint32_t>(levels_.size());
  append_u32(out, h);
  // Ends are counted from the start of the encoding. For 100 bits the levels take 12 and 20 bytes,
  // so after a 12-byte header the ends are 24 and 44.
  std::uint32_t end = 4 + 4 * h;
  for (const auto& l : levels_) {
    end += static_cast<std::uint32_t>(l.encoded_len());
    append_u32(out, end);
  }
  for (const auto& l : levels_) l.encode(out);
}

std::expected<HierarchicalBitmap, StorageError> HierarchicalBitmap::decode(ByteView bytes) {
  auto bad = [](const char* what) {
    return std::unexpected(StorageError::corrupted(std::string("hierarchical bitmap: ") + what));
  };
  if (bytes.size() < 4) return bad("too short");
  std::uint64_t h = get_u32(bytes.data());
  if (h == 0 || h > 8 || 4 + 4 * h > bytes.size()) return bad("bad level count");
  HierarchicalBitmap bm;
  std::uint64_t start = 4 + 4 * h;
  for (std::uint64_t i = 0; i < h; ++i) {
    std::uint64_t end = get_u32(bytes.data() + 4 + 4 * i);
    if (end < start || end > bytes.size()) return bad("level offsets out of order");
    QIRO_TRY(level, WordBitmap::decode(bytes.subspan(start, end - start)));
    bm.levels_.push_back(std::move(level));
    start = end;
  }
  // find_first_clear reads just the first root word, so a longer root would hide bits.
  if (bm.levels_.front().len() > 64) return bad("root level too large");
  for (std::size_t i = 0; i + 1 < bm.levels_.size(); ++i) {
    const WordBitmap& parent = bm.levels_[i];
    const WordBitmap& child = bm.levels_[i + 1];
    if (child.len() <= 64 || parent.len() != child.words().size()) return bad("levels do not match");
    for (std::uint32_t b = 0; b < parent.len(); ++b) {
      if (parent.get(b) != (child.words()[b] == kAll)) return bad("summary bit disagrees");
    }
  }
  // Spare bits of every level must be set, or a search could land on them.
  for (const auto& level : bm.levels_) {
    std::uint32_t spare_from = level.len() % 64;
    // With 70 bits the last word uses 6, and the 58 above them must be ones.
    if (spare_from != 0 && (level.words().back() >> spare_from) != (kAll >> spare_from)) {
      return bad("spare bits clear");
    }
  }
  return bm;
}

}  // namespace vask
