/*
 * Gets a chat model's file path and tokenizer ready, and measures weights for display. A path set
 * in the arguments wins and leaves the hub alone; otherwise hub_file supplies the file from the
 * named repository. Library errors are reduced to their message text, so callers handle plain
 * strings.
 */
#include "qiro/chat/model_files.h"

#include <fmt/format.h>

#include "qiro/core/console.h"
#include "qiro/core/models/common/hub_files.h"

namespace qiro::chat {

namespace {

// One file of a hub repository at "main", from the cache or downloaded into
// it, through the pipelines' fetcher (which checks both names first).
std::expected<std::string, std::string> hub_file(const std::string& repo, const std::string& path) {
  auto source = models::hub_file_source(true);
  if (!source) return std::unexpected(source.error().message);
  auto file = models::hub_model_file(*source, repo, path);
  if (!file) return std::unexpected(file.error().message);
  return std::move(*file);
}

}  // namespace

std::expected<std::string, std::string> fetch_llm_model_file(const ChatArgs& args) {
  if (args.model) return *args.model;
  core::say(fmt::format("Repo: {}, File: {}", args.repo, args.filename));
  return hub_file(args.repo, args.filename);
}

std::expected<tokenizer::Tokenizer, std::string> fetch_tokenizer(const ChatArgs& args) {
  std::string path;
  if (args.tokenizer) {
    path = *args.tokenizer;
  } else {
    auto p = hub_file(args.tokenizer_repo, "tokenizer.json");
    if (!p) return std::unexpected(p.error());
    path = std::move(*p);
  }
  auto t = tokenizer::Tokenizer::from_file(path);
  if (!t) return std::unexpected(t.error().message);
  return std::move(*t);
}

std::string default_chat_prompt() {
  return "Write a Rust function to calculate the factorial of a given number.";
}

uint64_t weights_byte_count(const tensor::GgufContent& content) {
  uint64_t total = 0;
  for (const auto& t : content.tensors) {
    // Multiply before dividing, because a block can hold more elements than bytes. With 32
    // elements in 18 bytes, 64 elements give 64 * 18 / 32 = 36 bytes, while 18 / 32 first would
    // truncate to 0.
    total += uint64_t(t.element_count()) * uint64_t(tensor::block_bytes(t.dtype)) /
             uint64_t(tensor::block_elements(t.dtype));
  }
  return total;
}

// Units step by 1000, not 1024: 999 gives 999B and 1536 gives 1.54KB.
std::string size_text(uint64_t n) {
  if (n < 1000) return fmt::format("{}B", n);
  if (n < 1000000) return fmt::format("{:.2f}KB", double(n) / 1e3);
  if (n < 1000000000) return fmt::format("{:.2f}MB", double(n) / 1e6);
  return fmt::format("{:.2f}GB", double(n) / 1e9);
}

}  // namespace qiro::chat
