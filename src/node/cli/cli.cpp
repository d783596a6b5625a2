/*
 * Turns the program's argument list into one command: run_main looks at the first word and passes
 * the whole list, that word included, to the matching command. No arguments start the launcher,
 * and an unknown word prints the usage text with status 2. The option helpers scan that same list
 * from the start, so a flag is found wherever it stands, even among a command's positional
 * arguments. read_whole_file and code_id form the short stand-alone path from a program file to
 * its printed code id.
 */
#include "node/cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "crypto/bytes.h"
#include "crypto/fault.h"
#include "crypto/hash.h"
#include "node/cli/network.h"
#include "vm/loader.h"

namespace z1 {

namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  z1-ozer                (no arguments: join the network as a follower node)\n"
    "  z1-ozer run [--data DIR] [--port N] [--listen ADDRESS] [--site DIR] [--peers URL,URL]\n"
    "  z1-ozer new-network [--out DIR] [--validators N] [--addresses URL,URL]\n"
    "                      [--name NAME] [--ticker TICKER] [--supply COINS] [--stake COINS]\n"
    "                      [--unbonding-days N] [--max-missed-blocks N]\n"
    "  z1-ozer keygen [--hybrid]\n"
    "  z1-ozer devnet [--accounts N] [--blocks N] [--txs N]\n"
    "  z1-ozer restart-genesis (write a genesis file that restarts a network)\n"
    "  z1-ozer code-id FILE    (the code id of a contract program)\n"
    "  z1-ozer contract run SCRIPT [--trace]   (run contract steps on a chain in memory)\n"
    "  z1-ozer balance | send | deploy | call | query | tx | stake | unstake ... [--node URL]\n"
    "                          (a client of a node; z1-ozer WORD --help for each)\n";

}  // namespace

std::optional<Bytes> read_whole_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by any program this process later
  // executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes data;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // includes reading a folder
    }
    // A zero-byte read is end of file; until then chunks of at most 64 KiB are appended, so the
    // file's size is not limited by the buffer.
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

std::optional<std::string> flag_value(const Args& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      // Only the first occurrence counts, and a flag given as the last word is treated as absent,
      // the same as a missing flag.
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  // One leading '+' is dropped; "+" alone then becomes empty and is refused, and "++5" fails on
  // the second '+'.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Overflow check before multiplying: with v = 1844674407370955161, digit 5 gives a bound equal
    // to v, so it is accepted and yields UINT64_MAX (18446744073709551615), while digit 6 lowers
    // the bound to 1844674407370955160, so it is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

uint64_t flag_number(const Args& args, std::string_view name, uint64_t fallback) {
  auto text = flag_value(args, name);
  if (!text) return fallback;
  auto v = parse_u64(*text);
  // A flag whose value is not a number stops the process instead of falling back; only a missing
  // value gives the fallback.
  if (!v) fault_stop(std::string(name) + " expects a number");
  return *v;
}

bool has_flag(const Args& args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

// Only a file the chain would accept has a code id worth printing: anything
// else is refused with the reason a deployment would give, before it costs a
// fee.
int code_id(const Args& args) {
  if (args.size() < 2) {
    std::cerr << "usage: z1-ozer code-id FILE\n";
    return 2;
  }
  auto data = read_whole_file(args[1]);
  if (!data) {
    std::cerr << "error: cannot read " << args[1] << "\n";
    return 1;
  }
  // The program must load as the VM would load it, but the id is hashed over the raw file bytes,
  // not over the loaded form.
  vm::LoadResult loaded = vm::load(*data);
  if (!loaded.ok()) {
    std::cerr << "error: bad program: " << loaded.error << "\n";
    return 1;
  }
  std::cout << to_hex(hash(domains::kContractCodeId, *data)) << "\n";
  return 0;
}

int run_main(const Args& args) {
  if (args.empty()) return launcher();
  const std::string& word = args[0];
  if (word == "run") return run_command(args);
  if (word == "keygen") return keygen(args);
  if (word == "devnet") return devnet(args);
  if (word == "code-id") return code_id(args);
  if (word == "contract") return contract_command(args);
  if (is_client_command(word)) return client_command(args);
  if (word == "new-network") return new_network_command(args);
  if (word == "restart-genesis") return restart_genesis_command(args);
  std::cerr << kUsage;
  return 2;
}

}  // namespace z1
