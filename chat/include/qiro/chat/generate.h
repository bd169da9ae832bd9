#pragma once
// The chat generators: one answer of a local model, streamed piece by piece
// as ChatMessage JSON texts. Each runs synchronously on the calling thread
// (which must not be an async worker: loading and sampling block it) and
// writes its settings, the growing answer and its speeds to standard output.
// Each is one ChatRun (runs.h): starting one ends the answer an earlier run
// is still writing, the model kept from the last answer is reused when the
// files are the same, and a run asked to end fails with chat_stop_text at
// its next token (or its model's next layer).

#include <cstdio>
#include <expected>
#include <functional>
#include <string>

#include "qiro/chat/args.h"

namespace qiro::chat {

// Sends one message's JSON text; false when the stream is closed (the
// front end went away or stopped the chat), which ends the run.
using ChatSink = std::function<bool(const std::string& json)>;

// Qwen2.5 and DeepSeek-R1 distills (ModelType Qwen2_5, DeepSeekR1): returns
// the whole answer.
std::expected<std::string, std::string> qwen2_chat_generate(ChatArgs args, const ChatSink& sink);
// Gemma 3: returns the empty text (the answer is only in the messages).
// The prompts "interactive" and "chat" read one line from `console_in`.
std::expected<std::string, std::string> gemma3_chat_generate(ChatArgs args, const ChatSink& sink,
                                                             std::FILE* console_in = stdin);
// Quantised Qwen3: returns the whole answer.
std::expected<std::string, std::string> qwen3_chat_generate(ChatArgs args, const ChatSink& sink);

// The generator of the request's model type.
std::expected<std::string, std::string> chat_generate(ChatArgs args, const ChatSink& sink);

// The bound on Gemma 3's prompt plus answer, in tokens.
inline constexpr uint64_t kGemma3PromptBound = 8182;

// Gemma 3's prompt bound, for prompt + to_sample over `bound`: a prompt
// shorter than `bound` stays whole and to_sample becomes bound − prompt;
// a longer one keeps its newest bound − to_sample tokens, to_sample first
// cut to at most bound / 2.
void bound_prompt(std::vector<uint32_t>& prompt, uint64_t& to_sample, uint64_t bound);

}  // namespace qiro::chat
