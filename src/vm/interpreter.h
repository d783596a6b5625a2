// The interpreter loop itself, shared by the plain and the traced run.
// Internal to the machine: each of machine.cpp (plain) and
// machine_traced.cpp (traced) instantiates it once, so the plain loop is
// compiled and laid out on its own, exactly as if the traced one did not
// exist.
#pragma once

#include <cstring>

#include "vm/fault.h"
#include "vm/machine.h"

namespace z1::vm::detail {

// RV32 opcodes (the low seven bits; the two low bits of every 32-bit
// instruction are 0b11, so compressed words fall into the default case).
enum : uint32_t {
  kLoad = 0x03,
  kMiscMem = 0x0F,
  kOpImm = 0x13,
  kAuipc = 0x17,
  kStore = 0x23,
  kOp = 0x33,
  kLui = 0x37,
  kBranch = 0x63,
  kJalr = 0x67,
  kJal = 0x6F,
  kSystem = 0x73,
};

inline uint32_t imm_i(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(w) >> 20); }
inline uint32_t imm_s(uint32_t w) {
  return static_cast<uint32_t>((static_cast<int32_t>(w) >> 20) & ~31) | ((w >> 7) & 31);
}
inline uint32_t imm_b(uint32_t w) {
  return static_cast<uint32_t>(static_cast<int32_t>(w & 0x80000000u) >> 19) | ((w << 4) & 0x800u) |
         ((w >> 20) & 0x7E0u) | ((w >> 7) & 0x1Eu);
}
inline uint32_t imm_j(uint32_t w) {
  return static_cast<uint32_t>(static_cast<int32_t>(w & 0x80000000u) >> 11) | (w & 0xFF000u) |
         ((w >> 9) & 0x800u) | ((w >> 20) & 0x7FEu);
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The M extension's division rules: x / 0 = all ones, x % 0 = x, and the
// most negative value / -1 = itself with remainder 0.
inline uint32_t div_s(uint32_t a, uint32_t b) {
  if (b == 0) return 0xFFFFFFFFu;
  if (a == 0x80000000u && b == 0xFFFFFFFFu) return a;
  return static_cast<uint32_t>(static_cast<int32_t>(a) / static_cast<int32_t>(b));
}
inline uint32_t rem_s(uint32_t a, uint32_t b) {
  if (b == 0) return a;
  if (a == 0x80000000u && b == 0xFFFFFFFFu) return 0;
  return static_cast<uint32_t>(static_cast<int32_t>(a) % static_cast<int32_t>(b));
}

// What the interpreter does after an ECALL. Plain values only: the dispatch
// loop leaves handlers through computed jumps, which do not run destructors,
// so nothing with one (the host's answer with its byte vector and message)
// may be alive in the loop when it jumps.
struct EcallStep {
  enum class Next : uint8_t { Continue, Done, OutOfGas, MemoryFault };
  Next next = Next::Done;
  uint32_t a0 = 0;
};

// Hands one ECALL to the host. The answer lives and dies in this frame; what
// a run keeps of it (output, message, fault address) goes into `out`. Not
// inlined so that the answer's frame can never be merged into the loop's.
[[gnu::noinline]] inline EcallStep system_call(Host& host, void* context, const uint32_t (&x)[32], uint8_t* mem,
                                        uint64_t& gas, RunOutcome& out) {
  const uint64_t before = gas;
  const HostArgs args = {x[10], x[11], x[12], x[13], x[14], x[15]};
  HostAnswer answer = host.host_call(context, x[17], args, Memory(mem), gas);
  if (gas > before) machine_fault_stop("host raised the gas");
  EcallStep step;
  switch (answer.kind) {
    case HostAnswer::Kind::Continue:
      step.next = EcallStep::Next::Continue;
      step.a0 = answer.value;
      break;
    case HostAnswer::Kind::Halt:
      out.kind = RunOutcome::Kind::Halted;
      out.data = std::move(answer.bytes);
      break;
    case HostAnswer::Kind::Revert:
      out.kind = RunOutcome::Kind::Reverted;
      out.data = std::move(answer.bytes);
      break;
    case HostAnswer::Kind::OutOfGas:
      gas = 0;
      step.next = EcallStep::Next::OutOfGas;
      break;
    case HostAnswer::Kind::MemoryFault:
      out.address = answer.value;
      step.next = EcallStep::Next::MemoryFault;
      break;
    case HostAnswer::Kind::HostError:
      out.kind = RunOutcome::Kind::HostError;
      out.message = std::move(answer.message);
      break;
  }
  return step;
}

// Threaded dispatch: every instruction is fetched and decoded afresh from
// memory (so code that rewrites itself needs no special care), and each
// handler ends with its own copy of the fetch-and-dispatch step, which lets
// the processor predict the next handler per site. The dispatch index is
// the opcode together with funct3, so most instructions reach their handler
// with one indirect jump. pc, gas and the memory base stay in locals so the
// compiler can keep them in machine registers. x[0] is re-zeroed after each
// write instead of testing rd on every write. Uses GCC/Clang labels as
// values. kTraced adds the tracer's call to the dispatch step and nothing
// else, so both forms charge and end alike.
template <bool kTraced>
[[gnu::noinline]] RunOutcome interpret(LoadedImage& image, uint64_t budget, Host& host, void* context, Tracer* tracer) {
  using Kind = RunOutcome::Kind;
  uint8_t* const mem = image.memory.data();
  uint32_t x[32] = {};
  x[2] = kStackStart;
  uint32_t pc = image.entry;
  uint64_t gas = budget;
  RunOutcome out;
  uint32_t w = 0;

  // Index: opcode (7 bits) | funct3 << 7.
  const void* table[1024];
  for (auto& t : table) t = &&op_invalid;
  auto set = [&table](uint32_t opcode, uint32_t f3, const void* label) { table[opcode | f3 << 7] = label; };
  for (uint32_t f3 = 0; f3 < 8; ++f3) {
    set(kLui, f3, &&op_lui);
    set(kAuipc, f3, &&op_auipc);
    set(kJal, f3, &&op_jal);
    set(kMiscMem, f3, &&op_fence);
  }
  set(kJalr, 0, &&op_jalr);
  set(kBranch, 0, &&op_beq);
  set(kBranch, 1, &&op_bne);
  set(kBranch, 4, &&op_blt);
  set(kBranch, 5, &&op_bge);
  set(kBranch, 6, &&op_bltu);
  set(kBranch, 7, &&op_bgeu);
  set(kLoad, 0, &&op_lb);
  set(kLoad, 1, &&op_lh);
  set(kLoad, 2, &&op_lw);
  set(kLoad, 4, &&op_lbu);
  set(kLoad, 5, &&op_lhu);
  set(kStore, 0, &&op_sb);
  set(kStore, 1, &&op_sh);
  set(kStore, 2, &&op_sw);
  set(kOpImm, 0, &&op_addi);
  set(kOpImm, 1, &&op_slli);
  set(kOpImm, 2, &&op_slti);
  set(kOpImm, 3, &&op_sltiu);
  set(kOpImm, 4, &&op_xori);
  set(kOpImm, 5, &&op_srli_srai);
  set(kOpImm, 6, &&op_ori);
  set(kOpImm, 7, &&op_andi);
  set(kOp, 0, &&op_add_sub_mul);
  set(kOp, 1, &&op_sll_mulh);
  set(kOp, 2, &&op_slt_mulhsu);
  set(kOp, 3, &&op_sltu_mulhu);
  set(kOp, 4, &&op_xor_div);
  set(kOp, 5, &&op_srl_sra_divu);
  set(kOp, 6, &&op_or_rem);
  set(kOp, 7, &&op_and_remu);
  set(kSystem, 0, &&op_system);

#define RD x[(w >> 7) & 31]
#define RS1 x[(w >> 15) & 31]
#define RS2 x[(w >> 20) & 31]
#define F7 (w >> 25)
#define DISPATCH()                                  \
  do {                                              \
    if (gas == 0) goto out_of_gas;                  \
    --gas;                                          \
    if (pc > kMemorySize - 4) goto fetch_fault;     \
    w = load32(mem + pc);                           \
    if constexpr (kTraced) tracer->instruction(pc, w); \
    goto* table[(w & 0x7F) | ((w >> 5) & 0x380)];   \
  } while (0)
#define WRITE(value)  \
  do {                \
    RD = (value);     \
    x[0] = 0;         \
    pc += 4;          \
    DISPATCH();       \
  } while (0)
#define JUMP(target)                          \
  do {                                        \
    const uint32_t t_ = (target);             \
    if (t_ & 3) goto bad_instruction;         \
    pc = t_;                                  \
    DISPATCH();                               \
  } while (0)
#define BRANCH(cond)                              \
  do {                                            \
    if (cond) JUMP(pc + imm_b(w));                \
    pc += 4;                                      \
    DISPATCH();                                   \
  } while (0)
#define LOAD(size, expr)                                 \
  do {                                                   \
    const uint32_t addr = RS1 + imm_i(w);                \
    if (addr > kMemorySize - (size)) {                   \
      out.address = addr;                                \
      goto memory_fault;                                 \
    }                                                    \
    const uint8_t* p = mem + addr;                       \
    WRITE(expr);                                         \
  } while (0)
#define STORE(size)                                      \
  do {                                                   \
    const uint32_t addr = RS1 + imm_s(w);                \
    if (addr > kMemorySize - (size)) {                   \
      out.address = addr;                                \
      goto memory_fault;                                 \
    }                                                    \
    const uint32_t v = RS2;                              \
    std::memcpy(mem + addr, &v, (size));                 \
    pc += 4;                                             \
    DISPATCH();                                          \
  } while (0)

  DISPATCH();

op_lui:
  WRITE(w & 0xFFFFF000u);
op_auipc:
  WRITE(pc + (w & 0xFFFFF000u));
op_jal: {
  const uint32_t target = pc + imm_j(w);
  if (target & 3) goto bad_instruction;
  RD = pc + 4;
  x[0] = 0;
  pc = target;
  DISPATCH();
}
op_jalr: {
  const uint32_t target = (RS1 + imm_i(w)) & ~1u;
  if (target & 3) goto bad_instruction;
  RD = pc + 4;  // after the target: rd may equal rs1
  x[0] = 0;
  pc = target;
  DISPATCH();
}
op_beq:
  BRANCH(RS1 == RS2);
op_bne:
  BRANCH(RS1 != RS2);
op_blt:
  BRANCH(static_cast<int32_t>(RS1) < static_cast<int32_t>(RS2));
op_bge:
  BRANCH(static_cast<int32_t>(RS1) >= static_cast<int32_t>(RS2));
op_bltu:
  BRANCH(RS1 < RS2);
op_bgeu:
  BRANCH(RS1 >= RS2);
op_lb:
  LOAD(1, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p))));
op_lh:
  LOAD(2, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(load16(p)))));
op_lw:
  LOAD(4, load32(p));
op_lbu:
  LOAD(1, *p);
op_lhu:
  LOAD(2, load16(p));
op_sb:
  STORE(1);
op_sh:
  STORE(2);
op_sw:
  STORE(4);
op_addi:
  WRITE(RS1 + imm_i(w));
op_slti:
  WRITE(static_cast<int32_t>(RS1) < static_cast<int32_t>(imm_i(w)));
op_sltiu:
  WRITE(RS1 < imm_i(w));
op_xori:
  WRITE(RS1 ^ imm_i(w));
op_ori:
  WRITE(RS1 | imm_i(w));
op_andi:
  WRITE(RS1 & imm_i(w));
op_slli:
  if (F7 != 0) goto bad_instruction;
  WRITE(RS1 << ((w >> 20) & 31));
op_srli_srai:
  if (F7 == 0) WRITE(RS1 >> ((w >> 20) & 31));
  if (F7 == 0x20) WRITE(static_cast<uint32_t>(static_cast<int32_t>(RS1) >> ((w >> 20) & 31)));
  goto bad_instruction;
op_add_sub_mul:
  if (F7 == 0) WRITE(RS1 + RS2);
  if (F7 == 0x20) WRITE(RS1 - RS2);
  if (F7 == 1) WRITE(RS1 * RS2);
  goto bad_instruction;
op_sll_mulh:
  if (F7 == 0) WRITE(RS1 << (RS2 & 31));
  if (F7 == 1) {
    WRITE(static_cast<uint32_t>(
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(RS1)) * static_cast<int32_t>(RS2)) >> 32));
  }
  goto bad_instruction;
op_slt_mulhsu:
  if (F7 == 0) WRITE(static_cast<int32_t>(RS1) < static_cast<int32_t>(RS2));
  if (F7 == 1) {
    WRITE(static_cast<uint32_t>(
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(RS1)) * static_cast<int64_t>(RS2)) >> 32));
  }
  goto bad_instruction;
op_sltu_mulhu:
  if (F7 == 0) WRITE(RS1 < RS2);
  if (F7 == 1) WRITE(static_cast<uint32_t>((static_cast<uint64_t>(RS1) * RS2) >> 32));
  goto bad_instruction;
op_xor_div:
  if (F7 == 0) WRITE(RS1 ^ RS2);
  if (F7 == 1) WRITE(div_s(RS1, RS2));
  goto bad_instruction;
op_srl_sra_divu:
  if (F7 == 0) WRITE(RS1 >> (RS2 & 31));
  if (F7 == 0x20) WRITE(static_cast<uint32_t>(static_cast<int32_t>(RS1) >> (RS2 & 31)));
  if (F7 == 1) WRITE(RS2 == 0 ? 0xFFFFFFFFu : RS1 / RS2);
  goto bad_instruction;
op_or_rem:
  if (F7 == 0) WRITE(RS1 | RS2);
  if (F7 == 1) WRITE(rem_s(RS1, RS2));
  goto bad_instruction;
op_and_remu:
  if (F7 == 0) WRITE(RS1 & RS2);
  if (F7 == 1) WRITE(RS2 == 0 ? RS1 : RS1 % RS2);
  goto bad_instruction;
op_fence:
  // FENCE, FENCE.I: one hart, and every fetch reads memory afresh.
  pc += 4;
  DISPATCH();
op_system: {
  if (w != kEcallWord) goto bad_instruction;
  out.host_call = x[17];
  const EcallStep step = system_call(host, context, x, mem, gas, out);
  switch (step.next) {
    case EcallStep::Next::Continue:
      out.host_call.reset();
      x[10] = step.a0;
      pc += 4;
      DISPATCH();
    case EcallStep::Next::Done:
      goto done;
    case EcallStep::Next::OutOfGas:
      goto out_of_gas;
    case EcallStep::Next::MemoryFault:
      goto memory_fault;
  }
  goto done;
}
op_invalid:
bad_instruction:
  out.kind = Kind::BadInstruction;
  out.word = w;
  goto done;
fetch_fault:
  out.address = pc;
memory_fault:
  out.kind = Kind::MemoryFault;
  goto done;
out_of_gas:
  out.kind = Kind::OutOfGas;
done:
  out.gas_used = budget - gas;
  out.pc = pc;
  out.returned_from_entry = !out.ok() && pc == 0 && x[1] == 0 && image.entry != 0;
  return out;

#undef RD
#undef RS1
#undef RS2
#undef F7
#undef DISPATCH
#undef WRITE
#undef JUMP
#undef BRANCH
#undef LOAD
#undef STORE
}

}  // namespace z1::vm::detail

namespace z1::vm {
// The traced loop, compiled in machine_traced.cpp alone.
RunOutcome run_traced(LoadedImage& image, uint64_t budget, Host& host, void* context, Tracer* tracer);
}  // namespace z1::vm
