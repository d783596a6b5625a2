// Seeds at rest: "validator-secret.hex", "faucet-secret.hex" and the founder
// seed of a new network. A secret file holds the 64 hex digits of a 32-byte
// seed; reading trims white space and accepts either case, writing puts
// exactly 64 lower-case digits with no line end.
//
// Only a file that does not exist is absent. A file that exists but cannot
// be read (no permission, a folder, an I/O error) is an error, never
// "absent": treating it as absent would make the node draw a new validator
// key and write it over the one that holds the stake.
//
// New secret files are written owner-only (0600) under a temporary name,
// flushed and renamed into place, so a crash never leaves half a key.
#pragma once

#include <optional>
#include <string>

#include "crypto/bytes.h"
#include "crypto/keys.h"
#include "crypto/result.h"

namespace z1 {

// Absent (no such file), the seed, or an error text: "cannot read " + path +
// ": " + error when it exists but cannot be read; path + " must hold 64 hex
// characters" when its content is not 64 hex digits.
Result<std::optional<Seed>, std::string> load_secret(const std::string& path);

// Writes 64 lower-case hex digits (no line end) to `path`, mode 0600,
// through a temporary file in the same folder that is flushed and renamed.
// Error: "cannot write " + path + ": " + error.
Result<Unit, std::string> write_secret(const std::string& path, const Seed& seed);

// The validator seed: `L1_VALIDATOR_SECRET` when set (64 hex digits after
// trimming, else "L1_VALIDATOR_SECRET must hold 64 hex characters"; no file
// is read or made); else "<folder>/validator-secret.hex"; when that is
// absent, 32 fresh random bytes ("cannot read random bytes: " + error)
// written there.
Result<Seed, std::string> validator_seed(const std::string& folder);

// The faucet seed from "<folder>/faucet-secret.hex": absent when there is no
// such file; an error when it cannot be read or is malformed; when present,
// its one-key address must equal `genesis_faucet`, else "faucet-secret.hex
// does not match the faucet in genesis.json" (also when that is absent).
Result<std::optional<Seed>, std::string> faucet_seed(const std::string& folder,
                                                     const std::optional<Address>& genesis_faucet);

// The node token: 32 fresh random bytes as 64 lower-case hex digits, written
// owner-only to "<folder>/node-token.hex" (over the one of the last start)
// and returned. Whoever holds it is taken to be the person running the node;
// the node hands it only to its console. A new one at every start, so a
// token that leaked (a shared screenshot, a browser's history) is worth
// nothing after a restart, and nothing needs it to last: the console prints
// the new one and the launcher opens the browser with it.
// Errors: "cannot read random bytes: " + error, or write_secret's.
Result<std::string, std::string> fresh_node_token(const std::string& folder);

// The one-key ML-DSA-65 address of a seed.
Address seed_address(const Seed& seed);

}  // namespace z1
