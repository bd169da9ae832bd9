// Weight files: golden bytes assembled by hand, writer/reader round trips,
// corrupt files (every truncation and each broken field), and the weight
// builder's scopes, checks and recording mode.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include <fmt/format.h>

#include "qiro/tensor/gguf.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/quant.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/tensor/weights.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"

// Counts what operator new hands out on a thread while it measures: the
// peak of the bytes live at once, from the start of the measurement.
namespace {
// The operators below replace the global ones, so all ordinary new and delete calls in the test
// program pass through them. This flag limits the counting to the time between the two assignments
// in peak_allocation. It is thread_local, as the totals are, so another thread's allocations do
// not disturb a measurement.
thread_local bool counting = false;
// Signed, because a block allocated before the measurement and freed during it is subtracted
// without ever having been added, which can take the total below zero.
thread_local int64_t live_bytes = 0;
thread_local int64_t peak_bytes = 0;

// The count uses malloc_usable_size and not `n`, because an unsized delete has only the pointer to
// go by. Asking the allocator on both sides makes the two amounts cancel, though the total can run
// a little above the sizes requested.
void* counted_new(size_t n) {
  // malloc(0) may return null, which would look like a failure here, while operator new must
  // return a non-null pointer even for size zero.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting) {
    live_bytes += int64_t(malloc_usable_size(p));
    peak_bytes = std::max(peak_bytes, live_bytes);
  }
  return p;
}

void counted_delete(void* p) noexcept {
  // The size has to be read before the free, since the pointer may not be queried afterwards.
  if (p && counting) live_bytes -= int64_t(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

// The plain, array and sized forms are replaced together, so memory obtained with malloc is also
// released with free. The forms that take an alignment are left to the library and are not
// counted.
void* operator new(size_t n) { return counted_new(n); }
void* operator new[](size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }

namespace qiro::tensor {
namespace {

namespace fs = std::filesystem;

// The peak of the bytes `fn` holds allocated at once.
template <class F>
int64_t peak_allocation(F&& fn) {
  // Both totals restart at zero, so a call measures only its own `fn`, and calls must not be
  // nested. Only work done on the calling thread is seen. Memory that `fn` frees before it returns
  // still counts towards the peak.
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  fn();
  counting = false;
  return peak_bytes;
}

using test::bytes_of;
using test::TempDir;
using test::write_file;

// A safetensors file built by hand: header length, JSON, two f32 values and
// one u8.
std::vector<std::byte> golden_safetensors() {
  // The header is 141 bytes long and the data 9, so the file has 8 + 141 + 9 = 158 bytes. The two
  // ranges, 0..8 and 8..9, meet without a gap.
  std::string header =
      R"({"__metadata__":{"format":"pt"},"a.w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
      R"("b":{"dtype":"U8","shape":[1,1],"data_offsets":[8,9]}})";
  std::string file(8, '\0');
  // The length is a little-endian 64-bit number, so its lowest byte comes first and the other
  // seven stay zero. Setting a single byte works only while the header is shorter than 256 bytes.
  file[0] = char(header.size());
  file += header;
  const float v[2] = {1.5f, -2.0f};
  // Copies the floats in the machine's own byte order, which matches the format on a little-endian
  // host.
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
  // A failed lookup has to name both the file and the tensor, so that a message from a model of
  // many files can be traced.
  EXPECT_NE(missing.error().message.find("m.safetensors"), std::string::npos);
  EXPECT_NE(missing.error().message.find("\"nope\""), std::string::npos);
}

TEST(Safetensors, WriterRoundTripsEveryPlainType) {
  std::vector<std::pair<std::string, Tensor>> ts;
  // The values 0 to 5 are exact in all seven types, so the comparison as doubles further down can
  // demand equality.
  for (DType t : {DType::kU8, DType::kU32, DType::kI64, DType::kF16, DType::kBF16, DType::kF32, DType::kF64}) {
    ts.emplace_back(std::string("t.") + std::string(dtype_name(t)),
                    *to_dtype(*reshape(*arange(0, 6, 1, DType::kF32), {2, 3}), t));
  }
  ts.emplace_back("empty", zeros({0, 4}, DType::kF32));
  // The transpose has shape {3, 2}, and its logical order 0, 3, 1, 4, 2, 5 differs from the row
  // order of the tensor it was made from. A writer that copied the source's bytes straight through
  // would fail the value check.
  ts.emplace_back("strided", *transpose(*reshape(*arange(0, 6, 1, DType::kF32), {2, 3}), 0, 1));
  TempDir dir;
  // The quote inside the metadata value checks that the writer escapes strings for JSON and that
  // the reader undoes it.
  ASSERT_TRUE(write_safetensors(dir / "w.safetensors", ts, {{"k", "v\"q"}}));
  auto f = SafetensorsFile::open(dir / "w.safetensors");
  ASSERT_TRUE(f) << f.error().message;
  // Data starting at a multiple of 8 keeps the widest types written here, I64 and F64, aligned
  // within the file.
  EXPECT_EQ(f->header().data_offset % 8, 0u);
  EXPECT_EQ(f->header().metadata.at("k"), "v\"q");
  for (const auto& [name, t] : ts) {
    auto r = f->tensor(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->dtype(), t.dtype());
    EXPECT_EQ(r->shape(), t.shape());
    EXPECT_EQ(r->to_vector<double>(), t.to_vector<double>()) << name;
  }
  // Block-quantised types have no place in this format, so the writer has to return an error
  // instead of storing the bytes under some other dtype.
  std::vector<std::pair<std::string, Tensor>> q = {
      {"q", *quantize(zeros({1, 32}, DType::kF32), DType::kQ8_0)}};
  EXPECT_FALSE(serialize_safetensors(q));
}

// A safetensors file of `header` (its length first, as the format has it)
// and `data_bytes` zero bytes of data.
std::vector<std::byte> safetensors_of(std::string_view header, size_t data_bytes) {
  std::string file(8, '\0');
  uint64_t n = header.size();
  // All eight bytes of the length are written, unlike in golden_safetensors, so headers of
  // megabytes work too. The copy relies on a little-endian host.
  std::memcpy(file.data(), &n, 8);
  file += header;
  file.append(data_bytes, '\0');
  return bytes_of(file);
}

TEST(Safetensors, CorruptHeadersAreErrors) {
  struct Case {
    std::vector<std::byte> file;
    const char* fragment;
  };
  std::vector<std::byte> huge(16, std::byte{0});
  // Byte 7 is the most significant one, so the file of 16 bytes claims a header of
  // 0x7f00000000000000 bytes. The reader has to reject the length before it allocates or adds
  // anything with it.
  huge[7] = std::byte{0x7f};
  // Each file is paired with words its error must contain, so a rejection for another reason does
  // not pass. Shape [3] of F32 needs 12 bytes but its range holds 8. Three dimensions of 2^32
  // multiply to 2^96, which wraps to 0 in 64 bits and would then match the empty range [0,0]. The
  // variant with a leading 0 shows that an empty tensor does not excuse the other dimensions.
  Case cases[] = {
      {bytes_of("abc"), "shorter"},
      {huge, "too large"},
      {safetensors_of("{", 0), "bad JSON"},
      {safetensors_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4), "past the end"},
      {safetensors_of(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "do not hold"},
      {safetensors_of(R"({"a":{"dtype":"C64","shape":[1],"data_offsets":[0,8]}})", 8), "unsupported dtype"},
      {safetensors_of(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4), "not a length"},
      {safetensors_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", 4), "data_offsets"},
      {safetensors_of(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4294967296],"data_offsets":[0,0]}})", 0), "too large"},
      {safetensors_of(R"({"a":{"dtype":"F32","shape":[0,4294967296,4294967296,4294967296],"data_offsets":[0,0]}})", 0), "too large"},
      {safetensors_of(R"({"a":1})", 0), "not an object"},
      {safetensors_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4), "twice"},
      {safetensors_of(std::string(40, '[') + std::string(40, ']'), 0), "deeply"},
      {safetensors_of(R"({"__metadata__":{"k":1}})", 0), "metadata"},
  };
  for (const Case& c : cases) {
    auto h = parse_safetensors(c.file);
    ASSERT_FALSE(h) << c.fragment;
    EXPECT_NE(h.error().message.find(c.fragment), std::string::npos) << h.error().message;
  }
  auto good = golden_safetensors();
  // Cuts at 0 to 7 bytes lose part of the length, 8 to 148 part of the header, and 149 to 157 part
  // of the data that the ranges refer to.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(parse_safetensors(std::span(good).first(n))) << n;
  }
}

TEST(Safetensors, ShardsReadAsOneSetAndClashesAreErrors) {
  TempDir dir;
  std::vector<std::pair<std::string, Tensor>> a = {{"x", ones({2}, DType::kF32)}};
  std::vector<std::pair<std::string, Tensor>> b = {{"y", zeros({3}, DType::kF16)}};
  ASSERT_TRUE(write_safetensors(dir / "a.safetensors", a));
  ASSERT_TRUE(write_safetensors(dir / "b.safetensors", b));
  // This shard repeats tensor "x" of a.safetensors under another file name, which sets up the
  // clash below.
  ASSERT_TRUE(write_safetensors(dir / "c.safetensors", a));
  fs::path two[] = {dir / "a.safetensors", dir / "b.safetensors"};
  auto set = SafetensorsSet::open(two);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->names(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(set->tensor("y")->dtype(), DType::kF16);
  fs::path clash[] = {dir / "a.safetensors", dir / "c.safetensors"};
  auto bad = SafetensorsSet::open(clash);
  ASSERT_FALSE(bad);
  // The error must name the later file, the one in which the repeated tensor was met.
  EXPECT_NE(bad.error().message.find("c.safetensors"), std::string::npos);
  fs::path missing[] = {dir / "none.safetensors"};
  EXPECT_FALSE(SafetensorsSet::open(missing));
}

// The tensors' ranges must cover the data section exactly once.
TEST(Safetensors, RangesMustTileTheData) {
  // The shape is derived from the range, one U8 element per byte, so size and range agree by
  // construction and only the placement of the ranges can be at fault. Doubled braces are fmt's
  // escape for literal ones.
  auto entry = [](std::string_view name, int begin, int end) {
    return fmt::format(R"("{}":{{"dtype":"U8","shape":[{}],"data_offsets":[{},{}]}})", name, end - begin,
                       begin, end);
  };
  // Empty tensors may share a boundary: "e" and "f" at 4..4 sit between 0..4 and 4..8. The same
  // empty range inside "a" at 0..8 counts as an overlap. Uncovered bytes are errors at the start,
  // in the middle and at the end, and also when there are no tensors at all.
  struct Case {
    std::string header;
    size_t data;
    const char* fragment;  // nullptr: accepted
  } cases[] = {
      {"{" + entry("a", 0, 4) + "," + entry("b", 4, 8) + "}", 8, nullptr},
      {"{" + entry("b", 4, 8) + "," + entry("a", 0, 4) + "}", 8, nullptr},  // any order in the JSON
      {"{" + entry("a", 0, 4) + "," + entry("e", 4, 4) + "," + entry("f", 4, 4) + "," + entry("b", 4, 8) + "}", 8, nullptr},
      {"{" + entry("e", 0, 0) + "}", 0, nullptr},
      {"{" + entry("a", 0, 4) + "," + entry("b", 2, 6) + "}", 6, "overlap tensor \"a\""},
      {"{" + entry("a", 0, 4) + "," + entry("b", 0, 4) + "}", 4, "overlap tensor"},
      {"{" + entry("a", 0, 8) + "," + entry("e", 4, 4) + "}", 8, "overlap tensor \"a\""},
      {"{" + entry("a", 0, 4) + "," + entry("b", 6, 8) + "}", 8, "bytes 4..6 of the data belong to no tensor"},
      {"{" + entry("b", 2, 4) + "}", 4, "bytes 0..2 of the data belong to no tensor"},
      {"{" + entry("a", 0, 4) + "}", 6, "bytes 4..6 of the data belong to no tensor"},
      {"{}", 1, "bytes 0..1 of the data belong to no tensor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto h = parse_safetensors(safetensors_of(c.header, c.data));
    if (!c.fragment) {
      EXPECT_TRUE(h) << h.error().message;
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().message.find(c.fragment), std::string::npos) << h.error().message;
  }
}

// A header costs at most a small multiple of its size in memory, whatever
// it holds: values the format does not use are not kept, and records beyond
// the budget are refused. Each header here is about 2 MB.
TEST(Safetensors, HeaderMemoryIsBoundedByItsSize) {
  const size_t n = 1'000'000;
  auto repeat = [&](std::string_view piece, size_t count) {
    std::string s;
    s.reserve(piece.size() * count + 8);
    for (size_t i = 0; i < count; ++i) s += (i ? "," : "") + std::string(piece);
    return s;
  };
  // The running number makes the names distinct, so a header built here cannot be refused for a
  // repeated name when the test is about memory.
  auto numbered = [&](std::string_view before, std::string_view after, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += fmt::format("{}{}{}{}", i ? "," : "", before, i, after);
    return s;
  };
  // The tensors of the accepted cases have shape [0] and range [0,0], so they need no data and the
  // file can end with its header. The long array in the unused member "x" is accepted because it
  // can be skipped, while an array as a metadata value is refused.
  struct Case {
    std::string name;
    std::string header;
    bool accepted;
  } cases[] = {
      {"metadata holding an array", R"({"__metadata__":{"k":[)" + repeat("0", n) + "]}}", false},
      {"an unused member holding an array",
       R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[0,0],"x":[)" + repeat("[0]", n / 2) + "]}}", true},
      {"many small metadata entries", R"({"__metadata__":{)" + numbered("\"", "\":\"\"", n / 6) + "}}", false},
      {"one long metadata value", R"({"__metadata__":{"k":")" + std::string(2 * n, 'v') + "\"}}", true},
      {"many small tensors",
       "{" + numbered("\"", R"(":{"dtype":"U8","shape":[0],"data_offsets":[0,0]})", n / 50) + "}", true},
      {"a long shape", R"({"t":{"dtype":"U8","shape":[)" + repeat("1", n) + R"(],"data_offsets":[0,1]}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before the measurement starts, so the peak holds what the parser allocates and not the
    // input.
    auto file = safetensors_of(c.header, 0);
    bool accepted = false;
    // Only the verdict leaves the lambda. The parsed header is destroyed inside it, but the peak
    // has already recorded its size.
    int64_t peak = peak_allocation([&] { accepted = parse_safetensors(file).has_value(); });
    EXPECT_EQ(accepted, c.accepted);
    // The limit applies to refused headers as well: the parser has to give up before it has spent
    // the memory, not afterwards.
    EXPECT_LE(peak, int64_t(kSafetensorsHeaderMemoryFactor * c.header.size() + 2 * kSafetensorsHeaderMemorySlack))
        << "header of " << c.header.size() << " bytes";
  }
}

// GGUF bytes assembled field by field, independent of the writer.
struct GgufBytes {
  std::vector<std::byte> b;
  template <class T>
  GgufBytes& put(T v) {
    // The template argument sets the width of the field, which is why the callers spell it out.
    // The bytes are copied in host order, so the files come out right on a little-endian machine.
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    b.insert(b.end(), p, p + sizeof(T));
    return *this;
  }
  GgufBytes& str(std::string_view s) {
    // A string is a 64-bit length followed by its bytes, with no terminator.
    put<uint64_t>(s.size());
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    b.insert(b.end(), p, p + s.size());
    return *this;
  }
  // Pads by the position in the whole buffer, not within the data section. The two agree once the
  // data section itself starts at a multiple of `a`.
  GgufBytes& pad_to(size_t a) {
    while (b.size() % a) b.push_back(std::byte{0});
    return *this;
  }
};

GgufBytes golden_gguf(uint32_t version = 3) {
  GgufBytes g;
  // After the version come the number of tensors, 2, and the number of metadata entries, 4. Both
  // have to be changed by hand when a record is added below.
  g.put<uint32_t>(0x46554747).put<uint32_t>(version).put<uint64_t>(2).put<uint64_t>(4);
  g.str("general.name").put<uint32_t>(8).str("tiny");
  // This entry sets the alignment for the whole file, so the calls to pad_to(16) and the offset 80
  // of "b" depend on it.
  g.str("general.alignment").put<uint32_t>(4).put<uint32_t>(16);
  // An array holds one element type and a count, then the packed elements without tags of their
  // own.
  g.str("tok.scores").put<uint32_t>(9).put<uint32_t>(6).put<uint64_t>(2).put<float>(0.5f).put<float>(-1.0f);
  g.str("flag").put<uint32_t>(7).put<uint8_t>(1);
  // "w": ne = [32, 2] (32 per row, 2 rows) of Q8_0 at offset 0
  g.str("w").put<uint32_t>(2).put<uint64_t>(32).put<uint64_t>(2).put<uint32_t>(8).put<uint64_t>(0);
  // "b": ne = [3] of F32 at offset 80 (68 bytes of w rounded to 16)
  g.str("b").put<uint32_t>(1).put<uint64_t>(3).put<uint32_t>(0).put<uint64_t>(80);
  // Tensor offsets count from here, the first aligned position after the tensor records.
  g.pad_to(16);
  for (int row = 0; row < 2; ++row) {
    g.put<uint16_t>(0x3c00);  // d = 1
    // The stored values run from -40 to 23 and fit in an int8_t. With a scale of 1 they decode to
    // themselves, so element i of the flattened tensor must read i - 40.
    for (int i = 0; i < 32; ++i) g.put<int8_t>(int8_t(row * 32 + i - 40));
  }
  // The two rows take 2 * (2 + 32) = 68 bytes, and this fills them up to 80, where "b" is declared
  // to start.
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
    EXPECT_EQ(c->get("tok.scores")->as_array()->size(), 2u);
    EXPECT_EQ(*c->get("tok.scores")->as_array()->at(1).as_float(), -1.0);
    EXPECT_EQ(c->get("flag")->type(), GgufType::kBool);
    ASSERT_EQ(c->tensors.size(), 2u);
    // The file lists the row length first, [32, 2], and the reader reverses that into rows by
    // columns.
    EXPECT_EQ(c->tensors[0].shape, (Dims{2, 32}));
    EXPECT_EQ(c->tensors[0].dtype, DType::kQ8_0);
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
  GgufValue a[] = {{std::string("a")}, {std::string("bc")}};
  GgufValue inner[] = {{*gguf_array(GgufType::kString, a)}};
  GgufArray nested = *gguf_array(GgufType::kArray, inner);
  // The value 300 does not fit in one byte and -7 needs its sign extended, so the pair shows that
  // elements are read at their full width and as signed numbers.
  GgufValue numbers[] = {{int16_t(-7)}, {int16_t(300)}};
  std::vector<std::pair<std::string, GgufValue>> md = {
      {"u8", {uint8_t(1)}}, {"i8", {int8_t(-1)}}, {"u16", {uint16_t(2)}}, {"i16", {int16_t(-2)}},
      {"u32", {uint32_t(3)}}, {"i32", {int32_t(-3)}}, {"f32", {1.5f}}, {"bool", {true}},
      {"str", {std::string("x")}}, {"arr", {nested}}, {"u64", {uint64_t(4)}},
      {"i64", {int64_t(-4)}}, {"f64", {2.25}}, {"general.alignment", {uint32_t(64)}},
      {"i16s", {*gguf_array(GgufType::kI16, numbers)}}};
  // Quantisation loses precision, so the values read back are compared with what `q` itself
  // decodes to and not with the original range.
  Tensor q = *quantize(*reshape(*arange(0, 512, 1, DType::kF32), {2, 256}), DType::kQ4_K);
  // "f" takes only 10 bytes, so the writer has to pad before "d" to keep its offset aligned.
  std::vector<std::pair<std::string, Tensor>> ts = {
      {"q", q}, {"f", *arange(0, 5, 1, DType::kF16)}, {"d", *arange(0, 3, 1, DType::kF64)}};
  auto bytes = serialize_gguf(md, ts);
  ASSERT_TRUE(bytes);
  auto c = parse_gguf(*bytes);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->metadata.size(), md.size());
  // Entries are compared by position, so the order of the metadata must survive as well as the
  // names and types.
  for (size_t i = 0; i < md.size(); ++i) {
    EXPECT_EQ(c->metadata[i].first, md[i].first);
    EXPECT_EQ(c->metadata[i].second.type(), md[i].second.type());
  }
  EXPECT_EQ(*c->get("i64")->as_int(), -4);
  const GgufArray& back = *c->get("arr")->as_array();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(*back.at(0).as_array()->at(1).as_string(), "bc");
  EXPECT_EQ(*c->get("i16s")->as_array()->at(1).as_int(), 300);
  EXPECT_EQ(*c->get("i16s")->as_array()->at(0).as_int(), -7);
  // The alignment was given only as a metadata entry, so this shows that the writer obeys the
  // entry and the reader picks it up.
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
  // Several sizes are chosen to wrap. An array of 2^62 four-byte values takes 2^64 bytes, which
  // becomes 0 in 64 bits and would seem to fit. Dimensions of 2^40 by 2^40 overflow the same way,
  // also behind a dimension of 0. The others break one rule each, such as an alignment of 24, an
  // offset of 3, or 20 values of a type stored in larger blocks.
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
  // The golden file ends with the last byte of "b" and has no padding after it, so even a cut of
  // one byte removes tensor data.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(parse_gguf(std::span(good).first(n))) << n;
  }
}

// Arrays stay packed: a header costs at most a small multiple of its size,
// and one needing more (many tiny values of large records) is refused.
TEST(Gguf, HeaderMemoryIsBoundedByItsSize) {
  const uint64_t n = 2'000'000;
  auto header = [](uint64_t n_tensors, uint64_t n_kv) {
    GgufBytes g;
    g.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(n_tensors).put<uint64_t>(n_kv);
    return g;
  };
  auto u8_array = [&] {
    GgufBytes g = header(0, 1);
    g.str("a").put<uint32_t>(9).put<uint32_t>(0).put<uint64_t>(n);
    // The fill value 1 lets the end of the test check that the last element is read from the
    // payload. At one byte per element, a separate record for each would cost many times the
    // file's size.
    g.b.resize(g.b.size() + n, std::byte{1});
    return g;
  };
  auto empty_strings = [&] {
    GgufBytes g = header(0, 1);
    g.str("s").put<uint32_t>(9).put<uint32_t>(8).put<uint64_t>(n / 8);
    for (uint64_t i = 0; i < n / 8; ++i) g.put<uint64_t>(0);
    return g;
  };
  auto empty_arrays = [&] {
    GgufBytes g = header(0, 1);
    g.str("s").put<uint32_t>(9).put<uint32_t>(9).put<uint64_t>(n / 12);
    // Each inner array is only an element type and a count of 0, 12 bytes in all, so about 166,000
    // of them make up the 2 MB.
    for (uint64_t i = 0; i < n / 12; ++i) g.put<uint32_t>(0).put<uint64_t>(0);
    return g;
  };
  auto tiny_keys = [&] {
    GgufBytes g = header(0, n / 16);
    // The number at the end keeps the keys distinct, since the three hex digits alone repeat after
    // 4096 entries. The refusal is then about memory and not about a duplicate.
    for (uint64_t i = 0; i < n / 16; ++i) g.str(fmt::format("{:03x}", i & 0xfff) + std::to_string(i)).put<uint32_t>(0).put<uint8_t>(0);
    return g;
  };
  auto tiny_tensors = [&] {
    GgufBytes g = header(n / 32, 0);
    // A dimension of 0 gives each tensor no data, so they can all use offset 0 without
    // overlapping.
    for (uint64_t i = 0; i < n / 32; ++i) g.str(std::to_string(i)).put<uint32_t>(1).put<uint64_t>(0).put<uint32_t>(0).put<uint64_t>(0);
    g.pad_to(32);
    return g;
  };
  struct Case {
    const char* name;
    GgufBytes g;
    bool accepted;
  } cases[] = {
      {"an array of u8", u8_array(), true},
      {"an array of empty strings", empty_strings(), true},
      {"an array of empty arrays", empty_arrays(), true},
      {"many tiny keys", tiny_keys(), false},
      {"many tiny tensors", tiny_tensors(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool accepted = false;
    int64_t peak = peak_allocation([&] {
      auto r = parse_gguf(c.g.b);
      accepted = r.has_value();
      // A refusal must mention memory, otherwise a mistake in the way the file is built could pass
      // for the budget at work.
      if (!r) {
        EXPECT_NE(r.error().message.find("memory"), std::string::npos) << r.error().message;
      }
    });
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_LE(peak, int64_t(kGgufHeaderMemoryFactor * c.g.b.size() + 2 * kGgufHeaderMemorySlack))
        << "file of " << c.g.b.size() << " bytes";
  }
  auto big = u8_array().b;
  auto c = parse_gguf(big);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get("a")->as_array()->size(), n);
  // Being packed must not make elements unreachable: the last of the two million is still read by
  // index.
  EXPECT_EQ(*c->get("a")->as_array()->at(n - 1).as_int(), 1);
}

// Names are unique and tensors' data never overlap.
TEST(Gguf, DuplicateNamesAndOverlappingDataAreErrors) {
  // The data section has 128 bytes, room for four tensors of 32 bytes at offsets 0, 32, 64 and 96.
  auto file = [](std::initializer_list<std::pair<const char*, uint64_t>> tensors,
                 std::initializer_list<const char*> keys) {
    GgufBytes g;
    g.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(tensors.size()).put<uint64_t>(keys.size());
    for (const char* k : keys) g.str(k).put<uint32_t>(4).put<uint32_t>(1);
    // Each tensor: 8 f32 values (32 bytes) at the given offset.
    for (auto [name, offset] : tensors) g.str(name).put<uint32_t>(1).put<uint64_t>(8).put<uint32_t>(0).put<uint64_t>(offset);
    g.pad_to(32);
    g.b.resize(g.b.size() + 128);
    return g.b;
  };
  // The first case leaves bytes 64..96 unused and is accepted: unlike safetensors, this format
  // tolerates gaps. Offsets may also come in any order. In the case with four tensors, "d"
  // collides with "a", which is not its neighbour in the list, so comparing adjacent records would
  // not be enough.
  struct Case {
    std::vector<std::byte> bytes;
    const char* fragment;
  } cases[] = {
      {file({{"a", 0}, {"b", 32}, {"c", 96}}, {"x", "y"}), nullptr},
      {file({{"a", 32}, {"b", 0}}, {}), nullptr},
      {file({{"a", 0}, {"b", 0}}, {}), "tensor \"b\": data overlaps tensor \"a\""},
      {file({{"a", 64}, {"b", 32}, {"c", 96}, {"d", 64}}, {}), "overlaps tensor"},
      {file({{"a", 0}, {"a", 32}}, {}), "tensor \"a\": appears twice"},
      {file({}, {"x", "y", "x"}), "metadata \"x\" appears twice"},
  };
  for (const Case& c : cases) {
    auto r = parse_gguf(c.bytes);
    if (!c.fragment) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.fragment;
    EXPECT_NE(r.error().message.find(c.fragment), std::string::npos) << r.error().message;
  }
}

TEST(WeightBuilder, ScopesShapesAndConversion) {
  TempDir dir;
  std::vector<std::pair<std::string, Tensor>> ts = {
      {"model.layer.0.weight", *reshape(*arange(0, 6, 1, DType::kF32), {2, 3})},
      {"model.layer.0.bias", ones({2}, DType::kBF16)}};
  ASSERT_TRUE(write_safetensors(dir / "m.safetensors", ts));
  fs::path p[] = {dir / "m.safetensors"};
  // The requested type differs from both stored ones, F32 and BF16, so the F16 result below proves
  // that get converts.
  auto wb = WeightBuilder::from_safetensors(p, DType::kF16);
  ASSERT_TRUE(wb) << wb.error().message;
  WeightBuilder layer = wb->pp("model").pp("layer").pp("0");
  EXPECT_EQ(layer.prefix(), "model.layer.0");
  EXPECT_TRUE(layer.contains("bias"));
  auto w = layer.get({2, 3}, "weight");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->dtype(), DType::kF16);
  EXPECT_EQ(w->to_vector<float>(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // {3, 2} has the same six elements as the stored {2, 3} and is still refused, because get
  // compares shapes and does not reshape. The message has to give the full dotted name, not just
  // the last part.
  auto bad = layer.get({3, 2}, "weight");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("\"model.layer.0.weight\""), std::string::npos);
  EXPECT_NE(bad.error().message.find("[3, 2]"), std::string::npos);
  auto missing = layer.get({1}, "gamma");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("m.safetensors"), std::string::npos);
  // A builder that creates tensors fills them with the init value.
  auto z = WeightBuilder::zeros(DType::kF32).pp("ln").get_with_init({3}, "weight", 1.0);
  // The init value passed to the call decides the contents, even though the builder was made by
  // zeros().
  EXPECT_EQ(z->to_vector<float>(), (std::vector<float>{1, 1, 1}));
}

TEST(WeightBuilder, GgufKeepsQuantisedTypes) {
  TempDir dir;
  Tensor q = *quantize(*reshape(*arange(0, 64, 1, DType::kF32), {2, 32}), DType::kQ8_0);
  std::vector<std::pair<std::string, Tensor>> ts = {{"blk.0.w", q}, {"norm", ones({4}, DType::kF32)}};
  ASSERT_TRUE(write_gguf(dir / "m.gguf", {}, ts));
  auto wb = WeightBuilder::from_gguf(dir / "m.gguf", DType::kF16);
  ASSERT_TRUE(wb);
  // The requested F16 applies to plain tensors only: "norm" is converted from F32, while "w" keeps
  // its quantised type. A scope may itself contain a dot, as "blk.0" does.
  EXPECT_EQ(wb->pp("blk.0").get({2, 32}, "w")->dtype(), DType::kQ8_0);
  EXPECT_EQ(wb->get({4}, "norm")->dtype(), DType::kF16);
}

TEST(WeightBuilder, RecordingChecksAManifestWithoutData) {
  // Held for real, "enc.w" would take 4096 * 4096 * 2 bytes, or 32 MiB, as BF16, which makes the
  // storage check below meaningful.
  std::map<std::string, Dims> manifest = {
      {"enc.w", {4096, 4096}}, {"enc.b", {4096}}, {"head.w", {10, 4096}}};
  WeightBuilder r = WeightBuilder::recording(manifest, DType::kBF16);
  auto w = r.pp("enc").get({4096, 4096}, "w");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->shape(), (Dims{4096, 4096}));
  EXPECT_LE(w->storage()->size(), 8u);  // nothing of the size was allocated
  EXPECT_FALSE(r.pp("enc").get({4096, 1}, "b"));
  EXPECT_FALSE(r.get({1}, "absent"));
  // Requests made through the scoped builder show up in the one it came from, under their full
  // names. The failed request for "enc.b" is not recorded, so that tensor stays in the unused list
  // along with "head.w", which was not asked for.
  EXPECT_EQ(r.requested(), (std::vector<std::string>{"enc.w"}));
  EXPECT_EQ(r.unused(), (std::vector<std::string>{"enc.b", "head.w"}));
  TempDir dir;
  std::vector<std::pair<std::string, Tensor>> ts = {{"a", zeros({2, 5}, DType::kF32)}};
  ASSERT_TRUE(write_safetensors(dir / "x.safetensors", ts));
  fs::path p[] = {dir / "x.safetensors"};
  // Reads the shapes out of a real file, the same name-to-dimensions information that the
  // handwritten manifest above supplies.
  EXPECT_EQ(WeightBuilder::manifest_of(p)->at("a"), (Dims{2, 5}));
}

}  // namespace
}  // namespace qiro::tensor
