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
  // The account's key as a sign-in hands it out (issued now if need be).
  std::string issue_key(std::string_view email);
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
  // Serves `file` as the reference image of `job_id`'s slot 1 or 2.
  void add_reference(std::string job_id, int slot, FakeFile file);
  // Plants a job of `owner_email`'s account from its JSON (id, time stamps,
  // user_id and status QUEUED filled in when missing); gives its id.
  std::string add_job(std::string_view owner_email, std::string_view job_json);
  // Changes members of a stored record as the service would (a test's
  // stand-in for another client's update): each member of `update_json`
  // replaces the record's.
  void update_record(Collection which, std::string_view id, std::string_view update_json);

  // Uploads ("/network_renders_file", "/network_renders_image", the two
  // reference endpoints) store the "file" part under a new file id
  // ("file-0004", …), served by "/network_renders_file/<id>" with the part's
  // name as its file name; an output or preview id is appended to the job's
  // "render_files". The parts must come in the order name,
  // network_render_id, file, with a Content-Length.
  //
  // Faults. The next `count` uploads to `endpoint` answer `status` with
  // `body`; with `stored` the file is stored all the same (the answer is
  // lost on the way, as when a proxy times out after the service wrote).
  struct UploadFault {
    int count = 1;
    int status = 500;
    std::string body = "upload failed";
    bool stored = false;
  };
  void fail_uploads(std::string endpoint, UploadFault fault);
  // The bytes of every stored file, by file id.
  std::map<std::string, FakeFile> files() const;
  // The service goes away: the port is closed (connections refused) until
  // come_back(), which listens on the same port again with the state kept.
  void go_down();
  std::expected<void, std::string> come_back();

  // The ready jobs of a worker ("/network_renders_ready"): the jobs of the
  // worker's account and of the members of its farm that are QUEUED and
  // not given to another worker, and those of this worker that it has not
  // finished (PREPARING, LOADING, RENDERING: a worker that restarted gets
  // its job again). Each listed job is given to the worker ("worker_id").

  // Answers `method` on `path` with `reply` instead of the built-in
  // behaviour (or where there is none). Exact paths, query excluded;
  // `method` "*" answers any method.
  void script(std::string method, std::string path, Reply reply);
  void script(std::string method, std::string path, Handler handler);
  // Back to the built-in behaviour for `method` on `path`.
  void unscript(const std::string& method, const std::string& path);

  // The user record of an account, as the service writes it.
  static std::string user_json(const FakeAccount& account);

  // Every request received, across go_down() and come_back().
  std::vector<ReceivedRequest> requests() const;
  TestServer& server() { return *server_; }

  struct State;

 private:
  FakeWebService(std::unique_ptr<TestServer> server, std::shared_ptr<State> state, ServerOptions options,
                 Handler handler);
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<State> state_;
  ServerOptions options_;
  Handler handler_;
  // Requests of the servers that went down.
  std::vector<ReceivedRequest> earlier_requests_;
};

// The farm, worker, job and file endpoints of the fake (none for any other
// path). Called under the state's lock.
std::optional<Reply> answer_network(FakeWebService::State& state, const ReceivedRequest& r, const json::Value& in);

}  // namespace qiro::net::testing
