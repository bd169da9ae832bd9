// The machine identity against OpenSSL's HMAC, and the GPU reading through
// a stand-in NVIDIA library built beside the tests.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "command_support.h"
#include "system/system_info.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app {
namespace {

// Works out the expected value with OpenSSL alone, so the check does not depend on the code under
// test. SHA-256 gives 32 bytes, written as 64 lowercase hex digits.
std::string reference_identity(const std::string& key, const std::string& id) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(id.data()),
       id.size(), mac, &n);
  std::string out;
  // Two digits for each byte, so 10 becomes `0a` and the length stays fixed.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

// Both variables change the identity, so they are cleared first; otherwise the machine running the
// tests could decide the result.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("RUNPOD_POD_ID");
    ::unsetenv("QIRO_MACHINE_ID_KEY");
    dir_ = temp_.path().string();
  }
  void TearDown() override { ::unsetenv("RUNPOD_POD_ID"); }
  // Uses the same path on each call, so a later call replaces what an earlier one wrote.
  std::string id_file(const std::string& content) {
    const std::string path = dir_ + "/machine-id";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  test::TempDir temp_{"qiro-machine-id"};
  std::string dir_;
};

TEST_F(Identity, KeyedHashOfTheMachineId) {
  const std::string file = id_file("4c4c4544003510548036b4c04f4e4d32\n");
  auto id = machine_identity(file);
  ASSERT_TRUE(id) << id.error();
  // The hash is taken over the id without the newline that ends the file.
  EXPECT_EQ(*id, reference_identity(kDefaultMachineIdKey, "4c4c4544003510548036b4c04f4e4d32"));
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(machine_identity(file), id);
  EXPECT_NE(machine_identity(id_file("4c4c4544003510548036b4c04f4e4d33\n")), id);
  EXPECT_FALSE(machine_identity(dir_ + "/missing"));
  ::setenv("QIRO_MACHINE_ID_KEY", "other", 1);
  // `file` is still the same path, but the call above rewrote it, so the id now ends in 33 and no
  // longer in 32.
  EXPECT_EQ(machine_identity(file), reference_identity("other", "4c4c4544003510548036b4c04f4e4d33"));
  ::unsetenv("QIRO_MACHINE_ID_KEY");
  if (std::filesystem::exists(kMachineIdFile)) {
    auto real = machine_identity();
    ASSERT_TRUE(real) << real.error();
    EXPECT_EQ(real->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// The file named here does not exist, so an answer proves that the variable alone was used. Being
// set is enough: an empty value is returned as empty, and the trailing space of `pod-7 ` is kept.
TEST_F(Identity, RunpodPodIdIsTakenAsSet) {
  for (std::string pod : {"pod-7 ", "", "abc"}) {
    ::setenv("RUNPOD_POD_ID", pod.c_str(), 1);
    EXPECT_EQ(machine_identity(dir_ + "/missing"), pod);
  }
}

class Gpu : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept loaded, so its counter survives the reading's own unload.
    lib_ = ::dlopen(FAKE_NVML, RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << ::dlerror();
    // Loading a library that is already loaded gives the same instance, so this counter also sees
    // the sessions opened by gpu_info().
    sessions_ = reinterpret_cast<int (*)()>(::dlsym(lib_, "fake_nvml_open_sessions"));
  }
  void TearDown() override {
    ::unsetenv("FAKE_NVML_DEVICES");
    ::unsetenv("FAKE_NVML_INIT");
    ::dlclose(lib_);
  }
  void* lib_ = nullptr;
  int (*sessions_)() = nullptr;
};

// With two devices the one at index 1 is read, with a single one index 0. Free memory is the rest:
// 16 - 2 = 14 GiB and 8 - 1 = 7 GiB.
TEST_F(Gpu, TheSecondDeviceWhenThereIsOne) {
  constexpr uint64_t gib = 1ull << 30;
  struct Case {
    const char* devices;
    const char* name;
    uint64_t total, used;
  } cases[] = {{"2", "Fake GPU 1", 16 * gib, 2 * gib}, {"1", "Fake GPU 0", 8 * gib, gib}};
  for (const auto& c : cases) {
    ::setenv("FAKE_NVML_DEVICES", c.devices, 1);
    auto info = gpu_info(FAKE_NVML);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->memory_info.total, c.total);
    EXPECT_EQ(info->memory_info.used, c.used);
    EXPECT_EQ(info->memory_info.free, c.total - c.used);
    EXPECT_EQ(sessions_(), 0);
  }
  ::setenv("FAKE_NVML_DEVICES", "0", 1);
  EXPECT_EQ(gpu_info(FAKE_NVML), std::unexpected(std::string("Invalid Argument")));
  // The session must be closed on the error path as well.
  EXPECT_EQ(sessions_(), 0);
}

// A driver that fails to start and a library that cannot be loaded both give a successful answer
// without a name and with zero memory, unlike the device error above.
TEST_F(Gpu, NoLibraryOrNoDriverIsAnEmptyAnswer) {
  ::setenv("FAKE_NVML_INIT", "9", 1);
  for (std::string library : {std::string(FAKE_NVML), std::string("libqiro-no-such-nvml.so.1")}) {
    auto info = gpu_info(library);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->name, std::nullopt);
    EXPECT_EQ(info->memory_info.total, 0u);
  }
  EXPECT_EQ(system_info_json("id", "0.12.0", GpuInfo{}),
            R"({"machine_id":"id","qiro_version":"0.12.0","gpu":{"name":null,"memory_info":{"free":0,"total":0,"used":0}}})");
}

// Moves on by one character after each match, so overlapping matches are counted too.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The status bar polls every second: why there is no GPU reading is said
// once, however often it asks.
TEST_F(Gpu, TheReasonForNoReadingIsSaidOnce) {
  // The command loads the real library by name, so on a machine that has it there would be no
  // reason to print.
  if (void* real = ::dlopen(kNvmlLibrary, RTLD_NOW)) {
    ::dlclose(real);
    GTEST_SKIP() << "an NVIDIA library is installed here";
  }
  testing::CommandHost host;
  const std::string polled = test::printed([&] {
    for (int i = 0; i < 4; ++i) host.call("system_info");
  });
  EXPECT_EQ(count(polled, "libnvidia-ml.so.1: cannot open shared object file"), 1u) << polled;

  // Each reason once: a library missing, and a driver that does not start.
  ::setenv("FAKE_NVML_INIT", "3", 1);
  // A name that no other test uses, and a start code other than the 9 above: reasons are
  // remembered across calls, so one already printed in this process would not show up again.
  const std::string missing = "libqiro-missing-nvml-once.so.1";
  const std::string direct = test::printed([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(gpu_info(missing).has_value());
      EXPECT_TRUE(gpu_info(FAKE_NVML).has_value());
    }
  });
  EXPECT_EQ(count(direct, missing + ": cannot open shared object file"), 1u) << direct;
  EXPECT_EQ(count(direct, "Unknown Error"), 1u) << direct;
  // Six calls and two reasons give two lines, so nothing else was printed.
  EXPECT_EQ(count(direct, "\n"), 2u) << direct;
}

TEST(SystemInfo, TheCommandOnThisMachine) {
  if (void* real = ::dlopen(kNvmlLibrary, RTLD_NOW)) {
    ::dlclose(real);
    GTEST_SKIP() << "an NVIDIA library is installed here";
  }
  // With the pod variable cleared below, the identity can only come from this file.
  if (!std::filesystem::exists(kMachineIdFile)) GTEST_SKIP() << "no machine id here";
  ::unsetenv("RUNPOD_POD_ID");
  testing::CommandHost host;
  auto answer = host.call("system_info");
  auto id = machine_identity();
  ASSERT_TRUE(id);
  // Without the library the GPU part equals a default GpuInfo, which makes the whole answer
  // predictable.
  EXPECT_EQ(answer, testing::ok(system_info_json(*id, "0.12.0", GpuInfo{})));
}

}  // namespace
}  // namespace qiro::app
