// The account screens of the real qiro window on a virtual display, against
// the fake web service: signed in and out, a registration and a password
// reset, all from the page. The test uses the page the way assistive
// technology does, through its accessibility tree (AT-SPI on a session bus
// of the test's own): fields and buttons found by role and name, focused
// and typed into, buttons pressed. What the service received and what the
// program stored are checked beside what the window shows.
#include <string>

#include <gtest/gtest.h>

#include "window_e2e.h"

// The accessibility client keeps a few bytes of GLib's (and of D-Bus's, for a
// call still pending on a busy machine) now and then at exit
// (one run in several, allocated inside GLib with no frame of ours above
// it); the program under test runs in its own process and is checked there.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n"; }

namespace qiro::app {
namespace {

using namespace window_test;

class AccountWindowE2e : public WindowE2e {
 protected:
  void SetUp() override {
    start("1280x800");
    if (IsSkipped() || HasFatalFailure()) return;
    service_->add_account(
        FakeAccount{.id = "u7", .email = "ada@example.com", .password = "secret", .display_name = "Ada Lovelace",
                    .available = 10});
    service_->add_account(FakeAccount{.id = "u9", .email = "cy@example.com", .password = "x", .display_name = "Cy"});
  }
};

TEST_F(AccountWindowE2e, SignInOutRegisterAndResetFromThePage) {
  ASSERT_NO_FATAL_FAILURE(open_window());

  // A wrong password: the service's reason, and nobody signed in.
  press(ATSPI_ROLE_PUSH_BUTTON, "Settings");
  type_into(ATSPI_ROLE_ENTRY, "Email", "ada@example.com");
  type_into(ATSPI_ROLE_PASSWORD_TEXT, "Password", "wrong");
  press(ATSPI_ROLE_PUSH_BUTTON, "Sign in");
  Node refused = search([](const Node& n) {
    return n.role() == ATSPI_ROLE_NOTIFICATION && n.text().starts_with("Sign-in failed");
  });
  ASSERT_TRUE(refused) << window_->out();
  EXPECT_EQ(refused.text(), "Sign-in failed (HTTP 401): Invalid email or password");
  EXPECT_FALSE(service_->key_of("ada@example.com"));
  // Nobody signed in: the background tasks ask the service nothing of an
  // account (the model catalogue, which is no one's, may be fetched).
  for (const auto& r : service_->requests()) {
    EXPECT_TRUE(r.path == "/api-login" || r.path == "/models") << r.target;
  }

  // Signed in from the Settings screen.
  type_into(ATSPI_ROLE_ENTRY, "Email", "ada@example.com");
  type_into(ATSPI_ROLE_PASSWORD_TEXT, "Password", "secret");
  size_t before = service_->requests().size();
  press(ATSPI_ROLE_PUSH_BUTTON, "Sign in");
  auto login = received("POST", "/api-login", before);
  ASSERT_TRUE(login) << window_->out();
  EXPECT_EQ(login->body, R"({"email":"ada@example.com","password":"secret"})");
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Logout")) << window_->out();
  const std::string key = service_->key_of("ada@example.com").value();
  auto me = received("GET", "/api-me", before);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->header("X-API-Key"), key);
  // The network-render worker now looks for this machine's worker record.
  auto lookup = eventually([&]() -> std::optional<ReceivedRequest> {
    for (const auto& r : service_->requests()) {
      if (r.path == "/workers") return r;
    }
    return std::nullopt;
  });
  ASSERT_TRUE(lookup) << window_->out();
  EXPECT_EQ(lookup->header("X-API-Key"), key);

  // The cloud-serving switch of the status bar reaches the account.
  Node serving = wait_for_any({ATSPI_ROLE_TOGGLE_BUTTON, ATSPI_ROLE_PUSH_BUTTON}, "Enable Nel Cloud");
  ASSERT_TRUE(serving) << window_->out();
  AtspiAction* click = atspi_accessible_get_action_iface(serving.get());
  ASSERT_NE(click, nullptr);
  EXPECT_TRUE(atspi_action_do_action(click, 0, nullptr));
  g_object_unref(click);
  EXPECT_TRUE(eventually([&] { return service_->account("ada@example.com")->nel_cloud == true; }))
      << window_->out();

  // Credits through the Network settings panel: 2.5 of Ada's 10 to Cy.
  press(ATSPI_ROLE_PUSH_BUTTON, "Network settings");
  ASSERT_TRUE(search([](const Node& n) { return n.text().find("Credits Available: $10") != std::string::npos; }))
      << tree();
  press(ATSPI_ROLE_PUSH_BUTTON, "Transfer Credit");
  type_over({ATSPI_ROLE_SPIN_BUTTON, ATSPI_ROLE_ENTRY}, "Amount to Transfer", 4, "2.5");
  type_into(ATSPI_ROLE_ENTRY, "Email to send credit to", "cy@example.com");
  before = service_->requests().size();
  press(ATSPI_ROLE_PUSH_BUTTON, "Send");
  auto transfer = received("POST", "/api-transfer-credits", before);
  ASSERT_TRUE(transfer) << window_->out();
  EXPECT_EQ(transfer->body, R"({"email":"cy@example.com","amount":2.5})");
  EXPECT_EQ(transfer->header("X-API-Key"), key);
  EXPECT_TRUE(eventually([&] { return service_->account("cy@example.com")->available == 2.5; }));
  EXPECT_EQ(service_->account("ada@example.com")->available, 7.5);
  // The page learns the new balance with its next account check.
  EXPECT_TRUE(search([](const Node& n) { return n.text().find("Credits Available: $7.5") != std::string::npos; }))
      << window_->out();
  press(ATSPI_ROLE_PUSH_BUTTON, "Settings");

  // Signed out: the service is told, with the key so that it can revoke it.
  before = service_->requests().size();
  press(ATSPI_ROLE_PUSH_BUTTON, "Logout");
  auto logout = received("POST", "/logout", before);
  ASSERT_TRUE(logout) << window_->out();
  EXPECT_EQ(logout->header("X-API-Key"), key);
  EXPECT_TRUE(eventually([&] { return !service_->key_of("ada@example.com"); })) << "the key was not revoked";
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Sign in"));

  // A registration: the agreement, then the new account is signed in.
  press(ATSPI_ROLE_PUSH_BUTTON, "Register for QIRO");
  type_into(ATSPI_ROLE_ENTRY, "Name", "Bob");
  type_into(ATSPI_ROLE_ENTRY, "Email", "bob@example.com");
  type_into(ATSPI_ROLE_PASSWORD_TEXT, "Password", "pw1");
  type_into(ATSPI_ROLE_PASSWORD_TEXT, "Confirm password", "pw1");
  before = service_->requests().size();
  press(ATSPI_ROLE_PUSH_BUTTON, "Register");
  press(ATSPI_ROLE_PUSH_BUTTON, "Agree");
  auto registered = received("POST", "/register", before);
  ASSERT_TRUE(registered) << window_->out();
  EXPECT_TRUE(registered->body.starts_with(R"({"name":"Bob","email":"bob@example.com","password":"pw1")"))
      << registered->body;
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Logout")) << window_->out();
  ASSERT_TRUE(service_->account("bob@example.com"));
  EXPECT_TRUE(service_->key_of("bob@example.com"));
  before = service_->requests().size();
  press(ATSPI_ROLE_PUSH_BUTTON, "Logout");
  ASSERT_TRUE(received("POST", "/logout", before));

  // The password reset: a code by mail, then the new password with it,
  // which signs in.
  press(ATSPI_ROLE_PUSH_BUTTON, "Forgot password?");
  type_into(ATSPI_ROLE_ENTRY, "Email", "bob@example.com");
  before = service_->requests().size();
  press(ATSPI_ROLE_PUSH_BUTTON, "Send reset code");
  ASSERT_TRUE(received("POST", "/password-reset", before)) << window_->out();
  auto code = service_->reset_code("bob@example.com");
  ASSERT_TRUE(code);
  type_into(ATSPI_ROLE_ENTRY, "Reset code", *code);
  type_into(ATSPI_ROLE_PASSWORD_TEXT, "New password", "pw2");
  type_into(ATSPI_ROLE_PASSWORD_TEXT, "Confirm password", "pw2");
  before = service_->requests().size();
  press(ATSPI_ROLE_PUSH_BUTTON, "Set new password");
  auto set = received("POST", "/password-set", before);
  ASSERT_TRUE(set) << window_->out();
  EXPECT_EQ(set->body, R"({"code":")" + *code + R"(","new_password":"pw2"})");
  EXPECT_TRUE(eventually([&] { return service_->account("bob@example.com")->password == "pw2"; }));
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Logout")) << window_->out();

  // The window closes; the key it stored is there, protected, for the next
  // start, which reports the account.
  window_->send_signal(SIGTERM);
  window_->wait(60s);
  window_.reset();
  const std::string bob_key = service_->key_of("bob@example.com").value();
  EXPECT_EQ(stored_key(), bob_key);
  EXPECT_EQ(stored_bytes().find(bob_key), std::string::npos) << "the key is stored in the clear";
  auto headless = os::Subprocess::spawn({.argv = {QIRO_BINARY, "--headless"}, .env = env()});
  ASSERT_TRUE(headless);
  EXPECT_TRUE(headless->read_until("Signed in as Bob <bob@example.com>", 60s)) << headless->out();
  headless->send_signal(SIGTERM);
  headless->wait(60s);
}

}  // namespace
}  // namespace qiro::app
