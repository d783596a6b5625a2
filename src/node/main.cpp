#include <malloc.h>

#include <cstdlib>
#include <iostream>

#include "node/cli/cli.h"
#include "node/memory_budget.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread shares the few arenas.
  // An operator's own MALLOC_ARENA_MAX, read by the C library at start, wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, z1::kMallocArenas);
  z1::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = z1::run_main(args);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
