/*
 * Implements the JSON tree: Object keeps its members in a vector sorted by key without repeats,
 * and Value packs a kind and its content into a small byte array. Bulk construction sorts once
 * through key_order, while single edits find their place by binary search, so both keep the order
 * that lookups rely on. Value owns the heap blocks behind long strings, arrays and objects;
 * copying duplicates them and destroy frees them.
 */
#include "qiro/json/value.h"

#include <algorithm>
#include <cstring>

#include "key_order.h"

namespace qiro::json {

namespace {
// Must order keys as key_order does, by unsigned bytes, or the binary searches would miss members.
struct KeyLess {
  bool operator()(const Object::Member& m, std::string_view key) const { return std::string_view(m.first) < key; }
  bool operator()(std::string_view key, const Object::Member& m) const { return key < std::string_view(m.first); }
};
}  // namespace

// Moves the kept members out of the caller's range. The caller still owns that storage, which is
// left with moved-from members and the dropped duplicates.
Object Object::from_range(Member* first, Member* last) {
  Object o;
  const size_t n = static_cast<size_t>(last - first);
  const auto keep = detail::key_order(n, [first](size_t i) { return std::string_view(first[i].first); });
  o.members_.reserve(keep.size());
  for (uint32_t i : keep) o.members_.push_back(std::move(first[i]));
  return o;
}

void Object::sort_members() {
  const size_t n = members_.size();
  // The views into the member keys are used up inside key_order, before members start to move.
  auto keep = detail::key_order(n, [this](size_t i) { return std::string_view(members_[i].first); });
  if (keep.size() < n) {
    // Repeated keys: gather the kept members into a new vector.
    std::vector<Member> kept;
    kept.reserve(keep.size());
    for (uint32_t i : keep) kept.push_back(std::move(members_[i]));
    members_ = std::move(kept);
    return;
  }
  // A permutation: apply it in place, one cycle at a time, so no second
  // vector is allocated. Position k receives the member at keep[k].
  for (size_t start = 0; start < n; ++start) {
    // Skips members already in place and positions filled by an earlier cycle. If the input was
    // sorted, the whole loop ends up here.
    if (keep[start] == start || keep[start] == UINT32_MAX) continue;
    // For keys c, a, b, keep is 1, 2, 0. c is held, a moves to 0, b moves to 1, and position 2
    // would take from the start, so it receives c.
    Member held = std::move(members_[start]);
    size_t k = start;
    for (;;) {
      const size_t from = keep[k];
      keep[k] = UINT32_MAX;
      if (from == start) {
        members_[k] = std::move(held);
        break;
      }
      members_[k] = std::move(members_[from]);
      k = from;
    }
  }
}

Object Object::from_members(std::vector<Member> members) {
  return from_range(members.data(), members.data() + members.size());
}

// lower_bound gives the first key not less than the one sought, which may be a different key,
// hence the second test. The pointer is good until the members change.
const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

// An existing key keeps its place and gets the new value. A new one is inserted at the search
// position, which preserves the order but shifts later members, so earlier pointers and references
// into the object may dangle.
Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  it = members_.emplace(it, std::move(key), std::move(value));
  return it->second;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// Sorted, unique keys make this independent of insertion order.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(Number n) {
  set_kind(Kind::kNumber);
  bytes_[1] = static_cast<unsigned char>(n.kind);
  // as_number copies the same 8 bytes back, with the number's kind kept beside them in bytes_[1].
  std::memcpy(bytes_ + kPayload, &n.u, 8);
}

Value::Value(Array a) {
  set_kind(Kind::kArray);
  set_pointer(new Array(std::move(a)));
}

Value::Value(Object o) {
  set_kind(Kind::kObject);
  set_pointer(new Object(std::move(o)));
}

// Does not release earlier content. bytes_[1] holds either the inline length or kHeapText, so
// kHeapText must differ from the lengths up to kInlineText.
void Value::set_string(std::string_view s) {
  set_kind(Kind::kString);
  if (s.size() <= kInlineText) {
    bytes_[1] = static_cast<unsigned char>(s.size());
    // An empty view may have a null data pointer, which memcpy does not allow even for zero bytes.
    if (!s.empty()) std::memcpy(bytes_ + 2, s.data(), s.size());
    return;
  }
  const size_t n = s.size();
  // The block holds the length and then the text, without a terminator: with an 8-byte size_t, 40
  // bytes of text take 48.
  char* block = new char[sizeof n + n];
  std::memcpy(block, &n, sizeof n);
  std::memcpy(block + sizeof n, s.data(), n);
  bytes_[1] = kHeapText;
  set_pointer(block);
}

// Arrays, objects and long strings get their own heap block. Other contents, inline text included,
// have no pointer and are copied as raw bytes.
Value::Value(const Value& other) {
  switch (other.kind()) {
    case Kind::kString:
      if (other.bytes_[1] == kHeapText) {
        set_string(other.string_view_unchecked());
        return;
      }
      break;
    case Kind::kArray:
      set_kind(Kind::kArray);
      set_pointer(new Array(*other.as_array()));
      return;
    case Kind::kObject:
      set_kind(Kind::kObject);
      set_pointer(new Object(*other.as_object()));
      return;
    default: break;
  }
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copied before destroy, because other may sit inside this value's own tree, and so that a
    // failed allocation leaves this value unchanged.
    Value copy(other);
    destroy();
    take(copy);
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind()) {
    case Kind::kString:
      if (bytes_[1] == kHeapText) delete[] static_cast<char*>(pointer());
      break;
    case Kind::kArray: delete static_cast<Array*>(pointer()); break;
    case Kind::kObject: delete static_cast<Object*>(pointer()); break;
    default: break;
  }
  // Without this, a second destroy would free the same block again.
  set_kind(Kind::kNull);
}

std::optional<Number> Value::as_number() const {
  if (!is_number()) return std::nullopt;
  Number n;
  n.kind = static_cast<NumberKind>(bytes_[1]);
  std::memcpy(&n.u, bytes_ + kPayload, 8);
  return n;
}

// Different kinds are unequal. After that test the accessors below cannot come back empty.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return *a.as_bool() == *b.as_bool();
    case Kind::kNumber: return *a.as_number() == *b.as_number();
    case Kind::kString: return a.string_view_unchecked() == b.string_view_unchecked();
    case Kind::kArray: return *a.as_array() == *b.as_array();
    case Kind::kObject: return *a.as_object() == *b.as_object();
  }
  return false;
}

// Does not convert: a literal 3.0 is stored as a float and gives nothing.
std::optional<uint64_t> Value::as_u64() const {
  auto n = as_number();
  if (!n || n->kind != NumberKind::kUnsigned) return std::nullopt;
  return n->u;
}

std::optional<int64_t> Value::as_i64() const {
  auto n = as_number();
  if (!n) return std::nullopt;
  if (n->kind == NumberKind::kNegative) return n->i;
  // Unsigned values count as long as they fit, so 9223372036854775807 is returned and
  // 9223372036854775808 is not.
  if (n->kind == NumberKind::kUnsigned && n->u <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(n->u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  auto n = as_number();
  if (!n) return std::nullopt;
  return n->to_f64();
}

// Null both when this is not an object and when the key is absent.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  return o == nullptr ? nullptr : o->find(key);
}

}  // namespace qiro::json
