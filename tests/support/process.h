// Runs a program to completion for process-level tests, capturing its
// standard output, error stream and exit status.
#pragma once

#include <string>
#include <vector>

namespace z1::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& stdin_text = "");

// Path of the built z1-ozer program.
std::string z1_program();

// A fresh empty folder under the build tree, for this process alone.
std::string temp_dir(const std::string& name);

}  // namespace z1::test
