#pragma once
// Addresses for tests that run the real binary with no server of their own.

namespace qiro::test {

// The web-service address of a test that runs no web service: port 9 on the
// loopback, where nothing listens (servers the tests start take ports the
// system hands out, never one below 1024). A call to it is refused at once
// and never leaves the machine.
inline constexpr const char* kClosedLoopbackUrl = "http://127.0.0.1:9";

}  // namespace qiro::test
