#pragma once
// The model-hub commands of the front end. Each takes its arguments already
// extracted and answers the JSON text of its result, or an error text. Every
// command that talks to the hub makes its own client with the default
// settings (hub address, cache folder, stored token), so a token stored by
// `set_huggingface_token` applies from the next command on.

#include <expected>
#include <string>

#include "qiro/core/neighbours.h"
#include "qiro/hub/client.h"
#include "qiro/runtime/runtime.h"

namespace qiro::app {

// JSON text of the answer, or the error text.
using CommandAnswer = std::expected<std::string, std::string>;

runtime::Task<CommandAnswer> hf_list_models(core::ModelsListParams params);
runtime::Task<CommandAnswer> hf_model_info(std::string reponame);
runtime::Task<CommandAnswer> hf_repo_files(std::string reponame);
runtime::Task<CommandAnswer> hf_repo_info(std::string reponame);
runtime::Task<CommandAnswer> hf_file_info(std::string filename, std::string reponame);
runtime::Task<CommandAnswer> hf_download_file(std::string reponame, std::string filename);
CommandAnswer hf_repo_to_local_folder(const std::string& reponame);
CommandAnswer list_huggingface_cache();
CommandAnswer get_huggingface_token();
CommandAnswer set_huggingface_token(const std::string& token);

// The metadata of `filename` in `reponame` at "main" through a client of its
// own; the error is the client's text.
runtime::Task<std::expected<hub::FileMetadata, std::string>> hf_file_metadata(std::string filename,
                                                                              std::string reponame);

}  // namespace qiro::app
