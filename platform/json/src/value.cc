#include "qiro/json/value.h"

#include <algorithm>

namespace qiro::json {

namespace {
struct KeyLess {
  bool operator()(const Object::Member& m, std::string_view key) const { return std::string_view(m.first) < key; }
  bool operator()(std::string_view key, const Object::Member& m) const { return key < std::string_view(m.first); }
};
}  // namespace

Object Object::from_members(std::vector<Member> members) {
  Object o;
  auto by_key = [](const Member& a, const Member& b) { return a.first < b.first; };
  if (std::is_sorted(members.begin(), members.end(), by_key)) {
    // Already in order; drop earlier duplicates (adjacent when sorted).
    size_t out = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
    o.members_ = std::move(members);
    return o;
  }
  // Sort positions rather than members, so each member moves only once;
  // ties keep document order, and the last of equal keys wins.
  std::vector<uint32_t> order(members.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    int c = members[a].first.compare(members[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  o.members_.reserve(members.size());
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && members[order[k + 1]].first == members[order[k]].first) continue;
    o.members_.push_back(std::move(members[order[k]]));
  }
  return o;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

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

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(Array a) : kind_(Kind::kArray), n_() { a_ = new Array(std::move(a)); }
Value::Value(Object o) : kind_(Kind::kObject), n_() { o_ = new Object(std::move(o)); }

Value::Value(const Value& other) : kind_(other.kind_), n_() {
  switch (kind_) {
    case Kind::kNull: break;
    case Kind::kBool: b_ = other.b_; break;
    case Kind::kNumber: n_ = other.n_; break;
    case Kind::kString: s_ = new std::string(*other.s_); break;
    case Kind::kArray: a_ = new Array(*other.a_); break;
    case Kind::kObject: o_ = new Object(*other.o_); break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    destroy();
    take(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    take(other);
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::kString: delete s_; break;
    case Kind::kArray: delete a_; break;
    case Kind::kObject: delete o_; break;
    default: break;
  }
  kind_ = Kind::kNull;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.b_ == b.b_;
    case Kind::kNumber: return a.n_ == b.n_;
    case Kind::kString: return *a.s_ == *b.s_;
    case Kind::kArray: return *a.a_ == *b.a_;
    case Kind::kObject: return *a.o_ == *b.o_;
  }
  return false;
}

std::optional<uint64_t> Value::as_u64() const {
  const Number* n = as_number();
  if (n == nullptr || n->kind != NumberKind::kUnsigned) return std::nullopt;
  return n->u;
}

std::optional<int64_t> Value::as_i64() const {
  const Number* n = as_number();
  if (n == nullptr) return std::nullopt;
  if (n->kind == NumberKind::kNegative) return n->i;
  if (n->kind == NumberKind::kUnsigned && n->u <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(n->u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  const Number* n = as_number();
  if (n == nullptr) return std::nullopt;
  return n->to_f64();
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  return o == nullptr ? nullptr : o->find(key);
}

}  // namespace qiro::json
