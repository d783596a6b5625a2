// The contract host: deploying programs, calling contracts (from a
// transaction, from another contract, or read-only for the API), the
// numbered host calls a running program makes through ECALL, and the
// receipt that records an action's result.
//
// Every entry point runs against an Overlay (core/host_overlay.h) and reads
// and lowers a gas counter. A failing frame undoes its own effects through
// the overlay's journal but keeps the gas it burnt; failures are returned as
// their text, which ends up in the receipt's output.
//
// Costs: 20 gas per deployed program byte; 20,000 gas to enter any call;
// one gas per instruction; 100 gas per host call plus the call's own price.
// Limits: 4,096 bytes of output, failure text and stored value; 1,024 bytes
// of event data; 64 events per action (nested calls included); nine call
// frames (depths 0 to 8).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/host_overlay.h"
#include "core/transaction.h"
#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "crypto/result.h"
#include "state/state.h"
#include "vm/machine.h"

namespace z1 {

inline constexpr uint64_t kCallGas = 20'000;
inline constexpr uint64_t kDeployGasPerByte = 20;
inline constexpr uint64_t kHostCallGas = 100;
inline constexpr uint64_t kQueryGas = 1'000'000;
inline constexpr uint32_t kMaxCallDepth = 8;
inline constexpr size_t kMaxOutput = 4'096;
inline constexpr size_t kMaxFailureText = 4'096;
inline constexpr size_t kMaxStoredValue = 4'096;
inline constexpr size_t kMaxEventData = 1'024;
inline constexpr size_t kMaxEvents = 64;
// Host call 15 exists from this block version on.
inline constexpr uint32_t kCodeIdVersion = 3;

// The host's own failure texts (a contract's revert text is its own).
inline constexpr std::string_view kNestedTooDeeply = "calls nested too deeply";
inline constexpr std::string_view kNoContract = "no contract at that address";
inline constexpr std::string_view kOutOfGas = "out of gas";
inline constexpr std::string_view kNotEnoughCoins = "not enough coins to send";
inline constexpr std::string_view kContractExists = "a contract already exists at that address";
inline constexpr std::string_view kBadProgramPrefix = "bad program: ";
inline constexpr std::string_view kOutputTooLarge = "output too large";
inline constexpr std::string_view kStoredValueTooLarge = "stored value too large";
inline constexpr std::string_view kTooManyEvents = "too many or too large events";
inline constexpr std::string_view kUnknownRequest = "unknown request";

// The record of one action's result.
struct Receipt {
  bool ok = true;
  uint64_t gas_used = 0;
  // What the contract returned (empty for a deployment), or the failure text.
  Bytes output;
  // Events of a successful action in emission order; empty on failure.
  std::vector<Event> events;
  // The new contract's address after a successful deployment.
  std::optional<Address> created;

  bool operator==(const Receipt&) const = default;
};

// Watches contracts run without changing what they do: set on an overlay
// (Overlay::set_observer), it hears of every call frame, every deployment
// charge, every host call and, through vm::Tracer, every instruction. The
// local runner builds its gas report and trace from these; the query route
// learns where a failed call stopped. Gas figures passed are the counter's
// values at that moment.
class ExecutionObserver : public vm::Tracer {
 public:
  // A call frame starts at `depth`; `charged` is what entering it cost
  // (20,000, or all that was left when that was too little, or 0 when it
  // failed before the charge).
  virtual void call_entered(const Address& /*contract*/, uint32_t /*depth*/, uint64_t /*charged*/) {}
  // The frame's program ended (not called when the frame failed before its
  // program ran).
  virtual void frame_ended(const Address& /*contract*/, uint32_t /*depth*/, const vm::RunOutcome& /*outcome*/) {}
  // A deployment paid for its program's bytes.
  virtual void deploy_charged(uint64_t /*bytes*/, uint64_t /*charged*/) {}
  // Before and after one host call; `memory` is the caller's.
  virtual void host_call(const Address& /*contract*/, uint32_t /*depth*/, uint32_t /*number*/,
                         const vm::HostArgs& /*args*/, vm::Memory /*memory*/, uint64_t /*gas_before*/) {}
  virtual void host_returned(uint32_t /*depth*/, uint32_t /*number*/, const vm::HostAnswer& /*answer*/,
                             uint64_t /*gas_after*/) {}
  void instruction(uint32_t /*pc*/, uint32_t /*word*/) override {}
};

// Encoding: ok, gas_used, output, events, created.
void encode_to(Writer& w, const Receipt& r);
void decode_from(Reader& r, Receipt& receipt);

// hash of the encoded receipt under "l1.receipt.v1" (item of a block's
// receipts root).
Hash receipt_hash(const Receipt& r);

// The receipt of an action that runs no contract: success, no gas, no
// output, no events, nothing created.
inline Receipt plain_receipt() { return Receipt{}; }

// hash of the program bytes under "l1.contract.code-id.v1".
Hash code_id(ByteView program);
// hash_parts under "l1.contract.address.v1" of the deployer and its
// transaction nonce (u64 little-endian).
Address contract_address(const Address& deployer, uint64_t nonce);

// Checks and stores `program` at the address derived from the deployer and
// nonce, then runs it once with the init flag set, the deployer as caller,
// `value` units and `input`. Returns the new address, or the failure text;
// on failure no code stays stored.
Result<Address, Bytes> deploy(Overlay& overlay, const Address& deployer, uint64_t nonce, ByteView program,
                              ByteView input, uint64_t value, uint64_t& gas);

// Runs the contract at `contract` with `value` units moved from `caller`.
// Returns its output, or the failure text (at most 4,096 bytes) after
// undoing everything the call did.
Result<Bytes, Bytes> call(Overlay& overlay, const Address& caller, const Address& contract, uint64_t value,
                          ByteView input, uint64_t& gas, bool init, uint32_t depth);

// What a read-only call may ask beyond the defaults: units sent from the
// caller (moved on the private overlay only), a gas allowance, and someone
// watching.
struct QueryOptions {
  uint64_t value = 0;
  uint64_t gas = kQueryGas;
  ExecutionObserver* observer = nullptr;
};

// A read-only call for the API: depth 0, block version 3 and by default
// value 0 and 1,000,000 gas, on a private overlay that is thrown away
// afterwards. `caller` is the all-zero address when the client named none.
Receipt query(const State& state, uint64_t height, uint64_t time_ms, const Address& caller, const Address& contract,
              ByteView input, const QueryOptions& options = {});
// The same call reading the state through `source`.
Receipt query(const StateSource& source, uint64_t height, uint64_t time_ms, const Address& caller,
              const Address& contract, ByteView input, const QueryOptions& options = {});

// Runs a transaction's Deploy or Call action with `gas_limit` gas and builds
// its receipt (gas_used = gas_limit minus the gas left; the action's events,
// taken out of the overlay; the created address). The overlay keeps the
// action's writes on success and none of them on failure. Fault stop
// "contract action" for any other kind of action.
Receipt run_contract_action(Overlay& overlay, const Address& sender, uint64_t nonce, const Action& action,
                            uint64_t gas_limit);

}  // namespace z1
