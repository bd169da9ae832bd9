#pragma once
// The set-up the ComfyUI tests share: a runtime, a fake ComfyUI server on
// 127.0.0.1 (plain, or TLS with a certificate authority of the test's own
// that the client options trust) and a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "qiro/comfyui/client.h"
#include "qiro/comfyui/maintenance.h"
#include "qiro/net/testing/fake_comfyui.h"
#include "qiro/runtime/runtime.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::comfyui {

enum class Transport { kPlain, kTls };

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTls ? "Tls" : "Plain";
}

class FakeComfyTest : public ::testing::Test {
 protected:
  void SetUp() override { start(Transport::kPlain); }

  // One certificate authority and server certificate for the whole process.
  static const net::testing::TestCertificates& certificates() {
    static const auto certs = [] {
      auto made = net::testing::make_test_certificates();
      EXPECT_TRUE(made) << made.error();
      return made.value_or(net::testing::TestCertificates{});
    }();
    return certs;
  }

  void start(Transport transport) {
    transport_ = transport;
    runtime_ = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
    start_server();
  }
  // (Re)starts the fake server; `port` 0 picks a free one.
  void start_server(std::uint16_t port = 0) {
    net::testing::ServerOptions options{.port = port};
    if (transport_ == Transport::kTls) options.tls = &certificates();
    auto fake = net::testing::FakeComfyUI::start(options);
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
  }

  net::TlsOptions tls() const {
    net::TlsOptions t;
    if (transport_ == Transport::kTls) t.extra_ca_pem = certificates().ca_pem;
    return t;
  }
  ComfyClientOptions client_options() const {
    ComfyClientOptions o;
    o.tls = tls();
    return o;
  }
  MaintenanceOptions maintenance_options() const {
    MaintenanceOptions o;
    o.tls = tls();
    return o;
  }

  // Polls `done` for up to `limit`.
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Declared first, so it goes last.
  test::TempDir dir_{"comfy"};
  Transport transport_ = Transport::kPlain;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<net::testing::FakeComfyUI> fake_;
};

// The same set-up, once plain and once over TLS.
class FakeComfyTransportTest : public FakeComfyTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override { start(GetParam()); }
};

}  // namespace qiro::comfyui
