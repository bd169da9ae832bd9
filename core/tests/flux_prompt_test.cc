// The prompt encodings of a Flux render: preparation of the texts, the T5
// ids, the CLIP window and its pooled vector, and both encoders run from
// their files in order (a tiny T5 with random weights under the published
// names, the tiny CLIP of the SDXL fixtures, the tokenizer fixtures).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qiro/core/models/flux/prompt_encoding.h"
#include "qiro/tensor/ops.h"
#include "qiro/test_models/random_weights.h"
#include "qiro/test_models/tiny_configs.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"
#include "sdxl_fixture.h"

namespace qiro::models {
namespace {

using testing_support::Fixture;

std::filesystem::path tokenizer_fixture(const char* name) {
  return std::filesystem::path(QIRO_TOKENIZER_FIXTURES) / name;
}

tokenizer::Tokenizer load(const char* name) {
  auto t = tokenizer::Tokenizer::from_file(tokenizer_fixture(name));
  EXPECT_TRUE(t) << t.error().message;
  return std::move(*t);
}

ClipTextConfig fixture_clip() {
  ClipTextConfig c = clip_tiny_config();
  c.vocab_size = 1000;
  return c;
}

TEST(FluxPrompt, PreparationCutsAndTrims) {
  struct Case {
    std::string text, want;
  };
  const std::string long_ascii(3000, 'a');
  // "é" is two bytes: at 2047..2048 it straddles the cut and goes whole.
  const std::string straddling = std::string(2047, 'a') + "\xC3\xA9" + "tail";
  // A four-byte character ending exactly at 2048 stays.
  const std::string fitting = std::string(2044, 'a') + "\xF0\x9F\x8D\x95" + "tail";
  const Case cases[] = {
      {"", ""},
      {"a cat, ", "a cat"},  // the space, then the comma
      {"a cat ,", "a cat "},  // only the comma: the space is not last
      {"a cat,,", "a cat,"},
      {"a cat  ", "a cat "},
      {" ,", " "},
      {long_ascii, std::string(2048, 'a')},
      {straddling, std::string(2047, 'a')},
      {fitting, fitting.substr(0, 2048)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(flux_prepare_prompt(c.text, false), c.want);
  }
  const std::string lines = test::printed([] { flux_prepare_prompt("sky, ", true); });
  EXPECT_EQ(lines, "uncond_prompt length before 5\n5\n sky, \n");
  EXPECT_EQ(test::printed([] { flux_prepare_prompt("x", false); }), "propmt length before 1\n1\n x\n");
  // Bytes that are not UTF-8 are cut where the limit is.
  const std::string stray(2100, '\x80');
  EXPECT_EQ(utf8_prefix(stray, 2048).size(), 2048u);
}

TEST(FluxPrompt, T5IdsEndWithTheEndOfSequenceAndFillUpWithZeros) {
  const auto tok = load("t5_v1_1_xxl_form.json");
  auto empty = flux_t5_ids(tok, "");
  ASSERT_TRUE(empty) << empty.error().message;
  std::vector<uint32_t> want(256, 0);
  want[0] = 1;  // "</s>"
  EXPECT_EQ(*empty, want);

  std::string many;
  for (int i = 0; i < 300; ++i) many += "the cat ";
  auto full = tok.encode(many, true);
  ASSERT_TRUE(full);
  ASSERT_GT(full->size(), 256u);
  auto cut = flux_t5_ids(tok, many);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::vector<uint32_t>(full->begin(), full->begin() + 256));
}

TEST(FluxPrompt, ClipWindowPoolsItsLastTakenPosition) {
  const auto tok = load("clip_bpe.json");
  auto eot = clip_end_of_text_id(tok);
  ASSERT_TRUE(eot) << eot.error().message;
  EXPECT_EQ(*eot, 763u);
  auto missing = clip_end_of_text_id(load("t5_v1_1_xxl_form.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to tokenize CLIP end-of-text.");

  Fixture f("clip_l.safetensors");
  auto model = ClipTextModel::build(f.vs(), fixture_clip());
  ASSERT_TRUE(model) << model.error().message;

  // A short prompt: the pooled state is the final state at its end token.
  auto ids = tok.encode("a photograph of an astronaut", true);
  ASSERT_TRUE(ids);
  const size_t n = ids->size();
  std::vector<uint32_t> list = *ids;
  auto pooled = clip_encode_window(list, *eot, *model);
  ASSERT_TRUE(pooled) << pooled.error().message;
  EXPECT_TRUE(list.empty());
  std::vector<uint32_t> padded = *ids;
  padded.resize(77, *eot);
  auto hidden = model->forward(*tensor::from_vector<uint32_t>(std::span<const uint32_t>(padded), {1, 77}));
  ASSERT_TRUE(hidden);
  auto at_end = tensor::select(*hidden, 1, int64_t(n - 1));
  EXPECT_TRUE(testing_support::close_to(pooled, tensor::contiguous(*at_end), 0, 0));

  // A long one: the window takes 77 ids off the front, and what follows
  // them never reaches the pooled vector.
  std::vector<uint32_t> long_ids;
  for (uint32_t i = 0; i < 100; ++i) long_ids.push_back(10 + i);
  std::vector<uint32_t> other_tail = long_ids;
  for (size_t i = 77; i < other_tail.size(); ++i) other_tail[i] = 500;
  auto a = clip_encode_window(long_ids, *eot, *model);
  auto b = clip_encode_window(other_tail, *eot, *model);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(long_ids.size(), 23u);
  EXPECT_EQ(long_ids.front(), 87u);
  EXPECT_TRUE(testing_support::close_to(a, *b, 0, 0));
  EXPECT_EQ(a->shape(), (tensor::Dims{1, 32}));

  // An empty list still makes a window of end-of-text ids.
  std::vector<uint32_t> none;
  const std::string lines = test::printed([&] { ASSERT_TRUE(clip_encode_window(none, *eot, *model)); });
  EXPECT_NE(lines.find("w_tokens []\neos_position 0\n"), std::string::npos) << lines;
}

// A tiny T5 whose vocabulary holds every id of a T5 tokenizer.
const std::string kTinyT5Config = t5_config_json(t5_tiny_config());

class FluxPromptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = t5_config_from_json(kTinyT5Config);
    ASSERT_TRUE(config) << config.error().message;
    auto manifest = t5_manifest(*config);
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(write_random_weights(dir_ / "t5xxl_fp16.safetensors", *manifest, DType::kF16, 5));
    ASSERT_TRUE(test::write_file(dir_ / "config.json", kTinyT5Config));
    paths_ = {{FluxTextFile::kT5Weights, dir_ / "t5xxl_fp16.safetensors"},
              {FluxTextFile::kT5Config, dir_ / "config.json"},
              {FluxTextFile::kT5Tokenizer, tokenizer_fixture("t5_v1_1_xxl_form.json")},
              {FluxTextFile::kClipWeights, testing_support::fixture_path("clip_l.safetensors")},
              {FluxTextFile::kClipTokenizer, tokenizer_fixture("clip_bpe.json")}};
  }
  FluxTextFileSource source() {
    return [this](FluxTextFile f) -> Result<std::filesystem::path> {
      asked_.push_back(f);
      if (failing_ && *failing_ == f) return tensor::make_error("the hub is down");
      return paths_.at(f);
    };
  }
  test::TempDir dir_{"flux-prompt"};
  std::map<FluxTextFile, std::filesystem::path> paths_;
  std::vector<FluxTextFile> asked_;
  std::optional<FluxTextFile> failing_;
};

TEST_F(FluxPromptFiles, EncodesBothPromptsT5FirstThenClip) {
  Result<FluxPromptEncodings> got;
  const std::string lines = test::printed([&] { got = flux_encode_prompts(source(), "a red cat", "", fixture_clip()); });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(asked_, (std::vector<FluxTextFile>{FluxTextFile::kT5Weights, FluxTextFile::kT5Config,
                                               FluxTextFile::kT5Tokenizer, FluxTextFile::kClipWeights,
                                               FluxTextFile::kClipTokenizer}));
  EXPECT_EQ(got->t5_pos.shape(), (tensor::Dims{1, 256, 32}));
  EXPECT_EQ(got->t5_neg.shape(), (tensor::Dims{1, 256, 32}));
  EXPECT_EQ(got->t5_pos.dtype(), DType::kF32);
  EXPECT_EQ(got->clip_pos.shape(), (tensor::Dims{1, 32}));
  EXPECT_EQ(got->clip_neg.shape(), (tensor::Dims{1, 32}));

  // The same as the encoder run on the ids by hand.
  auto config = t5_config_from_json(kTinyT5Config);
  const std::filesystem::path files[] = {paths_.at(FluxTextFile::kT5Weights)};
  auto t5 = build_t5_encoder(*config, files);
  ASSERT_TRUE(t5);
  auto ids = flux_t5_ids(load("t5_v1_1_xxl_form.json"), "a red cat");
  ASSERT_TRUE(ids);
  auto direct = t5->forward(*tensor::from_vector<uint32_t>(std::span<const uint32_t>(*ids), {1, 256}));
  EXPECT_TRUE(testing_support::close_to(direct, got->t5_pos, 0, 0));
  // The empty negative prompt is encoded too, and differs.
  EXPECT_FALSE(testing_support::close_to(got->t5_neg, got->t5_pos, 1e-3, 0));

  for (const char* line : {"input_token_ids: ", "uncond input ", "T5 ", "tokens 6 [762, 353, 701, 536, 372, 763]", "tokens_uncond 2 [762, 763]",
                           "eos_position 5\n", "eos_position 1\n", "CLIP "}) {
    EXPECT_NE(lines.find(line), std::string::npos) << line;
  }
  EXPECT_LT(lines.find("T5 "), lines.find("tokens "));
}

TEST_F(FluxPromptFiles, ErrorsEndTheEncoding) {
  failing_ = FluxTextFile::kClipWeights;
  Result<FluxPromptEncodings> got;
  test::printed([&] { got = flux_encode_prompts(source(), "a", "b", fixture_clip()); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the hub is down");
  EXPECT_EQ(asked_.back(), FluxTextFile::kClipWeights);

  failing_.reset();
  ASSERT_TRUE(test::write_file(dir_ / "config.json", "{\"d_model\": 32"));
  test::printed([&] { got = flux_encode_prompts(source(), "a", "b", fixture_clip()); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("T5 config: ")) << got.error().message;

  // A CLIP tokenizer without an end-of-text token.
  ASSERT_TRUE(test::write_file(dir_ / "config.json", kTinyT5Config));
  paths_[FluxTextFile::kClipTokenizer] = tokenizer_fixture("t5_v1_1_xxl_form.json");
  test::printed([&] { got = flux_encode_prompts(source(), "a", "b", fixture_clip()); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Failed to tokenize CLIP end-of-text.");
}

}  // namespace
}  // namespace qiro::models
