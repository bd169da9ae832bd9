#include "shell/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "lib/console.h"
#include "lib/debug_format.h"
#include "lib/startup.h"
#include "qiro/json/reader.h"
#include "shell/minisign.h"
#include "qiro/os/debug_text.h"

namespace qiro::app::shell {

namespace {

constexpr uint64_t kMaxPackage = 1ull << 30;
constexpr uint64_t kMaxAnswer = 1ull << 20;

// The public key of the maker's update signatures.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0U0QjI3RkIyRUQ2NTZERgpSV1RmVnRZdSt5ZEx6bWNlYTI5"
    "UCtWQ01TdDZ1RzZuSXRMQ0s2WDZwOHBTQmh5WHRnQWhzMmxuWgo=";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  auto text = member ? member->as_string() : std::nullopt;
  return text ? std::string(*text) : std::string();
}

struct Version {
  int major = 0, minor = 0, patch = 0;
  bool pre_release = false;
};

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *parts[i]);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (i < 2) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (text.starts_with('-')) {
    v.pre_release = true;
  } else if (!text.empty() && !text.starts_with('+')) {
    return std::nullopt;
  }
  return v;
}

std::string optional_debug(std::optional<uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

UpdateConfig default_update_config() {
  return {.endpoint = "https://api.qiro.app/update/{{target}}/{{arch}}/{{current_version}}",
          .public_key = std::string(kUpdatePublicKey),
          .current_version = std::string(kProgramVersion)};
}

bool is_newer_version(std::string_view version, std::string_view current) {
  auto a = parse_version(version);
  auto b = parse_version(current);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  return !a->pre_release && b->pre_release;
}

Updater::Updater(std::shared_ptr<net::Client> client, UpdateConfig config, std::string install_path,
                 std::function<void()> restart)
    : client_(std::move(client)),
      config_(std::move(config)),
      install_path_(std::move(install_path)),
      restart_(std::move(restart)) {}

runtime::Task<std::expected<std::optional<UpdateOffer>, std::string>> Updater::check() const {
  std::string url = replace_all(config_.endpoint, "{{target}}", config_.target);
  url = replace_all(std::move(url), "{{arch}}", config_.arch);
  url = replace_all(std::move(url), "{{current_version}}", config_.current_version);
  net::Request request{.url = std::move(url)};
  request.headers.emplace_back("Accept", "application/json");
  auto response = co_await client_->send(std::move(request), kMaxAnswer);
  if (!response) co_return std::unexpected("Update check failed: " + response.error().message);
  if (response->status == 204) co_return std::nullopt;
  if (response->status != 200) {
    co_return std::unexpected(fmt::format("Update check failed with status: {}", response->status));
  }
  auto value = json::parse(response->body);
  if (!value) co_return std::unexpected("The update answer is not JSON: " + value.error().to_string());
  if (!value->is_object()) co_return std::unexpected(std::string("The update answer is not a JSON object"));
  UpdateOffer offer{.current_version = config_.current_version,
                    .version = text_member(*value, "version"),
                    .date = text_member(*value, "pub_date"),
                    .body = text_member(*value, "notes"),
                    .raw_json = response->body};
  const json::Value* source = value.operator->();
  if (const json::Value* platforms = value->find("platforms"); platforms && platforms->is_object()) {
    source = platforms->find(config_.target + "-" + config_.arch);
    if (!source || !source->is_object()) co_return std::nullopt;
  }
  offer.url = text_member(*source, "url");
  offer.signature = text_member(*source, "signature");
  if (!is_newer_version(offer.version, config_.current_version)) co_return std::nullopt;
  if (offer.url.empty()) co_return std::unexpected(std::string("The update answer names no package"));
  co_return offer;
}

runtime::Task<std::expected<std::string, std::string>> Updater::download(
    const UpdateOffer& offer, std::function<void(uint64_t, std::optional<uint64_t>)> on_chunk,
    std::function<void()> on_finished) const {
  net::Request request{.url = offer.url};
  request.headers.emplace_back("Accept", "application/octet-stream");
  auto stream = co_await client_->open(std::move(request));
  if (!stream) co_return std::unexpected("Download failed: " + stream.error().message);
  if (stream->status() < 200 || stream->status() > 299) {
    co_return std::unexpected(fmt::format("Download request failed with status: {}", stream->status()));
  }
  const std::optional<uint64_t> total = stream->content_length();
  std::string package;
  while (true) {
    auto piece = co_await stream->read_some();
    if (!piece) co_return std::unexpected("Download failed: " + piece.error().message);
    if (piece->empty()) break;
    if (package.size() + piece->size() > kMaxPackage) co_return std::unexpected(std::string("The package is too large"));
    package.append(*piece);
    if (on_chunk) on_chunk(piece->size(), total);
  }
  if (on_finished) on_finished();

  if (offer.signature.empty()) co_return std::unexpected(std::string("The update carries no signature"));
  auto key = read_minisign_key_base64(config_.public_key);
  if (!key) co_return std::unexpected(key.error());
  // The offer carries the signature file as Base64 text.
  auto signature_file = decode_base64(offer.signature);
  if (!signature_file) co_return std::unexpected("The update's signature is " + signature_file.error());
  auto verified = verify_minisign(
      *key, std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size()), *signature_file);
  if (!verified) co_return std::unexpected("The update's signature is refused: " + verified.error());
  co_return package;
}

std::expected<void, std::string> Updater::install(const std::string& package) const {
  std::string temp = install_path_ + ".update-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(fmt::format("Cannot write beside {}: {}", install_path_, std::strerror(errno)));
  std::string_view rest = package;
  bool ok = true;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<size_t>(n));
  }
  ok = ok && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  const int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), install_path_.c_str()) != 0) {
    const std::string error = std::strerror(ok ? errno : saved);
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("Cannot install the update at {}: {}", install_path_, error));
  }
  return {};
}

runtime::Task<void> app_update(std::shared_ptr<const Updater> updater) {
  auto outcome = co_await [](std::shared_ptr<const Updater> updater) -> runtime::Task<std::expected<void, std::string>> {
    auto offer = co_await updater->check();
    if (!offer) co_return std::unexpected(offer.error());
    if (!*offer) co_return std::expected<void, std::string>();
    uint64_t downloaded = 0;
    auto on_chunk = [&downloaded](uint64_t length, std::optional<uint64_t> total) {
      downloaded += length;
      say(fmt::format("downloaded {} from {}", downloaded, optional_debug(total)));
    };
    auto on_finished = [] { say("download finished"); };
    auto package = co_await updater->download(**offer, on_chunk, on_finished);
    if (!package) co_return std::unexpected(package.error());
    if (auto installed = updater->install(*package); !installed) co_return std::unexpected(installed.error());
    say("update installed");
    updater->restart();
    co_return std::expected<void, std::string>();
  }(updater);
  say(outcome ? std::string("Ok(())") : "Err(" + os::debug_quoted(outcome.error()) + ")");
}

}  // namespace qiro::app::shell
