// A separate process that opens the two databases the way the program
// does, prints everything they hold, then creates one render and prints its
// id: `records_probe QUEUE_DB SYSTEM_DB`. Exit status 2 on any failure.
#include <cstdio>

#include "records_dump.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: records_probe QUEUE_DB SYSTEM_DB\n", stderr);
    return 2;
  }
  auto queue = vask::Database::create(argv[1]);
  auto system = vask::Database::create(argv[2]);
  if (!queue || !system) {
    std::fputs("cannot open the databases\n", stderr);
    return 2;
  }
  std::fputs(qiro::core::testing::dump_records(**queue, **system).c_str(), stdout);
  qiro::core::RenderModelV3 r;
  r.status = "QUEUED";
  r.pos = "made by the probe";
  auto made = qiro::core::queue_create_render(**queue, r);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    return 2;
  }
  std::printf("created %s\n", made->id->c_str());
  return 0;
}
