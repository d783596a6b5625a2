#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "crypto/merkle.h"
#include "domain_table.h"

namespace z1 {
namespace {

Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

TEST(Hash, PartsEqualConcatenation) {
  // Up to 64 KiB in all the parts are joined and hashed whole; past that
  // (70,000) they are streamed, and a single part is always streamed.
  for (size_t la : {0, 1, 31, 64, 65, 1000, 1024, 1500, 3000, 70000}) {
    for (size_t lb : {0, 1, 33, 1024, 2049}) {
      Bytes a = seq(la, 1), b = seq(lb, 9);
      Bytes ab = a;
      ab.insert(ab.end(), b.begin(), b.end());
      Hash whole = hash(domains::kTxId, ab);
      EXPECT_EQ(hash_parts(domains::kTxId, {a, b}), whole) << la << " " << lb;
      EXPECT_EQ(hash_parts(domains::kTxId, {ab}), whole);
      EXPECT_EQ(hash("l1.tx.id.v1", ab), whole);
    }
  }
}

TEST(Hash, DomainsSeparate) {
  Hash params = hash(domains::kStateParams, {});
  EXPECT_NE(params, hash(domains::kStateValidators, {}));
  EXPECT_NE(params, Hash{});
  EXPECT_EQ(params, hash("l1.state.params.v1", {}));
  Address a{};
  a[0] = 5;
  EXPECT_EQ(account_key(a), hash("l1.state.account.v1", a));
}

// Each constant carries exactly its literal text, and its precomputed
// context key is the one derived from that text at run time.
TEST(Hash, EveryDomainConstantIsItsLiteralText) {
  const Bytes data = seq(100, 3);
  std::set<std::string_view> seen;
  for (const auto& d : testing::kDomainTexts) {
    EXPECT_EQ(d.domain->name(), d.text);
    EXPECT_TRUE(seen.insert(d.text).second) << d.text;
    EXPECT_EQ(hash(*d.domain, data), hash(d.text, data)) << d.text;
    EXPECT_EQ(hash(*d.domain, {}), hash(d.text, {})) << d.text;
  }
}

// The table above lists every constant the header defines: a new domain
// cannot be added without pinning its text there.
TEST(Hash, DomainTableCoversTheHeader) {
  std::ifstream in(std::string(Z1_SOURCE_DIR) + "/src/crypto/hash.h");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  const std::regex constant(R"re(inline constexpr Domain (k\w+)\{"([^"]*)"\})re");
  std::set<std::string> in_header;
  for (std::sregex_iterator it(header.begin(), header.end(), constant), end; it != end; ++it)
    in_header.insert((*it)[2].str());
  std::set<std::string> in_table;
  for (const auto& d : testing::kDomainTexts) in_table.insert(std::string(d.text));
  EXPECT_EQ(in_header.size(), std::size(testing::kDomainTexts));
  EXPECT_EQ(in_header, in_table);
}

Hash leaf(const Hash& h) { return hash(domains::kListLeaf, h); }
Hash node(const Hash& l, const Hash& r) {
  Bytes both(l.begin(), l.end());
  both.insert(both.end(), r.begin(), r.end());
  return hash("l1.list.node.v1", both);
}

TEST(ListRoot, ShapesAndCarry) {
  std::vector<Hash> items(5);
  for (size_t i = 0; i < items.size(); ++i) items[i].fill(static_cast<uint8_t>(i + 1));
  std::vector<Hash> L;
  for (auto& it : items) L.push_back(leaf(it));

  EXPECT_EQ(list_root({}), Hash{});
  EXPECT_EQ(list_root(std::span(items).first(1)), L[0]);
  EXPECT_NE(list_root(std::span(items).first(1)), items[0]);
  EXPECT_EQ(list_root(std::span(items).first(2)), node(L[0], L[1]));
  EXPECT_EQ(list_root(std::span(items).first(3)), node(node(L[0], L[1]), L[2]));
  EXPECT_EQ(list_root(std::span(items).first(4)), node(node(L[0], L[1]), node(L[2], L[3])));
  EXPECT_EQ(list_root(items), node(node(node(L[0], L[1]), node(L[2], L[3])), L[4]));

  auto swapped = items;
  std::swap(swapped[1], swapped[3]);
  EXPECT_NE(list_root(swapped), list_root(items));
}

}  // namespace
}  // namespace z1
