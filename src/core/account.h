// The account record kept in the state for every address that holds
// anything, and its stored form.
//
// The empty account (balance 0, nonce 0, no policy) is never stored: writing
// it removes the address's key, and an absent key reads as the empty
// account. So accounts spring into being when first credited and the state
// holds no dead entries.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/bytes.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"  // account_key: where an account is stored
#include "crypto/policy.h"

namespace z1 {

struct Account {
  uint64_t balance = 0;
  // Transactions sent and executed; the next one must carry exactly this.
  uint64_t nonce = 0;
  // Registered policy; absent until the first transaction reveals one.
  std::optional<AuthPolicy> policy;

  bool is_empty() const { return balance == 0 && nonce == 0 && !policy; }
  bool operator==(const Account&) const = default;
};

// Encoding: balance, nonce, optional policy (at least 17 bytes).
void encode_to(Writer& w, const Account& a);
void decode_from(Reader& r, Account& a);

// What to store under account_key(address) for `a`: its encoding, or
// nothing (remove the key) for the empty account.
std::optional<Bytes> stored_account_value(const Account& a);

// The account a stored value stands for; no value gives the empty account.
// A value that does not decode exactly is state this system never writes:
// fault stop "stored account decodes".
Account account_from_stored(std::optional<ByteView> value);

}  // namespace z1
