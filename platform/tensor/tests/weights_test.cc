// Weight files: golden bytes assembled by hand, writer/reader round trips,
// corrupt files (every truncation and each broken field), and the weight
// builder's scopes, checks and recording mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "qiro/tensor/gguf.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/quant.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/tensor/weights.h"

namespace qiro::tensor {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qiro_weights_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

void write_file(const fs::path& p, std::span<const std::byte> b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A safetensors file built by hand: header length, JSON, two f32 values and
// one u8.
std::vector<std::byte> golden_safetensors() {
  std::string header =
      R"({"__metadata__":{"format":"pt"},"a.w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
      R"("b":{"dtype":"U8","shape":[1,1],"data_offsets":[8,9]}})";
  std::string file(8, '\0');
  file[0] = char(header.size());
  file += header;
  const float v[2] = {1.5f, -2.0f};
  file.append(reinterpret_cast<const char*>(v), 8);
  file.push_back(char(7));
  return bytes_of(file);
}

TEST(Safetensors, ReadsHandBuiltFile) {
  TempDir dir;
  write_file(dir / "m.safetensors", golden_safetensors());
  auto f = SafetensorsFile::open(dir / "m.safetensors");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->header().metadata.at("format"), "pt");
  auto a = f->tensor("a.w");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->to_vector<float>(), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(f->tensor("b")->to_vector<uint8_t>(), (std::vector<uint8_t>{7}));
  auto missing = f->tensor("nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("m.safetensors"), std::string::npos);
  EXPECT_NE(missing.error().message.find("\"nope\""), std::string::npos);
}

TEST(Safetensors, WriterRoundTripsEveryPlainType) {
  std::vector<std::pair<std::string, Tensor>> ts;
  for (DType t : {DType::U8, DType::U32, DType::I64, DType::F16, DType::BF16, DType::F32, DType::F64}) {
    ts.emplace_back(std::string("t.") + std::string(dtype_name(t)),
                    *to_dtype(*reshape(*arange(0, 6, 1, DType::F32), {2, 3}), t));
  }
  ts.emplace_back("empty", zeros({0, 4}, DType::F32));
  ts.emplace_back("strided", *transpose(*reshape(*arange(0, 6, 1, DType::F32), {2, 3}), 0, 1));
  TempDir dir;
  ASSERT_TRUE(write_safetensors(dir / "w.safetensors", ts, {{"k", "v\"q"}}));
  auto f = SafetensorsFile::open(dir / "w.safetensors");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->header().data_offset % 8, 0u);
  EXPECT_EQ(f->header().metadata.at("k"), "v\"q");
  for (const auto& [name, t] : ts) {
    auto r = f->tensor(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->dtype(), t.dtype());
    EXPECT_EQ(r->shape(), t.shape());
    EXPECT_EQ(r->to_vector<double>(), t.to_vector<double>()) << name;
  }
  std::vector<std::pair<std::string, Tensor>> q = {
      {"q", *quantize(zeros({1, 32}, DType::F32), DType::Q8_0)}};
  EXPECT_FALSE(serialize_safetensors(q));
}

TEST(Safetensors, CorruptHeadersAreErrors) {
  auto make = [](std::string header, size_t data_bytes) {
    std::string file(8, '\0');
    uint64_t n = header.size();
    std::memcpy(file.data(), &n, 8);
    file += header;
    file.append(data_bytes, '\0');
    return bytes_of(file);
  };
  struct Case {
    std::vector<std::byte> file;
    const char* fragment;
  };
  std::vector<std::byte> huge(16, std::byte{0});
  huge[7] = std::byte{0x7f};
  Case cases[] = {
      {bytes_of("abc"), "shorter"},
      {huge, "too large"},
      {make("{", 0), "bad JSON"},
      {make(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4), "past the end"},
      {make(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "do not hold"},
      {make(R"({"a":{"dtype":"C64","shape":[1],"data_offsets":[0,8]}})", 8), "unsupported dtype"},
      {make(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4), "not a length"},
      {make(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", 4), "data_offsets"},
      {make(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4294967296],"data_offsets":[0,0]}})", 0), "too large"},
      {make(R"({"a":{"dtype":"F32","shape":[0,4294967296,4294967296,4294967296],"data_offsets":[0,0]}})", 0), "too large"},
      {make(R"({"a":1})", 0), "not an object"},
      {make(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4), "twice"},
      {make(std::string(40, '[') + std::string(40, ']'), 0), "deeply"},
      {make(R"({"__metadata__":{"k":1}})", 0), "metadata"},
  };
  for (const Case& c : cases) {
    auto h = parse_safetensors(c.file);
    ASSERT_FALSE(h) << c.fragment;
    EXPECT_NE(h.error().message.find(c.fragment), std::string::npos) << h.error().message;
  }
  auto good = golden_safetensors();
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(parse_safetensors(std::span(good).first(n))) << n;
  }
}

TEST(Safetensors, ShardsReadAsOneSetAndClashesAreErrors) {
  TempDir dir;
  std::vector<std::pair<std::string, Tensor>> a = {{"x", ones({2}, DType::F32)}};
  std::vector<std::pair<std::string, Tensor>> b = {{"y", zeros({3}, DType::F16)}};
  ASSERT_TRUE(write_safetensors(dir / "a.safetensors", a));
  ASSERT_TRUE(write_safetensors(dir / "b.safetensors", b));
  ASSERT_TRUE(write_safetensors(dir / "c.safetensors", a));
  fs::path two[] = {dir / "a.safetensors", dir / "b.safetensors"};
  auto set = SafetensorsSet::open(two);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->names(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(set->tensor("y")->dtype(), DType::F16);
  fs::path clash[] = {dir / "a.safetensors", dir / "c.safetensors"};
  auto bad = SafetensorsSet::open(clash);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("c.safetensors"), std::string::npos);
  fs::path missing[] = {dir / "none.safetensors"};
  EXPECT_FALSE(SafetensorsSet::open(missing));
}

// GGUF bytes assembled field by field, independent of the writer.
struct GgufBytes {
  std::vector<std::byte> b;
  template <class T>
  GgufBytes& put(T v) {
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    b.insert(b.end(), p, p + sizeof(T));
    return *this;
  }
  GgufBytes& str(std::string_view s) {
    put<uint64_t>(s.size());
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    b.insert(b.end(), p, p + s.size());
    return *this;
  }
  GgufBytes& pad_to(size_t a) {
    while (b.size() % a) b.push_back(std::byte{0});
    return *this;
  }
};

GgufBytes golden_gguf(uint32_t version = 3) {
  GgufBytes g;
  g.put<uint32_t>(0x46554747).put<uint32_t>(version).put<uint64_t>(2).put<uint64_t>(4);
  g.str("general.name").put<uint32_t>(8).str("tiny");
  g.str("general.alignment").put<uint32_t>(4).put<uint32_t>(16);
  g.str("tok.scores").put<uint32_t>(9).put<uint32_t>(6).put<uint64_t>(2).put<float>(0.5f).put<float>(-1.0f);
  g.str("flag").put<uint32_t>(7).put<uint8_t>(1);
  // "w": ne = [32, 2] (32 per row, 2 rows) of Q8_0 at offset 0
  g.str("w").put<uint32_t>(2).put<uint64_t>(32).put<uint64_t>(2).put<uint32_t>(8).put<uint64_t>(0);
  // "b": ne = [3] of F32 at offset 80 (68 bytes of w rounded to 16)
  g.str("b").put<uint32_t>(1).put<uint64_t>(3).put<uint32_t>(0).put<uint64_t>(80);
  g.pad_to(16);
  for (int row = 0; row < 2; ++row) {
    g.put<uint16_t>(0x3c00);  // d = 1
    for (int i = 0; i < 32; ++i) g.put<int8_t>(int8_t(row * 32 + i - 40));
  }
  g.pad_to(16);
  g.put<float>(1).put<float>(2).put<float>(3);
  return g;
}

TEST(Gguf, ReadsHandBuiltFileOfBothVersions) {
  for (uint32_t version : {2u, 3u}) {
    auto bytes = golden_gguf(version).b;
    auto c = parse_gguf(bytes);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->version, version);
    EXPECT_EQ(c->alignment, 16u);
    EXPECT_EQ(*c->get("general.name")->as_string(), "tiny");
    EXPECT_EQ(c->get("tok.scores")->as_array()->values.size(), 2u);
    EXPECT_EQ(*c->get("tok.scores")->as_array()->values[1].as_float(), -1.0);
    EXPECT_EQ(c->get("flag")->type(), GgufType::Bool);
    ASSERT_EQ(c->tensors.size(), 2u);
    EXPECT_EQ(c->tensors[0].shape, (Dims{2, 32}));
    EXPECT_EQ(c->tensors[0].dtype, DType::Q8_0);
    TempDir dir;
    write_file(dir / "t.gguf", bytes);
    auto f = GgufFile::open(dir / "t.gguf");
    ASSERT_TRUE(f);
    auto w = f->tensor("w")->to_vector<float>();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(w[size_t(i)], float(i - 40));
    EXPECT_EQ(f->tensor("b")->to_vector<float>(), (std::vector<float>{1, 2, 3}));
  }
}

TEST(Gguf, WriterRoundTripsMetadataAndTensors) {
  GgufArray nested{GgufType::Array, {GgufValue{GgufArray{GgufType::String, {GgufValue{std::string("a")}}}}}};
  std::vector<std::pair<std::string, GgufValue>> md = {
      {"u8", {uint8_t(1)}}, {"i8", {int8_t(-1)}}, {"u16", {uint16_t(2)}}, {"i16", {int16_t(-2)}},
      {"u32", {uint32_t(3)}}, {"i32", {int32_t(-3)}}, {"f32", {1.5f}}, {"bool", {true}},
      {"str", {std::string("x")}}, {"arr", {nested}}, {"u64", {uint64_t(4)}},
      {"i64", {int64_t(-4)}}, {"f64", {2.25}}, {"general.alignment", {uint32_t(64)}}};
  Tensor q = *quantize(*reshape(*arange(0, 512, 1, DType::F32), {2, 256}), DType::Q4_K);
  std::vector<std::pair<std::string, Tensor>> ts = {
      {"q", q}, {"f", *arange(0, 5, 1, DType::F16)}, {"d", *arange(0, 3, 1, DType::F64)}};
  auto bytes = serialize_gguf(md, ts);
  ASSERT_TRUE(bytes);
  auto c = parse_gguf(*bytes);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->metadata.size(), md.size());
  for (size_t i = 0; i < md.size(); ++i) {
    EXPECT_EQ(c->metadata[i].first, md[i].first);
    EXPECT_EQ(c->metadata[i].second.type(), md[i].second.type());
  }
  EXPECT_EQ(*c->get("i64")->as_int(), -4);
  EXPECT_EQ(c->alignment, 64u);
  EXPECT_EQ(c->data_offset % 64, 0u);
  TempDir dir;
  ASSERT_TRUE(write_gguf(dir / "m.gguf", md, ts));
  auto f = GgufFile::open(dir / "m.gguf");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tensor("q")->to_vector<float>(), q.to_vector<float>());
  EXPECT_EQ(f->tensor("f")->to_vector<float>(), (std::vector<float>{0, 1, 2, 3, 4}));
}

TEST(Gguf, CorruptFilesAreErrors) {
  auto base = [] {
    GgufBytes g;
    g.put<uint32_t>(0x46554747).put<uint32_t>(3);
    return g;
  };
  struct Case {
    GgufBytes g;
    const char* fragment;
  };
  Case cases[] = {
      {GgufBytes().put<uint32_t>(0x12345678), "magic"},
      {GgufBytes().put<uint32_t>(0x46554747).put<uint32_t>(1).put<uint64_t>(0).put<uint64_t>(0), "version 1"},
      {base().put<uint64_t>(0).put<uint64_t>(uint64_t(1) << 60), "metadata count"},
      {base().put<uint64_t>(uint64_t(1) << 60).put<uint64_t>(0), "tensor count"},
      {base().put<uint64_t>(0).put<uint64_t>(1).put<uint64_t>(1000).put<uint64_t>(0).put<uint64_t>(0), "runs past the end"},
      {base().put<uint64_t>(0).put<uint64_t>(1).str("k").put<uint32_t>(13).put<uint64_t>(0), "unknown value type"},
      {base().put<uint64_t>(0).put<uint64_t>(1).str("k").put<uint32_t>(9).put<uint32_t>(4).put<uint64_t>(uint64_t(1) << 62), "runs past the end"},
      {base().put<uint64_t>(0).put<uint64_t>(1).str("k").put<uint32_t>(7).put<uint8_t>(2).put<uint64_t>(0), "boolean"},
      {base().put<uint64_t>(0).put<uint64_t>(1).str("general.alignment").put<uint32_t>(4).put<uint32_t>(24).put<uint64_t>(0), "power of two"},
      {base().put<uint64_t>(1).put<uint64_t>(0).str("t").put<uint32_t>(5).put<uint64_t>(1).put<uint64_t>(1).put<uint64_t>(1).put<uint64_t>(1).put<uint64_t>(1), "5 dimensions"},
      {base().put<uint64_t>(1).put<uint64_t>(0).str("t").put<uint32_t>(1).put<uint64_t>(4).put<uint32_t>(99).put<uint64_t>(0), "unsupported type"},
      {base().put<uint64_t>(1).put<uint64_t>(0).str("t").put<uint32_t>(1).put<uint64_t>(20).put<uint32_t>(2).put<uint64_t>(0), "whole"},
      {base().put<uint64_t>(1).put<uint64_t>(0).str("t").put<uint32_t>(1).put<uint64_t>(4).put<uint32_t>(0).put<uint64_t>(3), "aligned"},
      {base().put<uint64_t>(1).put<uint64_t>(0).str("t").put<uint32_t>(1).put<uint64_t>(1000).put<uint32_t>(0).put<uint64_t>(0).pad_to(32).put<uint64_t>(0), "past the end"},
      {base().put<uint64_t>(1).put<uint64_t>(0).str("t").put<uint32_t>(2).put<uint64_t>(uint64_t(1) << 40).put<uint64_t>(uint64_t(1) << 40).put<uint32_t>(0).put<uint64_t>(0), "too many"},
      {base().put<uint64_t>(1).put<uint64_t>(0).str("t").put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(uint64_t(1) << 40).put<uint64_t>(uint64_t(1) << 40).put<uint32_t>(0).put<uint64_t>(0), "too many"},
  };
  for (Case& c : cases) {
    auto r = parse_gguf(c.g.b);
    ASSERT_FALSE(r) << c.fragment;
    EXPECT_NE(r.error().message.find(c.fragment), std::string::npos) << c.fragment << ": " << r.error().message;
  }
  auto good = golden_gguf().b;
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(parse_gguf(std::span(good).first(n))) << n;
  }
}

TEST(WeightBuilder, ScopesShapesAndConversion) {
  TempDir dir;
  std::vector<std::pair<std::string, Tensor>> ts = {
      {"model.layer.0.weight", *reshape(*arange(0, 6, 1, DType::F32), {2, 3})},
      {"model.layer.0.bias", ones({2}, DType::BF16)}};
  ASSERT_TRUE(write_safetensors(dir / "m.safetensors", ts));
  fs::path p[] = {dir / "m.safetensors"};
  auto wb = WeightBuilder::from_safetensors(p, DType::F16);
  ASSERT_TRUE(wb) << wb.error().message;
  WeightBuilder layer = wb->pp("model").pp("layer").pp("0");
  EXPECT_EQ(layer.prefix(), "model.layer.0");
  EXPECT_TRUE(layer.contains("bias"));
  auto w = layer.get({2, 3}, "weight");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->dtype(), DType::F16);
  EXPECT_EQ(w->to_vector<float>(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  auto bad = layer.get({3, 2}, "weight");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("\"model.layer.0.weight\""), std::string::npos);
  EXPECT_NE(bad.error().message.find("[3, 2]"), std::string::npos);
  auto missing = layer.get({1}, "gamma");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("m.safetensors"), std::string::npos);
  // A builder that creates tensors fills them with the init value.
  auto z = WeightBuilder::zeros(DType::F32).pp("ln").get_with_init({3}, "weight", 1.0);
  EXPECT_EQ(z->to_vector<float>(), (std::vector<float>{1, 1, 1}));
}

TEST(WeightBuilder, GgufKeepsQuantisedTypes) {
  TempDir dir;
  Tensor q = *quantize(*reshape(*arange(0, 64, 1, DType::F32), {2, 32}), DType::Q8_0);
  std::vector<std::pair<std::string, Tensor>> ts = {{"blk.0.w", q}, {"norm", ones({4}, DType::F32)}};
  ASSERT_TRUE(write_gguf(dir / "m.gguf", {}, ts));
  auto wb = WeightBuilder::from_gguf(dir / "m.gguf", DType::F16);
  ASSERT_TRUE(wb);
  EXPECT_EQ(wb->pp("blk.0").get({2, 32}, "w")->dtype(), DType::Q8_0);
  EXPECT_EQ(wb->get({4}, "norm")->dtype(), DType::F16);
}

TEST(WeightBuilder, RecordingChecksAManifestWithoutData) {
  std::map<std::string, Dims> manifest = {
      {"enc.w", {4096, 4096}}, {"enc.b", {4096}}, {"head.w", {10, 4096}}};
  WeightBuilder r = WeightBuilder::recording(manifest, DType::BF16);
  auto w = r.pp("enc").get({4096, 4096}, "w");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->shape(), (Dims{4096, 4096}));
  EXPECT_LE(w->storage()->size(), 8u);  // nothing of the size was allocated
  EXPECT_FALSE(r.pp("enc").get({4096, 1}, "b"));
  EXPECT_FALSE(r.get({1}, "absent"));
  EXPECT_EQ(r.requested(), (std::vector<std::string>{"enc.w"}));
  EXPECT_EQ(r.unused(), (std::vector<std::string>{"enc.b", "head.w"}));
  TempDir dir;
  std::vector<std::pair<std::string, Tensor>> ts = {{"a", zeros({2, 5}, DType::F32)}};
  ASSERT_TRUE(write_safetensors(dir / "x.safetensors", ts));
  fs::path p[] = {dir / "x.safetensors"};
  EXPECT_EQ(WeightBuilder::manifest_of(p)->at("a"), (Dims{2, 5}));
}

}  // namespace
}  // namespace qiro::tensor
