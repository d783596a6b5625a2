// Command-line entry: dispatch of the command words, the shared option
// lookups and the small stand-alone commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"

namespace z1 {

using Args = std::vector<std::string>;

// The argument after the first occurrence of `name` (searching from index 0,
// the command word included), whatever it is; absent when `name` is missing
// or last.
std::optional<std::string> flag_value(const Args& args, std::string_view name);
// flag_value read as an unsigned decimal (optional single leading '+');
// anything else is a fault stop "<name> expects a number".
uint64_t flag_number(const Args& args, std::string_view name, uint64_t fallback);
// Parses the text flag_number accepts; absent for anything else.
std::optional<uint64_t> parse_u64(std::string_view text);
bool has_flag(const Args& args, std::string_view name);

// The whole content of a regular file, or absent if it cannot be read.
std::optional<Bytes> read_whole_file(const std::string& path);

// Runs the program on its arguments (without the program name); returns the
// exit status.
int run_main(const Args& args);

// Starting a node: `run` with its options, and the no-argument launcher.
int run_command(const Args& args);
int launcher();
// Writes "Press Return to close." and waits for one line of input.
void press_return();

// Stand-alone commands.
int code_id(const Args& args);
int keygen(const Args& args);
int devnet(const Args& args);
// `contract run SCRIPT [--trace]`: the local contract runner.
int contract_command(const Args& args);
// The client words (balance, send, deploy, call, query, tx, stake,
// unstake) against a node's API.
bool is_client_command(std::string_view word);
int client_command(const Args& args);

}  // namespace z1
