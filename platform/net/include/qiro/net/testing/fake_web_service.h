#pragma once
// A fake of the maker's web service on 127.0.0.1 (plain or TLS), for tests
// of the web-service client, the account commands and the command-line
// sign-in. It keeps accounts, API keys and password-reset codes in memory
// and answers the account endpoints the way the service does; every other
// endpoint answers what a test scripts for it. Every request is recorded
// (method, target, path, query, headers, body bytes) in arrival order.
//
// Thread-safe: the server answers from threads of its own while the test
// reads and scripts it.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/json/value.h"
#include "qiro/net/testing/test_server.h"

namespace qiro::net::testing {

struct FakeAccount {
  std::string id;
  std::string email;
  std::string password;
  std::string display_name;
  std::optional<std::string> name;
  std::optional<std::string> vibe;
  std::optional<bool> nel_cloud;
  bool admin = false;
  double available = 0;
  double reserved = 0;
  // The bytes served by "/profile_image/<id>" (as a JSON array of numbers).
  std::string profile_image;
};

// A file the service serves (an output or a reference image), with the two
// headers it sends along when set.
struct FakeFile {
  std::string bytes;
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
};

class FakeWebService {
 public:
  static std::expected<std::unique_ptr<FakeWebService>, std::string> start(ServerOptions options = {});

  // "http://127.0.0.1:<port>" (https with TLS), no trailing slash.
  std::string base_url() const;

  // Adds (or replaces, by e-mail) an account.
  void add_account(FakeAccount account);
  // The account as it is now, by e-mail.
  std::optional<FakeAccount> account(std::string_view email) const;
  // The key that the account's sign-ins hand out; stays valid until the
  // account signs out. Issued at the first sign-in.
  std::optional<std::string> key_of(std::string_view email) const;
  // The reset code last sent to `email` by "/password-reset".
  std::optional<std::string> reset_code(std::string_view email) const;

  // Farms, workers and network-render jobs live here as the service writes
  // them (ids "farm-0001", "worker-0002", "job-0003", …; time stamps in ms
  // from a clock that moves on by one per stamp). Each belongs to the
  // account whose key created it.
  enum class Collection { kFarms, kWorkers, kJobs };
  // The record's JSON text, by id.
  std::optional<std::string> record(Collection which, std::string_view id) const;
  std::vector<std::string> ids(Collection which) const;
  // Copies the members of the JSON object `patch` over the record `id`, as
  // a worker's updates would (a job's status and render_files); false when
  // there is no such record or `patch` is not an object.
  bool patch_record(Collection which, std::string_view id, std::string_view patch);
  // Plants a worker of `owner_email`'s account (its missing id, time
  // stamps, status INACTIVE and kind PEER filled in); gives its id.
  std::string add_worker(std::string_view owner_email, std::string_view worker_json);
  // Serves `file` as the output file `id` ("/network_renders_file/<id>").
  void add_file(std::string id, FakeFile file);
  // The reference image uploaded for `job_id`'s slot 1 or 2.
  std::optional<FakeFile> reference(std::string_view job_id, int slot) const;

  // Answers `method` on `path` with `reply` instead of the built-in
  // behaviour (or where there is none). Exact paths, query excluded;
  // `method` "*" answers any method.
  void script(std::string method, std::string path, Reply reply);
  void script(std::string method, std::string path, Handler handler);
  // Back to the built-in behaviour for `method` on `path`.
  void unscript(const std::string& method, const std::string& path);

  // The user record of an account, as the service writes it.
  static std::string user_json(const FakeAccount& account);

  std::vector<ReceivedRequest> requests() const { return server_->requests(); }
  TestServer& server() { return *server_; }

  struct State;

 private:
  FakeWebService(std::unique_ptr<TestServer> server, std::shared_ptr<State> state);
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<State> state_;
};

// The farm, worker, job and file endpoints of the fake (none for any other
// path). Called under the state's lock.
std::optional<Reply> answer_network(FakeWebService::State& state, const ReceivedRequest& r, const json::Value& in);

}  // namespace qiro::net::testing
