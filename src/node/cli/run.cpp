// The two ways to start a node: `run`, where the operator names everything,
// and the no-argument launcher for everyone else, which finds the network
// next to the program, picks a free port, keeps its data in the user's
// application-data folder and opens the wallet page.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "crypto/fault.h"
#include "node/cli/cli.h"
#include "node/platform/platform.h"
#include "node/run_node.h"
#include "node/text.h"

namespace z1 {

namespace {

// The network's public node, used when no "network.txt" says otherwise.
constexpr const char* kDefaultNetwork = "https://node.orvi.network";

std::optional<uint16_t> parse_port(std::string_view text) {
  auto v = parse_u64(text);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

uint16_t port_setting(const Args& args) {
  std::optional<std::string> text = flag_value(args, "--port");
  if (!text) {
    if (const char* env = std::getenv("PORT")) text = env;
  }
  if (!text) return 8080;
  auto port = parse_port(*text);
  if (!port) fault_stop("port must be a number from 0 to 65535, not \"" + *text + "\"");
  return *port;
}

// The first line of "network.txt" beside the program that is not blank.
std::string network_address() {
  auto dir = executable_dir();
  if (!dir) return kDefaultNetwork;
  auto data = read_whole_file(*dir + "/network.txt");
  if (!data) return kDefaultNetwork;
  std::string text(data->begin(), data->end());
  for (const std::string& line : split(text, '\n')) {
    if (!trim(line).empty()) return std::string(trim(line));
  }
  return kDefaultNetwork;
}

}  // namespace

void press_return() {
  std::cout << "Press Return to close." << std::endl;
  std::string line;
  std::getline(std::cin, line);
}

int run_command(const Args& args) {
  NodeSettings settings;
  settings.data_folder = flag_value(args, "--data").value_or("data");
  settings.port = port_setting(args);
  settings.listen_address = flag_value(args, "--listen");
  settings.site_folder = flag_value(args, "--site");
  auto peers = flag_value(args, "--peers");
  if (!peers) peers = flag_value(args, "--follow");
  if (peers) settings.peers = split(*peers, ',');
  settings.genesis_file = flag_value(args, "--genesis");
  settings.reindex = has_flag(args, "--reindex");
  settings.checkpoint_every = flag_number(args, "--checkpoint-blocks", settings.checkpoint_every);
  settings.checkpoint_min_ms = flag_number(args, "--checkpoint-minutes", settings.checkpoint_min_ms / 60'000) * 60'000;
  settings.prune_blocks = flag_number(args, "--prune-blocks", 0);
  settings.state_sync = has_flag(args, "--state-sync");
  if (auto failed = run_node(settings)) {
    std::cerr << "error: " << *failed << "\n";
    return 1;
  }
  return 0;
}

int launcher() {
  const std::string address = network_address();
  std::vector<std::string> peers;
  for (const std::string& piece : split(address, ',')) {
    std::string_view p = trim(piece);
    if (!p.empty()) peers.emplace_back(p);
  }
  std::optional<uint16_t> port;
  for (uint16_t p = 8080; p <= 8099 && !port; ++p) {
    if (port_is_free(p)) port = p;
  }
  if (!port) {
    std::cout << "No free port between 8080 and 8099. Close other copies of the node and try again.\n";
    press_return();
    return 0;
  }
  std::cout << "Orvi node\n";
  std::cout << "Joining ";
  for (size_t i = 0; i < peers.size(); ++i) std::cout << (i ? ", " : "") << peers[i];
  std::cout << "\nKeep this window open. Closing it stops your node.\n\n";
  std::cout.flush();

  NodeSettings settings;
  settings.port = *port;
  settings.peers = peers;
  settings.follow_network = true;
  // A new follower joins from the network's newest checkpoint instead of
  // checking every block since the genesis.
  settings.state_sync = true;
  settings.open_browser = std::getenv("L1_NO_BROWSER") == nullptr;
  const std::filesystem::path base = user_data_base();
  const std::filesystem::path folder = base / "Orvi Node";
  const std::filesystem::path older = base / "Belun Node";
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec) && std::filesystem::is_directory(older, ec)) {
    std::filesystem::rename(older, folder, ec);  // a failure leaves both as they were
  }
  settings.data_folder = folder.string();
  if (auto failed = run_node(settings)) {
    std::cout << "\nCould not start: " << *failed << std::endl;
    press_return();
  }
  return 0;
}

}  // namespace z1
