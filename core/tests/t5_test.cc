// The T5 v1.1 encoder: its configuration file, the distance buckets, the
// forward pass against the PyTorch reference of tools/t5 (a tiny encoder
// under the published tensor names), the single-file and sharded weight
// layouts, and every tensor of the XXL checkpoint by name and shape.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "qiro/core/models/common/weight_index.h"
#include "qiro/core/models/encoders/t5.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/test_models/random_weights.h"
#include "qiro/test_models/tiny_configs.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"
#include "sdxl_fixture.h"

namespace qiro::models {
namespace {

using testing_support::close_to;
using testing_support::Fixture;
using testing_support::fixture_path;

// google/t5-v1_1-xxl's config.json as the hub serves it at "refs/pr/2".
constexpr std::string_view kXxlConfig = R"({
  "architectures": ["T5EncoderModel"],
  "d_ff": 10240,
  "d_kv": 64,
  "d_model": 4096,
  "decoder_start_token_id": 0,
  "dense_act_fn": "gelu_new",
  "dropout_rate": 0.1,
  "eos_token_id": 1,
  "feed_forward_proj": "gated-gelu",
  "initializer_factor": 1.0,
  "is_encoder_decoder": true,
  "is_gated_act": true,
  "layer_norm_epsilon": 1e-06,
  "model_type": "t5",
  "num_decoder_layers": 24,
  "num_heads": 64,
  "num_layers": 24,
  "output_past": true,
  "pad_token_id": 0,
  "relative_attention_max_distance": 128,
  "relative_attention_num_buckets": 32,
  "tie_word_embeddings": false,
  "torch_dtype": "float32",
  "transformers_version": "4.21.0.dev0",
  "use_cache": true,
  "vocab_size": 32128
})";

// Compares field by field, the epsilon exactly. A field that is not listed here can differ without
// any test that uses this helper noticing.
bool same_config(const T5Config& a, const T5Config& b) {
  return a.vocab_size == b.vocab_size && a.d_model == b.d_model && a.d_kv == b.d_kv &&
         a.d_ff == b.d_ff && a.num_heads == b.num_heads && a.num_layers == b.num_layers &&
         a.relative_attention_num_buckets == b.relative_attention_num_buckets &&
         a.relative_attention_max_distance == b.relative_attention_max_distance &&
         a.layer_norm_epsilon == b.layer_norm_epsilon;
}

// Replaces the first occurrence only. A text that is not found fails the test, since otherwise a
// case would go on with the unchanged configuration and prove nothing about the edit.
std::string replaced(std::string_view text, std::string_view what, std::string_view with) {
  std::string s(text);
  const auto at = s.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

TEST(T5Config, ReadsThePublishedFile) {
  auto c = t5_config_from_json(kXxlConfig);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(same_config(*c, t5_v1_1_xxl_config()));
  EXPECT_EQ(c->d_model, 4096u);
  EXPECT_EQ(c->num_layers, 24u);
  EXPECT_EQ(c->layer_norm_epsilon, 1e-6);

  // Older copies of the file have no maximum distance: 128.
  auto old = t5_config_from_json(replaced(kXxlConfig, R"("relative_attention_max_distance": 128,)", ""));
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(old->relative_attention_max_distance, 128u);

  // This configuration comes from the fixture folder and belongs to the reference weights; it is
  // read apart from t5_tiny_config(), which is defined in code.
  auto tiny = t5_config_from_json(test::read_file(fixture_path("config_tiny.json")));
  ASSERT_TRUE(tiny) << tiny.error().message;
  EXPECT_EQ(tiny->d_kv, 6u);
}

// The tiny configuration round-trips through its config.json text and
// builds from random weights written under the published names.
TEST(T5Config, TinyEncoderFromItsOwnFiles) {
  // Goes from struct to text and back, so the writer and the reader must agree on each compared
  // key.
  for (const T5Config& c : {t5_tiny_config(), t5_v1_1_xxl_config()}) {
    auto back = t5_config_from_json(t5_config_json(c));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(same_config(*back, c));
  }
  test::TempDir dir("t5-tiny");
  auto manifest = t5_manifest(t5_tiny_config());
  ASSERT_TRUE(manifest);
  // The token table and the relative attention bias, nine tensors for each of two blocks, and the
  // final norm: 21 names.
  EXPECT_EQ(manifest->size(), 2u + 2u * 9u + 1u);
  ASSERT_TRUE(write_random_weights(dir / "t5xxl_fp16.safetensors", *manifest, tensor::DType::kF16, 3));
  const std::filesystem::path files[] = {dir / "t5xxl_fp16.safetensors"};
  auto model = build_t5_encoder(t5_tiny_config(), files);
  ASSERT_TRUE(model) << model.error().message;
  // One prompt of four ids, among them 32127, the last id of a vocabulary of 32128. The result has
  // one row of 32 values per token.
  auto out = model->forward(*tensor::from_vector<uint32_t>({5, 32127, 1, 0}, {1, 4}));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->shape(), (tensor::Dims{1, 4, 32}));
}

// Each case spoils one thing in the published file, so the error can come from that change alone.
// The bucket rules are linked: 32 buckets split into 16 per direction, half of which stand for
// exact distances, so the maximum distance must exceed 32 / 4 = 8. An odd count such as 31 cannot
// be split at all.
TEST(T5Config, RefusesWhatTheEncoderCannotRun) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{", "T5 config: "},
      {"[1]", "T5 config: the file is not a JSON object"},
      {replaced(kXxlConfig, R"("d_model": 4096,)", ""), "T5 config: \"d_model\" is missing"},
      {replaced(kXxlConfig, R"("num_heads": 64)", R"("num_heads": 0)"),
       "T5 config: \"num_heads\" must be a whole number above 0"},
      {replaced(kXxlConfig, R"("d_ff": 10240)", R"("d_ff": "big")"),
       "T5 config: \"d_ff\" must be a whole number above 0"},
      {replaced(kXxlConfig, R"("gated-gelu")", R"("relu")"),
       "T5 config: feed_forward_proj \"relu\" is not supported (only \"gated-gelu\")"},
      // The library's default for a missing key is the ReLU of T5 1.0.
      {replaced(kXxlConfig, R"("feed_forward_proj": "gated-gelu",)", ""),
       "T5 config: feed_forward_proj \"relu\" is not supported (only \"gated-gelu\")"},
      {replaced(kXxlConfig, R"("relative_attention_num_buckets": 32)", R"("relative_attention_num_buckets": 31)"),
       "T5 config: 31 relative attention buckets cannot be split by direction"},
      {replaced(kXxlConfig, R"("relative_attention_max_distance": 128)", R"("relative_attention_max_distance": 8)"),
       "T5 config: relative_attention_max_distance 8 must exceed 8 (a quarter of the buckets)"},
      {replaced(kXxlConfig, R"(1e-06)", R"(-1)"),
       "T5 config: \"layer_norm_epsilon\" must be a number of at least 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = t5_config_from_json(c.text);
    ASSERT_FALSE(got);
    // Only the start is compared, because the first case continues with the JSON parser's own
    // wording.
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
  }
}

// Compares two bucket layouts with the reference for 601 relative positions, then spells out a few
// edges of the larger layout so that a failure there can be checked by hand.
TEST(T5Buckets, MatchTheReferenceEdgeForEdge) {
  Fixture f("buckets.safetensors");
  const auto rel = f.in("relative_position").to_vector<int64_t>();
  const auto xxl = f.out("xxl").to_vector<int64_t>();
  const auto small = f.out("small").to_vector<int64_t>();
  ASSERT_EQ(rel.size(), 601u);
  for (size_t i = 0; i < rel.size(); ++i) {
    SCOPED_TRACE(rel[i]);
    EXPECT_EQ(t5_relative_position_bucket(rel[i], 32, 128), uint32_t(xxl[i]));
    // A second layout with 8 buckets and a maximum distance of 20 shows that the edges are worked
    // out from the arguments and not fixed for 32 and 128.
    EXPECT_EQ(t5_relative_position_bucket(rel[i], 8, 20), uint32_t(small[i]));
  }
  // The edges where the log-spaced buckets begin (distance 8 and 64, key
  // before and after the query).
  EXPECT_EQ(t5_relative_position_bucket(-7, 32, 128), 7u);
  // With 32 buckets each direction has 16: distances 0 to 7 get a bucket each, and 8 opens the
  // first log-spaced one.
  EXPECT_EQ(t5_relative_position_bucket(-8, 32, 128), 8u);
  // A key after the query adds 16. Between 8 and 128 lie four doublings shared by 8 buckets, so
  // two per doubling: 64 is three doublings above 8 and gives 16 + 8 + 6 = 30, while 63 falls just
  // short and stays in 29.
  EXPECT_EQ(t5_relative_position_bucket(64, 32, 128), 30u);
  EXPECT_EQ(t5_relative_position_bucket(63, 32, 128), 29u);
  // Distances past the maximum share the last bucket of their direction, 16 + 15 = 31.
  EXPECT_EQ(t5_relative_position_bucket(1000, 32, 128), 31u);
}

// A failed read is recorded as a test failure and yields a default configuration, so the empty
// result is never dereferenced.
T5Config tiny_config() {
  auto c = t5_config_from_json(test::read_file(fixture_path("config_tiny.json")));
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : T5Config{};
}

// The encoder is given its ids as u32 in these tests, whatever type the fixture holds them in.
Tensor u32_ids(const Tensor& ids) { return *tensor::to_dtype(ids, tensor::DType::kU32); }

// f32 weights: the activations are f32, so agreement is to a few units of
// f32 rounding carried through three blocks (outputs are O(1)).
// f16 weights: the reference ran on the same f16-rounded values in f64,
// so the tolerance is the same.
TEST(T5Encoder, MatchesTheReference) {
  for (const char* file : {"t5_tiny.safetensors", "t5_tiny_f16.safetensors"}) {
    SCOPED_TRACE(file);
    // The type to load in is taken from the file name, so a half-precision fixture has to carry
    // "f16" in its name.
    const bool half = std::string_view(file).find("f16") != std::string_view::npos;
    Fixture f(file, half ? tensor::DType::kF16 : tensor::DType::kF32);
    auto model = T5EncoderModel::build(f.vs(), tiny_config());
    ASSERT_TRUE(model) << model.error().message;
    const Tensor ids = u32_ids(f.in("ids"));
    auto out = model->forward(ids);
    ASSERT_TRUE(out) << out.error().message;
    // Half-precision weights also give f32 activations; the output type does not follow the f16 of
    // the file.
    EXPECT_EQ(out->dtype(), tensor::DType::kF32);
    EXPECT_TRUE(close_to(out, f.out("hidden"), 2e-5, 2e-5));
    // One short prompt alone: the biases are those of its own length.
    auto first = tensor::narrow(ids, 0, 0, 1);
    // Tokens 0 to 6 of the first prompt, run as a batch of one, against a reference result stored
    // for that shorter input.
    auto shortened = tensor::narrow(*first, 1, 0, 7);
    EXPECT_TRUE(close_to(model->forward(tensor::contiguous(*shortened)), f.out("hidden_short"), 2e-5, 2e-5));
  }
}

// f64 weights run the whole network in f64 but the norms, which round
// their rows through f32.
TEST(T5Encoder, RunsInF64ForF64Weights) {
  // The same fixture as the f32 run, widened on loading. The output is f64 this time, but the
  // tolerance stays at 2e-5 because of the f32 steps inside the norms.
  Fixture f("t5_tiny.safetensors", tensor::DType::kF64);
  auto model = T5EncoderModel::build(f.vs(), tiny_config());
  ASSERT_TRUE(model) << model.error().message;
  auto out = model->forward(u32_ids(f.in("ids")));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->dtype(), tensor::DType::kF64);
  EXPECT_TRUE(close_to(out, f.out("hidden"), 2e-5, 2e-5));
}

TEST(T5Encoder, RefusesBadIdsAndConfigurations) {
  Fixture f("t5_tiny.safetensors");
  auto model = T5EncoderModel::build(f.vs(), tiny_config());
  ASSERT_TRUE(model) << model.error().message;
  // Three ids in a tensor of rank 1: a single prompt still needs its batch dimension.
  auto flat = model->forward(*tensor::from_vector<uint32_t>({1, 2, 3}, {3}));
  ASSERT_FALSE(flat);
  EXPECT_NE(flat.error().message.find("must be (batch, tokens)"), std::string::npos) << flat.error().message;
  T5Config flat_distance = tiny_config();
  // This configuration is changed in code and never passes through the JSON reader, so the build
  // has to make the check of the maximum distance itself.
  flat_distance.relative_attention_max_distance = 8;
  auto refused = T5EncoderModel::build(f.vs(), flat_distance);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "T5 encoder: maximum distance 8 leaves no log-spaced buckets");
  // The shape is right, but 64 lies outside the fixture's vocabulary. The run must fail with the
  // offending id in its message and not read beyond the token table.
  auto outside = model->forward(*tensor::from_vector<uint32_t>({1, 64}, {1, 2}));
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().message.find("id 64 out of range"), std::string::npos) << outside.error().message;
}

// The tensors of a fixture file, weights only, by name.
std::map<std::string, Tensor> weights_of(const std::string& file) {
  auto set = tensor::SafetensorsFile::open(fixture_path(file));
  EXPECT_TRUE(set) << set.error().message;
  std::map<std::string, Tensor> out;
  for (const auto& [name, entry] : set->header().entries) {
    // A fixture file keeps the reference inputs and outputs beside the weights under these two
    // prefixes; they must not end up in a weight file.
    if (name.starts_with("in.") || name.starts_with("out.")) continue;
    out[name] = *set->tensor(name);
  }
  return out;
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper only, and the
// calling test carries on with the failure recorded.
void write(const std::filesystem::path& path, const std::map<std::string, Tensor>& tensors) {
  std::vector<std::pair<std::string, Tensor>> list(tensors.begin(), tensors.end());
  auto done = tensor::write_safetensors(path, list);
  ASSERT_TRUE(done) << done.error().message;
}

// The two layouts of the published weights: Flux's single file (some hold
// the token table as "encoder.embed_tokens.weight") and the shards of the
// diffusers folders with their index.
TEST(T5Encoder, LoadsTheSingleFileAndTheShardedLayouts) {
  Fixture f("t5_tiny_f16.safetensors");
  const Tensor ids = u32_ids(f.in("ids"));
  const Tensor want = f.out("hidden");
  const auto weights = weights_of("t5_tiny_f16.safetensors");
  test::TempDir dir("t5-layouts");

  // The single file holds the token table under its other name only, so loading it proves that
  // this name is accepted in place of "shared.weight".
  auto renamed = weights;
  renamed["encoder.embed_tokens.weight"] = renamed["shared.weight"];
  renamed.erase("shared.weight");
  write(dir / "t5xxl_fp16.safetensors", renamed);

  // Two shards split by block, as the published index splits them.
  std::map<std::string, Tensor> first, second;
  std::string map;
  for (const auto& [name, t] : weights) {
    const bool early = name == "shared.weight" || name.starts_with("encoder.block.0.");
    (early ? first : second)[name] = t;
    const char* shard = early ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors";
    // Adds one line to the index's weight map for each tensor, with a comma before all but the
    // first so that the JSON stays valid. Names and shards are filled in from the same choice that
    // sorted the tensor into its map.
    map += fmt::format("{}\"{}\": \"{}\"", map.empty() ? "" : ",\n", name, shard);
  }
  std::filesystem::create_directories(dir / "text_encoder_2");
  write(dir / "text_encoder_2/model-00001-of-00002.safetensors", first);
  write(dir / "text_encoder_2/model-00002-of-00002.safetensors", second);
  const auto index = dir / "text_encoder_2/model.safetensors.index.json";
  // Doubled braces are literal ones to fmt. The total_size of 1 does not match the shards, and the
  // index must be readable all the same.
  ASSERT_TRUE(test::write_file(
      index, fmt::format("{{\"metadata\": {{\"total_size\": 1}}, \"weight_map\": {{\n{}\n}}}}", map)));

  auto shards = weight_index_files(index);
  ASSERT_TRUE(shards) << shards.error().message;
  // Many tensors name the same shard, yet each file is listed once, in name order and with the
  // folder of the index in front.
  ASSERT_EQ(shards->size(), 2u);
  EXPECT_EQ((*shards)[0].filename(), "model-00001-of-00002.safetensors");

  const std::filesystem::path single[] = {dir / "t5xxl_fp16.safetensors"};
  // Both layouts run through the same build call as a span of paths, and both must match the one
  // stored result, so neither the renamed table nor the split may change a value.
  for (std::span<const std::filesystem::path> files :
       {std::span<const std::filesystem::path>(single), std::span<const std::filesystem::path>(*shards)}) {
    SCOPED_TRACE(files.front().string());
    auto model = build_t5_encoder(tiny_config(), files);
    ASSERT_TRUE(model) << model.error().message;
    EXPECT_TRUE(close_to(model->forward(ids), want, 2e-5, 2e-5));
  }

  // A shard missing from the folder is named.
  std::filesystem::remove(dir / "text_encoder_2/model-00002-of-00002.safetensors");
  // The list of paths was made while both shards existed, so the failure has to come from opening
  // the file and must say which one it was.
  auto missing = build_t5_encoder(tiny_config(), *shards);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("model-00002-of-00002.safetensors"), std::string::npos)
      << missing.error().message;
}

// The diffusers shards of some repositories are bf16: they load in their
// own type too. The reference ran on f32 weights, so the tolerance is
// that of bf16 rounding (8 significant bits) carried through three blocks.
TEST(T5Encoder, LoadsBf16Weights) {
  Fixture f("t5_tiny.safetensors");
  std::map<std::string, Tensor> bf16;
  // Converts the f32 fixture's weights, so ids and expected output can still come from that
  // fixture.
  for (const auto& [name, t] : weights_of("t5_tiny.safetensors")) bf16[name] = *tensor::to_dtype(t, tensor::DType::kBF16);
  test::TempDir dir("t5-bf16");
  write(dir / "model.safetensors", bf16);
  const std::filesystem::path files[] = {dir / "model.safetensors"};
  auto model = build_t5_encoder(tiny_config(), files);
  ASSERT_TRUE(model) << model.error().message;
  auto out = model->forward(u32_ids(f.in("ids")));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->dtype(), tensor::DType::kF32);
  // Rounding to 8 significant bits changes a weight by up to 1/512, about 0.2 percent, so the 2e-5
  // of the other runs cannot be reached.
  EXPECT_TRUE(close_to(out, f.out("hidden"), 5e-2, 5e-2));
}

// The process's anonymous resident memory (RssAnon), in bytes.
int64_t anonymous_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The label is 8 characters long. strtoll skips the blanks after it and stops before the unit;
    // the kernel gives the value in kB, hence the factor 1024.
    if (line.starts_with("RssAnon:")) return std::strtoll(line.c_str() + 8, nullptr, 10) * 1024;
  }
  // Reached when the status file cannot be opened or has no such line.
  return -1;
}

// A 16-bit encoder from a file is read in place: its matrices stay in the
// mapped file (page cache the system can take back) instead of being
// copied into memory of the process's own, which for T5-XXL was 9 GB.
// Still it encodes, twice, with the same values each time.
TEST(T5Encoder, ReadsSixteenBitMatricesInPlace) {
  // Enlarges the tiny configuration until its matrices stand out clearly from the allocations of
  // an ordinary build, while the vocabulary stays small so that the token table hardly counts.
  T5Config c = t5_tiny_config();
  c.d_model = 512;
  c.d_kv = 64;
  c.num_heads = 8;
  c.d_ff = 1536;
  c.num_layers = 4;
  c.vocab_size = 64;
  // Per block, four attention matrices of 512 x 512 (8 heads of 64 make 512) and three
  // feed-forward ones of 512 x 1536, at 2 bytes a value: 4 x 3,407,872 x 2 = 27,262,976 bytes. The
  // token table, the bias and the norms are left out.
  const int64_t matrix_bytes = int64_t(c.num_layers) * (4 * 512 * 512 + 3 * 512 * 1536) * 2;
  test::TempDir dir("t5-in-place");
  auto manifest = t5_manifest(c);
  ASSERT_TRUE(manifest);
  for (tensor::DType type : {tensor::DType::kF16, tensor::DType::kBF16}) {
    SCOPED_TRACE(tensor::dtype_name(type));
    // Both types use the same path. The model of the first round goes out of scope at the end of
    // the loop body, before its file is written again.
    ASSERT_TRUE(write_random_weights(dir / "model.safetensors", *manifest, type, 3));
    const std::filesystem::path files[] = {dir / "model.safetensors"};
    // Taken after the weights are written, so that memory used for generating them is not charged
    // to the build.
    const int64_t before = anonymous_bytes();
    auto model = build_t5_encoder(c, files);
    ASSERT_TRUE(model) << model.error().message;
    // Measured before the first forward pass, whose working memory would blur the figure. The
    // limit is a quarter of the matrices, about 6.8 million bytes: room for the small tensors and
    // bookkeeping, but not for a copy.
    const int64_t grown = anonymous_bytes() - before;
    EXPECT_LT(grown, matrix_bytes / 4) << "of " << matrix_bytes << " bytes of matrices";
    const Tensor ids = *tensor::from_vector<uint32_t>({5, 63, 1, 0, 7, 7}, {1, 6});
    auto first = model->forward(ids);
    ASSERT_TRUE(first) << first.error().message;
    auto second = model->forward(ids);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(first->shape(), (tensor::Dims{1, 6, 512}));
    // Zero tolerance: the second pass must repeat the first exactly, so running the encoder may
    // not alter the weights or keep state from one call to the next.
    EXPECT_TRUE(close_to(second, *first, 0, 0));
  }
}

// Three tensors in two files give two names, sorted and without repeats. The refusals keep the
// index to plain file names, since these are joined to its folder: parent steps, absolute paths,
// the bare ".." and backslashes are all turned away. An empty map gets the same message as a
// missing one.
TEST(WeightIndex, RefusesShardNamesOutsideItsFolder) {
  auto ok = weight_index_shards(R"({"weight_map": {"a": "s2.safetensors", "b": "s1.safetensors", "c": "s2.safetensors"}})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (std::vector<std::string>{"s1.safetensors", "s2.safetensors"}));
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"weight_map": {"a": "../secret"}})", "weight index: \"../secret\" is not a file name of the index's folder"},
      {R"({"weight_map": {"a": "/etc/passwd"}})", "weight index: \"/etc/passwd\" is not a file name of the index's folder"},
      {R"({"weight_map": {"a": ".."}})", "weight index: \"..\" is not a file name of the index's folder"},
      {R"({"weight_map": {"a": "x\\y"}})", "weight index: \"x\\y\" is not a file name of the index's folder"},
      {R"({"weight_map": {"a": 3}})", "weight index: the shard of \"a\" is not a text"},
      {R"({"weight_map": {}})", "weight index: no \"weight_map\" of tensor names to shard files"},
      {R"({"metadata": {}})", "weight index: no \"weight_map\" of tensor names to shard files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = weight_index_shards(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
}

// The published XXL checkpoint: 219 tensors, 4,762,310,656 parameters.
WeightManifest xxl_manifest() {
  // Written out by hand as a check on t5_manifest, which must not be used to build it. The count
  // is 2 + 24 x 9 + 1 = 219.
  WeightManifest m;
  m["shared.weight"] = {32128, 4096};
  // One row per bucket and one column per head. Only block 0 has this tensor.
  m["encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"] = {32, 64};
  for (int b = 0; b < 24; ++b) {
    const std::string p = fmt::format("encoder.block.{}.layer.", b);
    // Square because 64 heads of 64 values make 4096, the width of the model.
    for (const char* k : {"q", "k", "v", "o"}) m[p + "0.SelfAttention." + k + ".weight"] = {4096, 4096};
    m[p + "0.layer_norm.weight"] = {4096};
    // Shapes are (output, input): wi_0 and wi_1 both widen 4096 to 10240, and wo leads back.
    m[p + "1.DenseReluDense.wi_0.weight"] = {10240, 4096};
    m[p + "1.DenseReluDense.wi_1.weight"] = {10240, 4096};
    m[p + "1.DenseReluDense.wo.weight"] = {4096, 10240};
    m[p + "1.layer_norm.weight"] = {4096};
  }
  m["encoder.final_layer_norm.weight"] = {4096};
  return m;
}

TEST(T5Manifest, ReadsEveryTensorOfTheXxlCheckpoint) {
  const WeightManifest real = xxl_manifest();
  ASSERT_EQ(real.size(), 219u);
  int64_t params = 0;
  for (const auto& [k, dims] : real) params += tensor::element_count(dims);
  // Each block has 192,946,176 parameters: 4 x 4096 x 4096, 3 x 10240 x 4096 and 2 x 4096.
  // Twenty-four of them, the 131,596,288 of the token table, the 2,048 of the bias and the 4,096
  // of the final norm make up the total.
  EXPECT_EQ(params, 4'762'310'656);

  auto listed = t5_manifest(t5_v1_1_xxl_config());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, real);

  // Builds the full-size model from names and shapes, so no checkpoint is needed, and records what
  // the build asks for. Nothing unused and 219 requested together show that the model and the
  // checkpoint cover each other.
  auto vs = WeightBuilder::recording(real, tensor::DType::kF16);
  auto model = T5EncoderModel::build(vs, t5_v1_1_xxl_config());
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_TRUE(vs.unused().empty());
  EXPECT_EQ(vs.requested().size(), 219u);

  // A single file that carries both names of the token table reads one.
  WeightManifest both = real;
  both["encoder.embed_tokens.weight"] = {32128, 4096};
  auto vs2 = WeightBuilder::recording(both, tensor::DType::kF16);
  ASSERT_TRUE(T5EncoderModel::build(vs2, t5_v1_1_xxl_config()));
  // "shared.weight" wins when both names are there; the other is left unread and must be reported
  // as unused.
  EXPECT_EQ(vs2.unused(), std::vector<std::string>{"encoder.embed_tokens.weight"});
}

// The five names sample the places where a build could lose track: both tensors outside the
// regular block pattern, one in the middle, one in the last block, and the final norm. Each is
// removed once and misshapen once, and the error has to name it.
TEST(T5Manifest, NamesAMissingOrMisshapedTensor) {
  const WeightManifest real = xxl_manifest();
  for (const char* name : {"shared.weight", "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight",
                           "encoder.block.23.layer.1.DenseReluDense.wi_1.weight", "encoder.block.7.layer.0.SelfAttention.v.weight",
                           "encoder.final_layer_norm.weight"}) {
    SCOPED_TRACE(name);
    WeightManifest missing = real;
    missing.erase(name);
    auto got = T5EncoderModel::build(WeightBuilder::recording(missing, tensor::DType::kF16), t5_v1_1_xxl_config());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(name), std::string::npos) << got.error().message;

    WeightManifest wrong = real;
    // Adds one to the last dimension, so {32, 64} becomes {32, 65}. The rank stays the same, and
    // only a check of the sizes themselves can notice.
    wrong[name].back() += 1;
    auto bad = T5EncoderModel::build(WeightBuilder::recording(wrong, tensor::DType::kF16), t5_v1_1_xxl_config());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find(name), std::string::npos) << bad.error().message;
  }
}

}  // namespace
}  // namespace qiro::models
