#pragma once
// The upload of a file to a network-render job on the maker's web service:
// one multipart POST whose parts are "name" (the file name),
// "network_render_id" (the job) and "file" (the bytes), to the endpoint
// that tells the file's role ("network_renders_file" for outputs,
// "network_renders_img2img" and "network_renders_img2img2" for the
// reference images).

#include <expected>
#include <string>

#include "qiro/operations/boundary.h"
#include "qiro/operations/configuration.h"
#include "qiro/operations/error.h"
#include "qiro/runtime/runtime.h"

namespace qiro::operations {

inline constexpr std::string_view kOutputUploadEndpoint = "network_renders_file";

// Refuses, before anything is sent: a bad file name
// (validate_upload_file_name), a render id that is blank ("Upload requires
// a render ID"; sent untrimmed otherwise), no usable key (http 401 "Sign in
// to continue"). The request goes through an authenticated copy of
// `config` (X-API-Key, Cache-Control "no-store", no redirects, no
// user-agent) made on `executor`, carries `config.cancel`, and declares its
// Content-Length; a part with a stream is read while it is sent. A 2xx answer is success; any other status is kind http
// with the body's text; a transport failure kind network.
runtime::Task<std::expected<void, ApiError>> upload_network_render_file(const ApiConfiguration& config,
                                                                        runtime::Executor executor,
                                                                        const std::string& endpoint,
                                                                        const std::string& render_id,
                                                                        const std::string& file_name,
                                                                        const MultipartFilePart& part);

// Whether a failed output upload is worth another attempt: transport
// failures, and the statuses 408, 429 and 500 to 599.
bool upload_failure_is_retried(const ApiError& error);

}  // namespace qiro::operations
