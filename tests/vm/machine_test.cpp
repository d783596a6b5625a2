// The interpreter's edge cases: initial state, gas, host answers, memory
// bounds, misaligned jumps, invalid encodings and the failure texts.
#include <gtest/gtest.h>

#include <string>

#include "elf_builder.h"
#include "rv32.h"
#include "test_host.h"
#include "vm/machine.h"

namespace z1::vm {
namespace {

using namespace test::rv;
using Kind = RunOutcome::Kind;
using test::ScriptedHost;
using test::text;

// Words as GNU as (riscv64-unknown-elf-as -march=rv32im) assembles them, so
// that the hand-made programs below mean what they say.
static_assert(jalr(ra, t0, 4) == 0x004280e7);
// The immediates sit at or near their fields' limits: -4096 is the lowest branch offset, -0x100000
// the lowest jal offset, -2048 and 2047 the ends of the 12-bit store offset, and -1, 0xfffff and
// 0x80000 set the sign bits, so the builders' scattering and sign handling of immediate bits is
// checked against the assembler.
static_assert(beq(a0, a1, 2044) == 0x7eb50e63);
static_assert(bne(a0, a1, -4096) == 0x80b51063);
static_assert(jal(ra, 0x7fffe) == 0x7ff7f0ef);
static_assert(jal(ra, -0x100000) == 0x800000ef);
static_assert(sw(a2, sp, -2048) == 0x80c12023);
static_assert(sh(a3, a0, 2047) == 0x7ed51fa3);
static_assert(lhu(a4, a5, -1) == 0xfff7d703);
static_assert(srai(a0, a1, 31) == 0x41f5d513);
static_assert(slli(a0, a1, 5) == 0x00559513);
// r_type takes the fields from the top bits down: funct7 1, rs2 a2, rs1 a1, funct3 2, rd a0,
// opcode 0x33.
static_assert(r_type(1, a2, a1, 2, a0, 0x33) == 0x02c5a533);  // mulhsu a0, a1, a2
static_assert(remu(t0, t1, t2) == 0x027372b3);
static_assert(lui(a0, 0xfffff) == 0xfffff537);
static_assert(auipc(a7, 0x80000) == 0x80000897);
static_assert(fence() == 0x0ff0000f);
static_assert(ebreak() == 0x00100073);

// Load and entry address of every run_words program unless a case passes another base.
constexpr uint32_t kBase = 0x1000;

// Wraps the words in a one-segment ELF loaded and entered at base, then runs it with the given gas
// and host; context is what each host call receives as its context.
RunOutcome run_words(const std::vector<uint32_t>& words, uint64_t gas, Host& host, uint32_t base = kBase,
                     void* context = nullptr) {
  return run(test::make_program(words, base), gas, host, context);
}

// Appends the two words of `li rd, value`.
void li_into(std::vector<uint32_t>& w, uint32_t rd, uint32_t value) {
  // hi is placed before lo, so every li takes two consecutive slots and two units of gas, which
  // the gas counts and pc offsets below include.
  auto p = li(rd, value);
  w.push_back(p.hi);
  w.push_back(p.lo);
}

TEST(VmMachine, InitialRegistersAndContext) {
  ScriptedHost host;
  int context_object = 0;
  // Call 0 continues with a0 = 0 and any other number halts, so the run stops at the second ecall.
  host.answer = [](const ScriptedHost::Call& c, Memory, uint64_t&) {
    return c.number == 0 ? HostAnswer::proceed(0) : HostAnswer::halt({});
  };
  // First call: every register 0 but sp. Second: a0 = sp, a7 = 1.
  RunOutcome out = run_words({ecall(), addi(a0, sp, 0), addi(a7, zero, 1), ecall()}, 100, host, kBase,
                             &context_object);
  ASSERT_EQ(out.kind, Kind::Halted);
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0].number, 0u);
  EXPECT_EQ(host.calls[0].args, (HostArgs{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(host.calls[0].context, &context_object);
  // sp starts at 0xFFFF0, 16 bytes below the top of memory at 0x100000.
  EXPECT_EQ(host.calls[1].args[0], 0xFFFF0u);
  EXPECT_EQ(host.calls[1].number, 1u);
  // Four instructions at one unit each; this host adds no charge.
  EXPECT_EQ(out.gas_used, 4u);
}

TEST(VmMachine, ContinueWritesA0AndResumesAfterTheEcall) {
  ScriptedHost host;
  // Call 5 puts 41 in a0 and continues; call 0 halts.
  host.answer = [](const ScriptedHost::Call& c, Memory, uint64_t&) {
    return c.number == 5 ? HostAnswer::proceed(41) : HostAnswer::halt({});
  };
  // a1 = 9 reaches the host as the second argument; after the answer, addi a1, a0, 1 runs next and
  // makes 42, which the halting call 0 then sees.
  RunOutcome out = run_words({addi(a7, zero, 5), addi(a1, zero, 9), ecall(), addi(a1, a0, 1), addi(a7, zero, 0),
                              ecall()},
                             100, host);
  ASSERT_EQ(out.kind, Kind::Halted);
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0].args[1], 9u);
  EXPECT_EQ(host.calls[1].args[0], 41u);
  EXPECT_EQ(host.calls[1].args[1], 42u);
}

// A host may hand back bytes and a message even when it answers Continue;
// the machine ignores them but must still free them on every call. Under the
// sanitizer build a leaked answer fails this test at exit.
TEST(VmMachine, ContinueAnswersCarryingPayloadsAreFreedEachCall) {
  constexpr int kCalls = 500;
  ScriptedHost host;
  // Answers to call 0 carry 100 bytes and a 64-character message besides a0 + 1; call 1 halts with
  // the data "end".
  host.answer = [](const ScriptedHost::Call& c, Memory, uint64_t&) {
    if (c.number != 0) return HostAnswer::halt({'e', 'n', 'd'});
    HostAnswer a = HostAnswer::proceed(c.args[0] + 1);
    a.bytes.assign(100, 0xAB);
    a.message.assign(64, 'm');  // longer than any in-place string buffer
    return a;
  };
  // t0 counts down from kCalls; each round passes a0 to the host, which
  // answers a0 + 1. After the loop a7 = 1 asks the host to halt.
  const std::vector<uint32_t> w = {addi(t0, zero, kCalls), ecall(),         addi(t0, t0, -1),
                                   bne(t0, zero, -8),      addi(a7, zero, 1), ecall()};
  // bne t0, zero, -8 jumps back two words to the ecall, so each round is ecall, addi, bne.
  RunOutcome out = run_words(w, 100000, host);
  ASSERT_EQ(out.kind, Kind::Halted);
  EXPECT_EQ(text(out.data), "end");
  // kCalls continuing calls plus the one halting call.
  ASSERT_EQ(host.calls.size(), static_cast<size_t>(kCalls) + 1);
  // a0 went round the host every time: the last call sees kCalls.
  EXPECT_EQ(host.calls[kCalls - 1].args[0], static_cast<uint32_t>(kCalls - 1));
  EXPECT_EQ(host.calls[kCalls].args[0], static_cast<uint32_t>(kCalls));
  // One addi to set t0, three units per round for 500 rounds, then addi and the last ecall: 1 +
  // 1500 + 2 = 1503.
  EXPECT_EQ(out.gas_used, 1u + 3u * kCalls + 2u);
}

TEST(VmMachine, HostAnswersEndTheRun) {
  struct Case {
    HostAnswer answer;
    Kind kind;
    std::string message;
  };
  // One answer of each ending kind; the revert data, its 0xFF byte included, becomes the message
  // as is.
  const Case cases[] = {
      {HostAnswer::halt({'o', 'k'}), Kind::Halted, ""},
      {HostAnswer::revert({'n', 'o', 0xFF}), Kind::Reverted, std::string("no\xFF", 3)},
      {HostAnswer::out_of_gas(), Kind::OutOfGas, "out of gas"},
      {HostAnswer::memory_fault(0x123), Kind::MemoryFault, "memory fault at 0x123"},
      {HostAnswer::host_error("unknown request"), Kind::HostError, "unknown request"},
  };
  for (const Case& c : cases) {
    ScriptedHost host;
    // c is captured by reference, so each iteration's host returns that iteration's answer and
    // charges 10 units.
    host.answer = [&](const ScriptedHost::Call&, Memory, uint64_t& gas) {
      gas -= 10;  // every answer may come with a charge
      return c.answer;
    };
    // The ecall is the second instruction; the gas total of 12 shows the third never runs,
    // whatever the answer.
    RunOutcome out = run_words({addi(a0, zero, 1), ecall(), addi(a0, zero, 2)}, 1000, host);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(text(failure_message(out)), c.message);
    if (c.kind == Kind::Halted) {
      EXPECT_EQ(text(out.data), "ok");
    }
    if (c.kind == Kind::MemoryFault) {
      EXPECT_EQ(out.address, 0x123u);
    }
    // Two instructions and the host's charge, except that out of gas empties the budget.
    EXPECT_EQ(out.gas_used, c.kind == Kind::OutOfGas ? 1000u : 12u);
  }
}

TEST(VmMachine, HostReadsAndWritesMemoryAndSeesTheRemainingGas) {
  ScriptedHost host;
  // Call 1 stores 0x12345678 little-endian at the address in a0 and continues; any other call
  // reads the word at a0 and halts with its low and high bytes.
  host.answer = [](const ScriptedHost::Call& c, Memory m, uint64_t&) {
    if (c.number == 1) {
      const uint8_t value[4] = {0x78, 0x56, 0x34, 0x12};
      EXPECT_TRUE(m.write(c.args[0], value));
      // Four bytes from 0xFFFFE would reach 0x100001, past the top of memory at 0x100000.
      EXPECT_FALSE(m.write(0xFFFFE, value));  // would cross the top of memory
      return HostAnswer::proceed(0);
    }
    uint32_t got = 0;
    EXPECT_TRUE(m.read_u32(c.args[0], got));
    return HostAnswer::halt({static_cast<uint8_t>(got), static_cast<uint8_t>(got >> 24)});
  };
  std::vector<uint32_t> w;
  li_into(w, s0, 0x8000);
  // li s0 takes two units, then a0, a7 and the ecall make five by the first call; the program then
  // loads 0x12345678, adds one, stores 0x12345679 at 0x8004 and asks call 2 to read it, six more
  // units for eleven.
  w.insert(w.end(), {addi(a0, s0, 0), addi(a7, zero, 1), ecall(), lw(t0, s0, 0), addi(t0, t0, 1), sw(t0, s0, 4),
                     addi(a0, s0, 4), addi(a7, zero, 2), ecall()});
  RunOutcome out = run_words(w, 1000, host);
  ASSERT_EQ(out.kind, Kind::Halted);
  // 0x79 and 0x12 are the low and high bytes of 0x12345679, so the host's write, the program's
  // load and store and the host's read all meet.
  EXPECT_EQ(out.data, (std::vector<uint8_t>{0x79, 0x12}));
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0].gas, 1000u - 5);  // the ECALL has already cost its unit
  EXPECT_EQ(host.calls[1].gas, 1000u - 11);
}

TEST(VmMachine, GasIsTestedBeforeEveryInstruction) {
  // Three addis then an ecall: four units if every instruction runs.
  const std::vector<uint32_t> program = {addi(a0, zero, 1), addi(a0, a0, 1), addi(a0, a0, 1), ecall()};
  {
    ScriptedHost host;
    // Budget 3: the three addis run, then the test before the ecall finds nothing left; the host
    // is never called and gas_used equals the budget.
    RunOutcome out = run_words(program, 3, host);
    EXPECT_EQ(out.kind, Kind::OutOfGas);
    EXPECT_EQ(out.gas_used, 3u);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(text(failure_message(out)), "out of gas");
  }
  {
    ScriptedHost host;
    // Budget 4: the ecall passes its test with one unit left and spends it, so the host sees 0
    // remaining; a7 is 0 and the call ends the run as Halted.
    RunOutcome out = run_words(program, 4, host);
    EXPECT_EQ(out.kind, Kind::Halted);
    EXPECT_EQ(out.gas_used, 4u);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].gas, 0u);
    EXPECT_EQ(host.calls[0].args[0], 3u);
  }
  {
    ScriptedHost host;
    // Budget 0: the very first gas test fails and nothing runs.
    RunOutcome out = run_words(program, 0, host);
    EXPECT_EQ(out.kind, Kind::OutOfGas);
    EXPECT_EQ(out.gas_used, 0u);
  }
}

TEST(VmMachine, DivisionAndMultiplicationEdgeCases) {
  struct Case {
    const char* name;
    // op is one of the rv builders taking rd, rs1 and rs2.
    uint32_t (*op)(uint32_t, uint32_t, uint32_t);
    uint32_t a, b, expected;
  };
  // The expectations follow the RISC-V M extension: dividing by zero gives all ones as quotient
  // and the dividend as remainder, -2^31 / -1 gives -2^31 with remainder 0, signed division
  // truncates so -7 / 2 is -3 remainder -1, and mul keeps the low 32 bits, so (2^31 + 1)^2 = 2^62
  // + 2^32 + 1 gives 1.
  const Case cases[] = {
      {"div by zero", div, 7, 0, 0xFFFFFFFFu},
      {"div negative by zero", div, 0x80000000u, 0, 0xFFFFFFFFu},
      {"divu by zero", divu, 0x12345678u, 0, 0xFFFFFFFFu},
      {"rem by zero", rem, 0xFFFFFFF9u, 0, 0xFFFFFFF9u},
      {"remu by zero", remu, 0x80000000u, 0, 0x80000000u},
      {"div overflow", div, 0x80000000u, 0xFFFFFFFFu, 0x80000000u},
      {"rem overflow", rem, 0x80000000u, 0xFFFFFFFFu, 0},
      {"div truncates towards zero", div, 0xFFFFFFF9u, 2, 0xFFFFFFFDu},
      {"rem takes the dividend's sign", rem, 0xFFFFFFF9u, 2, 0xFFFFFFFFu},
      {"divu large", divu, 0xFFFFFFFFu, 2, 0x7FFFFFFFu},
      {"mul wraps", mul, 0x80000001u, 0x80000001u, 0x00000001u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    std::vector<uint32_t> w;
    // li a1, li a2, the operation into a0, then the ecall hands the result to the host as its
    // first argument.
    li_into(w, a1, c.a);
    li_into(w, a2, c.b);
    w.push_back(c.op(a0, a1, a2));
    w.push_back(ecall());
    ASSERT_EQ(run_words(w, 100, host).kind, Kind::Halted);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].args[0], c.expected);
  }
}

TEST(VmMachine, LoadsAndStoresAtTheTopOfMemory) {
  struct Case {
    const char* name;
    uint32_t base;
    uint32_t access;  // the load or store word, base register t0, data register a0
    bool faults;
    uint32_t fault_address;
  };
  // A fault reports the access's computed address, not its first byte past memory: lw at 0xFFFFD
  // spans 0xFFFFD to 0x100000 and faults at 0xFFFFD. Addresses wrap modulo 2^32, so 0xFFFFFFFF + 1
  // is byte 0 and 0 - 1 is 0xFFFFFFFF, and unaligned accesses inside memory are allowed.
  const Case cases[] = {
      {"lw at 0xFFFFD", 0xFFFFD, lw(a0, t0, 0), true, 0xFFFFD},
      {"lw at 0xFFFFC", 0xFFFFC, lw(a0, t0, 0), false, 0},
      {"lw at an odd address", 0x20001, lw(a0, t0, 0), false, 0},
      {"lh at 0xFFFFF", 0xFFFFF, lh(a0, t0, 0), true, 0xFFFFF},
      {"lhu at 0xFFFFE", 0xFFFFE, lhu(a0, t0, 0), false, 0},
      {"lb at 0xFFFFF", 0xFFFFF, lb(a0, t0, 0), false, 0},
      {"lbu at 0x100000", 0xFFFFF, lbu(a0, t0, 1), true, 0x100000},
      {"sw at 0xFFFFD", 0xFFFFD, sw(a0, t0, 0), true, 0xFFFFD},
      {"sw at 0xFFFFC", 0xFFFFC, sw(a0, t0, 0), false, 0},
      {"sh at 0xFFFFF", 0xFFFFF, sh(a0, t0, 0), true, 0xFFFFF},
      {"sb at 0xFFFFF", 0xFFFFF, sb(a0, t0, 0), false, 0},
      {"address wraps below zero", 0, lw(a0, t0, -1), true, 0xFFFFFFFF},
      {"address wraps above 2^32", 0xFFFFFFFF, lb(a0, t0, 1), false, 0},
      {"address far above memory", 0x80000000, sb(a0, t0, 0), true, 0x80000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    std::vector<uint32_t> w;
    // Two li pairs and the access: five units when the access faults, since the faulting
    // instruction still takes its unit.
    li_into(w, t0, c.base);
    li_into(w, a0, 0x5A);
    w.push_back(c.access);
    w.push_back(ecall());
    RunOutcome out = run_words(w, 100, host);
    if (c.faults) {
      ASSERT_EQ(out.kind, Kind::MemoryFault);
      EXPECT_EQ(out.address, c.fault_address);
      char expected[64];
      std::snprintf(expected, sizeof expected, "memory fault at 0x%x", c.fault_address);
      EXPECT_EQ(text(failure_message(out)), expected);
      EXPECT_EQ(out.gas_used, 5u);
    } else {
      EXPECT_EQ(out.kind, Kind::Halted);
    }
  }
}

// The store puts EF CD AB 89 at 0x20001 to 0x20004; each load reads a slice of them, and the last
// reads 0x20000 to 0x20003, whose first byte was never written.
TEST(VmMachine, MisalignedLoadsAndStoresAreLittleEndian) {
  ScriptedHost host;
  std::vector<uint32_t> w;
  li_into(w, t0, 0x20001);
  li_into(w, t1, 0x89ABCDEF);
  w.insert(w.end(), {sw(t1, t0, 0), lw(a0, t0, 0), lhu(a1, t0, 1), lh(a2, t0, 1), lb(a3, t0, 3), lbu(a4, t0, 3),
                     lw(a5, t0, -1), ecall()});
  ASSERT_EQ(run_words(w, 100, host).kind, Kind::Halted);
  // Registers a0 to a5 arrive as args[0] to args[5]; lh and lb sign-extend their slices, lhu and
  // lbu do not.
  const HostArgs& r = host.calls.at(0).args;
  EXPECT_EQ(r[0], 0x89ABCDEFu);
  EXPECT_EQ(r[1], 0xABCDu);
  EXPECT_EQ(r[2], 0xFFFFABCDu);
  EXPECT_EQ(r[3], 0xFFFFFF89u);
  EXPECT_EQ(r[4], 0x89u);
  EXPECT_EQ(r[5], 0xABCDEF00u);
}

TEST(VmMachine, JumpsAndBranchesToMisalignedTargets) {
  struct Case {
    const char* name;
    std::vector<uint32_t> setup;  // runs first
    uint32_t jump;                // then this, at kBase + 4 * setup.size()
    bool bad;                     // BadInstruction carrying `jump`, else reaches the ecall at +8
  };
  // The jump follows two set-up words at kBase and kBase + 4; the marker sits 4 bytes after it and
  // the ecall 8 bytes after it.
  const uint32_t at = kBase + 8;  // where the jump sits after a two-word set-up
  auto load_t0 = [](uint32_t value) {
    auto p = li(t0, value);
    return std::vector<uint32_t>{p.hi, p.lo};
  };
  // Targets that are not a multiple of four are rejected: jalr clears only bit 0 of rs1 + offset,
  // so ...11 becomes ...10 and still fails while ...01 becomes at + 8, the ecall. A jal linking to
  // x0 is checked too, an untaken branch does not test its target, and a negative offset counts
  // back from the branch.
  const Case cases[] = {
      {"jalr to ...10", load_t0(at + 10), jalr(ra, t0, 0), true},
      {"jalr to ...11: bit 0 cleared, still misaligned", load_t0(at + 11), jalr(ra, t0, 0), true},
      {"jalr to ...01: bit 0 cleared", load_t0(at + 9), jalr(ra, t0, 0), false},
      {"jalr with a negative offset to ...10", load_t0(at + 20), jalr(ra, t0, -10), true},
      {"jal +6", {addi(t0, zero, 0), addi(t0, zero, 0)}, jal(ra, 6), true},
      {"jal +2 to x0", {addi(t0, zero, 0), addi(t0, zero, 0)}, jal(zero, 2), true},
      {"taken beq +6", {addi(t0, zero, 1), addi(t1, zero, 1)}, beq(t0, t1, 6), true},
      {"untaken beq +6", {addi(t0, zero, 1), addi(t1, zero, 2)}, beq(t0, t1, 6), false},
      {"taken bltu -2", {addi(t0, zero, 1), addi(t1, zero, 2)}, bltu(t0, t1, -2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> w = c.setup;
    w.push_back(c.jump);
    // a1 becomes 1 only if execution falls through the jump.
    w.push_back(addi(a1, zero, 1));  // a fall-through marker
    w.push_back(ecall());
    ScriptedHost host;
    // The budget ends exactly with the jump: a misaligned target is found
    // before the next gas test, so it is a bad instruction, not out of gas.
    RunOutcome out = run_words(w, c.bad ? 3 : 100, host);
    if (c.bad) {
      ASSERT_EQ(out.kind, Kind::BadInstruction);
      // The reported word is the jump itself, not the word at its target.
      EXPECT_EQ(out.word, c.jump);
      char expected[64];
      std::snprintf(expected, sizeof expected, "bad instruction 0x%x", c.jump);
      EXPECT_EQ(text(failure_message(out)), expected);
      EXPECT_EQ(out.gas_used, 3u);
    } else {
      EXPECT_EQ(out.kind, Kind::Halted);
    }
  }
}

TEST(VmMachine, JalrComputesTheTargetBeforeWritingTheLink) {
  ScriptedHost host;
  // jalr t0, 12(t0) with t0 = the address before the jalr: skips the
  // marker, and t0 becomes the address after the jalr.
  std::vector<uint32_t> w = {auipc(t0, 0), jalr(t0, t0, 12), addi(a1, zero, 1), addi(a0, t0, 0), ecall()};
  // auipc at 0x1000 sets t0 = 0x1000; the jalr at 0x1004 targets 0x100C, skipping the marker, and
  // links 0x1008. Had the link been written first, the target would be 0x1014, past the ecall at
  // 0x1010.
  ASSERT_EQ(run_words(w, 100, host).kind, Kind::Halted);
  EXPECT_EQ(host.calls.at(0).args[0], kBase + 8);
  EXPECT_EQ(host.calls.at(0).args[1], 0u);
}

TEST(VmMachine, WritesToX0AreDiscarded) {
  ScriptedHost host;
  // Each instruction names x0 as its destination; the lw reads 0xFFFE0 inside memory and jal zero,
  // 4 just goes on to the next word, so add a0, zero, zero yields 0 only if x0 stayed zero
  // throughout.
  std::vector<uint32_t> w = {addi(zero, zero, 5), lui(zero, 0x12345), auipc(zero, 1), lw(zero, sp, -16),
                             jal(zero, 4), add(a0, zero, zero), addi(a1, zero, 0), ecall()};
  ASSERT_EQ(run_words(w, 100, host).kind, Kind::Halted);
  EXPECT_EQ(host.calls.at(0).args[0], 0u);
  EXPECT_EQ(host.calls.at(0).args[1], 0u);
}

TEST(VmMachine, RunningOffTheEndOfMemory) {
  // base 0xFFFF8 leaves room for exactly two words below the top of memory at 0x100000.
  const uint32_t base = 0xFFFF8;
  const std::vector<uint32_t> two = {addi(a0, zero, 1), addi(a0, zero, 2)};
  {
    ScriptedHost host;
    // Both words run, then the fetch at 0x100000 faults.
    RunOutcome out = run_words(two, 100, host, base);
    EXPECT_EQ(out.kind, Kind::MemoryFault);
    EXPECT_EQ(out.address, 0x100000u);
    EXPECT_EQ(out.gas_used, 3u);  // the failed fetch took its unit
  }
  {
    ScriptedHost host;
    // Budget 2: the gas test before that third fetch fails first, so out of gas is reported
    // instead of the fault.
    RunOutcome out = run_words(two, 2, host, base);
    EXPECT_EQ(out.kind, Kind::OutOfGas);
    EXPECT_EQ(out.gas_used, 2u);
  }
  {
    ScriptedHost host;
    // jalr zero, zero, -4 computes 0 - 4 = 0xFFFFFFFC, and the fetch there faults at that address.
    RunOutcome out = run_words({jalr(zero, zero, -4)}, 100, host);
    EXPECT_EQ(out.kind, Kind::MemoryFault);
    EXPECT_EQ(text(failure_message(out)), "memory fault at 0xfffffffc");
  }
}

TEST(VmMachine, InvalidEncodings) {
  struct Case {
    const char* name;
    uint32_t word;
  };
  // Many words take a valid builder word and OR bits into its funct3 field (from bit 12) or funct7
  // field (from bit 25); the rest are whole encodings outside what the machine runs, such as
  // ebreak, CSR access, compressed and longer-than-32-bit forms.
  const Case cases[] = {
      {"all zero", 0x00000000},
      {"all ones", 0xFFFFFFFF},
      {"compressed c.li a0, 0", 0x00004501},
      {"compressed pair", 0x45014501},
      {"low bits 10", 0x00000012},
      {"ebreak", 0x00100073},
      {"ecall with rd set", 0x000000F3},
      {"ecall with rs1 set", 0x00008073},
      {"csrrs rdcycle", 0xC0002573},
      {"csrrw", 0x34011073},
      {"mret", 0x30200073},
      {"wfi", 0x10500073},
      {"jalr funct3 1", jalr(ra, t0, 0) | (1 << 12)},
      {"jalr funct3 4", jalr(ra, t0, 0) | (4 << 12)},
      {"branch funct3 2", beq(a0, a1, 8) | (2 << 12)},
      {"branch funct3 3", beq(a0, a1, 8) | (3 << 12)},
      {"load funct3 3 (ld)", lw(a0, sp, 0) | (1 << 12)},
      {"load funct3 6 (lwu)", lw(a0, sp, 0) | (4 << 12)},
      {"load funct3 7", lw(a0, sp, 0) | (5 << 12)},
      {"store funct3 3 (sd)", sw(a0, sp, 0) | (1 << 12)},
      {"store funct3 4", sw(a0, sp, 0) | (6 << 12)},
      {"store funct3 7", sw(a0, sp, 0) | (5 << 12)},
      {"slli with funct7 1 (an RV64 shift by 33)", slli(a0, a0, 1) | (1u << 25)},
      {"slli with funct7 0x20", slli(a0, a0, 1) | (0x20u << 25)},
      {"srli with funct7 1", srli(a0, a0, 1) | (1u << 25)},
      {"srai with funct7 0x21", srai(a0, a0, 1) | (1u << 25)},
      {"srai with funct7 0x30", srli(a0, a0, 1) | (0x30u << 25)},
      {"add with funct7 2", add(a0, a0, a1) | (2u << 25)},
      {"sll with funct7 0x20", add(a0, a0, a1) | (0x20u << 25) | (1 << 12)},
      {"xor with funct7 0x20", add(a0, a0, a1) | (0x20u << 25) | (4 << 12)},
      {"and with funct7 0x20", add(a0, a0, a1) | (0x20u << 25) | (7 << 12)},
      {"slt with funct7 0x40", add(a0, a0, a1) | (0x40u << 25) | (2 << 12)},
      {"OP-32 (addw)", 0x00B5053B},
      {"OP-IMM-32 (addiw)", 0x0015051B},
      {"AMO (amoadd.w)", 0x00B5252F},
      {"LOAD-FP (flw)", 0x00052507},
      {"STORE-FP (fsw)", 0x00A52027},
      {"OP-FP (fadd.s)", 0x00B57553},
      {"MADD", 0x00B50543},
      {"custom-0", 0x0000000B},
      {"custom-1", 0x0000002B},
      {"reserved 0x57 (OP-V)", 0x00000057},
      {"48-bit prefix", 0x0000001F},
      {"64-bit prefix", 0x0000003F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    // The bad word comes first, so it costs the run's only unit of gas and the ecall is never
    // reached.
    RunOutcome out = run_words({c.word, ecall()}, 100, host);
    ASSERT_EQ(out.kind, Kind::BadInstruction);
    EXPECT_EQ(out.word, c.word);
    char expected[64];
    std::snprintf(expected, sizeof expected, "bad instruction 0x%x", c.word);
    EXPECT_EQ(text(failure_message(out)), expected);
    EXPECT_EQ(out.gas_used, 1u);
    EXPECT_TRUE(host.calls.empty());
  }
}

TEST(VmMachine, FenceIsANoOpWhateverItsFields) {
  ScriptedHost host;
  // Five fence words with differing fields, then addi and ecall: seven instructions for seven
  // units, so each fence runs as one ordinary instruction.
  RunOutcome out = run_words({fence(), 0x0000100F, 0x8330000F, 0xFFFFF00F, 0x0000700F, addi(a0, zero, 3), ecall()},
                             100, host);
  ASSERT_EQ(out.kind, Kind::Halted);
  EXPECT_EQ(host.calls.at(0).args[0], 3u);
  EXPECT_EQ(out.gas_used, 7u);
}

TEST(VmMachine, CodeMayRewriteItselfAndTheNewWordRuns) {
  // The last slot holds an invalid zero word until the program stores
  // `addi a0, zero, 77` over it.
  ScriptedHost host;
  std::vector<uint32_t> w;
  // li loads the encoding of addi a0, zero, 77 into t1 as plain data.
  li_into(w, t1, addi(a0, zero, 77));
  // auipc at 0x1008 gives t0 = 0x1008, so the sw writes at 0x1018, the zero slot after the two a1
  // addis, before that slot is fetched.
  w.insert(w.end(), {auipc(t0, 0), sw(t1, t0, 16), addi(a1, zero, 2), addi(a1, zero, 3), 0x00000000, ecall()});
  RunOutcome out = run_words(w, 100, host);
  ASSERT_EQ(out.kind, Kind::Halted) << text(failure_message(out));
  EXPECT_EQ(host.calls.at(0).args[0], 77u);
}

TEST(VmMachine, EveryRunStartsFromFreshMemory) {
  // Each run increments a word in memory and reports it.
  std::vector<uint32_t> w;
  // 0x30000 lies outside the loaded program and starts at zero; both runs must report 1, so
  // nothing stored by the first run survives into the second.
  li_into(w, t0, 0x30000);
  w.insert(w.end(), {lw(a0, t0, 0), addi(a0, a0, 1), sw(a0, t0, 0), ecall()});
  const auto program = test::make_program(w);
  for (int i = 0; i < 2; ++i) {
    ScriptedHost host;
    ASSERT_EQ(run(program, 100, host, nullptr).kind, Kind::Halted);
    EXPECT_EQ(host.calls.at(0).args[0], 1u);
  }
}

TEST(VmMachine, FailureMessages) {
  // Builds an outcome with only its kind set and every other field at its default.
  auto make = [](Kind kind) {
    RunOutcome o;
    o.kind = kind;
    return o;
  };
  struct Case {
    RunOutcome outcome;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({make(Kind::Halted), ""});
  cases.push_back({make(Kind::OutOfGas), "out of gas"});
  RunOutcome o = make(Kind::BadProgram);
  o.message = "too large";
  cases.push_back({o, "bad program: too large"});
  // Words print as lowercase hex without leading zeros.
  for (auto [word, hex] : {std::pair<uint32_t, const char*>{0, "0x0"}, {0x4501, "0x4501"}, {0xDEADBEEF, "0xdeadbeef"},
                           {0x00100073, "0x100073"}, {0x10, "0x10"}}) {
    o = make(Kind::BadInstruction);
    o.word = word;
    cases.push_back({o, std::string("bad instruction ") + hex});
  }
  for (auto [address, hex] : {std::pair<uint32_t, const char*>{0xFFFFD, "0xffffd"}, {0, "0x0"},
                              {0xFFFFFFFF, "0xffffffff"}, {0x100000, "0x100000"}}) {
    o = make(Kind::MemoryFault);
    o.address = address;
    cases.push_back({o, std::string("memory fault at ") + hex});
  }
  // Reverted text is the revert data byte for byte, NUL and 0xC3 included; host errors print their
  // message unchanged.
  o = make(Kind::Reverted);
  o.data = {'a', 0, 0xC3, 'z'};
  cases.push_back({o, std::string("a\0\xC3z", 4)});
  o = make(Kind::HostError);
  o.message = "unknown request";
  cases.push_back({o, "unknown request"});
  for (const Case& c : cases) EXPECT_EQ(text(failure_message(c.outcome)), c.expected);
}

// Where a run ended is reported beside the failure text, never inside it:
// the text is what receipts store.
TEST(VmMachine, FailureDetailNamesThePcAndTheHostCall) {
  ScriptedHost host;
  // Call 0 halts, call 3 faults at its first argument, call 99 is a host error and any other
  // number continues.
  host.answer = [](const ScriptedHost::Call& c, Memory, uint64_t&) {
    if (c.number == 0) return HostAnswer::halt({});
    if (c.number == 3) return HostAnswer::memory_fault(c.args[0]);
    if (c.number == 99) return HostAnswer::host_error("unknown request");
    return HostAnswer::proceed(0);
  };
  struct Case {
    std::vector<uint32_t> words;
    std::string message;
    std::string detail;
  };
  const std::vector<Case> cases = {
      // `ret` from the entry point: ra starts at 0, so the run lands on
      // address 0, which holds nothing.
      {{addi(a0, zero, 1), jalr(zero, ra, 0)},
       "bad instruction 0x0",
       "bad instruction 0x0 at pc 0x0: the entry point returned; end a run with the return call (host call 0)"},
      // A compressed word (c.addi sp, -16; c.sw ...) in the second slot.
      {{addi(a0, zero, 1), 0xc6067179},
       "bad instruction 0xc6067179",
       "bad instruction 0xc6067179 at pc 0x1004: a compressed instruction; build with -march=rv32im (no C "
       "extension)"},
      // A jump past the loaded code.
      {{addi(a0, zero, 1), jal(zero, 0x1000)},
       "bad instruction 0x0",
       "bad instruction 0x0 at pc 0x2004: zero bytes, no code here"},
      {{addi(a0, zero, 1), addi(a1, zero, -1), lw(a2, a1, 0)},
       "memory fault at 0xffffffff",
       "memory fault at 0xffffffff at pc 0x1008"},
      {{addi(a7, zero, 99), ecall()}, "unknown request", "unknown request at pc 0x1004 in host call 99 (unknown)"},
      {{addi(a7, zero, 3), addi(a0, zero, -16), ecall()},
       "memory fault at 0xfffffff0",
       "memory fault at 0xfffffff0 at pc 0x1008 in host call 3 (storage read)"},
      // A host call that went on does not colour a later fault.
      {{addi(a7, zero, 5), ecall(), 0xFFFFFFFF},
       "bad instruction 0xffffffff",
       "bad instruction 0xffffffff at pc 0x1008"},
  };
  // Each case checks both the short text and the longer detail, which adds the pc and, for
  // failures during a host call, its number and a name.
  for (const Case& c : cases) {
    RunOutcome out = run_words(c.words, 1000, host);
    EXPECT_EQ(text(failure_message(out)), c.message);
    EXPECT_EQ(failure_detail(out), c.detail);
  }
  // A run that halted normally has an empty detail.
  RunOutcome halted = run_words({addi(a7, zero, 0), ecall()}, 10, host);
  ASSERT_TRUE(halted.ok());
  EXPECT_EQ(failure_detail(halted), "");
}

// The traced interpreter sees every instruction in order and ends exactly
// as the plain one does.
TEST(VmMachine, TracedRunsEndAsPlainRuns) {
  // Records the pc and word passed for each traced instruction.
  struct Recorder : Tracer {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    void instruction(uint32_t pc, uint32_t word) override { seen.emplace_back(pc, word); }
  };
  const std::vector<uint32_t> words = {addi(t0, zero, 3), addi(t0, t0, -1), bne(t0, zero, -4), addi(a7, zero, 1),
                                       ecall()};
  // Budget 3 stops inside the loop and 100 lets it finish; either way the traced run must match
  // kind, gas and final pc, and it must record one instruction per unit of gas, so the instruction
  // refused for lack of gas is never traced.
  for (uint64_t gas : {uint64_t{3}, uint64_t{100}}) {
    ScriptedHost plain_host, traced_host;
    Recorder recorder;
    RunOutcome plain = run_words(words, gas, plain_host);
    RunOutcome traced = run(test::make_program(words, kBase), gas, traced_host, nullptr, &recorder);
    EXPECT_EQ(traced.kind, plain.kind);
    EXPECT_EQ(traced.gas_used, plain.gas_used);
    EXPECT_EQ(traced.pc, plain.pc);
    EXPECT_EQ(recorder.seen.size(), plain.gas_used);
  }
  Recorder recorder;
  ScriptedHost host;
  run(test::make_program(words, kBase), 100, host, nullptr, &recorder);
  ASSERT_EQ(recorder.seen.size(), 9u);  // 1 + 3 x (addi, bne) + addi + ecall
  EXPECT_EQ(recorder.seen[0], std::make_pair(kBase, words[0]));
  // seen[1] and seen[2] are the loop's first addi and bne; seen[3] is its second pass, back at
  // kBase + 4.
  EXPECT_EQ(recorder.seen[3], std::make_pair(kBase + 4, words[1]));
  EXPECT_EQ(recorder.seen[8], std::make_pair(kBase + 16, ecall()));
}

}  // namespace
}  // namespace z1::vm
