/*
 * Posts one rendered file to the service as a multipart form and tells which failures are worth
 * another try. The name and render id are checked first, then a client carrying the key is made,
 * and only then is the form built and sent. A refusal before sending is returned as an error just
 * like a failed answer. upload_failure_is_retried judges such an error by kind and status and does
 * no retrying itself.
 */
#include "qiro/operations/upload.h"

#include <utility>

namespace qiro::operations {

namespace {

// True for an empty string too. It knows the ASCII blanks alone, unlike the Unicode-wide test used
// for file names.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Slashes are dropped from the base but not from the endpoint, so "/api/" and "files" give
// "/api/files", while "/files" would give two slashes.
std::string endpoint_url(std::string_view base_path, std::string_view endpoint) {
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  return std::string(base_path) + "/" + std::string(endpoint);
}

}  // namespace

// A coroutine keeps reference parameters as references, so the configuration, strings and part
// passed in must stay alive until the task has finished. Temporaries are at risk if the task is
// stored and awaited later.
runtime::Task<std::expected<void, ApiError>> upload_network_render_file(const ApiConfiguration& config,
                                                                        runtime::Executor executor,
                                                                        const std::string& endpoint,
                                                                        const std::string& render_id,
                                                                        const std::string& file_name,
                                                                        const MultipartFilePart& part) {
  if (auto named = validate_upload_file_name(file_name); !named) co_return std::unexpected(named.error());
  if (blank(render_id)) co_return std::unexpected(ApiError::boundary("Upload requires a render ID"));
  auto keyed = authenticated_api_configuration(config, executor);
  if (!keyed) co_return std::unexpected(keyed.error());
  net::Multipart form;
  form.add_text("name", file_name);
  form.add_text("network_render_id", render_id);
  net::Request request;
  request.method = net::Method::kPost;
  request.url = endpoint_url(keyed->base_path, endpoint);
  // Taken from the caller's configuration, because the keyed copy does not carry it over.
  request.cancel = config.cancel;
  // A part with a stream is sent from it and its bytes are ignored. The text fields are added
  // before this branch, so both forms contain them.
  if (part.stream) {
    form.apply_streamed(request, "file", file_name, part.stream, part.media_type.value_or(""));
  } else {
    form.add_file("file", file_name, part.bytes, part.media_type.value_or(""));
    form.apply(request);
  }
  auto response = co_await keyed->client->send(std::move(request));
  if (!response) co_return std::unexpected(ApiError::network(std::move(response.error())));
  // Any other status is a failure, redirects included, since the keyed client does not follow
  // them. The body becomes the error's message.
  if (response->status >= 200 && response->status <= 299) co_return std::expected<void, ApiError>{};
  co_return std::unexpected(ApiError::http(static_cast<uint16_t>(response->status), std::move(*response).text()));
}

// Connection trouble, 408, 429 and 500 to 599 may pass with time. A 404, a missing key (401) or a
// refused name would fail again with the same input, so they give false.
bool upload_failure_is_retried(const ApiError& error) {
  if (error.kind == ApiErrorKind::kNetwork) return true;
  if (error.kind != ApiErrorKind::kHttp || !error.status) return false;
  const int s = *error.status;
  return s == 408 || s == 429 || (s >= 500 && s <= 599);
}

}  // namespace qiro::operations
