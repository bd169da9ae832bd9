/*
 * Sets environment variables for a test and puts them back, and builds a home directory that HOME
 * points to.
 */
#include "qiro/testing/home.h"

#include <stdlib.h>

#include <ranges>

namespace qiro::test {

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable set twice ends with its oldest saved value.
  for (auto& [name, old] : std::views::reverse(saved_)) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  const char* old = ::getenv(name.c_str());
  // Copied before setenv, which may invalidate getenv's pointer.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name.c_str(), value.c_str(), 1);
}

FakeHome::FakeHome(std::string_view prefix) : dir_(prefix) {
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(renders());
  env_.set("HOME", str());
}

}  // namespace qiro::test
