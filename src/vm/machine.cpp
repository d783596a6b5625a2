#include "vm/machine.h"

#include <bit>
#include <cstring>

#include "vm/fault.h"

namespace z1::vm {

static_assert(std::endian::native == std::endian::little, "the interpreter reads memory in host byte order");

namespace {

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

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_hex(std::vector<uint8_t>& out, uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  append(out, "0x");
  int shift = 28;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(static_cast<uint8_t>(kDigits[(value >> shift) & 0xF]));
}

}  // namespace

std::vector<uint8_t> failure_message(const RunOutcome& outcome) {
  std::vector<uint8_t> out;
  switch (outcome.kind) {
    case RunOutcome::Kind::Halted:
      break;
    case RunOutcome::Kind::Reverted:
      out = outcome.data;
      break;
    case RunOutcome::Kind::OutOfGas:
      append(out, "out of gas");
      break;
    case RunOutcome::Kind::BadProgram:
      append(out, "bad program: ");
      append(out, outcome.message);
      break;
    case RunOutcome::Kind::BadInstruction:
      append(out, "bad instruction ");
      append_hex(out, outcome.word);
      break;
    case RunOutcome::Kind::MemoryFault:
      append(out, "memory fault at ");
      append_hex(out, outcome.address);
      break;
    case RunOutcome::Kind::HostError:
      append(out, outcome.message);
      break;
  }
  return out;
}

RunOutcome run(std::span<const uint8_t> program, uint64_t budget, Host& host, void* context) {
  LoadResult loaded = load(program);
  if (!loaded.ok()) {
    RunOutcome out;
    out.kind = RunOutcome::Kind::BadProgram;
    out.message = std::string(loaded.error);
    return out;
  }
  return run_image(*loaded.image, budget, host, context);
}

// One loop, one switch on the opcode, the word decoded afresh every step.
// pc, gas and the memory base stay in locals so the compiler can keep them
// in machine registers; x[0] is simply re-zeroed after each instruction
// instead of testing rd on every write.
RunOutcome run_image(LoadedImage& image, uint64_t budget, Host& host, void* context) {
  using Kind = RunOutcome::Kind;
  uint8_t* const mem = image.memory.data();
  uint32_t x[32] = {};
  x[2] = kStackStart;
  uint32_t pc = image.entry;
  uint64_t gas = budget;
  RunOutcome out;
  uint32_t w = 0;

  for (;;) {
    if (gas == 0) {
      out.kind = Kind::OutOfGas;
      break;
    }
    --gas;
    if (pc > kMemorySize - 4) {
      out.kind = Kind::MemoryFault;
      out.address = pc;
      break;
    }
    w = load32(mem + pc);
    const uint32_t rd = (w >> 7) & 31;
    const uint32_t f3 = (w >> 12) & 7;
    const uint32_t a = x[(w >> 15) & 31];
    uint32_t next = pc + 4;

    switch (w & 0x7F) {
      case kLui:
        x[rd] = w & 0xFFFFF000u;
        break;
      case kAuipc:
        x[rd] = pc + (w & 0xFFFFF000u);
        break;
      case kJal: {
        const uint32_t target = pc + imm_j(w);
        if (target & 3) goto bad_instruction;
        x[rd] = next;
        next = target;
        break;
      }
      case kJalr: {
        if (f3 != 0) goto bad_instruction;
        const uint32_t target = (a + imm_i(w)) & ~1u;
        if (target & 3) goto bad_instruction;
        x[rd] = next;  // after the target: rd may equal rs1
        next = target;
        break;
      }
      case kBranch: {
        const uint32_t b = x[(w >> 20) & 31];
        bool taken;
        switch (f3) {
          case 0: taken = a == b; break;
          case 1: taken = a != b; break;
          case 4: taken = static_cast<int32_t>(a) < static_cast<int32_t>(b); break;
          case 5: taken = static_cast<int32_t>(a) >= static_cast<int32_t>(b); break;
          case 6: taken = a < b; break;
          case 7: taken = a >= b; break;
          default: goto bad_instruction;
        }
        if (taken) {
          const uint32_t target = pc + imm_b(w);
          if (target & 3) goto bad_instruction;
          next = target;
        }
        break;
      }
      case kLoad: {
        const uint32_t addr = a + imm_i(w);
        switch (f3) {
          case 0:  // LB
            if (addr > kMemorySize - 1) goto memory_fault_addr;
            x[rd] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(mem[addr])));
            break;
          case 1:  // LH
            if (addr > kMemorySize - 2) goto memory_fault_addr;
            x[rd] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(load16(mem + addr))));
            break;
          case 2:  // LW
            if (addr > kMemorySize - 4) goto memory_fault_addr;
            x[rd] = load32(mem + addr);
            break;
          case 4:  // LBU
            if (addr > kMemorySize - 1) goto memory_fault_addr;
            x[rd] = mem[addr];
            break;
          case 5:  // LHU
            if (addr > kMemorySize - 2) goto memory_fault_addr;
            x[rd] = load16(mem + addr);
            break;
          default:
            goto bad_instruction;
        }
        break;
      memory_fault_addr:
        out.kind = Kind::MemoryFault;
        out.address = addr;
        goto done;
      }
      case kStore: {
        const uint32_t addr = a + imm_s(w);
        const uint32_t b = x[(w >> 20) & 31];
        switch (f3) {
          case 0:  // SB
            if (addr > kMemorySize - 1) goto store_fault;
            mem[addr] = static_cast<uint8_t>(b);
            break;
          case 1: {  // SH
            if (addr > kMemorySize - 2) goto store_fault;
            const uint16_t h = static_cast<uint16_t>(b);
            std::memcpy(mem + addr, &h, 2);
            break;
          }
          case 2:  // SW
            if (addr > kMemorySize - 4) goto store_fault;
            std::memcpy(mem + addr, &b, 4);
            break;
          default:
            goto bad_instruction;
        }
        break;
      store_fault:
        out.kind = Kind::MemoryFault;
        out.address = addr;
        goto done;
      }
      case kOpImm: {
        const uint32_t imm = imm_i(w);
        switch (f3) {
          case 0: x[rd] = a + imm; break;
          case 2: x[rd] = static_cast<int32_t>(a) < static_cast<int32_t>(imm); break;
          case 3: x[rd] = a < imm; break;
          case 4: x[rd] = a ^ imm; break;
          case 6: x[rd] = a | imm; break;
          case 7: x[rd] = a & imm; break;
          case 1:  // SLLI
            if ((w >> 25) != 0) goto bad_instruction;
            x[rd] = a << (imm & 31);
            break;
          case 5:  // SRLI / SRAI
            if ((w >> 25) == 0) {
              x[rd] = a >> (imm & 31);
            } else if ((w >> 25) == 0x20) {
              x[rd] = static_cast<uint32_t>(static_cast<int32_t>(a) >> (imm & 31));
            } else {
              goto bad_instruction;
            }
            break;
        }
        break;
      }
      case kOp: {
        const uint32_t b = x[(w >> 20) & 31];
        switch (w >> 25) {
          case 0x00:
            switch (f3) {
              case 0: x[rd] = a + b; break;
              case 1: x[rd] = a << (b & 31); break;
              case 2: x[rd] = static_cast<int32_t>(a) < static_cast<int32_t>(b); break;
              case 3: x[rd] = a < b; break;
              case 4: x[rd] = a ^ b; break;
              case 5: x[rd] = a >> (b & 31); break;
              case 6: x[rd] = a | b; break;
              case 7: x[rd] = a & b; break;
            }
            break;
          case 0x20:
            if (f3 == 0) {
              x[rd] = a - b;
            } else if (f3 == 5) {
              x[rd] = static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31));
            } else {
              goto bad_instruction;
            }
            break;
          case 0x01: {
            const int64_t sa = static_cast<int32_t>(a);
            const int64_t sb = static_cast<int32_t>(b);
            switch (f3) {
              case 0: x[rd] = a * b; break;
              case 1: x[rd] = static_cast<uint32_t>(static_cast<uint64_t>(sa * sb) >> 32); break;
              case 2: x[rd] = static_cast<uint32_t>(static_cast<uint64_t>(sa * static_cast<int64_t>(b)) >> 32); break;
              case 3: x[rd] = static_cast<uint32_t>((static_cast<uint64_t>(a) * b) >> 32); break;
              case 4: x[rd] = div_s(a, b); break;
              case 5: x[rd] = b == 0 ? 0xFFFFFFFFu : a / b; break;
              case 6: x[rd] = rem_s(a, b); break;
              case 7: x[rd] = b == 0 ? a : a % b; break;
            }
            break;
          }
          default:
            goto bad_instruction;
        }
        break;
      }
      case kMiscMem:
        break;  // FENCE, FENCE.I: a single hart with no caches to order
      case kSystem: {
        if (w != kEcallWord) goto bad_instruction;
        const uint64_t before = gas;
        const HostArgs args = {x[10], x[11], x[12], x[13], x[14], x[15]};
        HostAnswer answer = host.host_call(context, x[17], args, Memory(mem), gas);
        if (gas > before) machine_fault_stop("host raised the gas");
        switch (answer.kind) {
          case HostAnswer::Kind::Continue:
            x[10] = answer.value;
            break;
          case HostAnswer::Kind::Halt:
            out.kind = Kind::Halted;
            out.data = std::move(answer.bytes);
            goto done;
          case HostAnswer::Kind::Revert:
            out.kind = Kind::Reverted;
            out.data = std::move(answer.bytes);
            goto done;
          case HostAnswer::Kind::OutOfGas:
            gas = 0;
            out.kind = Kind::OutOfGas;
            goto done;
          case HostAnswer::Kind::MemoryFault:
            out.kind = Kind::MemoryFault;
            out.address = answer.value;
            goto done;
          case HostAnswer::Kind::HostError:
            out.kind = Kind::HostError;
            out.message = std::move(answer.message);
            goto done;
        }
        break;
      }
      default:
        goto bad_instruction;
    }
    x[0] = 0;
    pc = next;
  }
  goto done;

bad_instruction:
  out.kind = Kind::BadInstruction;
  out.word = w;
done:
  out.gas_used = budget - gas;
  return out;
}

}  // namespace z1::vm
