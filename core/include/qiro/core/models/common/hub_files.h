#pragma once
// One file of a model-hub repository for a pipeline or a chat run: found in
// the hub cache ("models--owner--name/snapshots/<commit>/<file>", the
// revision "main"), or downloaded there first when the caller allows it.
// Repository ids and file names may come from a render record or a request
// made elsewhere, so both are checked here before they become paths.

#include <functional>
#include <string>

#include "qiro/tensor/tensor.h"

namespace qiro::models {

using tensor::Result;

// Gets one file of a repository into the hub cache and returns its local
// path; the caller checked both names. Used only for files the cache lacks.
using HubFetch = std::function<Result<std::string>(const std::string& repo_id, const std::string& file)>;

// The same at a named revision ("refs/pr/2", a branch, a commit).
using HubFetchAt = std::function<Result<std::string>(const std::string& repo_id, const std::string& revision,
                                                     const std::string& file)>;

// Where files are looked up.
struct HubFileSource {
  // The hub cache folder.
  std::string cache_dir;
  // Downloads a missing file; without it a file missing from the cache is
  // an error naming the repository and the file.
  HubFetch fetch;
  // Downloads a missing file at a revision other than "main", likewise.
  HubFetchAt fetch_at = {};
};

// A source over the user's hub cache that downloads missing files with the
// hub client (its default options: endpoint, token, progress lines), each
// download on a runtime of its own, so it may be called from any thread
// that is not running a coroutine of its own. Fails when the cache folder
// cannot be found.
Result<HubFileSource> hub_file_source(bool allow_download);

// The local path of `file` of `repo_id`. A repository id that is not
// "owner/name" of [A-Za-z0-9._-] ("Invalid model repository …"), or a file
// name with "..", ".", an absolute path, a backslash or a control byte
// ("Invalid model file name …"), is refused before any path is made or
// any request sent.
Result<std::string> hub_model_file(const HubFileSource& source, const std::string& repo_id, const std::string& file);
// The same at `revision`, looked up in the cache through the revision's
// ref (refs/<revision>, written by the download that resolved it); "main"
// is hub_model_file. A revision that is not a valid hub name is refused
// ("Invalid model revision …") before any path is made.
Result<std::string> hub_model_file_at(const HubFileSource& source, const std::string& repo_id,
                                      const std::string& file, const std::string& revision);

}  // namespace qiro::models
