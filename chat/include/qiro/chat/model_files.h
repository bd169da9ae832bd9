#pragma once
// Where a chat run's weights and tokenizer come from (a local path in the
// request, or the model hub's cache, downloading on a miss), and the texts
// the generators share.

#include <cstdint>
#include <expected>
#include <string>

#include "qiro/chat/args.h"
#include "qiro/tensor/gguf.h"
#include "qiro/tokenizer/tokenizer.h"

namespace qiro::chat {

// The local path of the run's GGUF file: `model` when given (not checked
// here), else `filename` of `repo` at "main" through models::hub_model_file
// (names checked, the cache first, else downloaded), which prints
// "Repo: …, File: …" first. Errors are that function's texts.
std::expected<std::string, std::string> fetch_llm_model_file(const ChatArgs& args);

// The run's tokenizer: from `tokenizer` when given, else "tokenizer.json"
// of `tokenizer_repo` at "main" the same way.
std::expected<tokenizer::Tokenizer, std::string> fetch_tokenizer(const ChatArgs& args);

// Default user prompts.
inline constexpr std::string_view kQwen2DefaultPrompt = "Write a function to count prime numbers up to N. ";
inline constexpr std::string_view kGemma3DefaultPrompt = "Write a function to calculate fibonacci num";
// The quantised Qwen3 default prompt, as a new text.
std::string default_chat_prompt();

// Bytes the file's tensors take as stored: Σ elements × block bytes ÷
// block elements, per tensor.
uint64_t weights_byte_count(const tensor::GgufContent& content);
// "999B", "1.50KB", "1.50MB", "1.50GB" (decimal units).
std::string size_text(uint64_t bytes);

}  // namespace qiro::chat
