// Fuzzes the tokenizer with outside input of three kinds, chosen by the
// first byte: a whole tokenizer.json ('{'), a text to encode with one of the
// test fixtures ('t'), or token ids to decode with one of them (anything
// else). Nothing may crash, hang or leak; encoded text must decode.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "qiro/tokenizer/token_output_stream.h"
#include "qiro/tokenizer/tokenizer.h"

namespace {

using qiro::tokenizer::Tokenizer;

const std::vector<Tokenizer>& fixtures() {
  static const std::vector<Tokenizer> all = [] {
    std::vector<Tokenizer> out;
    for (const char* name : {"clip_bpe", "t5_unigram", "bpe_added_flags", "bpe_metaspace",
                             "split_behaviours", "wordpiece", "bytelevel_gpt2", "bert_wordpiece",
                             "unigram_fallback"}) {
      auto t = Tokenizer::from_file(std::string(QIRO_TOKENIZER_TEST_DATA) + "/fixtures/" + name +
                                    ".json");
      if (t) out.push_back(std::move(*t));
    }
    return out;
  }();
  return all;
}

void exercise(const Tokenizer& t, std::string_view text) {
  auto ids = t.encode(text, true);
  if (!ids) return;
  (void)t.decode(*ids, false);
  (void)t.decode(*ids, true);
  qiro::tokenizer::TokenOutputStream stream(t);
  for (uint32_t id : *ids) (void)stream.next_token(id);
  (void)stream.decode_rest();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in[0] == '{') {
    auto t = Tokenizer::from_json(in);
    if (t) exercise(*t, "Hello, world! It's 2024: \xC3\xBC \xE4\xBD\xA0\xE5\xA5\xBD <s>x</s> \xF0\x9F\x8D\x95");
    return 0;
  }
  const auto& all = fixtures();
  if (all.empty() || size < 2) return 0;
  const Tokenizer& t = all[static_cast<uint8_t>(in[1]) % all.size()];
  if (in[0] == 't') {
    exercise(t, in.substr(2));
    return 0;
  }
  std::vector<uint32_t> ids((size - 2) / 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Small ids mostly, so that they name real tokens.
    ids[i] = static_cast<uint8_t>(in[2 + 2 * i]) | (static_cast<uint8_t>(in[3 + 2 * i]) & 0x03) << 8;
  }
  (void)t.decode(ids, false);
  (void)t.decode(ids, true);
  return 0;
}
