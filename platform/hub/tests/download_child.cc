// A separate process that downloads one file into a hub cache, so a test can
// kill a download mid-transfer:
//   download_child <endpoint> <cache> <repo> <file> [<extra CA file>]
#include <cstdio>
#include <fstream>
#include <iterator>

#include "qiro/hub/client.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  auto rt = qiro::runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  if (!rt) return 2;
  qiro::hub::HubClientOptions options;
  options.endpoint = argv[1];
  options.cache_dir = argv[2];
  options.progress = false;
  if (argc == 6) {
    std::ifstream ca(argv[5], std::ios::binary);
    options.tls.extra_ca_pem.assign(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>());
    if (options.tls.extra_ca_pem.empty()) return 2;
  }
  auto client = qiro::hub::HubClient::create((*rt)->executor(), options);
  if (!client) return 2;
  auto result = (*rt)->block_on(client->download(argv[3], "main", argv[4]));
  std::printf("%s\n", result ? result->c_str() : result.error().text().c_str());
  return result ? 0 : 1;
}
