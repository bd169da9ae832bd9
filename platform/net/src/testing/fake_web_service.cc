#include "qiro/net/testing/fake_web_service.h"

#include <cctype>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/json/reader.h"
#include "qiro/json/value.h"
#include "qiro/json/writer.h"

namespace qiro::net::testing {

struct FakeWebService::State {
  mutable std::mutex mutex;
  std::vector<FakeAccount> accounts;
  std::map<std::string, std::string> keys;         // e-mail -> key
  std::map<std::string, std::string> reset_codes;  // e-mail -> code
  std::map<std::string, Handler> scripted;         // "METHOD path" -> handler
  uint64_t next_key = 1;
  uint64_t next_id = 1;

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
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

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

FakeWebService::FakeWebService(std::unique_ptr<TestServer> server, std::shared_ptr<State> state)
    : server_(std::move(server)), state_(std::move(state)) {}

std::string FakeWebService::base_url() const {
  std::string url = server_->url("/");
  url.pop_back();
  return url;
}

void FakeWebService::add_account(FakeAccount account) {
  std::lock_guard lock(state_->mutex);
  if (account.id.empty()) account.id = fmt::format("user-{}", state_->next_id++);
  if (FakeAccount* old = state_->by_email(account.email)) {
    *old = std::move(account);
  } else {
    state_->accounts.push_back(std::move(account));
  }
}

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

std::optional<std::string> FakeWebService::reset_code(std::string_view email) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->reset_codes.find(std::string(email));
  if (it == state_->reset_codes.end()) return std::nullopt;
  return it->second;
}

void FakeWebService::script(std::string method, std::string path, Reply reply) {
  script(std::move(method), std::move(path), [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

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
  auto answer = [state](const ReceivedRequest& r) -> Reply {
    std::unique_lock lock(state->mutex);
    auto it = state->scripted.find(r.method + " " + r.path);
    if (it == state->scripted.end()) it = state->scripted.find("* " + r.path);
    if (it != state->scripted.end()) {
      Handler h = it->second;
      lock.unlock();
      return h(r);
    }
    auto body = json::parse(r.body);
    const json::Value empty;
    const json::Value& in = body ? *body : empty;

    if (r.method == "POST" && r.path == "/api-login") {
      auto email = text_member(in, "email");
      auto password = text_member(in, "password");
      FakeAccount* a = email ? state->by_email(*email) : nullptr;
      if (a == nullptr || !password || a->password != *password) {
        return json_reply(401, R"("Invalid email or password")");
      }
      auto& key = state->keys[a->email];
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
      FakeAccount* a = state->by_id(form_decode(r.path.substr(7)));
      return a ? json_reply(200, user_json(*a)) : json_reply(404, R"("User not found")");
    }
    if (r.method == "GET" && r.path.starts_with("/profile_image/")) {
      FakeAccount* a = state->by_id(form_decode(r.path.substr(15)));
      if (a == nullptr) return json_reply(404, R"("User not found")");
      std::string out = "[";
      for (size_t i = 0; i < a->profile_image.size(); ++i) {
        if (i) out += ',';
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
      if (!value || *value <= 0 || *value > from->available) return json_reply(400, R"("Invalid amount")");
      from->available -= *value;
      to->available += *value;
      return Reply::text(204, "");
    }
    return Reply::text(404, "Not Found");
  };
  server->route("*", "*", answer);
  return std::unique_ptr<FakeWebService>(new FakeWebService(std::move(server), std::move(state)));
}

}  // namespace qiro::net::testing
