#pragma once
// Files placed in a model-hub cache the way the hub client leaves them
// (`<hub>/models--<owner>--<name>/refs/<revision>` naming a commit whose
// files sit under `snapshots/<commit>/`), for tests that read models
// offline. `hub` is the cache folder itself (HF_HOME/hub). Header only.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qiro::test {

// The commit the helpers point `revision` at: one for "main", another for
// every other revision, so that two revisions of one repository keep apart.
inline std::string hub_commit(std::string_view revision = "main") {
  return std::string(40, revision == "main" ? 'a' : 'b');
}

// The folder of repository `repo` ("owner/name") in `hub`.
inline std::filesystem::path hub_repo_folder(const std::filesystem::path& hub, std::string_view repo) {
  const size_t slash = repo.find('/');
  return hub / ("models--" + std::string(repo.substr(0, slash)) + "--" + std::string(repo.substr(slash + 1)));
}

// Points `revision` of `repo` at `commit` and returns the snapshot folder of
// that commit, both created.
inline std::filesystem::path hub_snapshot(const std::filesystem::path& hub, std::string_view repo,
                                          std::string_view revision = "main", const std::string& commit = {}) {
  const std::filesystem::path base = hub_repo_folder(hub, repo);
  const std::string sha = commit.empty() ? hub_commit(revision) : commit;
  const std::filesystem::path ref = base / "refs" / std::string(revision);
  std::filesystem::create_directories(ref.parent_path());
  std::ofstream(ref) << sha;
  const std::filesystem::path snapshot = base / "snapshots" / sha;
  std::filesystem::create_directories(snapshot);
  return snapshot;
}

// Copies `from` as `file` of `repo` at `revision`; the path it now has.
inline std::filesystem::path put_hub_file(const std::filesystem::path& hub, std::string_view repo,
                                          std::string_view file, const std::filesystem::path& from,
                                          std::string_view revision = "main", const std::string& commit = {}) {
  const std::filesystem::path path = hub_snapshot(hub, repo, revision, commit) / std::string(file);
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

// Writes `bytes` as `file` of `repo` at `revision`; the path it now has.
inline std::filesystem::path put_hub_text(const std::filesystem::path& hub, std::string_view repo,
                                          std::string_view file, std::string_view bytes,
                                          std::string_view revision = "main", const std::string& commit = {}) {
  const std::filesystem::path path = hub_snapshot(hub, repo, revision, commit) / std::string(file);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace qiro::test
