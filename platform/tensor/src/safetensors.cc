#include "qiro/tensor/safetensors.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "internal.h"

namespace qiro::tensor {
namespace {

// A bounded JSON reader for the header: objects, arrays, strings, integers
// (other numbers, true, false and null are read and kept as their text).
struct Json;
using JsonObject = std::vector<std::pair<std::string, Json>>;
using JsonArray = std::vector<Json>;
struct Json {
  std::variant<std::monostate, std::string, int64_t, JsonArray, JsonObject, double> v;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  Result<Json> document() {
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (pos_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 16;

  std::unexpected<Error> fail(std::string_view what) {
    return make_error(fmt::format("bad JSON header at byte {}: {}", pos_, what));
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  Result<Json> value(int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    skip_ws();
    if (pos_ >= s_.size()) return fail("unexpected end");
    char c = s_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto str = string();
      if (!str) return std::unexpected(str.error());
      return Json{std::move(*str)};
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return Json{};
      }
    }
    return fail("unexpected character");
  }

  Result<Json> number() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    bool integral = true;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        integral = false;
        ++pos_;
      } else {
        break;
      }
    }
    std::string text(s_.substr(start, pos_ - start));
    if (text == "-" ) return fail("bad number");
    if (integral) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (errno == ERANGE || *end) return fail("integer out of range");
      return Json{int64_t(v)};
    }
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (*end) return fail("bad number");
    return Json{d};
  }

  Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          uint32_t code = *cp;
          if (code >= 0xd800 && code < 0xdc00) {
            if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xdc00 || *lo >= 0xe000) return fail("bad surrogate pair");
            code = 0x10000 + ((code - 0xd800) << 10) + (*lo - 0xdc00);
          } else if (code >= 0xdc00 && code < 0xe000) {
            return fail("lone surrogate");
          }
          append_utf8(out, code);
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  Result<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else return fail("bad \\u escape");
    }
    return v;
  }

  static void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xc0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(char(0xe0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else {
      out.push_back(char(0xf0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    }
  }

  Result<Json> array(int depth) {
    ++pos_;
    JsonArray out;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Json{std::move(out)};
    }
    for (;;) {
      auto v = value(depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
      skip_ws();
      if (pos_ >= s_.size()) return fail("unterminated array");
      char c = s_[pos_++];
      if (c == ']') return Json{std::move(out)};
      if (c != ',') return fail("expected , or ]");
    }
  }

  Result<Json> object(int depth) {
    ++pos_;
    JsonObject out;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Json{std::move(out)};
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return fail("expected :");
      auto v = value(depth + 1);
      if (!v) return v;
      out.emplace_back(std::move(*key), std::move(*v));
      skip_ws();
      if (pos_ >= s_.size()) return fail("unterminated object");
      char c = s_[pos_++];
      if (c == '}') return Json{std::move(out)};
      if (c != ',') return fail("expected , or }");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<DType> dtype_from_safetensors(std::string_view s) {
  if (s == "U8") return DType::U8;
  if (s == "U32") return DType::U32;
  if (s == "I64") return DType::I64;
  if (s == "F16") return DType::F16;
  if (s == "BF16") return DType::BF16;
  if (s == "F32") return DType::F32;
  if (s == "F64") return DType::F64;
  return std::nullopt;
}

const Json* find(const JsonObject& o, std::string_view key) {
  for (auto& [k, v] : o) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<SafetensorsEntry> parse_entry(const std::string& name, const Json& j, uint64_t data_size) {
  auto bad = [&](std::string_view what) {
    return make_error(fmt::format("tensor \"{}\": {}", name, what));
  };
  const auto* o = std::get_if<JsonObject>(&j.v);
  if (!o) return bad("entry is not an object");
  const Json* dt = find(*o, "dtype");
  const Json* sh = find(*o, "shape");
  const Json* off = find(*o, "data_offsets");
  if (!dt || !sh || !off) return bad("missing dtype, shape or data_offsets");
  const auto* dts = std::get_if<std::string>(&dt->v);
  if (!dts) return bad("dtype is not a string");
  auto type = dtype_from_safetensors(*dts);
  if (!type) return bad(fmt::format("unsupported dtype {}", *dts));
  const auto* sha = std::get_if<JsonArray>(&sh->v);
  const auto* offa = std::get_if<JsonArray>(&off->v);
  if (!sha || !offa || offa->size() != 2) return bad("bad shape or data_offsets");
  SafetensorsEntry e;
  e.dtype = *type;
  uint64_t count = 1, nonzero = 1;
  for (const Json& d : *sha) {
    const auto* n = std::get_if<int64_t>(&d.v);
    if (!n || *n < 0) return bad("shape holds a value that is not a length");
    if (*n != 0 && nonzero > (uint64_t(1) << 56) / uint64_t(*n)) return bad("shape too large");
    if (*n != 0) nonzero *= uint64_t(*n);
    count *= uint64_t(*n);
    e.shape.push_back(*n);
  }
  if (e.shape.size() > 16) return bad("shape has too many axes");
  const auto* b = std::get_if<int64_t>(&(*offa)[0].v);
  const auto* en = std::get_if<int64_t>(&(*offa)[1].v);
  if (!b || !en || *b < 0 || *en < *b) return bad("bad data_offsets");
  e.begin = uint64_t(*b);
  e.end = uint64_t(*en);
  if (e.end > data_size) return bad("data lies past the end of the file");
  if (e.end - e.begin != count * uint64_t(block_bytes(e.dtype))) {
    return bad(fmt::format("{} bytes do not hold {} of shape {}", e.end - e.begin, *dts,
                           dims_text(e.shape)));
  }
  return e;
}

}  // namespace

std::string_view safetensors_dtype_name(DType t) {
  switch (t) {
    case DType::U8: return "U8";
    case DType::U32: return "U32";
    case DType::I64: return "I64";
    case DType::F16: return "F16";
    case DType::BF16: return "BF16";
    case DType::F32: return "F32";
    case DType::F64: return "F64";
    default: return "";
  }
}

Result<SafetensorsHeader> parse_safetensors(std::span<const std::byte> file) {
  if (file.size() < 8) return make_error("file shorter than its 8-byte header length");
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = n << 8 | uint64_t(file[size_t(i)]);
  if (n > kMaxSafetensorsHeader) return make_error(fmt::format("header length {} too large", n));
  if (n > file.size() - 8) return make_error(fmt::format("header length {} past the end of the file", n));
  std::string_view text(reinterpret_cast<const char*>(file.data()) + 8, size_t(n));
  auto doc = JsonReader(text).document();
  if (!doc) return std::unexpected(doc.error());
  const auto* root = std::get_if<JsonObject>(&doc->v);
  if (!root) return make_error("header is not a JSON object");
  SafetensorsHeader h;
  h.data_offset = 8 + n;
  uint64_t data_size = file.size() - h.data_offset;
  for (const auto& [key, value] : *root) {
    if (key == "__metadata__") {
      const auto* md = std::get_if<JsonObject>(&value.v);
      if (!md) return make_error("__metadata__ is not an object");
      for (const auto& [mk, mv] : *md) {
        const auto* s = std::get_if<std::string>(&mv.v);
        if (!s) return make_error(fmt::format("metadata \"{}\" is not a string", mk));
        h.metadata[mk] = *s;
      }
      continue;
    }
    auto e = parse_entry(key, value, data_size);
    if (!e) return std::unexpected(e.error());
    if (!h.entries.emplace(key, std::move(*e)).second) {
      return make_error(fmt::format("tensor \"{}\" appears twice", key));
    }
  }
  return h;
}

Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  auto m = MappedFile::open(path);
  if (!m) return std::unexpected(m.error());
  auto h = parse_safetensors((*m)->bytes());
  if (!h) return make_error(fmt::format("{}: {}", path.string(), h.error().message));
  SafetensorsFile f;
  f.file_ = std::move(*m);
  f.header_ = std::move(*h);
  return f;
}

Result<Tensor> SafetensorsFile::tensor(const std::string& name) const {
  auto it = header_.entries.find(name);
  if (it == header_.entries.end()) {
    return make_error(fmt::format("cannot find tensor \"{}\" in {}", name, path().string()));
  }
  const SafetensorsEntry& e = it->second;
  const std::byte* p = file_->bytes().data() + header_.data_offset + e.begin;
  size_t bytes = size_t(e.end - e.begin);
  if (reinterpret_cast<uintptr_t>(p) % uintptr_t(block_bytes(e.dtype)) == 0) {
    auto storage = Storage::borrow(p, bytes, file_);
    return Tensor(std::move(storage), e.dtype, e.shape, contiguous_strides(e.shape), 0);
  }
  return from_bytes(std::span(p, bytes), e.dtype, e.shape);
}

Result<SafetensorsSet> SafetensorsSet::open(std::span<const std::filesystem::path> paths) {
  SafetensorsSet s;
  for (const auto& p : paths) {
    auto f = SafetensorsFile::open(p);
    if (!f) return std::unexpected(f.error());
    for (const auto& [name, e] : f->header().entries) {
      auto [it, fresh] = s.where_.emplace(name, s.files_.size());
      if (!fresh) {
        return make_error(fmt::format("tensor \"{}\" is in both {} and {}", name,
                                      s.files_[it->second].path().string(), p.string()));
      }
    }
    s.files_.push_back(std::move(*f));
  }
  return s;
}

const SafetensorsEntry* SafetensorsSet::entry(const std::string& name) const {
  auto it = where_.find(name);
  if (it == where_.end()) return nullptr;
  return &files_[it->second].header().entries.at(name);
}

std::vector<std::string> SafetensorsSet::names() const {
  std::vector<std::string> out;
  for (const auto& [n, i] : where_) out.push_back(n);
  return out;
}

Result<Tensor> SafetensorsSet::tensor(const std::string& name) const {
  auto it = where_.find(name);
  if (it == where_.end()) {
    std::string files;
    for (const auto& f : files_) files += (files.empty() ? "" : ", ") + f.path().string();
    return make_error(fmt::format("cannot find tensor \"{}\" in {}", name, files));
  }
  return files_[it->second].tensor(name);
}

namespace {

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back('"');
}

}  // namespace

Result<std::vector<std::byte>> serialize_safetensors(
    std::span<const std::pair<std::string, Tensor>> tensors,
    const std::map<std::string, std::string>& metadata) {
  std::string header = "{";
  bool first = true;
  if (!metadata.empty()) {
    header += "\"__metadata__\":{";
    bool f2 = true;
    for (const auto& [k, v] : metadata) {
      if (!f2) header += ",";
      f2 = false;
      append_json_string(header, k);
      header += ":";
      append_json_string(header, v);
    }
    header += "}";
    first = false;
  }
  uint64_t offset = 0;
  for (const auto& [name, t] : tensors) {
    if (safetensors_dtype_name(t.dtype()).empty()) {
      return make_error(fmt::format("tensor \"{}\": safetensors cannot hold {}", name,
                                    dtype_name(t.dtype())));
    }
    if (!first) header += ",";
    first = false;
    append_json_string(header, name);
    uint64_t bytes = uint64_t(t.nbytes());
    header += fmt::format(":{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}",
                          safetensors_dtype_name(t.dtype()), fmt::join(t.shape(), ","), offset,
                          offset + bytes);
    offset += bytes;
  }
  header += "}";
  while ((header.size() + 8) % 8 != 0) header.push_back(' ');
  std::vector<std::byte> out(8 + header.size() + offset);
  uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[size_t(i)] = std::byte((n >> (8 * i)) & 0xff);
  std::memcpy(out.data() + 8, header.data(), header.size());
  size_t at = 8 + header.size();
  for (const auto& [name, t] : tensors) {
    Tensor c = contiguous(t);
    if (c.nbytes()) std::memcpy(out.data() + at, c.raw(), size_t(c.nbytes()));
    at += size_t(c.nbytes());
  }
  return out;
}

Result<void> write_bytes_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return make_error(fmt::format("cannot create {}: {}", tmp.string(), std::strerror(errno)));
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    return make_error(fmt::format("cannot write {}", tmp.string()));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return make_error(fmt::format("cannot rename {} to {}: {}", tmp.string(), path.string(), ec.message()));
  return {};
}

Result<void> write_safetensors(const std::filesystem::path& path,
                               std::span<const std::pair<std::string, Tensor>> tensors,
                               const std::map<std::string, std::string>& metadata) {
  auto bytes = serialize_safetensors(tensors, metadata);
  if (!bytes) return std::unexpected(bytes.error());
  return write_bytes_atomically(path, *bytes);
}

}  // namespace qiro::tensor
