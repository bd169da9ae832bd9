/*
 * Checks the language model's forward pass directly, without tokenizer or streaming. Logits are
 * compared with stored reference values and with those of a second run that takes another route to
 * the same position: other thread counts, one token at a time, or a fresh cache. A model keeps the
 * attention cache between calls, so the position passed with each call must fit what was fed
 * before, and tests that compare two routes load one model for each. The remaining tests check
 * that bad positions, ids and files are refused with a telling message.
 */
#include "qiro/chat/llm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "qiro/json/reader.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"

namespace qiro::chat {
namespace {

using testing::fixture;

// The prompt is common to all models, while the logits and greedy ids belong to one model file.
// The logits are those after the last prompt token, so the first greedy id is their argmax.
struct Reference {
  std::vector<uint32_t> prompt;
  std::vector<double> logits;
  std::vector<uint32_t> greedy;
};

Reference reference(const std::string& file) {
  auto text = qiro::test::read_file(fixture("reference.json"));
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value());
  Reference r;
  for (const auto& id : *v->find("prompt")->as_array()) r.prompt.push_back(uint32_t(*id.as_u64()));
  const json::Value* f = v->find(file);
  EXPECT_NE(f, nullptr) << file;
  for (const auto& x : *f->find("logits")->as_array()) r.logits.push_back(*x.as_f64());
  for (const auto& id : *f->find("greedy")->as_array()) r.greedy.push_back(uint32_t(*id.as_u64()));
  return r;
}

// The architecture follows from the file name's prefix, and any other name counts as Gemma 3.
// Fixtures of a further family need their own branch here.
LlmArch arch_of(const std::string& file) {
  if (file.starts_with("qwen2")) return LlmArch::kQwen2;
  if (file.starts_with("qwen3")) return LlmArch::kQwen3;
  return LlmArch::kGemma3;
}

// The opened file goes out of scope on return, so the model has to hold whatever it still needs
// from it.
LlmModel load(const std::string& file) {
  auto f = tensor::GgufFile::open(fixture(file));
  EXPECT_TRUE(f.has_value()) << f.error().message;
  auto m = LlmModel::load(*f, arch_of(file));
  EXPECT_TRUE(m.has_value()) << m.error().message;
  return std::move(*m);
}

double max_abs(std::span<const double> v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

// Largest difference relative to the largest reference logit.
double relative_error(std::span<const float> got, std::span<const double> want) {
  // A length mismatch is reported here, and the loop then compares only the common part, so it
  // never reads past the shorter span. With a worst difference of 0.0004 and a largest reference
  // logit of 8, the result is 0.00005.
  EXPECT_EQ(got.size(), want.size());
  double e = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) e = std::max(e, std::abs(double(got[i]) - want[i]));
  return e / max_abs(want);
}

// Among equal values the first index wins, so ties are settled the same way on each run.
uint32_t argmax(std::span<const float> v) { return uint32_t(std::max_element(v.begin(), v.end()) - v.begin()); }

// Against a float64 forward pass written independently in numpy over the
// dequantised weights. Quantised files run with 8-bit activations, so they
// get a looser bound; greedy continuations must match where the weights
// are exact enough for the margins of a random model.
TEST(LlmModelTest, AgreesWithTheReferenceForward) {
  struct Case {
    std::string file;
    double tolerance;
    size_t greedy_steps;
  };
  const Case cases[] = {
      {"qwen2-f32.gguf", 1e-4, 16}, {"qwen3-f32.gguf", 1e-4, 16}, {"gemma3-f32.gguf", 1e-4, 16},
      {"qwen2-q8_0.gguf", 2e-2, 0}, {"qwen3-q8_0.gguf", 2e-2, 0}, {"gemma3-q8_0.gguf", 2e-2, 0},
      {"qwen2-q4_k_m.gguf", 4e-2, 0}, {"qwen3-q4_k_m.gguf", 4e-2, 0}, {"gemma3-q4_k_m.gguf", 4e-2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Reference ref = reference(c.file);
    LlmModel m = load(c.file);
    auto logits = m.forward(ref.prompt, 0);
    ASSERT_TRUE(logits.has_value()) << logits.error().message;
    EXPECT_LT(relative_error(*logits, ref.logits), c.tolerance);
    uint32_t next = argmax(*logits);
    std::vector<uint32_t> greedy{next};
    for (size_t i = 1; i < c.greedy_steps; ++i) {
      // The token picked at step i - 1 is fed at position prompt + i - 1. For a prompt of 10
      // tokens, the first pick goes in at position 10, directly after the prompt's last position,
      // 9.
      auto l = m.forward(std::span(&next, 1), int64_t(ref.prompt.size() + i - 1));
      ASSERT_TRUE(l.has_value()) << l.error().message;
      next = argmax(*l);
      greedy.push_back(next);
    }
    // The quantised cases have 0 steps, so their single pick from the prompt pass is not compared.
    // For the others, 16 ids means one from the prompt and 15 from the loop.
    if (c.greedy_steps > 0) {
      EXPECT_EQ(greedy, std::vector<uint32_t>(ref.greedy.begin(), ref.greedy.begin() + ptrdiff_t(c.greedy_steps)));
    }
  }
}

// One build gives the same bits on 1 thread and on 8: the prompt's logits
// and those of greedy steps after it, for each architecture and weight mix.
TEST(LlmModelTest, LogitsDoNotDependOnTheThreadCount) {
  const int before = tensor::num_threads();
  for (std::string file : {"gemma3-q8_0.gguf", "qwen2-q4_k_m.gguf", "qwen3-f32.gguf", "qwen2-q8_0.gguf"}) {
    SCOPED_TRACE(file);
    const Reference ref = reference(file);
    std::vector<std::vector<float>> runs;
    for (int threads : {1, 8}) {
      // Set before loading, so that the work done while loading is also covered by the comparison.
      tensor::set_num_threads(threads);
      LlmModel m = load(file);
      std::vector<float> all;
      auto l = m.forward(ref.prompt, 0);
      ASSERT_TRUE(l.has_value()) << l.error().message;
      // Each round stores the logits it starts from and then computes the next ones, so the last
      // set is added after the loop: five sets in all, one from the prompt and four from the
      // steps.
      for (int64_t step = 0; step < 4; ++step) {
        all.insert(all.end(), l->begin(), l->end());
        uint32_t next = argmax(*l);
        l = m.forward(std::span(&next, 1), int64_t(ref.prompt.size()) + step);
        ASSERT_TRUE(l.has_value()) << l.error().message;
      }
      all.insert(all.end(), l->begin(), l->end());
      runs.push_back(std::move(all));
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    // Compares raw bytes, not values, because a float comparison would accept 0.0 and -0.0 as
    // equal.
    EXPECT_EQ(0, std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(float)));
  }
  tensor::set_num_threads(before);
}

// The cache of earlier positions gives what a full recompute gives, token
// by token and for a prompt fed one token per pass.
TEST(LlmModelTest, IncrementalCacheEqualsFullRecompute) {
  for (std::string file : {"qwen2-q8_0.gguf", "qwen3-f32.gguf", "gemma3-q4_k_m.gguf"}) {
    SCOPED_TRACE(file);
    Reference ref = reference(file);
    LlmModel step = load(file);
    LlmModel full = load(file);
    std::vector<float> last;
    for (size_t i = 0; i < ref.prompt.size(); ++i) {
      auto l = step.forward(std::span(&ref.prompt[i], 1), int64_t(i));
      ASSERT_TRUE(l.has_value()) << l.error().message;
      // Overwritten on each pass, so what remains belongs to the last prompt token, the position
      // whose logits the single full pass returns.
      last = *l;
    }
    auto batch = full.forward(ref.prompt, 0);
    ASSERT_TRUE(batch.has_value());
    double e = 0, m = 0;
    for (size_t i = 0; i < last.size(); ++i) {
      e = std::max(e, double(std::abs(last[i] - (*batch)[i])));
      m = std::max(m, double(std::abs((*batch)[i])));
    }
    EXPECT_LT(e / m, 1e-4);
    EXPECT_EQ(argmax(last), argmax(*batch));
    // Feeding one token per pass must advance the cache by exactly one position each time.
    EXPECT_EQ(step.cached(), int64_t(ref.prompt.size()));
  }
}

// Token by token up to the context length the attention cache grows (by
// doubling, kept when cleared, never past the context) and still gives what
// passes of 24 tokens give, sliding window included. (Runs of 32 tokens or
// more multiply quantised weights in f32 rather than with 8-bit
// activations, a difference of its own, so the runs stay shorter.)
TEST(LlmModelTest, TheCacheGrowsUpToTheContextLength) {
  for (std::string file : {"qwen2-f32.gguf", "gemma3-f32.gguf", "qwen2-q8_0.gguf"}) {
    SCOPED_TRACE(file);
    LlmModel step = load(file);
    LlmModel full = load(file);
    const int64_t ctx = step.config().context_length;
    std::vector<uint32_t> ids;
    // Spreads the ids over the vocabulary, leaves out 0 to 2, and stays below the vocabulary size.
    // With more than 77 entries the sequence starts 3, 40, 77.
    for (int64_t i = 0; i < ctx; ++i) ids.push_back(uint32_t(3 + (i * 37) % (step.config().vocab - 3)));
    std::vector<int64_t> capacities;
    std::vector<float> last;
    for (int64_t i = 0; i < ctx; ++i) {
      auto l = step.forward(std::span(&ids[size_t(i)], 1), i);
      ASSERT_TRUE(l.has_value()) << l.error().message;
      // Records a capacity only when it differs from the previous one. More than one entry proves
      // that the cache grew along the way, and the last entry must be the context length itself.
      if (capacities.empty() || capacities.back() != step.cache_capacity()) capacities.push_back(step.cache_capacity());
      last = *l;
    }
    EXPECT_GT(capacities.size(), 1u);
    EXPECT_EQ(capacities.back(), ctx);
    // Declared outside the loop because only the final pass is compared: its last token is at the
    // same position as the last single step.
    tensor::Result<std::vector<float>> batch;
    for (int64_t at = 0; at < ctx; at += 24) {
      // The minimum shortens the final pass when the context is not a multiple of 24. A context of
      // 96 takes four passes, starting at 0, 24, 48 and 72.
      batch = full.forward(std::span(ids).subspan(size_t(at), size_t(std::min<int64_t>(24, ctx - at))), at);
      ASSERT_TRUE(batch.has_value()) << batch.error().message;
    }
    double e = 0, m = 0;
    for (size_t i = 0; i < last.size(); ++i) {
      e = std::max(e, double(std::abs(last[i] - (*batch)[i])));
      m = std::max(m, double(std::abs((*batch)[i])));
    }
    EXPECT_LT(e / m, 1e-4);
    // A new conversation reuses the memory and forgets the old one.
    step.clear_cache();
    EXPECT_EQ(step.cache_capacity(), ctx);
    auto again = step.forward(std::span(ids.data(), 4), 0);
    auto fresh = load(file).forward(std::span(ids.data(), 4), 0);
    ASSERT_TRUE(again.has_value() && fresh.has_value());
    // Exact equality, without a tolerance: both models now do the same work on the same four
    // tokens, so any difference would come from leftovers of the cleared conversation.
    EXPECT_EQ(*again, *fresh);
  }
}

TEST(LlmModelTest, RefusesPositionsPastTheContextAndOutOfOrder) {
  LlmModel m = load("qwen2-f32.gguf");
  const int64_t ctx = m.config().context_length;
  std::vector<uint32_t> ids(size_t(ctx), 9);
  auto full = m.forward(ids, 0);
  ASSERT_TRUE(full.has_value()) << full.error().message;
  uint32_t one = 9;
  auto past = m.forward(std::span(&one, 1), ctx);
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().message.find("context length of 96 tokens"), std::string::npos) << past.error().message;
  // A refused call must leave the cache as it was. The checks below depend on that, since they go
  // on with the same model.
  EXPECT_EQ(m.cached(), ctx);
  EXPECT_FALSE(m.forward(std::span(&one, 1), ctx + 5).has_value());
  uint32_t outside = 100000;
  // Refused for its id, although position 0 is valid. It must not reset the cache to that position
  // either, because the next call relies on all the earlier tokens.
  EXPECT_FALSE(m.forward(std::span(&outside, 1), 0).has_value());
  // Going back reuses the earlier positions.
  auto again = m.forward(std::span(&one, 1), ctx - 1);
  ASSERT_TRUE(again.has_value());
  // The last token is computed again on top of the cached ones before it, so the logits must match
  // those of the full pass up to rounding.
  for (size_t i = 0; i < again->size(); ++i) EXPECT_NEAR((*again)[i], (*full)[i], 1e-4);
}

TEST(LlmModelTest, NamesTheMissingPieces) {
  auto f = tensor::GgufFile::open(fixture("qwen3-f32.gguf"));
  ASSERT_TRUE(f.has_value());
  // The file's metadata names its own architecture, and asking for a different one is refused with
  // both names in the message.
  auto wrong = LlmModel::load(*f, LlmArch::kQwen2);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "the model's architecture is \"qwen3\", expected \"qwen2\"");
}

TEST(LlmModelTest, AMisshapenOrMissingTensorIsNamedWithItsFile) {
  auto f = tensor::GgufFile::open(fixture("qwen3-f32.gguf"));
  ASSERT_TRUE(f.has_value());
  qiro::test::TempDir dir("chat-model");
  // The same model with one projection cut short, and without another.
  std::vector<std::pair<std::string, tensor::Tensor>> tensors;
  for (const auto& info : f->content().tensors) {
    if (info.name == "blk.0.ffn_up.weight") continue;
    auto t = f->tensor(info.name);
    ASSERT_TRUE(t.has_value());
    if (info.name == "blk.0.attn_q.weight") {
      // Takes one row off the first dimension. The tensor stays readable, so only a check of its
      // shape can catch it.
      auto cut = tensor::narrow(*t, 0, 0, t->shape()[0] - 1);
      ASSERT_TRUE(cut.has_value());
      t = tensor::contiguous(*cut);
    }
    tensors.emplace_back(info.name, *t);
  }
  const auto bad = dir / "bad.gguf";
  ASSERT_TRUE(tensor::write_gguf(bad, f->content().metadata, tensors).has_value());
  auto g = tensor::GgufFile::open(bad);
  ASSERT_TRUE(g.has_value()) << g.error().message;
  auto m = LlmModel::load(*g, LlmArch::kQwen3);
  ASSERT_FALSE(m.has_value());
  // Refers to the text inside m, so it must not be used after m is assigned again below.
  const std::string& e = m.error().message;
  // The file has two defects at this point, and the wrong shape is the one reported. The missing
  // tensor is named only after the shape has been put right.
  EXPECT_TRUE(e.starts_with("shape mismatch for \"blk.0.attn_q.weight\" in " + bad.string())) << e;
  tensors.erase(std::find_if(tensors.begin(), tensors.end(), [](auto& p) { return p.first == "blk.0.attn_q.weight"; }));
  // The intact tensor goes to the end of the list, so its place in the file changes. Loading gets
  // past it all the same, as tensors are found by name.
  tensors.emplace_back("blk.0.attn_q.weight", *f->tensor("blk.0.attn_q.weight"));
  ASSERT_TRUE(tensor::write_gguf(bad, f->content().metadata, tensors).has_value());
  g = tensor::GgufFile::open(bad);
  ASSERT_TRUE(g.has_value());
  m = LlmModel::load(*g, LlmArch::kQwen3);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().message.find("blk.0.ffn_up.weight"), std::string::npos) << m.error().message;
}

}  // namespace
}  // namespace qiro::chat
