/*
 * Runs contract programs in the VM against an Overlay of state, and encodes and hashes receipts.
 * deploy and call both go through call_frame, which charges gas, moves the attached value, and
 * runs the program with a ContractHost that serves its numbered host requests. Host request 14
 * calls call_frame again one level deeper, sharing the same overlay, the same gas counter and the
 * same events_base, so limits apply to the whole action. Every frame takes an overlay mark before
 * moving value and undoes to it on failure, rolling back the transfer, storage, nested calls and
 * events. run_contract_action and query wrap these into Receipts; query works on its own Overlay.
 */
#include "core/contracts.h"

#include <algorithm>
#include <limits>

#include "crypto/fault.h"
#include "crypto/hash.h"
#include "vm/loader.h"
#include "vm/machine.h"

namespace z1 {

namespace {

using vm::HostAnswer;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Everything a running program may ask the host about.
struct Frame {
  // Nested calls share this overlay, so their writes land in the same change log that call_frame
  // marks and undoes.
  Overlay* overlay;
  ByteView input;
  Address self;
  Address caller;
  uint64_t value;
  uint32_t depth;
  // Set only for deploy's constructor run; nested calls always pass false.
  bool init;
  // Where the action's events start in the overlay: the event limit counts
  // the whole action, nested calls included.
  size_t events_base;
};

// Moves `amount` between two accounts of the overlay. Nothing moves for 0 or
// between an account and itself; false when the sender holds too little.
bool move_coins(Overlay& overlay, const Address& from, const Address& to, uint64_t amount) {
  // Returns before reading either account, so a zero amount or a self-transfer always succeeds.
  if (amount == 0 || from == to) return true;
  Account sender = overlay.account(from);
  if (sender.balance < amount) return false;
  Account recipient = overlay.account(to);
  // The recipient cannot overflow while the total supply fits in u64; if it would, the node halts
  // instead of wrapping.
  if (recipient.balance > std::numeric_limits<uint64_t>::max() - amount) fault_stop("supply fits in u64");
  sender.balance -= amount;
  recipient.balance += amount;
  // The accounts were read as copies, so both must be written back for the move to take effect.
  overlay.set_account(from, std::move(sender));
  overlay.set_account(to, std::move(recipient));
  return true;
}

Result<Bytes, Bytes> call_frame(Overlay& overlay, const Address& caller, const Address& contract, uint64_t value,
                                ByteView input, uint64_t& gas, bool init, uint32_t depth, size_t events_base);

// The host calls. Each costs 100 gas first; a call's own price is charged
// next, before any memory is touched; then the memory ranges it reads or
// writes are checked one by one in argument order.
class ContractHost final : public vm::Host {
 public:
  HostAnswer host_call(void* context, uint32_t number, const vm::HostArgs& a, vm::Memory memory,
                       uint64_t& gas) override {
    // context is the Frame that call_frame passed to vm::run. The observer sees each request
    // before and after it is served and does not change the answer.
    Frame& f = *static_cast<Frame*>(context);
    ExecutionObserver* watch = f.overlay->observer();
    if (!watch) return serve(f, number, a, memory, gas);
    watch->host_call(f.self, f.depth, number, a, memory, gas);
    HostAnswer answer = serve(f, number, a, memory, gas);
    watch->host_returned(f.depth, number, answer, gas);
    return answer;
  }

 private:
  static HostAnswer serve(Frame& f, uint32_t number, const vm::HostArgs& a, vm::Memory memory, uint64_t& gas) {
    Overlay& overlay = *f.overlay;
    // A shortfall sets gas to 0, so running out on any charge consumes everything left.
    auto charge = [&gas](uint64_t price) {
      if (gas < price) {
        gas = 0;
        return false;
      }
      gas -= price;
      return true;
    };
    if (!charge(kHostCallGas)) return HostAnswer::out_of_gas();

    switch (number) {
      case 0: {  // return
        // The size limit is checked before memory, so an oversized return is a host error rather
        // than a memory fault.
        if (a[1] > kMaxOutput) return HostAnswer::host_error(std::string(kOutputTooLarge));
        if (!memory.contains(a[0], a[1])) return HostAnswer::memory_fault(a[0]);
        auto data = memory.span(a[0], a[1]);
        return HostAnswer::halt(Bytes(data.begin(), data.end()));
      }
      case 1: {  // revert
        // A long revert text is cut, not refused. Lengths above kMaxFailureText read only that
        // many bytes.
        const uint32_t n = std::min<uint32_t>(a[1], kMaxFailureText);
        if (!memory.contains(a[0], n)) return HostAnswer::memory_fault(a[0]);
        auto data = memory.span(a[0], n);
        return HostAnswer::revert(Bytes(data.begin(), data.end()));
      }
      case 2: {  // input
        // Copies at most a[1] bytes but returns the full input length. With 100 input bytes and
        // a[1] = 40, 40 bytes are written and the call returns 100.
        const size_t n = std::min<size_t>(a[1], f.input.size());
        if (!memory.write(a[0], f.input.first(n))) return HostAnswer::memory_fault(a[0]);
        return HostAnswer::proceed(static_cast<uint32_t>(f.input.size()));
      }
      case 3: {  // storage read
        if (!charge(2'000)) return HostAnswer::out_of_gas();
        Hash slot;
        if (!memory.read(a[0], slot)) return HostAnswer::memory_fault(a[0]);
        const std::optional<Bytes>& stored = overlay.storage(f.self, slot);
        // 0xFFFFFFFF marks a missing slot. Because a zero-length write deletes the slot, an absent
        // slot is the only empty case.
        if (!stored) return HostAnswer::proceed(0xFFFFFFFFu);
        const size_t n = std::min<size_t>(a[2], stored->size());
        if (!memory.write(a[1], ByteView(*stored).first(n))) return HostAnswer::memory_fault(a[1]);
        // As with input, the returned value is the full stored size, even when fewer bytes were
        // copied.
        return HostAnswer::proceed(static_cast<uint32_t>(stored->size()));
      }
      case 4: {  // storage write
        if (a[2] > kMaxStoredValue) return HostAnswer::host_error(std::string(kStoredValueTooLarge));
        // Priced before memory is read. A 64-byte value costs 20000+50*64 = 23200 gas, on top of
        // the 100 for the call.
        if (!charge(20'000 + 50 * uint64_t{a[2]})) return HostAnswer::out_of_gas();
        Hash slot;
        if (!memory.read(a[0], slot)) return HostAnswer::memory_fault(a[0]);
        if (!memory.contains(a[1], a[2])) return HostAnswer::memory_fault(a[1]);
        std::optional<Bytes> value;
        // A zero-length value leaves value empty, which removes the slot.
        if (a[2] > 0) {
          auto data = memory.span(a[1], a[2]);
          value = Bytes(data.begin(), data.end());
        }
        overlay.set_storage(f.self, slot, std::move(value));
        return HostAnswer::proceed(0);
      }
      case 5:  // caller
        if (!memory.write(a[0], f.caller)) return HostAnswer::memory_fault(a[0]);
        return HostAnswer::proceed(0);
      case 6:  // self
        if (!memory.write(a[0], f.self)) return HostAnswer::memory_fault(a[0]);
        return HostAnswer::proceed(0);
      case 7:  // value
        if (!memory.write_u64(a[0], f.value)) return HostAnswer::memory_fault(a[0]);
        return HostAnswer::proceed(0);
      case 8: {  // transfer
        if (!charge(10'000)) return HostAnswer::out_of_gas();
        Address recipient;
        uint64_t amount = 0;
        if (!memory.read(a[0], recipient)) return HostAnswer::memory_fault(a[0]);
        if (!memory.read_u64(a[1], amount)) return HostAnswer::memory_fault(a[1]);
        // Transfers out of the running contract. An insufficient balance returns 0 to the program
        // rather than failing it.
        return HostAnswer::proceed(move_coins(overlay, f.self, recipient, amount) ? 1 : 0);
      }
      case 9: {  // event
        // events_base is where the whole action began, so the event count includes nested calls.
        // The limits are checked before any gas is charged.
        if (a[1] > kMaxEventData || overlay.events().size() - f.events_base >= kMaxEvents) {
          return HostAnswer::host_error(std::string(kTooManyEvents));
        }
        if (!charge(1'000 + 10 * uint64_t{a[1]})) return HostAnswer::out_of_gas();
        if (!memory.contains(a[0], a[1])) return HostAnswer::memory_fault(a[0]);
        auto data = memory.span(a[0], a[1]);
        overlay.emit(Event{f.self, Bytes(data.begin(), data.end())});
        return HostAnswer::proceed(0);
      }
      case 10: {  // hash
        // Costs 500 gas plus 5 per hashed byte, charged before reading memory.
        if (!charge(500 + 5 * uint64_t{a[1]})) return HostAnswer::out_of_gas();
        if (!memory.contains(a[0], a[1])) return HostAnswer::memory_fault(a[0]);
        const Hash digest = hash(domains::kContractHash, memory.span(a[0], a[1]));
        if (!memory.write(a[2], digest)) return HostAnswer::memory_fault(a[2]);
        return HostAnswer::proceed(0);
      }
      case 11: {  // block
        // Checking all 16 bytes first means both writes below succeed; the request has no charge
        // beyond the base 100.
        if (!memory.contains(a[0], 16)) return HostAnswer::memory_fault(a[0]);
        memory.write_u64(a[0], overlay.block().height);
        memory.write_u64(a[0] + 8, overlay.block().time_ms);
        return HostAnswer::proceed(0);
      }
      case 12: {  // balance
        if (!charge(2'000)) return HostAnswer::out_of_gas();
        Address who;
        if (!memory.read(a[0], who)) return HostAnswer::memory_fault(a[0]);
        if (!memory.write_u64(a[1], overlay.account(who).balance)) return HostAnswer::memory_fault(a[1]);
        return HostAnswer::proceed(0);
      }
      case 13:  // init flag
        return HostAnswer::proceed(f.init ? 1 : 0);
      case 14: {  // call contract
        // Costs 10000 plus one gas per input byte. The callee then draws on this same gas counter.
        if (!charge(10'000 + uint64_t{a[3]})) return HostAnswer::out_of_gas();
        Address target;
        uint64_t value = 0;
        if (!memory.read(a[0], target)) return HostAnswer::memory_fault(a[0]);
        if (!memory.read_u64(a[1], value)) return HostAnswer::memory_fault(a[1]);
        if (!memory.contains(a[2], a[3])) return HostAnswer::memory_fault(a[2]);
        // The callee runs in a memory of its own, so this view stays valid
        // and unchanged while it runs.
        const ByteView input = memory.span(a[2], a[3]);
        auto result = call_frame(overlay, f.self, target, value, input, gas, false, f.depth + 1, f.events_base);
        // A failed callee returns 0xFFFFFFFF with nothing written, and call_frame has already
        // undone its effects. On success, up to a[5] bytes are copied and the full output length
        // is returned.
        if (!result) return HostAnswer::proceed(0xFFFFFFFFu);
        const Bytes& output = result.value();
        const size_t n = std::min<size_t>(a[5], output.size());
        if (!memory.write(a[4], ByteView(output).first(n))) return HostAnswer::memory_fault(a[4]);
        return HostAnswer::proceed(static_cast<uint32_t>(output.size()));
      }
      case 15: {  // code id
        // Blocks older than kCodeIdVersion do not know this request; break leads to the
        // unknown-request error.
        if (overlay.block().version < kCodeIdVersion) break;
        if (!charge(2'000)) return HostAnswer::out_of_gas();
        Address contract;
        if (!memory.read(a[0], contract)) return HostAnswer::memory_fault(a[0]);
        const std::optional<Bytes>& program = overlay.code(contract);
        const Hash id = program ? code_id(*program) : Hash{};
        if (!memory.write(a[1], id)) return HostAnswer::memory_fault(a[1]);
        return HostAnswer::proceed(0);
      }
      default:
        break;
    }
    // Reached for any number without a case, and for code id on older blocks.
    return HostAnswer::host_error(std::string(kUnknownRequest));
  }
};

Result<Bytes, Bytes> call_frame(Overlay& overlay, const Address& caller, const Address& contract, uint64_t value,
                                ByteView input, uint64_t& gas, bool init, uint32_t depth, size_t events_base) {
  ExecutionObserver* watch = overlay.observer();
  // Depth starts at 0, so kMaxCallDepth + 1 nested frames can run. Neither a frame that is too
  // deep nor a missing contract is charged any gas.
  if (depth > kMaxCallDepth || !overlay.code(contract)) {
    if (watch) watch->call_entered(contract, depth, 0);
    return Err{text_bytes(depth > kMaxCallDepth ? kNestedTooDeeply : kNoContract)};
  }
  const std::optional<Bytes>& program = overlay.code(contract);
  // Too little gas for the frame's base cost consumes what is left.
  if (gas < kCallGas) {
    if (watch) watch->call_entered(contract, depth, gas);
    gas = 0;
    return Err{text_bytes(kOutOfGas)};
  }
  gas -= kCallGas;
  if (watch) watch->call_entered(contract, depth, kCallGas);

  // The mark is taken before the value moves, so undo_to also returns the coins. A failed move
  // changes nothing, so it returns without undoing.
  const size_t mark = overlay.mark();
  if (!move_coins(overlay, caller, contract, value)) return Err{text_bytes(kNotEnoughCoins)};

  // The program is copied into the machine's memory before the first
  // instruction, so later changes to the overlay cannot reach it.
  Frame frame{&overlay, input, contract, caller, value, depth, init, events_base};
  ContractHost host;
  vm::RunOutcome outcome = vm::run(*program, gas, host, &frame, watch);
  // Whatever the program consumed comes off the shared counter, whether the run succeeded or
  // failed.
  gas -= outcome.gas_used;
  if (watch) watch->frame_ended(contract, depth, outcome);
  if (outcome.ok()) return std::move(outcome.data);

  // Rolls back everything since the mark: the value transfer, storage, nested calls and events.
  overlay.undo_to(mark);
  Bytes text = vm::failure_message(outcome);
  if (text.size() > kMaxFailureText) text.resize(kMaxFailureText);
  return Err{std::move(text)};
}

}  // namespace

// The field order is the encoding that receipt_hash hashes, and decode_from must read the fields
// in this same order.
void encode_to(Writer& w, const Receipt& r) {
  w.boolean(r.ok);
  w.u64(r.gas_used);
  w.bytes(r.output);
  w.list(r.events, [](Writer& w, const Event& e) { encode_to(w, e); });
  w.optional(r.created, [](Writer& w, const Address& a) { w.fixed(a); });
}

void decode_from(Reader& r, Receipt& receipt) {
  receipt.ok = r.boolean();
  receipt.gas_used = r.u64();
  receipt.output = r.bytes();
  r.list(receipt.events, [](Reader& r, Event& e) { decode_from(r, e); });
  r.optional(receipt.created, [](Reader& r, Address& a) { a = r.fixed<32>(); });
}

// The hash covers the full encoding, events and created address included.
Hash receipt_hash(const Receipt& r) { return hash(domains::kReceipt, encode(r)); }

Hash code_id(ByteView program) { return hash(domains::kContractCodeId, program); }

// The address depends only on the deployer and the nonce. The nonce is taken as 8 little-endian
// bytes, so nonce 1 becomes 01 00 00 00 00 00 00 00.
Address contract_address(const Address& deployer, uint64_t nonce) {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(nonce >> (8 * i));
  return hash_parts(domains::kContractAddress, {ByteView(deployer), ByteView(le, 8)});
}

// The size price is charged before the program is loaded, so a malformed program or an address
// already in use still costs it.
Result<Address, Bytes> deploy(Overlay& overlay, const Address& deployer, uint64_t nonce, ByteView program,
                              ByteView input, uint64_t value, uint64_t& gas) {
  // A program is at most a transaction long, so the price cannot overflow;
  // saturate anyway so a larger one is simply unaffordable.
  const uint64_t price = program.size() > std::numeric_limits<uint64_t>::max() / kDeployGasPerByte
                             ? std::numeric_limits<uint64_t>::max()
                             : program.size() * kDeployGasPerByte;
  ExecutionObserver* watch = overlay.observer();
  if (gas < price) {
    if (watch) watch->deploy_charged(program.size(), gas);
    gas = 0;
    return Err{text_bytes(kOutOfGas)};
  }
  gas -= price;
  if (watch) watch->deploy_charged(program.size(), price);

  vm::LoadResult loaded = vm::load(program);
  if (!loaded.ok()) {
    Bytes text = text_bytes(kBadProgramPrefix);
    text.insert(text.end(), loaded.error.begin(), loaded.error.end());
    return Err{std::move(text)};
  }

  const Address address = contract_address(deployer, nonce);
  if (overlay.code(address)) return Err{text_bytes(kContractExists)};

  const size_t mark = overlay.mark();
  // The code is installed after the mark, so a failed constructor removes it again together with
  // its other effects.
  overlay.set_code(address, Bytes(program.begin(), program.end()));
  // The constructor runs at depth 0 with init set, and its events count from what the overlay
  // already holds.
  auto result = call_frame(overlay, deployer, address, value, input, gas, true, 0, overlay.events().size());
  if (!result) {
    overlay.undo_to(mark);
    return Err{result.error()};
  }
  return address;
}

Result<Bytes, Bytes> call(Overlay& overlay, const Address& caller, const Address& contract, uint64_t value,
                          ByteView input, uint64_t& gas, bool init, uint32_t depth) {
  // Counting events from the overlay's current size gives this call its own event limit.
  return call_frame(overlay, caller, contract, value, input, gas, init, depth, overlay.events().size());
}

namespace {

// Takes the overlay by value, so nothing the query does is kept. Events are returned only for a
// successful run.
Receipt query_on(Overlay overlay, const Address& caller, const Address& contract, ByteView input,
                 const QueryOptions& options) {
  overlay.set_observer(options.observer);
  uint64_t gas = options.gas;
  auto result = call(overlay, caller, contract, options.value, input, gas, false, 0);
  Receipt receipt;
  receipt.gas_used = options.gas - gas;
  receipt.ok = result.ok();
  receipt.output = result.ok() ? std::move(result).value() : result.error();
  if (receipt.ok) receipt.events = overlay.take_events();
  return receipt;
}

}  // namespace

Receipt query(const State& state, uint64_t height, uint64_t time_ms, const Address& caller, const Address& contract,
              ByteView input, const QueryOptions& options) {
  // Uses kCodeIdVersion as the block version, so queries can always use the code id request.
  return query_on(Overlay(state, Overlay::Block{height, time_ms, kCodeIdVersion}), caller, contract, input, options);
}

Receipt query(const StateSource& source, uint64_t height, uint64_t time_ms, const Address& caller,
              const Address& contract, ByteView input, const QueryOptions& options) {
  return query_on(Overlay(source, Overlay::Block{height, time_ms, kCodeIdVersion}), caller, contract, input,
                  options);
}

// Runs a Deploy or a Call; any other action halts the node. gas_used is whatever came off
// gas_limit, on success and on failure alike.
Receipt run_contract_action(Overlay& overlay, const Address& sender, uint64_t nonce, const Action& action,
                            uint64_t gas_limit) {
  const size_t events_base = overlay.events().size();
  uint64_t gas = gas_limit;
  Receipt receipt;
  if (const auto* d = action.get<Action::Deploy>()) {
    auto result = deploy(overlay, sender, nonce, d->code, d->input, d->value, gas);
    receipt.ok = result.ok();
    if (result.ok()) {
      receipt.created = result.value();
    } else {
      receipt.output = result.error();
    }
  } else if (const auto* c = action.get<Action::Call>()) {
    auto result = call(overlay, sender, c->contract, c->value, c->input, gas, false, 0);
    receipt.ok = result.ok();
    receipt.output = result.ok() ? std::move(result).value() : result.error();
  } else {
    fault_stop("contract action");
  }
  receipt.gas_used = gas_limit - gas;
  // A failed action's events were undone with it; take whatever is there
  // either way so the overlay's list starts empty for the next action.
  std::vector<Event> events = overlay.take_events(events_base);
  if (receipt.ok) receipt.events = std::move(events);
  return receipt;
}

}  // namespace z1
