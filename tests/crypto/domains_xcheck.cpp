// Every fixed domain against an independent BLAKE3 (@noble/hashes, run with
// node at test time): the hash of one data file under each constant equals
// noble's key derivation with the literal domain text as the context.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/blake3.h"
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

// The same for inputs that fill the side-by-side chunk kernels in every
// way (two chunks, four with a partial one, a full sixteen and one more,
// and past the one-shot limit), on each implementation this CPU has.
TEST(DomainsNoble, EveryImplementationHashesAsNobleAtManyLengths) {
  const auto& d = testing::kDomainTexts[0];
  const std::string default_impl = blake3::active_name();
  for (size_t len : {size_t(1100), size_t(3413), size_t(4096), size_t(9000), size_t(16384), size_t(17000),
                     size_t(65536), size_t(70000)}) {
    Bytes data(len);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7 + len);
    const std::string file = std::string(Z1_BINARY_DIR) + "/tests/crypto/domains_xcheck_len.bin";
    {
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      ASSERT_TRUE(out.good());
    }
    const auto [status, want] = run("node \"" + kScript + "\" \"" + std::string(d.text) + "\" \"" + file + "\"");
    ASSERT_EQ(status, 0) << "node failed (run scripts/setup.sh): " << want;
    int ran = 0;
    for (const char* impl : {"portable", "sse41", "avx2", "avx512"}) {
      if (!blake3::select_implementation(impl)) continue;
      ++ran;
      EXPECT_EQ(to_hex(hash(*d.domain, data)) + "\n", want) << impl << " " << len;
      auto h = blake3::Hasher::derive_key_with(d.domain->key());
      for (size_t i = 0; i < data.size(); i += 1000) h.update(data.data() + i, std::min<size_t>(1000, data.size() - i));
      EXPECT_EQ(to_hex(h.finalize()) + "\n", want) << impl << " incremental " << len;
    }
    EXPECT_GE(ran, 1);
  }
  blake3::select_implementation(default_impl);
}

// hash_many: inputs of every shape in one batch (empty, inside one block,
// one chunk exactly, just past it, partial and whole last chunks, past
// sixteen chunks, past the one-shot limit), under two domains taking
// turns, on each implementation: every answer is noble's for that input.
// A batch past the on-stack size is checked against hash() one by one.
TEST(DomainsNoble, HashManyMatchesNobleForEveryInputOfABatch) {
  const auto& d0 = testing::kDomainTexts[0];
  const auto& d1 = testing::kDomainTexts[1];
  const std::vector<size_t> lengths = {0, 1, 64, 65, 1024, 1025, 2047, 2048, 3413, 5300, 9000, 16384, 17000, 70000};
  std::vector<Bytes> data;
  std::vector<HashInput> inputs;
  std::vector<std::string> want;
  for (size_t k = 0; k < lengths.size(); ++k) {
    Bytes b(lengths[k]);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + 5 * k + 1);
    const auto& d = k % 2 == 0 ? d0 : d1;
    const std::string file = std::string(Z1_BINARY_DIR) + "/tests/crypto/domains_xcheck_many.bin";
    {
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      ASSERT_TRUE(out.good());
    }
    const auto [status, out] = run("node \"" + kScript + "\" \"" + std::string(d.text) + "\" \"" + file + "\"");
    ASSERT_EQ(status, 0) << "node failed (run scripts/setup.sh): " << out;
    want.push_back(out);
    data.push_back(std::move(b));
  }
  for (size_t k = 0; k < lengths.size(); ++k) inputs.push_back({(k % 2 == 0 ? d0 : d1).domain, data[k]});

  const std::string default_impl = blake3::active_name();
  int ran = 0;
  for (const char* impl : {"portable", "sse41", "avx2", "avx512"}) {
    if (!blake3::select_implementation(impl)) continue;
    ++ran;
    std::vector<Hash> got(inputs.size());
    hash_many(inputs, got.data());
    for (size_t k = 0; k < inputs.size(); ++k) EXPECT_EQ(to_hex(got[k]) + "\n", want[k]) << impl << " " << lengths[k];

    // Forty inputs, the short ones reordered between the long ones.
    std::vector<HashInput> many;
    for (size_t r = 0; r < 40; ++r) many.push_back(inputs[(r * 5) % inputs.size()]);
    std::vector<Hash> batch(many.size());
    hash_many(many, batch.data());
    for (size_t r = 0; r < many.size(); ++r) EXPECT_EQ(batch[r], hash(*many[r].domain, many[r].data)) << impl << " " << r;
  }
  EXPECT_GE(ran, 1);
  blake3::select_implementation(default_impl);
}

}  // namespace
}  // namespace z1
