// The data folder's plain files: the peer list an operator writes, and the
// setting aside of an abandoned chain's files when the network restarted
// from a new genesis. File names of the folder are here too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/result.h"

namespace z1 {

inline constexpr const char* kGenesisFile = "genesis.json";
inline constexpr const char* kPeersFile = "peers.txt";
inline constexpr const char* kBlockLogFile = "blocks.bin";
inline constexpr const char* kVoteLogFile = "wal.bin";
inline constexpr const char* kValidatorSecretFile = "validator-secret.hex";
inline constexpr const char* kFaucetSecretFile = "faucet-secret.hex";
// The token that names the person at this node's console (node-token.hex).
inline constexpr const char* kNodeTokenFile = "node-token.hex";

// folder + "/" + name (just name when folder is empty).
std::string join_path(const std::string& folder, const std::string& name);

// The peer lines of "<folder>/peers.txt" (see `peer_entry` in node/text.h);
// a missing or unreadable file gives an empty list.
std::vector<std::string> read_peers_file(const std::string& folder);

// Moves "genesis.json", "blocks.bin" and "wal.bin" (those that exist, in
// that order) into a new folder "<folder>/previous-chain-<now_ms>" and prints
// "The network restarted from a new beginning. The old chain's files are in
// <path>." Returns that folder's path. Errors: "cannot create " + path + ": "
// + error; "cannot set aside " + file name + ": " + error (files already
// moved stay moved).
Result<std::string, std::string> set_aside_chain(const std::string& folder, uint64_t now_ms);

}  // namespace z1
