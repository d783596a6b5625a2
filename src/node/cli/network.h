// Making networks: `new-network` writes one ready-to-run data folder per
// validator and the founder seed that holds every coin not staked;
// `restart-genesis` writes one genesis file for a network that starts over
// with a single validator and chosen opening balances.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/result.h"
#include "node/cli/cli.h"

namespace z1 {

struct NewNetworkSettings {
  std::string out = "network";
  // The validator count when no addresses are given.
  uint64_t validators = 4;
  // The URL of each validator, as given (trimmed, trailing "/" removed).
  std::optional<std::vector<std::string>> addresses;
  std::string name = "L1";
  std::string ticker = "L1";
  uint64_t supply_coins = 1'000'000'000;
  // One stake for all validators, or one per validator; whole coins.
  std::vector<uint64_t> stake_coins = {1'000'000};
  double unbonding_days = 14.0;
  uint32_t max_missed_blocks = 200;

  uint64_t validator_count() const;
  // The URL validator `i` (from 1) is expected at.
  std::string validator_url(uint64_t i) const;
};

// Reads the new-network options. An unreadable `--supply` is the error (the
// amount's error text); an unreadable `--stake`, `--validators`,
// `--unbonding-days` or `--max-missed-blocks` is a fault stop.
Result<NewNetworkSettings, std::string> read_new_network_settings(const Args& args);

// Checks everything before writing anything, then writes "node1".."nodeN"
// (genesis, validator secret, peer list) and the founder seed.
Result<Unit, std::string> new_network(const NewNetworkSettings& settings);

// What `main` prints after a network was made.
std::string new_network_summary(const NewNetworkSettings& settings);

struct RestartGenesisSettings {
  std::string validator_secret;
  std::string owner;
  uint64_t stake_coins = 1'000'000;
  // Address text as given, and whole coins.
  std::vector<std::pair<std::string, uint64_t>> balances;
  std::string name = "L1";
  std::string ticker = "L1";
  std::string out = "genesis.json";
};

// Reads the restart-genesis options; a missing `--validator-secret` or
// `--owner` and an unreadable `--stake` or balance amount are fault stops.
RestartGenesisSettings read_restart_genesis_settings(const Args& args);

// Writes the genesis file, last, after every check.
Result<Unit, std::string> restart_genesis(const RestartGenesisSettings& settings);

// The two command words: option reading, the command, its printing and
// exit status.
int new_network_command(const Args& args);
int restart_genesis_command(const Args& args);

}  // namespace z1
