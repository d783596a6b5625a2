#include "node/cli/network.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include "core/amount.h"
#include "core/genesis.h"
#include "core/staking.h"
#include "crypto/bytes.h"
#include "crypto/fault.h"
#include "crypto/keys.h"
#include "crypto/os_random.h"
#include "crypto/policy.h"
#include "node/store/secrets.h"
#include "node/text.h"

namespace z1 {

namespace {

// Rule values every network made here starts with.
constexpr uint64_t kMinStake = 10'000'000'000;  // 10,000 coins
constexpr double kSlashPercent = 5.0;
constexpr uint32_t kMaxBlockTxs = 2'000;
constexpr double kRestartUnbondingDays = 14.0;
constexpr uint32_t kRestartMaxMissedBlocks = 200;

constexpr uint32_t kChainIdMark = 0x10000000;

constexpr std::string_view kDoesNotFit = "that many coins does not fit";
constexpr std::string_view kPeersHeader = "# Addresses of other nodes to connect to, one per line.\n";

// Amount options are coin texts but count whole coins: the fraction is
// dropped, so "1.5" is one coin.
std::optional<uint64_t> whole_coins(std::string_view text, std::string& error) {
  auto units = parse_amount(text);
  if (!units) {
    error = units.error();
    return std::nullopt;
  }
  return *units / kUnitsPerCoin;
}

std::optional<uint64_t> coins_to_units(uint64_t coins) {
  uint64_t units = 0;
  if (__builtin_mul_overflow(coins, kUnitsPerCoin, &units)) return std::nullopt;
  return units;
}

std::string errno_text(int err) { return std::strerror(err); }

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Anything at that path, a dangling link included, counts as existing. The
// empty path names the current folder, which always exists.
bool path_exists(const std::string& path) {
  if (path.empty()) return true;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes `path` with `mode`, and any missing folders above it with the usual
// mode. An existing folder is fine. Returns 0 or the errno of the failure.
int make_folder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = parent_of(path);
    if (parent.empty() || parent == path) return err;
    if (int perr = make_folder(parent, 0777); perr != 0) return perr;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    err = errno;
  }
  if (err == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return ENOTDIR;
  }
  return err;
}

// The node folders hold validator secrets and the output folder the founder
// seed, so both are owner-only from the moment they exist.
Result<Unit, std::string> create_node_folder(const std::string& out, const std::string& node) {
  int err = out.empty() ? 0 : make_folder(out, 0700);
  if (err == 0) err = make_folder(node, 0700);
  if (err != 0) return Err{"cannot create " + node + ": " + errno_text(err)};
  return Unit{};
}

// An ordinary file, written whole and flushed to the device.
Result<Unit, std::string> write_text_file(const std::string& path, std::string_view text) {
  auto fail = [&](int err) -> Result<Unit, std::string> {
    return Err{"cannot write " + path + ": " + errno_text(err)};
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  return Unit{};
}

Result<Seed, std::string> random_seed() {
  Seed seed;
  std::string error;
  if (!os_random(seed.data(), seed.size(), error)) return Err{"cannot read random bytes: " + error};
  return seed;
}

// A fresh chain id with bit 28 set, so that it is never one of the small
// fixed ids that benchmark and test chains use (the devnet's is 1).
Result<uint32_t, std::string> fresh_chain_id() {
  auto bytes = random_seed();
  if (!bytes) return Err{bytes.error()};
  const uint32_t id = static_cast<uint32_t>((*bytes)[0]) | static_cast<uint32_t>((*bytes)[1]) << 8 |
                      static_cast<uint32_t>((*bytes)[2]) << 16 | static_cast<uint32_t>((*bytes)[3]) << 24;
  return id | kChainIdMark;
}

AuthPolicy seed_policy(const Seed& seed) {
  return single(Keypair::from_seed(SchemeId::MlDsa65, seed).public_key());
}

// A decimal number such as "14" or "0.5": digits, point and exponent as
// from_chars reads them, the whole text and nothing else, finite.
std::optional<double> parse_decimal(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

class SeedWiper {
 public:
  explicit SeedWiper(std::vector<Seed>& seeds) : seeds_(seeds) {}
  ~SeedWiper() {
    for (Seed& s : seeds_) secure_wipe(s.data(), s.size());
  }
  SeedWiper(const SeedWiper&) = delete;
  SeedWiper& operator=(const SeedWiper&) = delete;

 private:
  std::vector<Seed>& seeds_;
};

}  // namespace

uint64_t NewNetworkSettings::validator_count() const {
  return addresses ? addresses->size() : validators;
}

std::string NewNetworkSettings::validator_url(uint64_t i) const {
  if (addresses) return (*addresses)[i - 1];
  return "http://localhost:" + std::to_string(8100 + i);
}

Result<NewNetworkSettings, std::string> read_new_network_settings(const Args& args) {
  NewNetworkSettings s;
  if (auto v = flag_value(args, "--out")) s.out = *v;
  s.validators = flag_number(args, "--validators", s.validators);
  if (auto v = flag_value(args, "--addresses")) {
    std::vector<std::string> urls;
    for (const std::string& piece : split(*v, ',')) urls.emplace_back(strip_slashes(trim(piece)));
    s.addresses = std::move(urls);
  }
  if (auto v = flag_value(args, "--name")) s.name = *v;
  if (auto v = flag_value(args, "--ticker")) s.ticker = *v;
  std::string error;
  if (auto v = flag_value(args, "--supply")) {
    auto coins = whole_coins(*v, error);
    if (!coins) return Err{"--supply: " + error};
    s.supply_coins = *coins;
  }
  if (auto v = flag_value(args, "--stake")) {
    s.stake_coins.clear();
    for (const std::string& piece : split(*v, ',')) {
      auto coins = whole_coins(piece, error);
      if (!coins) fault_stop("--stake expects coin amounts separated by commas: " + error);
      s.stake_coins.push_back(*coins);
    }
  }
  if (auto v = flag_value(args, "--unbonding-days")) {
    auto days = parse_decimal(*v);
    if (!days) fault_stop("--unbonding-days expects a number");
    s.unbonding_days = *days;
  }
  if (auto v = flag_value(args, "--max-missed-blocks")) {
    auto n = parse_u64(*v);
    if (!n || *n > std::numeric_limits<uint32_t>::max()) fault_stop("--max-missed-blocks expects a number");
    s.max_missed_blocks = static_cast<uint32_t>(*n);
  }
  return s;
}

Result<Unit, std::string> new_network(const NewNetworkSettings& s) {
  const uint64_t n = s.validator_count();

  // 1. Never write into a folder that is already there.
  if (path_exists(s.out)) return Err{s.out + " already exists; choose a new folder or remove it first"};

  // 2. Stakes in units. One value serves every validator; the count is not
  // expanded into a list before the checks, so a huge --validators is
  // refused by them rather than by memory.
  const bool one_stake = s.stake_coins.size() == 1;
  if (!one_stake && s.stake_coins.size() != n) return Err{"give one stake for all validators, or one per validator"};
  std::vector<uint64_t> stakes;
  for (uint64_t coins : s.stake_coins) {
    auto units = coins_to_units(coins);
    if (!units) return Err{std::string(kDoesNotFit)};
    stakes.push_back(*units);
  }
  auto stake_of = [&](uint64_t i) { return one_stake ? stakes[0] : stakes[i - 1]; };

  // 3. Supply in units.
  auto supply = coins_to_units(s.supply_coins);
  if (!supply) return Err{std::string(kDoesNotFit)};

  // 4. At least one validator, each at the minimum.
  bool below_minimum = n == 0;
  for (uint64_t st : stakes) below_minimum = below_minimum || st < kMinStake;
  if (below_minimum) return Err{"there must be at least one validator, each staking at least the minimum"};

  // 5. The stakes come out of the supply; the founder keeps the rest.
  uint64_t founder_units = *supply;
  if (one_stake) {
    if (n > founder_units / stakes[0]) return Err{"the supply is smaller than the validators' stakes"};
    founder_units -= n * stakes[0];
  } else {
    for (uint64_t st : stakes) {
      if (st > founder_units) return Err{"the supply is smaller than the validators' stakes"};
      founder_units -= st;
    }
  }

  // 6. Seeds: the validators' in order, then the founder's.
  std::vector<Seed> seeds;
  SeedWiper wiper(seeds);
  for (uint64_t i = 0; i <= n; ++i) {
    auto seed = random_seed();
    if (!seed) return Err{seed.error()};
    seeds.push_back(*seed);
  }
  const Seed& founder_seed = seeds[n];
  const Address founder = address(seed_policy(founder_seed));

  std::vector<ValidatorEntry> entries;
  entries.reserve(n);
  for (uint64_t i = 1; i <= n; ++i) {
    ValidatorEntry e;
    e.policy = seed_policy(seeds[i - 1]);
    e.stake = stake_of(i);
    e.owner = founder;
    entries.push_back(std::move(e));
  }

  // 7. The genesis record.
  auto chain_id = fresh_chain_id();
  if (!chain_id) return Err{chain_id.error()};
  Genesis g;
  g.name = s.name;
  g.ticker = s.ticker;
  g.chain_id = *chain_id;
  g.rules = Rules{kMinStake, s.unbonding_days, s.max_missed_blocks, kSlashPercent, kMaxBlockTxs};
  g.validators = validators_hex(entries);
  g.allocations.push_back(GenesisAllocation{to_hex(founder), founder_units});
  const std::string genesis_text = genesis_file_text(g);

  // 8. One data folder per validator. A failure stops here; what was
  // written stays, so the message names exactly where it stopped.
  for (uint64_t i = 1; i <= n; ++i) {
    const std::string folder = join(s.out, "node" + std::to_string(i));
    if (auto r = create_node_folder(s.out, folder); !r) return r;
    if (auto r = write_text_file(join(folder, "genesis.json"), genesis_text); !r) return r;
    if (auto r = write_secret(join(folder, "validator-secret.hex"), seeds[i - 1]); !r) return r;
    std::string peers(kPeersHeader);
    for (uint64_t j = 1; j <= n; ++j)
      if (j != i) peers += s.validator_url(j) + "\n";
    if (auto r = write_text_file(join(folder, "peers.txt"), peers); !r) return r;
  }

  // 9. The founder seed, last: it is only worth keeping once the network
  // it controls exists.
  return write_secret(join(s.out, "founder-seed.txt"), founder_seed);
}

std::string new_network_summary(const NewNetworkSettings& s) {
  const uint64_t n = s.validator_count();
  std::string text = "Created " + s.name + " (" + s.ticker + ") with " + std::to_string(n) +
                     " validator folders in " + s.out + ":\n";
  for (uint64_t i = 1; i <= n; ++i)
    text += "  node" + std::to_string(i) + "  expected at " + s.validator_url(i) + "\n";
  text += "Each folder runs with: z1-ozer run --data <folder> --port <port>\n";
  return text;
}

RestartGenesisSettings read_restart_genesis_settings(const Args& args) {
  RestartGenesisSettings s;
  auto secret = flag_value(args, "--validator-secret");
  if (!secret) fault_stop("--validator-secret FILE");
  s.validator_secret = *secret;
  auto owner = flag_value(args, "--owner");
  if (!owner) fault_stop("--owner ADDRESS");
  s.owner = *owner;
  std::string error;
  if (auto v = flag_value(args, "--stake")) {
    auto coins = whole_coins(*v, error);
    if (!coins) fault_stop("--stake must be a number: " + error);
    s.stake_coins = *coins;
  }
  if (auto v = flag_value(args, "--balance")) {
    for (const std::string& piece : split(*v, ',')) {
      const size_t eq = piece.find('=');
      if (eq == std::string::npos) continue;
      auto coins = whole_coins(std::string_view(piece).substr(eq + 1), error);
      if (!coins) fault_stop("balance must be a number: " + error);
      s.balances.emplace_back(piece.substr(0, eq), *coins);
    }
  }
  if (auto v = flag_value(args, "--name")) s.name = *v;
  if (auto v = flag_value(args, "--ticker")) s.ticker = *v;
  if (auto v = flag_value(args, "--out")) s.out = *v;
  return s;
}

Result<Unit, std::string> restart_genesis(const RestartGenesisSettings& s) {
  // 1. The validator's seed.
  auto loaded = load_secret(s.validator_secret);
  if (!loaded) return Err{loaded.error()};
  if (!*loaded) return Err{"cannot read the validator key file"};
  Seed seed = **loaded;
  secure_wipe(loaded->value().data(), loaded->value().size());

  // 2. The owner of the stake.
  auto owner = from_hex_array<32>(trim(s.owner));
  if (!owner) {
    secure_wipe(seed.data(), seed.size());
    return Err{std::string(kBadGenesisAddress)};
  }

  // 3. The validator's key.
  ValidatorEntry entry;
  entry.policy = seed_policy(seed);
  secure_wipe(seed.data(), seed.size());
  entry.owner = *owner;

  // 4. Amounts in units.
  auto stake = coins_to_units(s.stake_coins);
  if (!stake) return Err{std::string(kDoesNotFit)};
  entry.stake = *stake;
  std::vector<GenesisAllocation> allocations;
  for (const auto& [addr, coins] : s.balances) {
    auto units = coins_to_units(coins);
    if (!units) return Err{std::string(kDoesNotFit)};
    allocations.push_back(GenesisAllocation{addr, *units});
  }

  // 5. A new chain id: the restarted network is a different chain.
  auto chain_id = fresh_chain_id();
  if (!chain_id) return Err{chain_id.error()};

  // 6. The file, last.
  Genesis g;
  g.name = s.name;
  g.ticker = s.ticker;
  g.chain_id = *chain_id;
  g.rules = Rules{kMinStake, kRestartUnbondingDays, kRestartMaxMissedBlocks, kSlashPercent, kMaxBlockTxs};
  g.validators = validators_hex({entry});
  g.allocations = std::move(allocations);
  return write_text_file(s.out, genesis_file_text(g));
}

int new_network_command(const Args& args) {
  auto settings = read_new_network_settings(args);
  if (!settings) {
    std::cerr << "error: " << settings.error() << "\n";
    return 2;
  }
  if (auto r = new_network(*settings); !r) {
    std::cerr << "error: " << r.error() << "\n";
    return 1;
  }
  std::cout << new_network_summary(*settings) << std::flush;
  return 0;
}

int restart_genesis_command(const Args& args) {
  const RestartGenesisSettings settings = read_restart_genesis_settings(args);
  if (auto r = restart_genesis(settings); !r) {
    std::cerr << "error: " << r.error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace z1
