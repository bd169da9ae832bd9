#include "qiro/api/model_api.h"

#include <boost/asio/this_coro.hpp>

#include "qiro/json/reader.h"
#include "qiro/net/http.h"

namespace qiro::api {

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

runtime::Task<std::expected<core::AvailableModels, ClientError>> models_get(const ApiConfiguration& config) {
  net::ClientOptions options;
  options.tls = config.tls;
  auto client = net::Client::create(co_await boost::asio::this_coro::executor, std::move(options));
  if (!client) co_return std::unexpected(ClientError{ClientError::Kind::kHttp, client.error().message});
  net::Request request;
  request.url = config.base_path + "/models";
  if (config.user_agent) request.headers.push_back({"User-Agent", *config.user_agent});
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(ClientError{ClientError::Kind::kHttp, response.error().message});

  std::string content_type = response->header("content-type").value_or("application/octet-stream");
  if (!visible_ascii(content_type)) content_type = "application/octet-stream";
  std::string body = response->text();
  if (response->status >= 400 && response->status <= 599) {
    co_return std::unexpected(ClientError{ClientError::Kind::kResponse, std::move(body),
                                          static_cast<uint16_t>(response->status),
                                          std::string(http_reason_phrase(response->status))});
  }
  if (content_type.starts_with("application") && content_type.find("json") != std::string::npos) {
    auto models = core::available_models_from_json_text(body);
    if (!models) co_return std::unexpected(ClientError{ClientError::Kind::kJson, models.error().to_string()});
    co_return std::move(*models);
  }
  std::string shown = content_type.starts_with("text/plain") ? "text/plain" : content_type;
  co_return std::unexpected(ClientError{
      ClientError::Kind::kJson,
      "Received `" + shown + "` content type response that cannot be converted to `models::AvailableModels`"});
}

}  // namespace qiro::api
