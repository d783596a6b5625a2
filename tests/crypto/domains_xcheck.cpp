// Every fixed domain against an independent BLAKE3 (@noble/hashes, run with
// node at test time): the hash of one data file under each constant equals
// noble's key derivation with the literal domain text as the context.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "domain_table.h"

namespace z1 {
namespace {

const std::string kScript = std::string(Z1_SOURCE_DIR) + "/tools/xcheck/blake3_derive.mjs";

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  return {pclose(p), text};
}

TEST(DomainsNoble, EveryDomainHashesAsNobleDerivesWithItsText) {
  // 1,100 bytes: more than one chunk, so the chaining is exercised too.
  Bytes data(1100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  const std::string file = std::string(Z1_BINARY_DIR) + "/tests/crypto/domains_xcheck.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good());
  }
  for (const auto& d : testing::kDomainTexts) {
    const std::string text(d.text);
    const auto [status, out] = run("node \"" + kScript + "\" \"" + text + "\" \"" + file + "\"");
    ASSERT_EQ(status, 0) << "node failed (run scripts/setup.sh): " << out;
    EXPECT_EQ(to_hex(hash(*d.domain, data)) + "\n", out) << text;
  }
}

}  // namespace
}  // namespace z1
