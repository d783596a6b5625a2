// Hosts for the machine's tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vm/machine.h"

namespace z1::vm::test {

// The two Linux system calls the cross-compiled test programs use, so the
// same ELF file runs here and under qemu-riscv32: write (a7 = 64: a0 fd,
// a1 data, a2 length; answers the length) collects the bytes, exit
// (a7 = 93: a0 status) halts with everything written so far.
class LinuxHost : public Host {
 public:
  std::vector<uint8_t> written;
  uint32_t exit_status = 0;
  int calls = 0;

  HostAnswer host_call(void*, uint32_t number, const HostArgs& args, Memory memory, uint64_t&) override {
    ++calls;
    if (number == 64) {
      if (!memory.contains(args[1], args[2])) return HostAnswer::memory_fault(args[1]);
      auto bytes = memory.span(args[1], args[2]);
      written.insert(written.end(), bytes.begin(), bytes.end());
      return HostAnswer::proceed(args[2]);
    }
    if (number == 93) {
      exit_status = args[0];
      return HostAnswer::halt(written);
    }
    return HostAnswer::host_error("unknown request");
  }
};

// Records every call and answers through a function the test supplies.
class ScriptedHost : public Host {
 public:
  struct Call {
    void* context;
    uint32_t number;
    HostArgs args;
    uint64_t gas;
  };
  std::vector<Call> calls;
  std::function<HostAnswer(const Call&, Memory, uint64_t&)> answer;

  HostAnswer host_call(void* context, uint32_t number, const HostArgs& args, Memory memory,
                       uint64_t& gas) override {
    calls.push_back({context, number, args, gas});
    if (answer) return answer(calls.back(), memory, gas);
    return HostAnswer::halt({});
  }
};

inline std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace z1::vm::test
