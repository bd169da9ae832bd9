#pragma once
// The model-hub commands of the front end. Each takes its arguments already
// extracted and answers the JSON text of its result, or an error text. Every
// command that talks to the hub makes its own client with the default
// settings (hub address, cache folder, stored token), so a token stored by
// `set_huggingface_token` applies from the next command on.

#include <expected>
#include <string>

#include "lib/command_table.h"
#include "qiro/core/neighbours.h"
#include "qiro/hub/client.h"
#include "qiro/runtime/runtime.h"

namespace qiro::app {

runtime::Task<CommandReply> hf_list_models(core::ModelsListParams params);
runtime::Task<CommandReply> hf_model_info(std::string reponame);
runtime::Task<CommandReply> hf_repo_files(std::string reponame);
runtime::Task<CommandReply> hf_repo_info(std::string reponame);
runtime::Task<CommandReply> hf_file_info(std::string filename, std::string reponame);
runtime::Task<CommandReply> hf_download_file(std::string reponame, std::string filename);
CommandReply hf_repo_to_local_folder(const std::string& reponame);
// The files of the repository's snapshot folder in the hub cache (the one
// `hf_repo_to_local_folder` names), as paths relative to it with "/",
// sorted; an empty list when nothing of it is cached. No network: the
// repository view shows these when the hub cannot be reached.
CommandReply hf_cached_repo_files(const std::string& reponame);
// How the downloads of the repository's files stand, from this process's
// running downloads and the hub cache's partial files; no network:
//   {"running": [{"filename", "etag", "done", "total", "rate" (bytes per
//   second), "idle_ms" (since bytes last arrived)}, …],
//    "partial": [{"etag", "size"}, …]}
CommandReply hf_download_progress(const std::string& reponame);
// The repository folders of the hub cache that hold partial files, with
// how many, their bytes (those received so far for the ones this process
// downloads now) and how many download now:
//   [{"folder", "files", "bytes", "running"}, …]
CommandReply hf_incomplete_downloads();
CommandReply list_huggingface_cache();
CommandReply get_huggingface_token();
CommandReply set_huggingface_token(const std::string& token);

// The metadata of `filename` in `reponame` at "main" through a client of its
// own; the error is the client's text.
runtime::Task<std::expected<hub::FileMetadata, std::string>> hf_file_metadata(std::string filename,
                                                                              std::string reponame);

}  // namespace qiro::app
