// The command-line client: balance, send, deploy, call, query, tx, stake
// and unstake against a node's HTTP API (--node URL), for people without a
// browser. Transactions are built and signed by the wallet's own code
// (wasm/wallet.cpp, the code the page runs as its module), so the client
// and the page make the same transactions; they go out through the node's
// own HTTP client.
//
// Exit statuses: 0 done; 1 a local error (arguments, the seed, a file);
// 2 usage; 3 the node refused (the transaction or the question);
// 4 the transaction failed in its block (or the query failed); 5 the node
// could not be reached; 6 no receipt within the wait.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/amount.h"
#include "crypto/bytes.h"
#include "node/cli/cli.h"
#include "node/http/client.h"
#include "node/store/secrets.h"
#include "wasm/wallet.h"

namespace z1 {

namespace {

// These values are the exit statuses listed at the end of kClientUsage; fail and Client::Got carry
// them back to client_command.
enum Exit : int { kDone = 0, kLocal = 1, kUsage = 2, kRefused = 3, kFailed = 4, kUnreachable = 5, kNoReceipt = 6 };

constexpr std::string_view kClientUsage =
    "usage: z1-ozer balance ADDRESS | --seed FILE [--two-key]          [--node URL]\n"
    "       z1-ozer send TO COINS            --seed FILE [--two-key] [--node URL] [--no-wait]\n"
    "       z1-ozer deploy FILE [--input HEX] --seed FILE [--two-key] [--node URL] [--no-wait]\n"
    "       z1-ozer call CONTRACT HEX [--value COINS] --seed FILE ...\n"
    "       z1-ozer query CONTRACT HEX [--caller ADDRESS] [--value UNITS] [--gas N] [--node URL]\n"
    "       z1-ozer tx ID [--node URL]\n"
    "       z1-ozer stake COINS --node-token TOKEN --seed FILE ...   (behind the node at --node, which must be\n"
    "         this machine's; TOKEN is in its data folder's node-token.hex, or after #token= in its start line)\n"
    "       z1-ozer unstake VALIDATOR --seed FILE ...\n"
    "  --seed - reads the seed from standard input; --node defaults to http://127.0.0.1:8080\n"
    "  --print writes the signed transaction in hex instead of sending it; with --chain-id N --nonce N\n"
    "  --keys N (keys in force: 0 before the first transaction) it signs without asking the node\n"
    "  exit: 0 done, 1 local error, 2 usage, 3 refused, 4 failed in block, 5 node unreachable, 6 no receipt yet\n";

// Options that take a value; everything else that is not an option is a
// positional argument.
bool takes_value(std::string_view w) {
  // Every value-taking option has to be listed here, or its value is counted as a positional:
  // without "--wait", "send TO 5 --wait 30" would give three positionals and a usage error.
  return w == "--node" || w == "--seed" || w == "--input" || w == "--value" || w == "--caller" || w == "--gas" ||
         w == "--wait" || w == "--chain-id" || w == "--nonce" || w == "--keys" || w == "--node-token";
}

std::vector<std::string> positionals(const Args& args) {
  std::vector<std::string> out;
  // Starts at 1 to skip the command word; a value-taking option also skips the word after it.
  // Other "--" flags are dropped, while a lone "-" stays positional, which is how query and call
  // accept "-" for empty input.
  for (size_t i = 1; i < args.size(); ++i) {
    if (takes_value(args[i])) {
      ++i;
    } else if (args[i].rfind("--", 0) != 0) {
      out.push_back(args[i]);
    }
  }
  return out;
}

// Prints the message and returns the status, so callers can stop with `return fail(...)`.
int fail(int status, const std::string& text) {
  std::cerr << "error: " << text << "\n";
  return status;
}

struct Client {
  // Base URL without a trailing slash; each request appends a path that starts with '/'.
  std::string node;

  // A GET answered 200, or the exit status and text to stop with.
  struct Got {
    int status = kDone;
    std::string error;
    nlohmann::json body;
  };
  Got get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    auto r = http_get(node + path, headers);
    if (!r) {
      const std::string& e = r.error();
      // An http_get error whose text begins "cannot reach" counts as unreachable; any other error
      // counts as a refusal.
      return {e.rfind("cannot reach", 0) == 0 ? kUnreachable : kRefused, e, {}};
    }
    // Parsing without exceptions: text that is not JSON becomes a discarded value, which is
    // checked on the next line.
    auto j = nlohmann::json::parse(r.value(), nullptr, false);
    if (j.is_discarded()) return {kRefused, node + path + " answered something that is not JSON", {}};
    return {kDone, {}, std::move(j)};
  }
  Got post(const std::string& path, const std::string& type, std::string_view body) const {
    auto r = http_post(node + path, type, body);
    // Unlike get, every transport error of a POST counts as unreachable.
    if (!r) return {kUnreachable, "cannot reach " + node + " (" + r.error() + ")", {}};
    auto j = nlohmann::json::parse(r.value().body, nullptr, false);
    // A non-200 answer is reported through the body's string "error" field when there is one,
    // otherwise by its status: a 503 with an HTML body gives "answered 503".
    if (r.value().status != 200) {
      const std::string why = j.is_object() && j.contains("error") && j["error"].is_string()
                                  ? j["error"].get<std::string>()
                                  : "answered " + std::to_string(r.value().status);
      return {kRefused, why, {}};
    }
    if (j.is_discarded()) return {kRefused, node + path + " answered something that is not JSON", {}};
    return {kDone, {}, std::move(j)};
  }
};

Client client_of(const Args& args) {
  std::string node = flag_value(args, "--node").value_or("http://127.0.0.1:8080");
  while (!node.empty() && node.back() == '/') node.pop_back();
  return Client{node};
}

// The seed from --seed FILE (owner-only files only) or "--seed -" (one line
// of standard input).
Result<std::string, std::string> read_seed(const Args& args) {
  auto path = flag_value(args, "--seed");
  if (!path) return Err{std::string("give --seed FILE (or --seed - to read it from standard input)")};
  // "-" takes one line from standard input with no permission check and passes it on as typed; a
  // file's bytes are turned into hex below.
  if (*path == "-") {
    std::string line;
    std::getline(std::cin, line);
    return line;
  }
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return Err{"cannot read " + *path};
  // Any group or other permission bit refuses the file: mode 0644 & 077 = 044 is refused, and 0600
  // gives 0 and passes.
  if ((st.st_mode & 077) != 0) {
    return Err{*path + " can be read by others; make it yours alone first (chmod 600 " + *path + ")"};
  }
  auto seed = load_secret(*path);
  // load_secret can fail with its own message or succeed with nothing; the second case is reported
  // as unreadable.
  if (!seed) return Err{seed.error()};
  if (!seed.value()) return Err{"cannot read " + *path};
  std::string hex = to_hex(**seed);
  return hex;
}

void print_receipt(const nlohmann::json& r) {
  // A missing gas_used prints 0; "created" is printed only when it is a string.
  std::printf("gas used %llu\n", static_cast<unsigned long long>(r.value("gas_used", uint64_t{0})));
  if (r.contains("created") && r["created"].is_string()) {
    std::printf("contract %s\n", r["created"].get<std::string>().c_str());
  }
  if (r.value("ok", false) && r.contains("output") && !r["output"].get<std::string>().empty()) {
    std::printf("output %s\n", r["output"].get<std::string>().c_str());
  }
  if (r.contains("events")) {
    for (const auto& e : r["events"]) {
      std::printf("event %s %s\n", e.value("contract", "").c_str(), e.value("data", "").c_str());
    }
  }
}

// Waits for the transaction's receipt and prints the outcome.
int await_receipt(const Client& c, const std::string& id, const Args& args) {
  std::printf("transaction %s\n", id.c_str());
  std::fflush(stdout);
  if (has_flag(args, "--no-wait")) return kDone;
  // --wait is parsed only when given; otherwise the wait is 60 seconds.
  const auto seconds = flag_value(args, "--wait") ? flag_number(args, "--wait", 60) : 60;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    Client::Got g = c.get("/api/receipt/" + id);
    // Polling continues while the receipt is not found, and also after refusals or non-JSON
    // answers, until the deadline; only an unreachable node stops it early.
    if (g.status == kDone && g.body.value("found", false)) {
      const nlohmann::json& r = g.body;
      const bool ok = r.value("ok", false);
      if (ok) {
        std::printf("in block %llu: ok\n", static_cast<unsigned long long>(r.value("height", uint64_t{0})));
      } else {
        std::printf("in block %llu: failed: %s\n", static_cast<unsigned long long>(r.value("height", uint64_t{0})),
                    r.value("message", "").c_str());
      }
      print_receipt(r);
      return ok ? kDone : kFailed;
    }
    if (g.status == kUnreachable) return fail(kUnreachable, g.error);
    if (std::chrono::steady_clock::now() >= end) {
      return fail(kNoReceipt, "not in a block after " + std::to_string(seconds) + " s; ask again with: z1-ozer tx " +
                                  id + " --node " + c.node);
    }
    // A 200 ms pause between polls, so the default 60 s allows about 300 requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Signs one action for the seed's account at its next nonce and sends it.
// A signer that failed because the node refused something sets
// `sign_refused`, so that failure exits as a refusal and not a local error.
template <class Sign>
int sign_and_send(const Args& args, Sign&& sign, const bool* sign_refused = nullptr) {
  auto seed = read_seed(args);
  if (!seed) return fail(kLocal, seed.error());
  auto wallet = wallet::Wallet::create(seed.value(), has_flag(args, "--two-key"));
  // The seed text is wiped as soon as the wallet exists, before its result is checked, so it is
  // wiped on failure too.
  secure_wipe(seed.value().data(), seed.value().size());
  if (!wallet) return fail(kLocal, wallet.error());
  const Client c = client_of(args);
  // Offline signing: with the chain id, the nonce and the keys in force
  // given, the node is not asked.
  const bool offline = flag_value(args, "--chain-id") && flag_value(args, "--nonce") && flag_value(args, "--keys");
  uint64_t chain_id = 0, nonce = 0, keys = 0;
  if (offline) {
    chain_id = flag_number(args, "--chain-id", 0);
    nonce = flag_number(args, "--nonce", 0);
    keys = flag_number(args, "--keys", 0);
    // The chain id is cast to 32 bits for the signer, so larger values are refused here; nonce and
    // keys stay 64-bit.
    if (chain_id > UINT32_MAX) return fail(kLocal, "--chain-id is a 32-bit number");
  } else {
    Client::Got status = c.get("/api/status");
    if (status.status != kDone) return fail(status.status, status.error);
    Client::Got account = c.get("/api/account/" + to_hex(wallet.value()->address()));
    if (account.status != kDone) return fail(account.status, account.error);
    // A field missing from the node's answer defaults to 0.
    chain_id = status.body.value("chain_id", uint32_t{0});
    nonce = account.body.value("next_nonce", uint64_t{0});
    keys = account.body.value("next_keys", uint64_t{0});
  }
  // The signer also gets the client, for signers that must ask the node before signing, as stake
  // does.
  wallet::TxBytes tx = sign(*wallet.value(), c, static_cast<uint32_t>(chain_id), nonce, keys);
  if (!tx) {
    // A signer error whose text begins "cannot reach" is an unreachable node, whatever
    // sign_refused says.
    if (tx.error().rfind("cannot reach", 0) == 0) return fail(kUnreachable, tx.error());
    if (sign_refused && *sign_refused) return fail(kRefused, "refused: " + tx.error());
    return fail(kLocal, tx.error());
  }
  // --print stops after signing, with nothing posted; combined with the offline flags, no request
  // is made at all.
  if (has_flag(args, "--print")) {
    std::printf("%s\n", to_hex(tx.value()).c_str());
    return kDone;
  }
  Client::Got sent = c.post("/api/tx", "application/octet-stream",
                            std::string_view(reinterpret_cast<const char*>(tx.value().data()), tx.value().size()));
  if (sent.status != kDone) return fail(sent.status, sent.status == kRefused ? "refused: " + sent.error : sent.error);
  // A missing id gives an empty string, and polling then asks /api/receipt/ with no id.
  return await_receipt(c, sent.body.value("id", ""), args);
}

int balance_command(const Args& args) {
  const auto pos = positionals(args);
  std::string address;
  if (!pos.empty()) {
    address = pos[0];
  } else {
    auto seed = read_seed(args);
    if (!seed) return fail(kLocal, seed.error());
    auto wallet = wallet::Wallet::create(seed.value(), has_flag(args, "--two-key"));
    secure_wipe(seed.value().data(), seed.value().size());
    if (!wallet) return fail(kLocal, wallet.error());
    address = to_hex(wallet.value()->address());
  }
  // Both a given address and one derived from the seed must decode as 32 bytes of hex before any
  // request is made.
  if (!from_hex_array<32>(address)) return fail(kLocal, "Address must be 64 hex characters");
  Client::Got g = client_of(args).get("/api/account/" + address);
  if (g.status != kDone) return fail(g.status, g.error);
  std::printf("address %s\nbalance %s\nnonce %llu\n", g.body.value("address", "").c_str(),
              g.body.value("balance", "").c_str(), static_cast<unsigned long long>(g.body.value("nonce", uint64_t{0})));
  return kDone;
}

int query_command(const Args& args) {
  const auto pos = positionals(args);
  if (pos.size() != 2) return fail(kUsage, "query CONTRACT HEX");
  // "-" stands for empty input; caller, value and gas are passed on as text for the node to read.
  nlohmann::json body = {{"contract", pos[0]}, {"input", pos[1] == "-" ? "" : pos[1]}};
  if (auto caller = flag_value(args, "--caller")) body["caller"] = *caller;
  if (auto value = flag_value(args, "--value")) body["value"] = *value;
  if (auto gas = flag_value(args, "--gas")) body["gas"] = *gas;
  Client::Got g = client_of(args).post("/api/query", "application/json", body.dump());
  if (g.status != kDone) return fail(g.status, g.status == kRefused ? "refused: " + g.error : g.error);
  if (!g.body.value("ok", false)) {
    // "detail" is preferred over "message" when the query failed.
    std::printf("failed: %s\n", g.body.value("detail", g.body.value("message", "")).c_str());
    print_receipt(g.body);
    return kFailed;
  }
  std::printf("ok\n");
  print_receipt(g.body);
  return kDone;
}

int tx_command(const Args& args) {
  const auto pos = positionals(args);
  if (pos.size() != 1) return fail(kUsage, "tx ID");
  const Client c = client_of(args);
  Client::Got g = c.get("/api/receipt/" + pos[0]);
  if (g.status != kDone) return fail(g.status, g.error);
  if (!g.body.value("found", false)) {
    std::printf("not in a block (yet)\n");
    // An unknown or pending transaction exits with the same status as a receipt wait that timed
    // out.
    return kNoReceipt;
  }
  const bool ok = g.body.value("ok", false);
  std::printf("in block %llu: %s%s\n", static_cast<unsigned long long>(g.body.value("height", uint64_t{0})),
              ok ? "ok" : "failed: ", ok ? "" : g.body.value("message", "").c_str());
  print_receipt(g.body);
  return ok ? kDone : kFailed;
}

}  // namespace

bool is_client_command(std::string_view word) {
  return word == "balance" || word == "send" || word == "deploy" || word == "call" || word == "query" ||
         word == "tx" || word == "stake" || word == "unstake";
}

int client_command(const Args& args) {
  // args is not empty here, since run_main sends only a non-empty list whose first word is a
  // client word.
  const std::string& word = args[0];
  // --help anywhere on the line prints the usage and wins over the command.
  if (has_flag(args, "--help")) {
    std::cerr << kClientUsage;
    return kUsage;
  }
  if (word == "balance") return balance_command(args);
  if (word == "query") return query_command(args);
  if (word == "tx") return tx_command(args);
  // The lambdas below capture pos by reference; that stays valid because sign_and_send calls them
  // before this function returns.
  const auto pos = positionals(args);
  if (word == "send") {
    if (pos.size() != 2) return fail(kUsage, "send TO COINS --seed FILE");
    return sign_and_send(args, [&](wallet::Wallet& w, const Client&, uint32_t chain, uint64_t nonce, uint64_t keys) {
      // Recipient and amount are passed to the wallet as typed; it does the parsing and checking.
      return w.transfer(chain, nonce, keys, pos[0], pos[1]);
    });
  }
  if (word == "deploy") {
    if (pos.size() != 1) return fail(kUsage, "deploy FILE [--input HEX] --seed FILE");
    // The program file is read before the seed, so an unreadable file fails without consuming a
    // seed from standard input.
    auto code = read_whole_file(pos[0]);
    if (!code) return fail(kLocal, "cannot read " + pos[0]);
    const std::string input = flag_value(args, "--input").value_or("");
    return sign_and_send(args, [&](wallet::Wallet& w, const Client&, uint32_t chain, uint64_t nonce, uint64_t keys) {
      return w.deploy(chain, nonce, keys, *code, input);
    });
  }
  if (word == "call") {
    if (pos.size() != 2) return fail(kUsage, "call CONTRACT HEX [--value COINS] --seed FILE");
    // With no --value the call transfers "0".
    const std::string value = flag_value(args, "--value").value_or("0");
    const std::string input = pos[1] == "-" ? "" : pos[1];
    return sign_and_send(args, [&](wallet::Wallet& w, const Client&, uint32_t chain, uint64_t nonce, uint64_t keys) {
      return w.call(chain, nonce, keys, pos[0], input, value);
    });
  }
  if (word == "unstake") {
    if (pos.size() != 1) return fail(kUsage, "unstake VALIDATOR --seed FILE");
    return sign_and_send(args, [&](wallet::Wallet& w, const Client&, uint32_t chain, uint64_t nonce, uint64_t keys) {
      return w.unstake(chain, nonce, keys, pos[0]);
    });
  }
  if (word == "stake") {
    if (pos.size() != 1) return fail(kUsage, "stake COINS --node-token TOKEN --seed FILE");
    // The node's validator key and its consent to this owner, which it
    // gives only to a request from its own machine that holds its token.
    const std::string token = flag_value(args, "--node-token").value_or("");
    // Set only when the stake-proof request is refused; a failure of /api/node leaves it false, so
    // unless its text begins "cannot reach" it exits as a local error.
    bool refused = false;
    return sign_and_send(
        args,
        [&](wallet::Wallet& w, const Client& c, uint32_t chain, uint64_t nonce, uint64_t keys) -> wallet::TxBytes {
          Client::Got node = c.get("/api/node");
          if (node.status != kDone) return Err{node.error};
          Client::Got proof = c.get("/api/node/stake-proof/" + to_hex(w.address()), {{"X-Node-Token", token}});
          if (proof.status != kDone) {
            refused = proof.status == kRefused;
            return Err{proof.error};
          }
          // The node's validator_policy and the proof become empty strings when absent, and the
          // wallet gets them as they are.
          return w.stake(chain, nonce, keys, node.body.value("validator_policy", ""), pos[0],
                         proof.body.value("proof", ""));
        },
        &refused);
  }
  std::cerr << kClientUsage;
  return kUsage;
}

}  // namespace z1
