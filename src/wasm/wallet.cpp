/*
 * Wallet calls behind the module's exports: they parse hex and text arguments, build transaction
 * bodies, sign them under the account's auth policy, and check account proofs against signed or
 * already trusted headers. A Wallet keeps the seed and an ML-DSA-65 keypair made from it at
 * creation, and derives the SLH-DSA keypair from the same seed only when a two-key policy is first
 * needed. Every transaction goes through sign, which picks the policy from the number of keys in
 * force, and then through sign_under, which probes the random source before encoding. Verifiers
 * decode every argument first and stop at the first one that fails with its fixed error text; on
 * success they return JSON text assembled by hand.
 */
#include "wasm/wallet.h"

#include <utility>

#include "core/account.h"
#include "core/amount.h"
#include "core/header.h"
#include "core/light_client.h"
#include "core/validators.h"
#include "crypto/hash.h"
#include "crypto/os_random.h"
#include "state/proof.h"

namespace z1::wallet {

namespace {

// Copies a view into an owned string, the form every Err in this file carries.
std::string text(std::string_view s) { return std::string(s); }

// Hex argument: trimmed of white space, either letter case.
std::optional<Bytes> hex_arg(std::string_view s) { return from_hex(trim_white_space(s)); }

// A 32-byte hex argument, trimmed like hex_arg; seeds and genesis hashes are read through it too.
std::optional<Address> address_arg(std::string_view s) { return from_hex_array<32>(trim_white_space(s)); }

// True when the random source delivers; signing needs it for every
// signature, and a signature without fresh randomness is never made.
bool random_available() {
  uint8_t probe[1];
  std::string error;
  bool ok = os_random(probe, sizeof probe, error);
  // The probe byte is thrown away, but it is wiped like any other random output.
  secure_wipe(probe, sizeof probe);
  return ok;
}

}  // namespace

// Returns a fresh seed as hex; the returned text still holds the seed, so the caller must wipe its
// own copy.
Text random_seed() {
  Seed seed{};
  std::string error;
  // On failure no part of the seed is returned, only the kNoRandom text.
  if (!os_random(seed.data(), seed.size(), error)) return Err{text(kNoRandom)};
  std::string out = to_hex(seed);
  // Wiped only after hex encoding, which still needs the raw bytes.
  secure_wipe(seed.data(), seed.size());
  return out;
}

// ---------------------------------------------------------------- the wallet

Wallet::Wallet(const Seed& seed, bool two_key, Keypair ml) : seed_(seed), two_key_(two_key), ml_(std::move(ml)) {}

// The seed must not outlive the wallet in freed heap memory; ml_ and slh_ are released by their
// own destructors.
Wallet::~Wallet() { secure_wipe(seed_.data(), seed_.size()); }

// The seed text must read as exactly 32 bytes of hex or kSeedText is returned. With two_key false
// the address is that of the one-key ML-DSA policy; with two_key true it is that of the two-key
// policy, which derives the SLH-DSA keypair at once.
Result<std::unique_ptr<Wallet>, std::string> Wallet::create(std::string_view seed_hex, bool two_key) {
  auto seed = address_arg(seed_hex);
  if (!seed) return Err{text(kSeedText)};
  std::unique_ptr<Wallet> w(new Wallet(*seed, two_key, Keypair::from_seed(SchemeId::MlDsa65, *seed)));
  // Only the parsed copy is wiped here; the wallet has already taken its own copy into seed_.
  secure_wipe(seed->data(), seed->size());
  // Set after construction because both_policy needs slh(), which runs on the constructed object.
  w->address_ = two_key ? z1::address(w->both_policy()) : z1::address(w->single_policy());
  return w;
}

// Derived on first use and cached in slh_, so later two-key signatures reuse the same keypair.
const Keypair& Wallet::slh() {
  if (!slh_) slh_ = std::make_unique<Keypair>(Keypair::from_seed(SchemeId::SlhDsaSha2_128s, seed_));
  return *slh_;
}

AuthPolicy Wallet::single_policy() const { return single(ml_.public_key()); }

// Not const, because slh() may create and store the keypair.
AuthPolicy Wallet::both_policy() { return two_key_policy(ml_.public_key(), slh().public_key()); }

TxBytes Wallet::sign_under(const TxBody& body, const AuthPolicy& policy, std::vector<const Keypair*> keys,
                           bool reveal) {
  // Checked before anything is built, so a missing random source gives kNoRandom and no signature
  // is attempted.
  if (!random_available()) return Err{text(kNoRandom)};
  Transaction tx;
  tx.body = body;
  // When reveal is false the witness has no policy, and the chain checks the signatures against
  // the policy it already holds.
  if (reveal) tx.witness.policy = policy;
  // Every key in keys signs body.sighash(), and sign_with receives them in the order listed,
  // ML-DSA first.
  tx.witness.sigs = sign_with(policy, keys, body.sighash());
  return encode(tx);
}

// keys_in_force is the number of keys in the policy the chain holds for this address: 0 means none
// yet, 1 means the one-key policy, and any larger value means the two-key policy.
TxBytes Wallet::sign(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, uint64_t max_fee, Action action) {
  TxBody body{chain_id, address_, nonce, max_fee, std::move(action)};
  if (keys_in_force == 0) {
    // No policy on the chain yet: reveal the one whose address is ours.
    AuthPolicy one = single_policy();
    // A one-key wallet matches here. A two-key wallet's address comes from both_policy, so it
    // falls through and reveals that policy, signed by both keys.
    if (z1::address(one) == address_) return sign_under(body, one, {&ml_}, true);
    return sign_under(body, both_policy(), {&ml_, &slh()}, true);
  }
  // Once the chain holds a policy, it is not revealed again.
  if (keys_in_force == 1) return sign_under(body, single_policy(), {&ml_}, false);
  return sign_under(body, both_policy(), {&ml_, &slh()}, false);
}

// A failed amount is reported with parse_amount's own error text rather than a fixed one.
TxBytes Wallet::transfer(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, std::string_view to_hex,
                         std::string_view amount) {
  auto to = address_arg(to_hex);
  if (!to) return Err{text(kAddressText)};
  auto units = parse_amount(amount);
  if (!units) return Err{units.error()};
  return sign(chain_id, nonce, keys_in_force, kWalletMaxFee, Action::Transfer{*to, *units});
}

TxBytes Wallet::call(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, std::string_view contract_hex,
                     std::string_view input_hex, std::string_view value) {
  auto contract = address_arg(contract_hex);
  if (!contract) return Err{text(kContractText)};
  auto input = hex_arg(input_hex);
  if (!input) return Err{text(kInputHex)};
  uint64_t units = 0;
  // An empty value or "0" means no units and skips parsing; any other text must parse as an
  // amount. For example, "" gives 0 units.
  if (!value.empty() && value != "0") {
    auto parsed = parse_amount(value);
    if (!parsed) return Err{parsed.error()};
    units = *parsed;
  }
  return sign(chain_id, nonce, keys_in_force, kWalletMaxFee, Action::Call{*contract, std::move(*input), units});
}

TxBytes Wallet::deploy(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, ByteView code,
                       std::string_view input_hex) {
  auto input = hex_arg(input_hex);
  if (!input) return Err{text(kInputHex)};
  // code and input are each under the 128 KB transaction limit in any
  // transaction a node takes; the sum cannot wrap for any size that fits in
  // memory here.
  const uint64_t max_fee = kWalletMaxFee + kDeployFeePerByte * (uint64_t(code.size()) + input->size());
  return sign(chain_id, nonce, keys_in_force, max_fee,
              Action::Deploy{Bytes(code.begin(), code.end()), std::move(*input), 0});
}

// The checks run in order: policy, amount, then consent proof, and only the first failure is
// reported. The policy and the proof must each decode exactly as their type, or kBadValidatorKey
// or kBadConsent is returned.
TxBytes Wallet::stake(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force,
                      std::string_view validator_policy_hex, std::string_view amount, std::string_view proof_hex) {
  auto policy_bytes = hex_arg(validator_policy_hex);
  if (!policy_bytes) return Err{text(kBadValidatorKey)};
  auto policy = decode_exact<AuthPolicy>(*policy_bytes);
  if (!policy) return Err{text(kBadValidatorKey)};
  auto units = parse_amount(amount);
  if (!units) return Err{units.error()};
  auto proof_bytes = hex_arg(proof_hex);
  if (!proof_bytes) return Err{text(kBadConsent)};
  auto proof = decode_exact<std::vector<IndexedSig>>(*proof_bytes);
  if (!proof) return Err{text(kBadConsent)};
  return sign(chain_id, nonce, keys_in_force, kWalletMaxFee,
              Action::Stake{std::move(policy).value(), *units, std::move(proof).value()});
}

// Unstake and unjail parse the same way and differ only in the action they sign.
TxBytes Wallet::unstake(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, std::string_view validator_hex) {
  auto validator = address_arg(validator_hex);
  if (!validator) return Err{text(kValidatorText)};
  return sign(chain_id, nonce, keys_in_force, kWalletMaxFee, Action::Unstake{*validator});
}

TxBytes Wallet::unjail(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force, std::string_view validator_hex) {
  auto validator = address_arg(validator_hex);
  if (!validator) return Err{text(kValidatorText)};
  return sign(chain_id, nonce, keys_in_force, kWalletMaxFee, Action::Unjail{*validator});
}

TxBytes Wallet::add_second_key(uint32_t chain_id, uint64_t nonce, uint64_t keys_in_force) {
  // Refused once two keys are in force, because there is nothing left to add.
  if (keys_in_force > 1) return Err{text(kBothKeys)};
  // Signed under the current one-key policy, revealed while the chain has
  // none yet; the address stays that of the one-key policy.
  TxBody body{chain_id, address_, nonce, kWalletMaxFee, Action::SetPolicy{both_policy()}};
  // Only the ML-DSA key signs here, and the one-key policy is revealed only when keys_in_force is
  // 0.
  return sign_under(body, single_policy(), {&ml_}, keys_in_force == 0);
}

// ---------------------------------------------------------------- ids and proofs

Text transaction_id(ByteView tx) {
  // The id comes from the body alone, so the signatures and the revealed policy do not change it.
  auto decoded = decode_exact<Transaction>(tx);
  if (!decoded) return Err{text(kNotATransaction)};
  return to_hex(decoded->body.id());
}

namespace {

// The account under the header's state root (absent when the text is
// empty), then the account itself: the JSON members from "balance" on,
// each after a comma.
Text account_fields(const Header& header, const Address& addr, const Proof& proof, const Bytes& account_bytes) {
  std::optional<ByteView> value;
  // Empty account text leaves value absent, so the proof must show that no account exists under
  // this address.
  if (!account_bytes.empty()) value = ByteView(account_bytes);
  if (!verify_proof(header.state_root, account_key(addr), value, proof)) return Err{text(kProofMismatch)};
  Account account;
  // An absent account is reported from a default-constructed Account.
  if (value) {
    auto decoded = decode_exact<Account>(*value);
    if (!decoded) return Err{text(kBadAccount)};
    account = std::move(decoded).value();
  }
  std::string out = ",\"balance\":\"" + format_amount(account.balance) + "\"";
  out += ",\"nonce\":" + std::to_string(account.nonce);
  out += ",\"state_root\":\"" + to_hex(header.state_root) + "\"";
  // The count of sibling hashes in the proof.
  out += ",\"hashes\":" + std::to_string(proof.siblings.size());
  return out;
}

}  // namespace

Text verify_account(std::string_view validators_hex, uint32_t chain_id, std::string_view address_hex,
                    std::string_view header_hex, std::string_view commit_hex, std::string_view proof_hex,
                    std::string_view account_hex) {
  // 1. Everything must read.
  auto read = [](std::string_view hex, auto& out) {
    auto bytes = hex_arg(hex);
    if (!bytes) return false;
    // The target type comes from the variable being filled, so each call decodes as that
    // variable's type.
    auto decoded = decode_exact<std::remove_reference_t<decltype(out)>>(*bytes);
    if (!decoded) return false;
    out = std::move(decoded).value();
    return true;
  };
  ValidatorSet set;
  if (!read(validators_hex, set)) return Err{text(kBadValidatorSet)};
  Header header;
  if (!read(header_hex, header)) return Err{text(kBadHeader)};
  Commit commit;
  if (!read(commit_hex, commit)) return Err{text(kBadCommit)};
  Proof proof;
  if (!read(proof_hex, proof)) return Err{text(kBadProof)};
  auto addr = address_arg(address_hex);
  if (!addr) return Err{text(kAddressText)};
  auto account_bytes = hex_arg(account_hex);
  if (!account_bytes) return Err{text(kBadAccount)};

  // 2. The chain.
  if (header.chain_id != chain_id) return Err{text(kOtherChain)};

  // 3. The validators' signatures over the header.
  if (!validate(set).ok() || !verify_commit(set, chain_id, header.height, block_hash(header), commit))
    return Err{text(kNotSigned)};

  // 4 and 5.
  auto fields = account_fields(header, *addr, proof, *account_bytes);
  // Proof and account failures pass on account_fields' own error text.
  if (!fields) return Err{fields.error()};
  // The fields start with a comma, so they append directly, for example
  // {"height":12,"signers":3,"validators":4,"balance":...}.
  std::string out = "{\"height\":" + std::to_string(header.height);
  out += ",\"signers\":" + std::to_string(commit.sigs.size());
  out += ",\"validators\":" + std::to_string(set.validators.size());
  out += fields.value() + "}";
  return out;
}

namespace {

// Same reading as verify_account's lambda: the hex must read and the bytes must decode exactly as
// T.
template <class T>
bool read_hex(std::string_view hex, T& out) {
  auto bytes = hex_arg(hex);
  if (!bytes) return false;
  auto decoded = decode_exact<T>(*bytes);
  if (!decoded) return false;
  out = std::move(decoded).value();
  return true;
}

std::optional<TrustedPoint> trusted_arg(std::string_view hex) {
  TrustedPoint p;
  if (!read_hex(hex, p)) return std::nullopt;
  return p;
}

}  // namespace

// Builds the trusted starting point from the genesis hash and returns its encoding in hex.
Text light_genesis(std::string_view genesis_hash_hex) {
  auto hash = address_arg(genesis_hash_hex);
  if (!hash) return Err{text(kBadHash)};
  return to_hex(encode(genesis_point(*hash)));
}

Text header_hash(std::string_view header_hex) {
  Header header;
  if (!read_hex(header_hex, header)) return Err{text(kBadHeader)};
  return to_hex(block_hash(header));
}

// Argument errors come back as Err. A block that reads but fails verification comes back as
// successful JSON with ok false, so the export still reports status 0 for it.
Text light_verify(std::string_view trusted_hex, uint32_t chain_id, uint64_t unbonding_ms, uint64_t now_ms,
                  std::string_view header_hex, std::string_view commit_hex, std::string_view parent_header_hex,
                  std::string_view registry_hex, std::string_view registry_proof_hex,
                  std::string_view next_registry_hex, std::string_view next_registry_proof_hex) {
  auto trusted = trusted_arg(trusted_hex);
  if (!trusted) return Err{text(kBadTrusted)};
  LightBlock b;
  // The header and the parent header share the kBadHeader error.
  if (!read_hex(header_hex, b.header) || !read_hex(parent_header_hex, b.parent)) return Err{text(kBadHeader)};
  if (!read_hex(commit_hex, b.commit)) return Err{text(kBadCommit)};
  auto registry = hex_arg(registry_hex);
  auto next_registry = hex_arg(next_registry_hex);
  // Both registry texts and the parent registry's proof must read before anything else is checked.
  if (!registry || !next_registry || !read_hex(registry_proof_hex, b.parent_registry.proof)) {
    return Err{text(kBadRegistry)};
  }
  b.parent_registry.registry = std::move(*registry);
  // Empty next-registry text leaves b.registry unset, and the next proof text is then never read.
  if (!next_registry->empty()) {
    ProvedRegistry next{std::move(*next_registry), {}};
    if (!read_hex(next_registry_proof_hex, next.proof)) return Err{text(kBadRegistry)};
    b.registry = std::move(next);
  }
  auto r = verify_light_block(*trusted, b, LightParams{chain_id, unbonding_ms}, now_ms);
  if (!r) {
    std::string out = "{\"ok\":false,\"error\":\"" + std::string(message(r.error())) + "\",\"split\":";
    // split is true only for TooLittleOverlap.
    out += r.error() == LightError::TooLittleOverlap ? "true}" : "false}";
    return out;
  }
  const LightAccepted& a = r.value();
  std::string out = "{\"ok\":true,\"height\":" + std::to_string(b.header.height);
  out += ",\"hash\":\"" + to_hex(block_hash(b.header)) + "\"";
  out += ",\"signers\":" + std::to_string(a.signers);
  out += ",\"validators\":" + std::to_string(a.validators);
  // trusted is empty when verification yields no new point.
  out += ",\"trusted\":\"" + (a.point ? to_hex(encode(*a.point)) : std::string()) + "\"}";
  return out;
}

Text verify_account_at(std::string_view trusted_hex, std::string_view address_hex, std::string_view header_hex,
                       std::string_view proof_hex, std::string_view account_hex) {
  auto trusted = trusted_arg(trusted_hex);
  if (!trusted) return Err{text(kBadTrusted)};
  Header header;
  if (!read_hex(header_hex, header)) return Err{text(kBadHeader)};
  Proof proof;
  if (!read_hex(proof_hex, proof)) return Err{text(kBadProof)};
  auto addr = address_arg(address_hex);
  if (!addr) return Err{text(kAddressText)};
  auto account_bytes = hex_arg(account_hex);
  if (!account_bytes) return Err{text(kBadAccount)};
  // No commit is checked here: the header counts only when its height and hash both equal those of
  // the trusted point.
  if (header.height != trusted->height || block_hash(header) != trusted->hash) return Err{text(kNotChecked)};
  auto fields = account_fields(header, *addr, proof, *account_bytes);
  if (!fields) return Err{fields.error()};
  return "{\"height\":" + std::to_string(header.height) + fields.value() + "}";
}

}  // namespace z1::wallet
