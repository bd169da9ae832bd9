#include "qiro/chat/model_files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "qiro/core/console.h"
#include "qiro/hub/client.h"

namespace qiro::chat {

namespace {

// One file of a hub repository at "main", from the cache or downloaded into
// it. The generators run on a thread of their own, so the client's
// coroutines are driven here on a private context.
std::expected<std::string, std::string> hub_file(const std::string& repo, const std::string& path) {
  auto options = hub::default_client_options();
  if (!options) return std::unexpected(options.error().text());
  boost::asio::io_context context(1);
  auto client = hub::HubClient::create(context.get_executor(), std::move(*options));
  if (!client) return std::unexpected(client.error().text());
  std::optional<hub::HubResult<std::string>> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, client->get_file(repo, path),
                        [&](std::exception_ptr e, hub::HubResult<std::string> r) {
                          failure = e;
                          if (!e) result.emplace(std::move(r));
                        });
  context.run();
  if (failure || !result) return std::unexpected(fmt::format("the hub request for {} failed", path));
  if (!*result) return std::unexpected(result->error().text());
  return std::move(**result);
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
    total += uint64_t(t.element_count()) * uint64_t(tensor::block_bytes(t.dtype)) /
             uint64_t(tensor::block_elements(t.dtype));
  }
  return total;
}

std::string size_text(uint64_t n) {
  if (n < 1000) return fmt::format("{}B", n);
  if (n < 1000000) return fmt::format("{:.2f}KB", double(n) / 1e3);
  if (n < 1000000000) return fmt::format("{:.2f}MB", double(n) / 1e6);
  return fmt::format("{:.2f}GB", double(n) / 1e9);
}

}  // namespace qiro::chat
