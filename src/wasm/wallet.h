// The browser wallet's logic, in plain C++ over the node's own
// ledger and signature code: a wallet made from a seed, the seven signed
// transactions, transaction ids and the check of a node's account proof.
//
// Every failure a user can see is returned as its fixed English text. The
// WebAssembly exports (exports.cpp) are a thin layer over this file; it
// also builds natively, so the node's tests can hold it against the node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/transaction.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "crypto/result.h"

namespace z1::wallet {

// Failure texts of the module's exports, exactly as users see them.
inline constexpr std::string_view kNoRandom = "No secure random source available";
inline constexpr std::string_view kSeedText = "Seed must be 64 hex characters";
inline constexpr std::string_view kAddressText = "Address must be 64 hex characters";
inline constexpr std::string_view kContractText = "Contract address must be 64 hex characters";
inline constexpr std::string_view kValidatorText = "Validator address must be 64 hex characters";
inline constexpr std::string_view kInputHex = "Input must be hex";
inline constexpr std::string_view kBadValidatorKey = "The node sent an unreadable validator key";
inline constexpr std::string_view kBadConsent = "The node sent an unreadable validator consent";
inline constexpr std::string_view kBothKeys = "This wallet already uses both key types";
inline constexpr std::string_view kNotATransaction = "Not a transaction";
inline constexpr std::string_view kBadValidatorSet = "The node sent an unreadable validator set";
inline constexpr std::string_view kBadHeader = "The node sent an unreadable block header";
inline constexpr std::string_view kBadCommit = "The node sent an unreadable commit";
inline constexpr std::string_view kBadProof = "The node sent an unreadable proof";
inline constexpr std::string_view kBadAccount = "The node sent an unreadable account";
inline constexpr std::string_view kOtherChain = "The header is for a different chain";
inline constexpr std::string_view kNotSigned = "The block is not signed by more than two-thirds of the validators";
inline constexpr std::string_view kProofMismatch = "The proof does not match the signed state root";
inline constexpr std::string_view kBadTrusted = "The checked block this page keeps is unreadable";
inline constexpr std::string_view kBadRegistry = "The node sent an unreadable validator registry";
inline constexpr std::string_view kBadHash = "A block hash must be 64 hex characters";
inline constexpr std::string_view kNotChecked = "The header is not the block the light check accepted";

// max_fee of every wallet transaction, and the per-byte part of a deploy's.
inline constexpr uint64_t kWalletMaxFee = 100'000;
inline constexpr uint64_t kDeployFeePerByte = 2;

using Text = Result<std::string, std::string>;
using TxBytes = Result<Bytes, std::string>;

// 64 lower-case hex digits of 32 bytes from the secure random source.
Text random_seed();

class Wallet {
 public:
  // `seed_hex`: 64 hex digits in either case, surrounding white space
  // allowed. A one-key wallet derives its SLH-DSA key only when it first
  // needs it (signing with keys in force of 2 or more, or add_second_key).
  static Result<std::unique_ptr<Wallet>, std::string> create(std::string_view seed_hex, bool two_key);
  ~Wallet();
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  const Address& address() const { return address_; }
  bool two_key() const { return two_key_; }

  // The seven signing calls. `keys_in_force` is the account's key count
  // (0: no policy on the chain yet). Arguments are checked in the order
  // given; the first failure is returned.
  TxBytes transfer(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, std::string_view to_hex,
                   std::string_view amount);
  TxBytes call(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, std::string_view contract_hex,
               std::string_view input_hex, std::string_view value);
  TxBytes deploy(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, ByteView code,
                 std::string_view input_hex);
  TxBytes stake(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, std::string_view validator_policy_hex,
                std::string_view amount, std::string_view proof_hex);
  TxBytes unstake(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, std::string_view validator_hex);
  TxBytes unjail(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, std::string_view validator_hex);
  TxBytes add_second_key(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force);

 private:
  Wallet(const Seed& seed, bool two_key, Keypair ml);
  const Keypair& slh();
  AuthPolicy single_policy() const;
  AuthPolicy both_policy();
  // Builds, signs and encodes one transaction.
  TxBytes sign(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, uint64_t max_fee, Action action);
  TxBytes sign_under(const TxBody& body, const AuthPolicy& policy, std::vector<const Keypair*> keys,
                     bool reveal);

  Seed seed_;
  bool two_key_;
  Keypair ml_;
  std::unique_ptr<Keypair> slh_;
  Address address_{};
};

// Hex of the id of an encoded transaction, or "Not a transaction".
Text transaction_id(ByteView tx);

// Checks a node's `proof/{address}` answer (verify_account) and
// returns the JSON text {height, signers, validators, balance, nonce,
// state_root, hashes}.
Text verify_account(std::string_view validators_hex, uint32_t chain_id, std::string_view address_hex,
                    std::string_view header_hex, std::string_view commit_hex, std::string_view proof_hex,
                    std::string_view account_hex);

// ---- Light client: checking headers from the pinned genesis (core/light_client.h).
// A trusted point travels as the hex of its encoding.

// The point of a pinned genesis hash (64 hex digits).
Text light_genesis(std::string_view genesis_hash_hex);

// Hex of the hash of an encoded header (to pin the genesis from block 1's
// parent header).
Text header_hash(std::string_view header_hex);

// One light-client step from `trusted_hex` to the block the other fields
// (a `light` or `proof` answer's) describe, at wall time `now_ms`. Returns
// the JSON text {"ok":true,"height","hash","signers","validators","trusted"}
// (trusted: the new point's hex, empty when no next registry came) or
// {"ok":false,"error","split"}: split is true when the step fell short of
// overlap and a middle height should be checked first. Unreadable fields
// fail with their "The node sent an unreadable ..." text.
Text light_verify(std::string_view trusted_hex, uint32_t chain_id, uint64_t unbonding_ms, uint64_t now_ms,
                  std::string_view header_hex, std::string_view commit_hex, std::string_view parent_header_hex,
                  std::string_view registry_hex, std::string_view registry_proof_hex,
                  std::string_view next_registry_hex, std::string_view next_registry_proof_hex);

// The account proof of a `proof` answer against its header, once the light
// check has accepted that header (the trusted point names it). Returns
// {height, balance, nonce, state_root, hashes}.
Text verify_account_at(std::string_view trusted_hex, std::string_view address_hex, std::string_view header_hex,
                       std::string_view proof_hex, std::string_view account_hex);

}  // namespace z1::wallet
