// The C functions the WebAssembly module exports; pkg/l1_wasm.js wraps them
// into the wallet module's interface.
//
// Calling convention: the loader copies each text (UTF-8) or byte argument
// into a buffer from l1_alloc and passes (pointer, length); it frees the
// buffers after the call. Every call that can fail returns a status (0 ok,
// 1 failed) and leaves its output in one result buffer read through
// l1_result_ptr / l1_result_len: the result bytes on success, the error
// text on failure. The buffer stays valid until the next call.
// l1_wallet_new returns the wallet's handle, or 0 on failure.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wasm/wallet.h"

#define L1_EXPORT(name) extern "C" __attribute__((export_name(#name), used))

namespace {

using namespace z1;

Bytes g_result;

std::string_view str(const char* p, uint32_t n) { return n ? std::string_view(p, n) : std::string_view(); }

int32_t ok(Bytes bytes) {
  g_result = std::move(bytes);
  return 0;
}
int32_t ok(std::string_view text) {
  g_result.assign(text.begin(), text.end());
  return 0;
}
int32_t failed(std::string_view message) {
  g_result.assign(message.begin(), message.end());
  return 1;
}
int32_t give(const wallet::TxBytes& r) { return r.ok() ? ok(r.value()) : failed(r.error()); }
int32_t give(const wallet::Text& r) { return r.ok() ? ok(std::string_view(r.value())) : failed(r.error()); }

}  // namespace

L1_EXPORT(l1_alloc) uint8_t* l1_alloc(uint32_t len) { return static_cast<uint8_t*>(std::malloc(len ? len : 1)); }
L1_EXPORT(l1_free) void l1_free(uint8_t* ptr) { std::free(ptr); }
L1_EXPORT(l1_result_ptr) const uint8_t* l1_result_ptr() { return g_result.data(); }
L1_EXPORT(l1_result_len) uint32_t l1_result_len() { return static_cast<uint32_t>(g_result.size()); }

// The lowest address of the module's stack, placed by the linker.
extern "C" char __stack_low;

// Zeroes the stack below the caller's frame. Key derivation and signing
// leave seeds and key material in stack frames that have returned; the
// loader calls this after every call that touched a secret, so nothing of
// a freed wallet stays in the module's memory.
L1_EXPORT(l1_wipe_stack) void l1_wipe_stack() {
  uint8_t mark[16];
  secure_wipe(mark, sizeof mark);  // also keeps `mark` in linear memory
  // A margin below `mark` for this frame's own bookkeeping.
  uint8_t* end = mark - 64;
  uint8_t* low = reinterpret_cast<uint8_t*>(&__stack_low);
  if (end > low) secure_wipe(low, static_cast<size_t>(end - low));
}

L1_EXPORT(l1_random_seed) int32_t l1_random_seed() {
  auto seed = wallet::random_seed();
  int32_t status = give(seed);
  if (seed.ok()) secure_wipe(seed.value().data(), seed.value().size());
  return status;
}

L1_EXPORT(l1_wallet_new) wallet::Wallet* l1_wallet_new(const char* seed, uint32_t seed_len, int32_t two_key) {
  auto w = wallet::Wallet::create(str(seed, seed_len), two_key != 0);
  if (!w) {
    failed(w.error());
    return nullptr;
  }
  return std::move(w).value().release();
}

L1_EXPORT(l1_wallet_free) void l1_wallet_free(wallet::Wallet* w) { delete w; }

L1_EXPORT(l1_wallet_address) int32_t l1_wallet_address(wallet::Wallet* w) { return ok(to_hex(w->address())); }

L1_EXPORT(l1_transfer)
int32_t l1_transfer(wallet::Wallet* w, uint32_t chain_id, uint64_t nonce, uint64_t keys, const char* to,
                    uint32_t to_len, const char* amount, uint32_t amount_len) {
  return give(w->transfer(chain_id, nonce, keys, str(to, to_len), str(amount, amount_len)));
}

L1_EXPORT(l1_call)
int32_t l1_call(wallet::Wallet* w, uint32_t chain_id, uint64_t nonce, uint64_t keys, const char* contract,
                uint32_t contract_len, const char* input, uint32_t input_len, const char* value, uint32_t value_len) {
  return give(
      w->call(chain_id, nonce, keys, str(contract, contract_len), str(input, input_len), str(value, value_len)));
}

L1_EXPORT(l1_deploy)
int32_t l1_deploy(wallet::Wallet* w, uint32_t chain_id, uint64_t nonce, uint64_t keys, const uint8_t* code,
                  uint32_t code_len, const char* input, uint32_t input_len) {
  return give(w->deploy(chain_id, nonce, keys, ByteView(code, code_len), str(input, input_len)));
}

L1_EXPORT(l1_stake)
int32_t l1_stake(wallet::Wallet* w, uint32_t chain_id, uint64_t nonce, uint64_t keys, const char* policy,
                 uint32_t policy_len, const char* amount, uint32_t amount_len, const char* proof,
                 uint32_t proof_len) {
  return give(w->stake(chain_id, nonce, keys, str(policy, policy_len), str(amount, amount_len),
                       str(proof, proof_len)));
}

L1_EXPORT(l1_unstake)
int32_t l1_unstake(wallet::Wallet* w, uint32_t chain_id, uint64_t nonce, uint64_t keys, const char* validator,
                   uint32_t validator_len) {
  return give(w->unstake(chain_id, nonce, keys, str(validator, validator_len)));
}

L1_EXPORT(l1_unjail)
int32_t l1_unjail(wallet::Wallet* w, uint32_t chain_id, uint64_t nonce, uint64_t keys, const char* validator,
                  uint32_t validator_len) {
  return give(w->unjail(chain_id, nonce, keys, str(validator, validator_len)));
}

L1_EXPORT(l1_add_second_key)
int32_t l1_add_second_key(wallet::Wallet* w, uint32_t chain_id, uint64_t nonce, uint64_t keys) {
  return give(w->add_second_key(chain_id, nonce, keys));
}

L1_EXPORT(l1_transaction_id) int32_t l1_transaction_id(const uint8_t* tx, uint32_t tx_len) {
  return give(wallet::transaction_id(ByteView(tx, tx_len)));
}

L1_EXPORT(l1_verify_account)
int32_t l1_verify_account(const char* validators, uint32_t validators_len, uint32_t chain_id, const char* address,
                          uint32_t address_len, const char* header, uint32_t header_len, const char* commit,
                          uint32_t commit_len, const char* proof, uint32_t proof_len, const char* account,
                          uint32_t account_len) {
  return give(wallet::verify_account(str(validators, validators_len), chain_id, str(address, address_len),
                                     str(header, header_len), str(commit, commit_len), str(proof, proof_len),
                                     str(account, account_len)));
}

L1_EXPORT(l1_light_genesis) int32_t l1_light_genesis(const char* hash, uint32_t hash_len) {
  return give(wallet::light_genesis(str(hash, hash_len)));
}

L1_EXPORT(l1_header_hash) int32_t l1_header_hash(const char* header, uint32_t header_len) {
  return give(wallet::header_hash(str(header, header_len)));
}

L1_EXPORT(l1_light_verify)
int32_t l1_light_verify(const char* trusted, uint32_t trusted_len, uint32_t chain_id, uint64_t unbonding_ms,
                        uint64_t now_ms, const char* header, uint32_t header_len, const char* commit,
                        uint32_t commit_len, const char* parent, uint32_t parent_len, const char* registry,
                        uint32_t registry_len, const char* registry_proof, uint32_t registry_proof_len,
                        const char* next_registry, uint32_t next_registry_len, const char* next_proof,
                        uint32_t next_proof_len) {
  return give(wallet::light_verify(str(trusted, trusted_len), chain_id, unbonding_ms, now_ms, str(header, header_len),
                                   str(commit, commit_len), str(parent, parent_len), str(registry, registry_len),
                                   str(registry_proof, registry_proof_len), str(next_registry, next_registry_len),
                                   str(next_proof, next_proof_len)));
}

L1_EXPORT(l1_verify_account_at)
int32_t l1_verify_account_at(const char* trusted, uint32_t trusted_len, const char* address, uint32_t address_len,
                             const char* header, uint32_t header_len, const char* proof, uint32_t proof_len,
                             const char* account, uint32_t account_len) {
  return give(wallet::verify_account_at(str(trusted, trusted_len), str(address, address_len),
                                        str(header, header_len), str(proof, proof_len), str(account, account_len)));
}
