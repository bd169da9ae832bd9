// Our models beside an independent engine: node-llama-cpp's prebuilt CPU
// build (scripts/setup.d/chat.sh) run as a real process on the same tiny
// GGUF files, which @huggingface/gguf reads back first.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "qiro/chat/llm.h"
#include "qiro/json/reader.h"
#include "qiro/os/process.h"

namespace qiro::chat {
namespace {

using namespace std::chrono_literals;
using testing::fixture;

// Both engines get these ids as they stand, so no tokenizer is involved. There are eleven, so the
// first greedy token fed back in the test below takes position 11.
const std::vector<uint32_t> kPrompt = {8, 40, 77, 101, 140, 9, 200, 31, 60, 250, 12};
constexpr int kSteps = 16;

// Passes the prompt as one comma-joined argument ("8,40,77,...") with the step count, and reads
// the answer as JSON from the child's standard output. Output that does not parse records a
// failure and gives a default Value, which the caller has to check before it reads any key.
json::Value peer(const std::string& file) {
  std::string ids;
  for (uint32_t id : kPrompt) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  auto child = os::Subprocess::spawn(
      {.argv = {QIRO_NODE, QIRO_CHAT_TOOLS "/peer.mjs", QIRO_CHAT_DEPS, fixture(file), ids, std::to_string(kSteps)}});
  EXPECT_TRUE(child.has_value());
  auto status = child->wait(180s);
  EXPECT_TRUE(status.exited() && status.code == 0)
      << child->err() << "\n(scripts/setup.d/chat.sh installs the engine under build/chat-deps)";
  auto v = json::parse(child->out());
  EXPECT_TRUE(v.has_value()) << child->out();
  return v ? std::move(*v) : json::Value();
}

struct Case {
  std::string file, arch;
  // Compared as a whole, order included. A list of just {0} also switches the greedy check from
  // near to exact.
  std::vector<int> types;  // GGML type ids as the reader sees them
  double tolerance;        // on each next-token probability
};

// googletest finds this by argument-dependent lookup and shows the file name in place of the
// struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

class ChatPeerTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChatPeerTest, AgreesOnProbabilitiesAndGreedyTokens) {
  const Case& c = GetParam();
  json::Value theirs = peer(c.file);
  // Stops here when the peer gave nothing usable, since the lookups below dereference their
  // results unchecked.
  ASSERT_NE(theirs.find("greedy"), nullptr);
  auto file = tensor::GgufFile::open(fixture(c.file));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*theirs.find("architecture")->as_string(), c.arch);
  EXPECT_EQ(*theirs.find("tensors")->as_u64(), file->content().tensors.size());
  std::vector<int> types;
  for (const auto& t : *theirs.find("types")->as_array()) types.push_back(int(*t.as_u64()));
  EXPECT_EQ(types, c.types);

  // Any name other than the two Qwen ones falls through to Gemma 3, so a new architecture in the
  // table needs its own branch here.
  const LlmArch arch = c.arch == "qwen2" ? LlmArch::kQwen2 : c.arch == "qwen3" ? LlmArch::kQwen3 : LlmArch::kGemma3;
  auto model = LlmModel::load(*file, arch);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  auto logits = model->forward(kPrompt, 0);
  ASSERT_TRUE(logits.has_value());
  // Softmax with the largest logit subtracted first: every exponent is at most 0, so nothing
  // overflows, and the total is at least 1. The shift cancels out in the division.
  const float top = *std::max_element(logits->begin(), logits->end());
  double total = 0;
  for (float l : *logits) total += std::exp(double(l - top));
  double worst = 0;
  size_t compared = 0;
  // Each entry is an [id, probability] pair. Our side is normalised over the whole vocabulary, not
  // just over the ids listed here.
  for (const auto& pair : *theirs.find("probabilities")->as_array()) {
    const auto& entry = *pair.as_array();
    const size_t id = size_t(*entry[0].as_u64());
    ASSERT_LT(id, logits->size());
    const double ours = std::exp(double((*logits)[id] - top)) / total;
    worst = std::max(worst, std::abs(ours - *entry[1].as_f64()));
    ++compared;
  }
  // Without this count an empty list would leave the worst difference at 0 and pass.
  EXPECT_GE(compared, 10u);
  EXPECT_LT(worst, c.tolerance);

  // The engine's greedy tokens fed to our model one by one: each must be
  // our own arg-max, or, on quantised files, within the 8-bit activation
  // noise of it (random models have near-ties that the two engines may
  // break apart). The plain f32 files must agree exactly.
  std::vector<uint32_t> expected;
  for (const auto& t : *theirs.find("greedy")->as_array()) expected.push_back(uint32_t(*t.as_u64()));
  ASSERT_EQ(expected.size(), size_t(kSteps));
  const bool exact = c.types == std::vector<int>{0};
  size_t same = 0;
  std::vector<float> current = *logits;
  for (size_t step = 0; step < expected.size(); ++step) {
    const auto top_it = std::max_element(current.begin(), current.end());
    const uint32_t ours = uint32_t(top_it - current.begin());
    // The largest magnitude makes the allowed gap relative: with a scale of 10, the engine's token
    // may lie less than 0.2 below our best.
    float scale = 0;
    for (float l : current) scale = std::max(scale, std::abs(l));
    if (ours == expected[step]) {
      ++same;
    } else {
      EXPECT_FALSE(exact) << "step " << step << ": ours " << ours << ", theirs " << expected[step];
      EXPECT_LT(*top_it - current[expected[step]], 2e-2f * scale) << "step " << step;
    }
    // The last token is only compared, so 16 tokens take 15 further passes.
    if (step + 1 == expected.size()) break;
    // Feeds the engine's token even where ours differed, so both continue the same sequence after
    // a near-tie. Positions run on from the prompt: 11 for step 0, 25 for step 14.
    auto l = model->forward(std::span(&expected[step], 1), int64_t(kPrompt.size() + step));
    ASSERT_TRUE(l.has_value());
    current = *l;
  }
  // All 16 must match on f32 files, at least 13 on quantised ones.
  EXPECT_GE(same, exact ? size_t(kSteps) : size_t(kSteps) - 3);
}

INSTANTIATE_TEST_SUITE_P(
    TinyModels, ChatPeerTest,
    ::testing::Values(
    Case{"qwen2-f32.gguf", "qwen2", {0}, 1e-4},
    Case{"qwen2-q8_0.gguf", "qwen2", {0, 8}, 2e-3},
    Case{"qwen2-q4_k_m.gguf", "qwen2", {0, 12, 14}, 3e-3},
    Case{"qwen3-f32.gguf", "qwen3", {0}, 1e-4},
    Case{"qwen3-q8_0.gguf", "qwen3", {0, 8}, 2e-3},
    Case{"qwen3-q4_k_m.gguf", "qwen3", {0, 12, 14}, 3e-3},
    Case{"gemma3-f32.gguf", "gemma3", {0}, 1e-4},
    Case{"gemma3-q8_0.gguf", "gemma3", {0, 8}, 2e-3},
    Case{"gemma3-q4_k_m.gguf", "gemma3", {0, 12, 14}, 3e-3}),
                         [](const auto& info) {
                           // Cuts the five characters of ".gguf" and replaces what a test name may
                           // not hold: "qwen2-q8_0.gguf" becomes "qwen2_q8_0".
                           std::string name = info.param.file.substr(0, info.param.file.size() - 5);
                           // The cast matters because std::isalnum is undefined for negative char
                           // values.
                           for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace qiro::chat
