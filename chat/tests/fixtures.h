// The tiny models of the chat tests (tools/chat/make_tiny_llm.py, built
// into the build tree) and their reference outputs.
#pragma once

#include <filesystem>
#include <string>

namespace qiro::chat::testing {

inline std::string fixture(const std::string& name) {
  return (std::filesystem::path(QIRO_CHAT_FIXTURES) / name).string();
}

}  // namespace qiro::chat::testing
