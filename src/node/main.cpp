#include <iostream>

#include "node/cli/cli.h"

int main(int argc, char** argv) {
  z1::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = z1::run_main(args);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
