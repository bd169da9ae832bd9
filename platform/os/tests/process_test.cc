/*
 * Runs real commands, either to completion with run_process or as a Subprocess that the test reads
 * from, signals and waits for.
 */
#include "qiro/os/process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace qiro::os {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesBothStreamsExitCodeAndInput) {
  // cat reads until end of input, so exit 3 is reached only if the child's input is closed after
  // the text is written.
  auto r = run_process({.argv = {"sh", "-c", "cat; echo oops >&2; exit 3"}}, "hello\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_TRUE(r->status.exited());
  EXPECT_EQ(r->status.code, 3);
}

TEST(ProcessTest, ExplicitEnvironmentAndWorkingFolderReachTheChild) {
  auto r = run_process({.argv = {"sh", "-c", "echo \"$A|$PWD\""}, .env = {{{"A", "1"}, {"PATH", "/usr/bin:/bin"}}},
                        .cwd = "/tmp"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "1|/tmp\n");
}

TEST(ProcessTest, ReadUntilMarkerThenSignal) {
  // exec puts sleep in the shell's own process, so the signal hits sleep directly. Its 30 seconds
  // outlast the 10-second wait.
  auto p = Subprocess::spawn({.argv = {"sh", "-c", "echo ready; exec sleep 30"}});
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_TRUE(p->read_until("ready", 10s));
  ASSERT_TRUE(p->send_signal(SIGTERM));
  auto status = p->wait(10s);
  EXPECT_EQ(status.signal, SIGTERM);
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto p = Subprocess::spawn({.argv = {"/nonexistent/program"}});
  EXPECT_FALSE(p.has_value());
}

}  // namespace
}  // namespace qiro::os
