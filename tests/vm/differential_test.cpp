// Differential tests against qemu-riscv32, an independent RV32 emulator.
// The same ELF file runs under both: the programs talk to the outside world
// only through the Linux calls write (a7 = 64) and exit (a7 = 93), which
// qemu carries out itself and which LinuxHost imitates here. Every result a
// program computes is written out, so equal output means equal behaviour.
//
// Two kinds of program: the cross-compiled programs under programs/ (C and
// assembly, built by CMake), and random straight-line instruction streams
// generated here, covering every RV32IM instruction with random operands,
// immediates and destinations (x0 included).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "elf_builder.h"
#include "rv32.h"
#include "test_host.h"
#include "vm/machine.h"

namespace z1::vm {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Result {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::vector<uint8_t> output;
};

Result run_under_qemu(const fs::path& elf) {
  Result r;
  const std::string command = std::string(Z1_QEMU_RISCV32) + " '" + elf.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.insert(r.output.end(), buf, buf + n);
  const int wait_status = ::pclose(pipe);
  if (wait_status != -1 && WIFEXITED(wait_status)) r.status = WEXITSTATUS(wait_status);
  return r;
}

Result run_under_machine(const std::vector<uint8_t>& elf, uint64_t* gas_used = nullptr) {
  test::LinuxHost host;
  RunOutcome out = run(elf, 200'000'000, host, nullptr);
  if (gas_used) *gas_used = out.gas_used;
  Result r;
  EXPECT_EQ(out.kind, RunOutcome::Kind::Halted) << test::text(failure_message(out));
  if (out.kind == RunOutcome::Kind::Halted) {
    r.status = static_cast<int>(host.exit_status & 0xFF);
    r.output = out.data;
  }
  return r;
}

uint32_t word_at(const std::vector<uint8_t>& b, size_t i) {
  return static_cast<uint32_t>(b[4 * i]) | static_cast<uint32_t>(b[4 * i + 1]) << 8 |
         static_cast<uint32_t>(b[4 * i + 2]) << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
}

class VmCompiledProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(VmCompiledProgram, MatchesQemu) {
  const fs::path elf = fs::path(Z1_VM_PROGRAMS_DIR) / (std::string(GetParam()) + ".elf");
  const auto bytes = read_file(elf);
  ASSERT_FALSE(bytes.empty()) << elf;
  const Result reference = run_under_qemu(elf);
  ASSERT_EQ(reference.status, 0) << "qemu-riscv32 failed on " << elf;
  ASSERT_GE(reference.output.size(), 16u);
  uint64_t gas = 0;
  const Result ours = run_under_machine(bytes, &gas);
  EXPECT_EQ(ours.status, reference.status);
  ASSERT_EQ(ours.output.size(), reference.output.size());
  for (size_t i = 0; i + 4 <= ours.output.size(); i += 4) {
    ASSERT_EQ(word_at(ours.output, i / 4), word_at(reference.output, i / 4)) << "first difference at word " << i / 4;
  }
  EXPECT_EQ(ours.output, reference.output);
  EXPECT_GT(gas, 0u);
}

INSTANTIATE_TEST_SUITE_P(Vm, VmCompiledProgram,
                         ::testing::Values("alu", "branches", "memory", "corner", "recursion", "algorithms"),
                         [](const auto& info) { return std::string(info.param); });

// Facts that hold whatever emulator runs the programs, so that a fault
// shared by both (or a program that computes nothing) cannot pass.
TEST(VmCompiledProgramAnswers, KnownValues) {
  Result rec = run_under_machine(read_file(fs::path(Z1_VM_PROGRAMS_DIR) / "recursion.elf"));
  ASSERT_GE(rec.output.size(), 4u * 27);
  EXPECT_EQ(word_at(rec.output, 10), 55u);     // fib(10)
  EXPECT_EQ(word_at(rec.output, 20), 6765u);   // fib(20)
  EXPECT_EQ(word_at(rec.output, 21), 9u);      // ack(2, 3)
  EXPECT_EQ(word_at(rec.output, 22), 61u);     // ack(3, 3)
  EXPECT_EQ(word_at(rec.output, 25), 4095u);   // moves for 12 discs
  Result alg = run_under_machine(read_file(fs::path(Z1_VM_PROGRAMS_DIR) / "algorithms.elf"));
  ASSERT_GE(alg.output.size(), 8u);
  EXPECT_EQ(word_at(alg.output, 0), 0x414FA339u);  // CRC-32 of the quick brown fox
  EXPECT_EQ(word_at(alg.output, 1), 2262u);        // primes below 20,000
}

// --- Random instruction streams -------------------------------------------

using namespace test::rv;

constexpr uint32_t kCodeBase = 0x10000;
constexpr uint32_t kDataBase = 0x3F800;  // 4 KiB of random data, x31 points at its middle
constexpr uint32_t kDataSize = 0x1010;  // reaches 2047 + 3 bytes past the pointer
constexpr uint32_t kDumpBase = 0x50000;  // the registers are stored here at the end

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  uint32_t next() { return static_cast<uint32_t>(rng_()); }
  uint32_t below(uint32_t n) { return next() % n; }
  uint32_t reg() { return below(32); }
  uint32_t dest() { return below(31); }  // never x31, the data pointer
  int32_t imm12() {
    // Mostly small values and the extremes, sometimes anything.
    switch (below(4)) {
      case 0: return static_cast<int32_t>(below(9)) - 4;
      case 1: return below(2) ? 2047 : -2048;
      default: return static_cast<int32_t>(next() << 20) >> 20;
    }
  }
  uint32_t value() {
    static constexpr uint32_t kEdges[] = {0, 1, 2, 0xFFFFFFFF, 0xFFFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001,
                                          31, 32, 33, 0xFFFF, 0x8000, 0xFFFF8000};
    return below(3) == 0 ? kEdges[below(sizeof kEdges / sizeof kEdges[0])] : next();
  }

  std::vector<uint32_t> program(size_t body) {
    std::vector<uint32_t> w;
    auto li_into = [&](uint32_t rd, uint32_t v) {
      auto p = li(rd, v);
      w.push_back(p.hi);
      w.push_back(p.lo);
    };
    for (uint32_t r = 1; r < 31; ++r) li_into(r, value());
    li_into(31, kDataBase + kDataSize / 2);
    while (w.size() < body || straight_ > 0) emit_random(w);
    // Epilogue: dump x1..x30, then write the data area and the dump, exit(0).
    li_into(31, kDumpBase);
    for (uint32_t r = 1; r < 31; ++r) w.push_back(sw(r, 31, static_cast<int32_t>(4 * r)));
    li_into(a0, 1);
    li_into(a1, kDataBase);
    li_into(a2, kDataSize);
    li_into(a7, 64);
    w.push_back(ecall());
    li_into(a0, 1);
    li_into(a1, kDumpBase);
    li_into(a2, 4 * 31);
    w.push_back(ecall());
    li_into(a0, 0);
    li_into(a7, 93);
    w.push_back(ecall());
    return w;
  }

 private:
  void emit_random(std::vector<uint32_t>& w) {
    const uint32_t rd = dest(), rs1 = reg(), rs2 = reg();
    // Jumps land only on plain instructions: the few after a branch or JAL
    // are never jumps themselves (a JALR reached without its AUIPC would go
    // anywhere), and the body never ends inside a jump's reach.
    uint32_t kind = below(10);
    if (straight_ > 0) {
      kind = below(8);
      --straight_;
    }
    switch (kind) {
      case 0:
      case 1:
      case 2: {  // OP and the M extension
        static constexpr uint32_t kForms[][2] = {{0, 0}, {0x20, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5},
                                                 {0x20, 5}, {0, 6}, {0, 7}, {1, 0}, {1, 1}, {1, 2}, {1, 3},
                                                 {1, 4}, {1, 5}, {1, 6}, {1, 7}};
        const auto& f = kForms[below(18)];
        w.push_back(r_type(f[0], rs2, rs1, f[1], rd, 0x33));
        break;
      }
      case 3:
      case 4: {  // OP-IMM
        const uint32_t f3 = below(8);
        if (f3 == 1) {
          w.push_back(slli(rd, rs1, below(32)));
        } else if (f3 == 5) {
          w.push_back(below(2) ? srli(rd, rs1, below(32)) : srai(rd, rs1, below(32)));
        } else {
          w.push_back(i_type(imm12(), rs1, f3, rd, 0x13));
        }
        break;
      }
      case 5: {  // loads off the data pointer: any alignment
        static constexpr uint32_t kF3[] = {0, 1, 2, 4, 5};
        w.push_back(i_type(imm12(), 31, kF3[below(5)], rd, 0x03));
        break;
      }
      case 6:  // stores off the data pointer
        w.push_back(s_type(imm12(), rs2, 31, below(3), 0x23));
        break;
      case 7:  // upper immediates, and FENCE / FENCE.I with random don't-care fields
        switch (below(3)) {
          case 0: w.push_back(lui(rd, next())); break;
          case 1: w.push_back(auipc(rd, next())); break;
          default: w.push_back((next() & ~0x707Fu) | (below(2) << 12) | 0x0F); break;
        }
        break;
      case 8: {  // forward branch over 0..3 instructions
        const uint32_t f3s[] = {0, 1, 4, 5, 6, 7};
        const int32_t skip = static_cast<int32_t>(below(4)) + 1;
        w.push_back(b_type(4 * skip, rs2, rs1, f3s[below(6)]));
        straight_ = 4;
        break;
      }
      default: {  // JAL forward with a link, or JALR through an AUIPC'd address (odd on purpose)
        if (below(2)) {
          w.push_back(jal(rd, 4 * (static_cast<int32_t>(below(3)) + 1)));
          straight_ = 3;
        } else {
          const uint32_t base = below(30) + 1;  // not x0, not x31
          w.push_back(auipc(base, 0));
          w.push_back(jalr(rd, base, 12 + static_cast<int32_t>(below(2))));  // bit 0 cleared
          w.push_back(addi(base, base, 1));                                     // skipped
        }
        break;
      }
    }
  }

  std::mt19937 rng_;
  int straight_ = 0;
};

TEST(VmRandomInstructions, MatchQemu) {
  const fs::path dir = fs::temp_directory_path() / ("z1-vm-diff-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator gen(seed);
    std::vector<uint8_t> data(kDataSize);
    for (auto& b : data) b = static_cast<uint8_t>(gen.next());
    const auto code = gen.program(3000);
    const auto elf = test::make_elf({test::Segment{1, kCodeBase, test::words_to_bytes(code), 0},
                                     test::Segment{1, kDataBase, data, 0},
                                     test::Segment{1, kDumpBase, std::vector<uint8_t>(4 * 31, 0), 0}},
                                    kCodeBase, /*page_align=*/true);
    const fs::path path = dir / ("seed" + std::to_string(seed) + ".elf");
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(elf.data()), static_cast<std::streamsize>(elf.size()));
    }
    ::chmod(path.c_str(), 0755);
    const Result reference = run_under_qemu(path);
    ASSERT_EQ(reference.status, 0) << "qemu-riscv32 failed on " << path;
    ASSERT_EQ(reference.output.size(), kDataSize + 4 * 31);
    const Result ours = run_under_machine(elf);
    EXPECT_EQ(ours.status, 0);
    ASSERT_EQ(ours.output.size(), reference.output.size());
    // Report the first differing register or data word.
    for (size_t i = 0; i < ours.output.size() / 4; ++i) {
      const bool is_reg = i >= kDataSize / 4;
      ASSERT_EQ(word_at(ours.output, i), word_at(reference.output, i))
          << (is_reg ? "register x" + std::to_string(i - kDataSize / 4) : "data word " + std::to_string(i));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace z1::vm
