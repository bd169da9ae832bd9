/*
 * Plays a web service with accounts, API keys, farms, workers, render jobs and uploaded files. One
 * catch-all handler takes each request: it tries scripted answers first, then the account
 * endpoints, then the farm, worker, job and file endpoints, and ends in 404. The handler and the
 * methods that tests call share one state object behind one mutex. Because that state is held
 * apart from the server, records and keys outlive a go_down and come_back. A render job moves from
 * PAUSED to QUEUED as its reference images arrive, and is bound to a worker when that worker lists
 * its ready jobs.
 */
#include "qiro/net/testing/fake_web_service.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/json/reader.h"
#include "qiro/json/value.h"
#include "qiro/json/writer.h"
#include "qiro/net/testing/multipart_reader.h"

namespace qiro::net::testing {

// Everything the handler and the test-facing methods share. The lookups below take no lock
// themselves: the caller must hold the mutex, and since it is not recursive, code holding it must
// not call a public method that locks. Returned account pointers point into the vector and are
// good only until an account is added.
struct FakeWebService::State {
  mutable std::mutex mutex;
  std::vector<FakeAccount> accounts;
  std::map<std::string, std::string> keys;         // e-mail -> key
  std::map<std::string, std::string> reset_codes;  // e-mail -> code
  std::map<std::string, Handler> scripted;         // "METHOD path" -> handler
  // Records as the service writes them, by id, in creation order.
  std::vector<json::Object> farms, workers, jobs;
  std::map<std::string, FakeFile> files;                 // output file id -> file
  std::map<std::string, FakeFile> references;            // "<job>/<slot>" -> file
  std::map<std::string, std::vector<FakeWebService::UploadFault>> upload_faults;  // endpoint -> faults
  // Numbers both API keys and reset codes, so "key-user-1-1" can be followed by "code-2".
  uint64_t next_key = 1;
  // One counter for records, uploaded files and users: after "farm-0001" the next worker is
  // "worker-0002".
  uint64_t next_id = 1;
  // Advances by one per stamp instead of following real time, so stamps the service issues are
  // distinct and sorting by them gives the same order on each run.
  int64_t clock = 1700000000000;

  FakeAccount* by_email(std::string_view email) {
    for (auto& a : accounts) {
      if (a.email == email) return &a;
    }
    return nullptr;
  }
  FakeAccount* by_id(std::string_view id) {
    for (auto& a : accounts) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }
  // Resolves the X-API-Key header in two steps, from key to e-mail and from e-mail to account. The
  // result is null for a missing, empty, unknown or revoked key, which callers turn into 401.
  FakeAccount* by_key(const ReceivedRequest& r) {
    auto key = r.header("X-API-Key");
    if (!key || key->empty()) return nullptr;
    for (const auto& [email, k] : keys) {
      if (k == *key) return by_email(email);
    }
    return nullptr;
  }
};

namespace {

Reply json_reply(int status, std::string body) {
  return Reply::text(status, std::move(body), "application/json");
}

Reply unauthorized() { return Reply::text(401, "Unauthorized"); }

// A body that is no object, an absent member and a member that is no string all give nullopt, so
// endpoints treat a malformed field like a missing one.
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.as_object();
  if (o == nullptr) return std::nullopt;
  const json::Value* m = o->find(key);
  if (m == nullptr) return std::nullopt;
  auto s = m->as_string();
  if (!s) return std::nullopt;
  return std::string(*s);
}

// %XX and '+' decoding of one path segment.
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both digits were checked above, so stoi has a valid number to read: "%2F" becomes "/". The
      // index moves past the two digits here and past the percent sign in the loop. A percent sign
      // without two hex digits after it is kept as it stands.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}


// Missing and non-text members read as an empty string, which lets callers compare without
// checking first.
std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  auto s = v ? v->as_string() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

// The pointer refers into the list, so adding or erasing records invalidates it. If two records
// have the same id, the first one is found.
json::Object* by_id(std::vector<json::Object>& list, std::string_view id) {
  for (auto& o : list) {
    if (text_of(o, "id") == id) return &o;
  }
  return nullptr;
}

// The query's pairs, decoded, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // A name without "=" gets an empty value: "a=1&b" gives (a, 1) and (b, empty). Splitting comes
    // before decoding, so an encoded "&" or "=" stays inside its value.
    out.emplace_back(form_decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// When a key is repeated, the last value wins.
std::optional<std::string> query_value(const ReceivedRequest& r, std::string_view key) {
  std::optional<std::string> found;
  for (auto& [k, v] : query_pairs(r.query)) {
    if (k == key) found = v;
  }
  return found;
}

std::string list_json(const std::vector<const json::Object*>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += json::to_text(json::Value(*list[i]));
  }
  return out + "]";
}

// The list endpoints' paging: an exact search on one field, a sort on
// "_id" or "updated_at", then offset and limit; `prefix` is "_" on the farm
// list's keys.
std::string page_of(const std::vector<json::Object>& all, const ReceivedRequest& r, std::string_view prefix,
                    const std::function<bool(const json::Object&)>& visible) {
  // With the prefix "_", the key "search" is read from the query as "_search".
  auto key = [&](std::string_view k) { return query_value(r, std::string(prefix) + std::string(k)); };
  std::vector<const json::Object*> list;
  auto search = key("search"), field = key("search_field");
  for (const auto& o : all) {
    if (!visible(o)) continue;
    // The search applies only when both the text and the field are given. A record whose field is
    // absent or not a string is then dropped, so numbers and booleans cannot be searched.
    if (search && field) {
      const json::Value* v = o.find(*field);
      auto text = v ? v->as_string() : std::nullopt;
      if (!text || *text != *search) continue;
    }
    list.push_back(&o);
  }
  // Without one of these sort fields the list stays in creation order.
  if (auto sort = key("sort_field"); sort == "_id" || sort == "updated_at" || sort == "created_at") {
    const std::string by = *sort == "_id" ? "id" : *sort;
    const bool desc = key("sort_direction") == "DESC";
    // Descending order swaps the operands instead of reversing the result, so records with equal
    // stamps stay in creation order in both directions.
    std::stable_sort(list.begin(), list.end(), [&](const json::Object* a, const json::Object* b) {
      auto stamp = [&](const json::Object* o) {
        const json::Value* v = o->find(by);
        return v ? v->as_i64().value_or(0) : 0;
      };
      // Ids compare as text. The zero padding makes this agree with the numbers, as in "job-0002"
      // before "job-0010", up to four digits.
      if (by == "id") return desc ? text_of(*b, by) < text_of(*a, by) : text_of(*a, by) < text_of(*b, by);
      return desc ? stamp(b) < stamp(a) : stamp(a) < stamp(b);
    });
  }
  size_t offset = 0, limit = list.size();
  // Clamped to the list size so that the start iterator stays in range. With 5 records, offset 4
  // and limit 2 give one record, and offset 9 gives an empty page.
  if (auto o = key("offset")) offset = std::min<size_t>(std::stoul(*o), list.size());
  if (auto l = key("limit")) limit = std::stoul(*l);
  std::vector<const json::Object*> page(list.begin() + offset, list.begin() + std::min(list.size(), offset + limit));
  return list_json(page);
}

// Copies every member of `update` over `record`.
void merge(json::Object& record, const json::Value& update) {
  // The copy is shallow: a nested object such as a job's render is replaced whole, not merged
  // member by member. No key is protected, so callers that own a field must set it after the
  // merge. An update that is no object changes nothing.
  if (const json::Object* u = update.as_object()) {
    for (const auto& [k, v] : *u) record.insert_or_assign(k, v);
  }
}


json::Value now_value(FakeWebService::State& s) { return json::Value::from_i64(s.clock++); }

// A new id, past the ids that tests planted.
std::string next_id(FakeWebService::State& s, std::string_view prefix) {
  for (;;) {
    // If a test planted "job-0001" and the counter is at 1, the first try collides and the second
    // returns "job-0002". Numbers that were tried are not reused.
    std::string id = fmt::format("{}{:04}", prefix, s.next_id++);
    if (!by_id(s.farms, id) && !by_id(s.workers, id) && !by_id(s.jobs, id)) return id;
  }
}

Reply record_reply(const json::Object& o) { return json_reply(200, json::to_text(json::Value(o))); }

// The owner and the users in user_ids see a farm; the farm_access entries play no part here.
bool farm_visible(const json::Object& farm, const std::string& user) {
  if (text_of(farm, "user_id") == user) return true;
  const json::Value* ids = farm.find("user_ids");
  if (const json::Array* a = ids ? ids->as_array() : nullptr) {
    for (const auto& v : *a) {
      if (v.as_string() == user) return true;
    }
  }
  return false;
}

// The reference slots a job's render names: its img2img and img2img2.
bool slot_named(const json::Object& job, std::string_view field) {
  const json::Value* render = job.find("render");
  const json::Object* o = render ? render->as_object() : nullptr;
  const json::Value* v = o ? o->find(field) : nullptr;
  auto text = v ? v->as_string() : std::nullopt;
  // An empty string counts as no reference, just like an absent member.
  return text && !text->empty();
}

}  // namespace

// The farm, worker, network-render and file endpoints. Records belong to
// the account whose key created them; every one of these endpoints wants a
// key the service handed out (401 otherwise), the by-id reads included.
std::optional<Reply> answer_network(FakeWebService::State& s, const ReceivedRequest& r, const json::Value& in) {
  // Paths outside these groups return nullopt, which leaves the final 404 to the caller. The group
  // is decided before the key is checked, so an unknown path inside it gives 401 without a key.
  const bool ours = r.path == "/farm" || r.path.starts_with("/farm") || r.path == "/worker" ||
                    r.path.starts_with("/workers") || r.path == "/network-render" || r.path.starts_with("/network_render");
  if (!ours) return std::nullopt;
  FakeAccount* caller = s.by_key(r);
  if (caller == nullptr) return unauthorized();
  const std::string me = caller->id;
  // Cuts by length alone, so the path must already have been tested for the prefix.
  auto tail = [&](std::string_view prefix) { return form_decode(std::string_view(r.path).substr(prefix.size())); };

  // Farms.
  if (r.method == "POST" && r.path == "/farm") {
    json::Object farm;
    farm.insert_or_assign("id", json::Value(next_id(s, "farm-")));
    farm.insert_or_assign("created_at", now_value(s));
    // A second tick, so a new record's updated_at is one above its created_at.
    farm.insert_or_assign("updated_at", now_value(s));
    farm.insert_or_assign("status", json::Value("ACTIVE"));
    farm.insert_or_assign("user_id", json::Value(me));
    farm.insert_or_assign("name", json::Value(text_member(in, "name").value_or("")));
    if (const json::Object* o = in.as_object(); o && o->find("idle_shutdown_secs")) {
      farm.insert_or_assign("idle_shutdown_secs", *o->find("idle_shutdown_secs"));
    }
    // The owner is listed too, because network_renders_ready collects the job owners of a farm
    // from user_ids.
    farm.insert_or_assign("user_ids", json::Value(json::Array{json::Value(me)}));
    farm.insert_or_assign("farm_access", json::Value(json::Array{}));
    farm.insert_or_assign("worker_ids", json::Value(json::Array{}));
    s.farms.push_back(farm);
    return record_reply(farm);
  }
  if (r.method == "GET" && r.path == "/farms") {
    return json_reply(200, page_of(s.farms, r, "_", [&](const json::Object& f) { return farm_visible(f, me); }));
  }
  if (r.path.starts_with("/farms/")) {
    json::Object* farm = by_id(s.farms, tail("/farms/"));
    // A farm the caller may not see answers exactly like one that does not exist. Members who can
    // see it but do not own it get as far as the 403 below when they try to write.
    if (farm == nullptr || !farm_visible(*farm, me)) return json_reply(404, R"("Farm not found")");
    if (r.method == "GET") return record_reply(*farm);
    if (text_of(*farm, "user_id") != me) return Reply::text(403, "Forbidden");
    if (r.method == "PUT") {
      merge(*farm, in);
      farm->insert_or_assign("updated_at", now_value(s));
      return Reply::text(200, "");
    }
    if (r.method == "DELETE") {
      // The record pointer is turned into an index and then an iterator. It dangles after the
      // erase, so nothing may read the farm from here on.
      s.farms.erase(s.farms.begin() + (farm - s.farms.data()));
      return Reply::text(204, "");
    }
  }
  if (r.method == "POST" && (r.path == "/farm-user" || r.path == "/farm-user-update")) {
    json::Object* farm = by_id(s.farms, text_member(in, "farm_id").value_or(""));
    if (farm == nullptr || text_of(*farm, "user_id") != me) return json_reply(404, R"("Farm not found")");
    // POST /farm creates farm_access and user_ids as arrays, and the dereferences here and below
    // rely on them staying arrays. The reference remains valid while the entry is built, since no
    // farm is added in between.
    json::Array& access = *farm->find("farm_access")->as_array();
    if (r.path == "/farm-user") {
      FakeAccount* member = s.by_email(text_member(in, "user_email").value_or(""));
      if (member == nullptr) return json_reply(404, R"("User not found")");
      json::Object entry;
      entry.insert_or_assign("id", json::Value(next_id(s, "access-")));
      entry.insert_or_assign("status", json::Value("ACTIVE"));
      entry.insert_or_assign("created_at", now_value(s));
      entry.insert_or_assign("updated_at", now_value(s));
      entry.insert_or_assign("farm_id", json::Value(text_of(*farm, "id")));
      entry.insert_or_assign("user_id", json::Value(member->id));
      const json::Object* o = in.as_object();
      const json::Value* admin = o ? o->find("admin") : nullptr;
      // Anything but a JSON boolean counts as false.
      entry.insert_or_assign("admin", json::Value(admin && admin->as_bool() ? *admin->as_bool() : false));
      access.push_back(json::Value(std::move(entry)));
      // This is what makes the farm visible to the member and offers the member's jobs to the
      // farm's workers; the access entry alone does neither.
      farm->find("user_ids")->as_array()->push_back(json::Value(member->id));
      return Reply::text(200, "");
    }
    const std::string user = text_member(in, "user_id").value_or("");
    for (auto& e : access) {
      json::Object& entry = *e.as_object();
      if (text_of(entry, "user_id") != user) continue;
      // The body is known to be an object here, because the farm was found through the farm_id
      // read from it.
      const json::Object* o = in.as_object();
      // Only these two members can be changed by the request; others in the body are ignored.
      for (const char* k : {"status", "admin"}) {
        if (const json::Value* v = o->find(k)) entry.insert_or_assign(k, *v);
      }
      entry.insert_or_assign("updated_at", now_value(s));
      return Reply::text(200, "");
    }
    return json_reply(404, R"("Access not found")");
  }

  // Workers.
  if (r.method == "POST" && r.path == "/worker") {
    const std::string kind = text_member(in, "kind").value_or("PEER");
    if (auto machine = text_member(in, "machine_id")) {
      for (const auto& w : s.workers) {
        // The kind tested is that of the stored worker, and the search runs over the workers of
        // every account.
        if (text_of(w, "kind") == "PEER" && text_of(w, "machine_id") == *machine) {
          return json_reply(409, R"("A worker of this machine exists")");
        }
      }
    }
    json::Object worker;
    // The body is merged first and the service's own fields are written after it, so an id, status
    // or user_id sent by the client is overwritten.
    merge(worker, in);
    worker.insert_or_assign("id", json::Value(next_id(s, "worker-")));
    worker.insert_or_assign("created_at", now_value(s));
    worker.insert_or_assign("updated_at", now_value(s));
    worker.insert_or_assign("status", json::Value("INACTIVE"));
    worker.insert_or_assign("kind", json::Value(kind));
    worker.insert_or_assign("user_id", json::Value(me));
    s.workers.push_back(worker);
    return record_reply(worker);
  }
  if (r.method == "GET" && r.path == "/workers") {
    return json_reply(200, page_of(s.workers, r, "", [&](const json::Object& w) { return text_of(w, "user_id") == me; }));
  }
  // The excluded path is not a worker id. It falls through to the final 404 unless a test scripts
  // an answer for it.
  if (r.path.starts_with("/workers/") && r.path != "/workers/available_cloud_gpus") {
    json::Object* worker = by_id(s.workers, tail("/workers/"));
    if (worker == nullptr || text_of(*worker, "user_id") != me) return json_reply(404, R"("Worker not found")");
    if (r.method == "GET") return record_reply(*worker);
    if (r.method == "PUT") {
      merge(*worker, in);
      worker->insert_or_assign("updated_at", now_value(s));
      return Reply::text(200, "");
    }
    if (r.method == "DELETE") {
      s.workers.erase(s.workers.begin() + (worker - s.workers.data()));
      return Reply::text(204, "");
    }
  }

  // Network-render jobs: PAUSED until the reference slots their render names
  // are uploaded, then QUEUED.
  if (r.method == "POST" && r.path == "/network-render") {
    const json::Object* o = in.as_object();
    const json::Value* render = o ? o->find("render") : nullptr;
    // The render must be an object, since the slot checks below look inside it.
    if (render == nullptr || !render->as_object()) return json_reply(422, R"("render is required")");
    json::Object job;
    job.insert_or_assign("id", json::Value(next_id(s, "job-")));
    job.insert_or_assign("created_at", now_value(s));
    job.insert_or_assign("updated_at", now_value(s));
    job.insert_or_assign("user_id", json::Value(me));
    job.insert_or_assign("render", *render);
    // Reads the render back from the job, so it has to come after the insert above.
    const bool waits = slot_named(job, "img2img") || slot_named(job, "img2img2");
    job.insert_or_assign("status", json::Value(waits ? "PAUSED" : "QUEUED"));
    s.jobs.push_back(job);
    return record_reply(job);
  }
  auto mine = [&](const json::Object& j) { return text_of(j, "user_id") == me; };
  // The job's owner, and the owner of the worker it is given to.
  auto may_touch = [&](const json::Object& j) {
    if (mine(j)) return true;
    const json::Object* w = by_id(s.workers, text_of(j, "worker_id"));
    return w != nullptr && text_of(*w, "user_id") == me;
  };
  if (r.method == "GET" && r.path == "/network_renders") return json_reply(200, page_of(s.jobs, r, "", mine));
  if (r.method == "GET" && r.path == "/network_renders_ready") {
    const json::Object* worker = by_id(s.workers, query_value(r, "worker_id").value_or(""));
    if (worker == nullptr || text_of(*worker, "user_id") != me) return json_reply(404, R"("Worker not found")");
    const std::string wid = text_of(*worker, "id");
    // Jobs are eligible by owner: the caller always, plus each user of the worker's farm if it has
    // one. The caller may appear twice, which does no harm because the list is only searched.
    std::vector<std::string> owners{me};
    if (const json::Object* farm = by_id(s.farms, text_of(*worker, "farm_id"))) {
      if (const json::Value* ids = farm->find("user_ids"); ids && ids->as_array()) {
        for (const auto& v : *ids->as_array()) {
          if (auto t = v.as_string()) owners.emplace_back(*t);
        }
      }
    }
    std::vector<json::Object*> ready;
    for (auto& j : s.jobs) {
      if (std::find(owners.begin(), owners.end(), text_of(j, "user_id")) == owners.end()) continue;
      const std::string status = text_of(j, "status"), given = text_of(j, "worker_id");
      // A queued job is offered if it is unassigned or already given to this worker. Begun jobs
      // are listed again for their own worker, so one that polls anew still finds its work. A job
      // given to "worker-0002" is not shown to "worker-0003".
      const bool waiting = status == "QUEUED" && (given.empty() || given == wid);
      const bool unfinished = (status == "PREPARING" || status == "LOADING" || status == "RENDERING") && given == wid;
      if (waiting || unfinished) ready.push_back(&j);
    }
    // Oldest first unless DESC is asked for.
    const bool desc = query_value(r, "sort_direction") == "DESC";
    std::stable_sort(ready.begin(), ready.end(), [&](const json::Object* a, const json::Object* b) {
      auto stamp = [](const json::Object* o) {
        const json::Value* v = o->find("created_at");
        return v ? v->as_i64().value_or(0) : 0;
      };
      return desc ? stamp(b) < stamp(a) : stamp(a) < stamp(b);
    });
    // This GET changes state: each listed job is bound to the asking worker, not just the first
    // one. A second worker of the same farm that polls next gets none of them. The pointers stay
    // valid because the job list itself is not resized.
    std::vector<const json::Object*> listed;
    for (json::Object* j : ready) {
      // Given to the worker; its updated_at stays that of its last change.
      if (text_of(*j, "worker_id") != wid) j->insert_or_assign("worker_id", json::Value(wid));
      listed.push_back(j);
    }
    return json_reply(200, list_json(listed));
  }
  if (r.method == "GET" && r.path == "/network_render_ids") {
    std::vector<std::string> searches, fields;
    for (auto& [k, v] : query_pairs(r.query)) {
      if (k == "searches") searches.push_back(v);
      if (k == "search_fields") fields.push_back(v);
    }
    std::string out = "[";
    for (const auto& j : s.jobs) {
      if (!mine(j)) continue;
      bool match = searches.empty();
      // The two lists pair up by position and one matching pair is enough. Asking for status
      // QUEUED and status PAUSED returns jobs in either state. A search without a partner field is
      // ignored, and with no search at all each of the caller's jobs matches.
      for (size_t i = 0; i < searches.size() && i < fields.size(); ++i) {
        const json::Value* v = j.find(fields[i]);
        match |= v && v->as_string() == searches[i];
      }
      if (!match) continue;
      // More than the opening bracket means an id has already been written.
      if (out.size() > 1) out += ',';
      json::append_string(out, text_of(j, "id"));
    }
    return json_reply(200, out + "]");
  }
  if (r.path.starts_with("/network_renders/")) {
    json::Object* job = by_id(s.jobs, tail("/network_renders/"));
    if (job == nullptr) return json_reply(404, R"("Network render not found")");
    // Unlike farms and workers, a job that belongs to others is reported as 403, not hidden behind
    // 404.
    if (!may_touch(*job)) return Reply::text(403, "Forbidden");
    if (r.method == "GET") return record_reply(*job);
    if (r.method == "PUT") {
      merge(*job, in);
      job->insert_or_assign("updated_at", now_value(s));
      const std::string status = text_of(*job, "status");
      // started_at is written once and kept when RENDERING is reported again, whereas finished_at
      // is renewed by each update that leaves the job FINISHED. Both look at the status after the
      // merge, so a status sent earlier counts as well.
      if (status == "RENDERING" && !job->find("started_at")) job->insert_or_assign("started_at", now_value(s));
      if (status == "FINISHED") job->insert_or_assign("finished_at", now_value(s));
      return record_reply(*job);
    }
    if (r.method == "DELETE") {
      s.jobs.erase(s.jobs.begin() + (job - s.jobs.data()));
      return Reply::text(204, "");
    }
  }
  const bool output_upload = r.path == "/network_renders_file" || r.path == "/network_renders_image";
  const bool reference_upload = r.path == "/network_renders_img2img" || r.path == "/network_renders_img2img2";
  if (r.method == "POST" && (output_upload || reference_upload)) {
    if (!r.header("Content-Length")) return Reply::text(411, "Length Required");
    auto parts = read_multipart(r.body, r.header("Content-Type").value_or(""));
    // The parts must be exactly these three in this order, because the code below addresses them
    // by index.
    if (!parts || parts->size() != 3 || (*parts)[0].name != "name" || (*parts)[1].name != "network_render_id" ||
        (*parts)[2].name != "file" || !(*parts)[2].file_name) {
      return json_reply(400, R"("Expected the parts name, network_render_id and file")");
    }
    json::Object* job = by_id(s.jobs, (*parts)[1].body);
    if (job == nullptr) return json_reply(404, R"("Network render not found")");
    if (!may_touch(*job)) return Reply::text(403, "Forbidden");
    // Faults wait in a queue per endpoint and the front one is used up first. With a count of 2 it
    // hits two uploads and is then removed. It is copied before the erase, which would leave the
    // reference dangling. Uploads refused by the checks above do not use up a fault.
    std::optional<FakeWebService::UploadFault> fault;
    if (auto f = s.upload_faults.find(r.path); f != s.upload_faults.end() && !f->second.empty()) {
      FakeWebService::UploadFault& next = f->second.front();
      fault = next;
      if (--next.count <= 0) f->second.erase(f->second.begin());
    }
    // A fault that is not stored answers before anything is kept. A stored one lets the upload
    // take effect and then reports failure, as when a reply is lost, so a client that retries
    // sends the file a second time.
    if (fault && !fault->stored) return Reply::text(fault->status, fault->body);
    if (output_upload) {
      // Each output upload gets its own id, so sending the same image twice lists two files on the
      // job.
      const std::string file_id = next_id(s, "file-");
      s.files[file_id] = FakeFile{(*parts)[2].body, (*parts)[2].content_type,
                                  "attachment; filename=\"" + (*parts)[0].body + "\""};
      json::Value* listed = job->find("render_files");
      if (listed == nullptr || !listed->as_array()) {
        job->insert_or_assign("render_files", json::Value(json::Array{}));
        // Looked up again because the insert created the array that the push below needs.
        listed = job->find("render_files");
      }
      listed->as_array()->push_back(json::Value(file_id));
      job->insert_or_assign("updated_at", now_value(s));
      if (fault) return Reply::text(fault->status, fault->body);
      return Reply::text(200, "");
    }
    const std::string slot = r.path == "/network_renders_img2img" ? "1" : "2";
    FakeFile file{(*parts)[2].body, (*parts)[2].content_type, "attachment; filename=\"" + (*parts)[0].body + "\""};
    // A second upload to the same slot replaces the first.
    s.references[text_of(*job, "id") + "/" + slot] = std::move(file);
    // A slot is settled if the render does not name it or its file is there. If only img2img2 is
    // named, the first test holds at once and the job is queued when slot 2 arrives. The PAUSED
    // test keeps a late upload from sending a running or finished job back to the queue.
    const bool one = !slot_named(*job, "img2img") || s.references.contains(text_of(*job, "id") + "/1");
    const bool two = !slot_named(*job, "img2img2") || s.references.contains(text_of(*job, "id") + "/2");
    if (one && two && text_of(*job, "status") == "PAUSED") job->insert_or_assign("status", json::Value("QUEUED"));
    if (fault) return Reply::text(fault->status, fault->body);
    return Reply::text(200, "");
  }
  // The trailing slash tells the first two prefixes apart: an img2img2 path does not start with
  // "/network_renders_img2img/".
  for (std::string_view prefix : {"/network_renders_img2img/", "/network_renders_img2img2/", "/network_renders_file/"}) {
    if (r.method != "GET" || !r.path.starts_with(prefix)) continue;
    const std::string id = tail(prefix);
    const FakeFile* file = nullptr;
    if (prefix == "/network_renders_file/") {
      auto it = s.files.find(id);
      if (it != s.files.end()) file = &it->second;
    } else {
      auto it = s.references.find(id + (prefix == "/network_renders_img2img/" ? "/1" : "/2"));
      if (it != s.references.end()) file = &it->second;
    }
    if (file == nullptr) return json_reply(404, R"("File not found")");
    Reply reply;
    reply.body = file->bytes;
    if (file->content_type) reply.headers.push_back({"Content-Type", *file->content_type});
    if (file->content_disposition) reply.headers.push_back({"Content-Disposition", *file->content_disposition});
    return reply;
  }
  // Reached when the path belongs to this group but no route fits the method or the rest of the
  // path; the caller answers 404.
  return std::nullopt;
}

namespace {
}  // namespace

// Name, vibe and nel_cloud are left out when unset rather than written as null, so a client meets
// both shapes. The stamps are fixed, and the password is not part of the reply.
std::string FakeWebService::user_json(const FakeAccount& a) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string(a.id);
  w.key("created_at");
  w.i64(1700000000);
  w.key("updated_at");
  w.i64(1700000001);
  w.key("status");
  w.string("ACTIVE");
  w.key("admin");
  w.boolean(a.admin);
  if (a.name) {
    w.key("name");
    w.string(*a.name);
  }
  w.key("display_name");
  w.string(a.display_name);
  w.key("email");
  w.string(a.email);
  if (a.vibe) {
    w.key("vibe");
    w.string(*a.vibe);
  }
  w.key("verified");
  w.boolean(true);
  if (a.nel_cloud) {
    w.key("nel_cloud");
    w.begin_object();
    w.key("enabled");
    w.boolean(*a.nel_cloud);
    w.end_object();
  }
  w.key("credits");
  w.begin_object();
  w.key("available");
  w.f64(a.available);
  w.key("reserved");
  w.f64(a.reserved);
  w.end_object();
  w.end_object();
  return out;
}

FakeWebService::FakeWebService(std::unique_ptr<TestServer> server, std::shared_ptr<State> state,
                               ServerOptions options, Handler handler)
    : server_(std::move(server)), state_(std::move(state)), options_(options), handler_(std::move(handler)) {
  // Records the port actually bound, so that come_back listens on the same one and base_url stays
  // right across a restart.
  options_.port = server_->port();
}

// Requests seen before each go_down come first, then those of the running server, so the log reads
// as one sequence.
std::vector<ReceivedRequest> FakeWebService::requests() const {
  std::vector<ReceivedRequest> out = earlier_requests_;
  if (server_) {
    auto now = server_->requests();
    out.insert(out.end(), now.begin(), now.end());
  }
  return out;
}

// The request log is copied out before the server is destroyed. Accounts, keys and records are
// untouched, and a second call does nothing.
void FakeWebService::go_down() {
  if (!server_) return;
  auto now = server_->requests();
  earlier_requests_.insert(earlier_requests_.end(), now.begin(), now.end());
  server_->stop();
  server_.reset();
}

std::expected<void, std::string> FakeWebService::come_back() {
  if (server_) return {};
  QIRO_TRY(server, TestServer::start(options_));
  // The stored handler still holds the shared state, so the new server continues where the old one
  // stopped. The route is set before the server is put in place.
  server->route("*", "*", handler_);
  server_ = std::move(server);
  return {};
}

// The endpoint is the request path, such as "/network_renders_file". Several faults for one path
// apply in the order they were added.
void FakeWebService::fail_uploads(std::string endpoint, UploadFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->upload_faults[std::move(endpoint)].push_back(std::move(fault));
}

std::map<std::string, FakeFile> FakeWebService::files() const {
  std::lock_guard lock(state_->mutex);
  return state_->files;
}

// Slot 1 is read back through the img2img path and slot 2 through img2img2. The job's status is
// not changed, unlike after an upload by request.
void FakeWebService::add_reference(std::string job_id, int slot, FakeFile file) {
  std::lock_guard lock(state_->mutex);
  state_->references[fmt::format("{}/{}", job_id, slot)] = std::move(file);
}

// Plants a job without the checks of the HTTP endpoint. Members given in the JSON are kept, the id
// included, and only missing ones are filled in. Text that does not parse gives a job made of
// defaults.
std::string FakeWebService::add_job(std::string_view owner_email, std::string_view job_json) {
  std::lock_guard lock(state_->mutex);
  json::Object job;
  if (auto v = json::parse(job_json)) merge(job, *v);
  const std::string id = text_of(job, "id").empty() ? next_id(*state_, "job-") : text_of(job, "id");
  job.insert_or_assign("id", json::Value(id));
  for (const char* k : {"created_at", "updated_at"}) {
    if (!job.find(k)) job.insert_or_assign(k, now_value(*state_));
  }
  // QUEUED even if the render names reference slots; a test that wants a waiting job must give
  // PAUSED itself.
  if (!job.find("status")) job.insert_or_assign("status", json::Value("QUEUED"));
  if (!job.find("render")) job.insert_or_assign("render", json::Value(json::Object{}));
  // If no account has this e-mail, user_id stays as the JSON gave it, or absent.
  if (FakeAccount* a = state_->by_email(owner_email)) job.insert_or_assign("user_id", json::Value(a->id));
  state_->jobs.push_back(std::move(job));
  return id;
}

// Marks the record as changed by renewing updated_at, which patch_record does not do. An unknown
// id is ignored.
void FakeWebService::update_record(Collection which, std::string_view id, std::string_view update_json) {
  std::lock_guard lock(state_->mutex);
  auto& list = which == Collection::kFarms ? state_->farms : which == Collection::kWorkers ? state_->workers : state_->jobs;
  json::Object* o = by_id(list, id);
  if (o == nullptr) return;
  if (auto v = json::parse(update_json)) merge(*o, *v);
  o->insert_or_assign("updated_at", now_value(*state_));
}

// Built from the stored options and not from the server, so it also answers while the service is
// down.
std::string FakeWebService::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", options_.port);
}

void FakeWebService::add_account(FakeAccount account) {
  std::lock_guard lock(state_->mutex);
  if (account.id.empty()) account.id = fmt::format("user-{}", state_->next_id++);
  // The e-mail identifies an account: adding the same one again replaces the old entry, and keys
  // already handed out for it keep working.
  if (FakeAccount* old = state_->by_email(account.email)) {
    *old = std::move(account);
  } else {
    state_->accounts.push_back(std::move(account));
  }
}

// Returns a copy, since the pointer into the account list is only good under the lock.
std::optional<FakeAccount> FakeWebService::account(std::string_view email) const {
  std::lock_guard lock(state_->mutex);
  if (FakeAccount* a = state_->by_email(email)) return *a;
  return std::nullopt;
}

std::optional<std::string> FakeWebService::key_of(std::string_view email) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->keys.find(std::string(email));
  if (it == state_->keys.end()) return std::nullopt;
  return it->second;
}

// Gives the same key that a sign-in would, and repeated calls return it unchanged until it is
// revoked. An unknown e-mail yields an empty string.
std::string FakeWebService::issue_key(std::string_view email) {
  std::lock_guard lock(state_->mutex);
  FakeAccount* a = state_->by_email(email);
  if (a == nullptr) return {};
  auto& key = state_->keys[a->email];
  if (key.empty()) key = fmt::format("key-{}-{}", a->id, state_->next_key++);
  return key;
}

std::optional<std::string> FakeWebService::reset_code(std::string_view email) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->reset_codes.find(std::string(email));
  if (it == state_->reset_codes.end()) return std::nullopt;
  return it->second;
}

void FakeWebService::add_file(std::string id, FakeFile file) {
  std::lock_guard lock(state_->mutex);
  state_->files[std::move(id)] = std::move(file);
}

std::optional<FakeFile> FakeWebService::reference(std::string_view job_id, int slot) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->references.find(fmt::format("{}/{}", job_id, slot));
  if (it == state_->references.end()) return std::nullopt;
  return it->second;
}

// The counterpart of add_job for workers: given members are kept and gaps are filled. The
// machine_id check of POST /worker is not applied, so a test can plant two workers of one machine.
std::string FakeWebService::add_worker(std::string_view owner_email, std::string_view worker_json) {
  std::lock_guard lock(state_->mutex);
  json::Object worker;
  if (auto v = json::parse(worker_json)) merge(worker, *v);
  const std::string id = text_of(worker, "id").empty() ? next_id(*state_, "worker-") : text_of(worker, "id");
  worker.insert_or_assign("id", json::Value(id));
  for (const char* k : {"created_at", "updated_at"}) {
    if (!worker.find(k)) worker.insert_or_assign(k, now_value(*state_));
  }
  if (!worker.find("status")) worker.insert_or_assign("status", json::Value("INACTIVE"));
  if (!worker.find("kind")) worker.insert_or_assign("kind", json::Value("PEER"));
  if (FakeAccount* a = state_->by_email(owner_email)) worker.insert_or_assign("user_id", json::Value(a->id));
  state_->workers.push_back(std::move(worker));
  return id;
}

std::optional<std::string> FakeWebService::record(Collection which, std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  auto& list = which == Collection::kFarms ? state_->farms : which == Collection::kWorkers ? state_->workers : state_->jobs;
  if (json::Object* o = by_id(list, id)) return json::to_text(json::Value(*o));
  return std::nullopt;
}

// Merges without touching updated_at, so a test can set the stamps itself. False means that the
// patch is no JSON object or the id is unknown.
bool FakeWebService::patch_record(Collection which, std::string_view id, std::string_view patch) {
  auto v = json::parse(patch);
  if (!v || !v->as_object()) return false;
  std::lock_guard lock(state_->mutex);
  auto& list = which == Collection::kFarms ? state_->farms : which == Collection::kWorkers ? state_->workers : state_->jobs;
  json::Object* o = by_id(list, id);
  if (o == nullptr) return false;
  merge(*o, *v);
  return true;
}

std::vector<std::string> FakeWebService::ids(Collection which) const {
  std::lock_guard lock(state_->mutex);
  auto& list = which == Collection::kFarms ? state_->farms : which == Collection::kWorkers ? state_->workers : state_->jobs;
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(text_of(o, "id"));
  return out;
}

void FakeWebService::script(std::string method, std::string path, Reply reply) {
  script(std::move(method), std::move(path), [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

// The path must match exactly, without its query. The method "*" stands for any method but yields
// to an entry for the exact one. Scripting the same pair again replaces the answer.
void FakeWebService::script(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[method + " " + path] = std::move(handler);
}

void FakeWebService::unscript(const std::string& method, const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.erase(method + " " + path);
}

std::expected<std::unique_ptr<FakeWebService>, std::string> FakeWebService::start(ServerOptions options) {
  QIRO_TRY(server, TestServer::start(options));
  auto state = std::make_shared<State>();

  // One handler for every request: a scripted answer first, then the
  // built-in account endpoints, else 404.
  Handler answer = [state](const ReceivedRequest& r) -> Reply {
    // A unique_lock, because it must be released before a scripted handler runs. Such a handler
    // can then call the service's own methods without deadlock, and one that waits does not hold
    // up other requests. It is copied first, since its map entry may be replaced once the lock is
    // gone.
    std::unique_lock lock(state->mutex);
    auto it = state->scripted.find(r.method + " " + r.path);
    if (it == state->scripted.end()) it = state->scripted.find("* " + r.path);
    if (it != state->scripted.end()) {
      Handler h = it->second;
      lock.unlock();
      return h(r);
    }
    auto body = json::parse(r.body);
    // Stands in for a body that does not parse, so the endpoints below see missing members instead
    // of an error. It is declared here because the reference must outlive this block.
    const json::Value empty;
    const json::Value& in = body ? *body : empty;

    if (r.method == "POST" && r.path == "/api-login") {
      auto email = text_member(in, "email");
      auto password = text_member(in, "password");
      FakeAccount* a = email ? state->by_email(*email) : nullptr;
      // An unknown e-mail and a wrong password get the same answer.
      if (a == nullptr || !password || a->password != *password) {
        return json_reply(401, R"("Invalid email or password")");
      }
      auto& key = state->keys[a->email];
      // An existing key is handed out again, so a second sign-in leaves the first client signed
      // in.
      if (key.empty()) key = fmt::format("key-{}-{}", a->id, state->next_key++);
      std::string out;
      json::Writer w(out);
      w.begin_object();
      w.key("token");
      w.string(key);
      w.end_object();
      return json_reply(200, out);
    }
    if (r.method == "POST" && r.path == "/logout") {
      // A key sent with the sign-out is revoked.
      if (FakeAccount* a = state->by_key(r)) state->keys.erase(a->email);
      return Reply::text(200, "");
    }
    if (r.method == "GET" && r.path == "/api-me") {
      FakeAccount* a = state->by_key(r);
      return a ? json_reply(200, user_json(*a)) : unauthorized();
    }
    if (r.method == "POST" && r.path == "/api-me/update") {
      FakeAccount* a = state->by_key(r);
      if (a == nullptr) return unauthorized();
      // Only members present in the body change; the others keep their values.
      if (auto v = text_member(in, "name")) a->name = *v;
      if (auto v = text_member(in, "email")) a->email = *v;
      if (auto v = text_member(in, "vibe")) a->vibe = *v;
      if (const json::Object* o = in.as_object()) {
        if (const json::Value* nel = o->find("nel_cloud"); nel && nel->as_object()) {
          if (const json::Value* e = nel->as_object()->find("enabled"); e && e->as_bool()) a->nel_cloud = *e->as_bool();
        }
      }
      return json_reply(200, user_json(*a));
    }
    if (r.method == "POST" && r.path == "/register") {
      auto email = text_member(in, "email");
      auto password = text_member(in, "password");
      if (!email || !password) return json_reply(422, R"("email and password are required")");
      if (state->by_email(*email)) return json_reply(409, "[]");
      FakeAccount a;
      a.id = fmt::format("user-{}", state->next_id++);
      a.email = *email;
      a.password = *password;
      a.name = text_member(in, "name");
      a.display_name = a.name.value_or(*email);
      state->accounts.push_back(a);
      return json_reply(200, user_json(a));
    }
    if (r.method == "POST" && r.path == "/password-reset") {
      // Answered alike whether the address has an account or not.
      if (auto email = text_member(in, "email"); email && state->by_email(*email)) {
        // Asking again replaces the earlier code, which then no longer works.
        state->reset_codes[*email] = fmt::format("code-{}", state->next_key++);
      }
      return Reply::text(200, "");
    }
    if (r.method == "POST" && r.path == "/password-set") {
      auto code = text_member(in, "code");
      auto password = text_member(in, "new_password");
      for (auto it = state->reset_codes.begin(); code && password && it != state->reset_codes.end(); ++it) {
        if (it->second != *code) continue;
        if (FakeAccount* a = state->by_email(it->first)) a->password = *password;
        // A new password also revokes the key, so clients must sign in again. This has to precede
        // the erase below, which destroys the e-mail it reads, and the return then avoids
        // advancing a dead iterator. Erasing the code makes it usable once.
        state->keys.erase(it->first);
        state->reset_codes.erase(it);
        return Reply::text(200, "");
      }
      return json_reply(400, R"("Invalid or expired code")");
    }
    if (r.method == "GET" && r.path == "/users") {
      FakeAccount* a = state->by_key(r);
      if (a == nullptr) return unauthorized();
      if (!a->admin) return Reply::text(403, "Forbidden");
      std::string out = "[";
      for (size_t i = 0; i < state->accounts.size(); ++i) {
        if (i) out += ',';
        out += user_json(state->accounts[i]);
      }
      return json_reply(200, out + "]");
    }
    if (r.method == "GET" && r.path.starts_with("/users/")) {
      if (state->by_key(r) == nullptr) return unauthorized();
      // 7 is the length of "/users/", and 15 below is that of "/profile_image/".
      FakeAccount* a = state->by_id(form_decode(r.path.substr(7)));
      return a ? json_reply(200, user_json(*a)) : json_reply(404, R"("User not found")");
    }
    if (r.method == "GET" && r.path.starts_with("/profile_image/")) {
      FakeAccount* a = state->by_id(form_decode(r.path.substr(15)));
      if (a == nullptr) return json_reply(404, R"("User not found")");
      std::string out = "[";
      for (size_t i = 0; i < a->profile_image.size(); ++i) {
        if (i) out += ',';
        // The image is sent as a JSON array of byte values. The cast keeps bytes above 127
        // positive: 0x89 is written as 137, not -119.
        out += std::to_string(static_cast<unsigned char>(a->profile_image[i]));
      }
      Reply reply = json_reply(200, out + "]");
      reply.headers.push_back({"Content-Disposition", "attachment; filename=\"" + a->id + ".png\""});
      return reply;
    }
    if (r.method == "POST" && r.path == "/api-transfer-credits") {
      FakeAccount* from = state->by_key(r);
      if (from == nullptr) return unauthorized();
      auto email = text_member(in, "email");
      const json::Object* o = in.as_object();
      const json::Value* amount = o ? o->find("amount") : nullptr;
      auto value = amount ? amount->as_f64() : std::nullopt;
      FakeAccount* to = email ? state->by_email(*email) : nullptr;
      if (to == nullptr) return json_reply(404, R"("User not found")");
      // The amount must be above zero and covered by the sender's available credits; reserved ones
      // are not counted. With 10 available, sending 4 leaves 6 and sending 11 is refused. Both
      // balances change under the one lock, so no request sees half a transfer.
      if (!value || *value <= 0 || *value > from->available) return json_reply(400, R"("Invalid amount")");
      from->available -= *value;
      to->available += *value;
      return Reply::text(204, "");
    }

    // Runs with the lock still held, as answer_network takes none itself.
    if (auto farmish = answer_network(*state, r, in)) return *farmish;
    return Reply::text(404, "Not Found");
  };
  server->route("*", "*", answer);
  // The handler has its own share of the state, so moving the local pointer away is fine. It is
  // passed along as well so that come_back can register it on a new server.
  return std::unique_ptr<FakeWebService>(new FakeWebService(std::move(server), std::move(state), options, answer));
}

}  // namespace qiro::net::testing
