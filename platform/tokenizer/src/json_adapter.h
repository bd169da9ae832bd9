// The JSON tree the tokenizer.json reader walks. Everything the reader
// needs from a JSON module is here, so the module behind it can change
// without touching the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qiro::tokenizer::detail::json {

class Value;
using Array = std::vector<Value>;

// Members in document order; `find` gives the last member of a key.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  std::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::vector<Member>::const_iterator end() const { return members_.end(); }
  size_t size() const { return members_.size(); }
  const Value* find(std::string_view key) const;
  void add(std::string key, Value value);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() = default;
  explicit Value(bool b) : v_(b) {}
  explicit Value(double d, bool integral, bool negative)
      : v_(Number{d, integral, negative}) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(Array a) : v_(std::make_unique<Array>(std::move(a))) {}
  explicit Value(Object o) : v_(std::make_unique<Object>(std::move(o))) {}

  bool is_null() const { return v_.index() == 0; }
  bool is_string() const { return v_.index() == 3; }
  bool is_array() const { return v_.index() == 4; }
  bool is_object() const { return v_.index() == 5; }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const {
    auto* p = std::get_if<std::unique_ptr<Array>>(&v_);
    return p ? p->get() : nullptr;
  }
  const Object* as_object() const {
    auto* p = std::get_if<std::unique_ptr<Object>>(&v_);
    return p ? p->get() : nullptr;
  }
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  const Value* find(std::string_view key) const {
    const Object* o = as_object();
    return o ? o->find(key) : nullptr;
  }

 private:
  struct Number {
    double value;
    bool integral;
    bool negative;
  };
  std::variant<std::monostate, bool, Number, std::string, std::unique_ptr<Array>,
               std::unique_ptr<Object>>
      v_;
};

// Parses one JSON document. Nesting deeper than 128 containers is refused.
// The error text names what is wrong and where.
std::expected<Value, std::string> parse(std::string_view text);

}  // namespace qiro::tokenizer::detail::json
