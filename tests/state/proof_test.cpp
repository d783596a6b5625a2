#include "state/proof.h"

#include <gtest/gtest.h>

#include "reference.h"
#include "state/state.h"

namespace z1 {
namespace {

using test::key_with_prefix;
using test::ref_leaf;
using test::ref_node;
using test::ref_value_hash;

Hash filled(uint8_t b) {
  Hash h;
  h.fill(b);
  return h;
}

TEST(ProofHashing, HelpersMatchHandBuiltBytes) {
  Hash k = filled(0x12), v = filled(0x34);
  Bytes value = {9, 8, 7};
  EXPECT_EQ(smt::value_hash(value), ref_value_hash(value));
  EXPECT_EQ(smt::leaf_hash(k, v), ref_leaf(k, v));
  EXPECT_EQ(smt::node_hash(k, v), ref_node(k, v));
  EXPECT_NE(smt::node_hash(k, v), smt::node_hash(v, k));
  EXPECT_NE(smt::leaf_hash(k, v), smt::node_hash(k, v));
}

TEST(ProofHashing, KeyBitsMostSignificantFirst) {
  Hash k{};
  k[0] = 0x80;
  k[1] = 0x01;
  EXPECT_TRUE(smt::key_bit(k, 0));
  EXPECT_FALSE(smt::key_bit(k, 1));
  EXPECT_FALSE(smt::key_bit(k, 8));
  EXPECT_TRUE(smt::key_bit(k, 15));
  k[31] = 0x01;
  EXPECT_TRUE(smt::key_bit(k, 255));
}

TEST(ProofEncoding, BytesLaidOutByHand) {
  Proof p;
  p.siblings = {filled(0xa1), filled(0xb2)};
  p.leaf = ProofLeaf{filled(0xc3), filled(0xd4)};
  Bytes expect = {2, 0, 0, 0};
  for (uint8_t b : {0xa1, 0xb2}) expect.insert(expect.end(), 32, b);
  expect.push_back(1);
  for (uint8_t b : {0xc3, 0xd4}) expect.insert(expect.end(), 32, b);
  EXPECT_EQ(encode(p), expect);
  auto back = decode_exact<Proof>(expect);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);

  Proof empty;
  EXPECT_EQ(encode(empty), (Bytes{0, 0, 0, 0, 0}));
  auto e = decode_exact<Proof>(Bytes{0, 0, 0, 0, 0});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, empty);
}

TEST(ProofEncoding, RoundTripOfRealProofs) {
  State s;
  for (uint8_t i = 0; i < 40; ++i) s.insert(filled(static_cast<uint8_t>(i * 37)), Bytes{i});
  for (uint8_t i = 0; i < 60; ++i) {
    Hash k = filled(static_cast<uint8_t>(i * 11 + 1));
    Proof p = s.prove(k);
    auto back = decode_exact<Proof>(encode(p));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, p);
  }
}

TEST(ProofEncoding, DecodingErrors) {
  Proof p;
  p.siblings = {filled(1)};
  p.leaf = ProofLeaf{filled(2), filled(3)};
  const Bytes good = encode(p);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  Bytes short_one(good.begin(), good.end() - 1);
  Bytes extra = good;
  extra.push_back(0);
  Bytes bad_option = {0, 0, 0, 0, 2};
  Bytes huge_count = {0xff, 0xff, 0xff, 0xff, 1, 2, 3};
  Bytes missing_option = {1, 0, 0, 0};
  missing_option.insert(missing_option.end(), 32, 7);
  const Case cases[] = {
      {"one byte short", short_one, "Unexpected length of input"},
      {"trailing byte", extra, "Not all bytes read"},
      {"option byte 2", bad_option,
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"huge sibling count", huge_count, "Unexpected length of input"},
      {"no option byte", missing_option, "Unexpected length of input"},
      {"nothing", Bytes{}, "Unexpected length of input"},
  };
  for (const Case& c : cases) {
    auto r = decode_exact<Proof>(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// The fold of n zero siblings over an empty start, bits of an all-zero key.
Hash zero_fold(size_t n) {
  Hash h{};
  for (size_t i = 0; i < n; ++i) h = ref_node(h, Hash{});
  return h;
}

TEST(ProofVerify, SiblingCountLimit) {
  Proof p;
  p.siblings.assign(256, Hash{});
  EXPECT_TRUE(verify_proof(zero_fold(256), Hash{}, std::nullopt, p));
  p.siblings.push_back(Hash{});
  // Whatever root is claimed, more siblings than key bits is malformed.
  EXPECT_FALSE(verify_proof(zero_fold(257), Hash{}, std::nullopt, p));
  EXPECT_FALSE(verify_proof(Hash{}, Hash{}, std::nullopt, p));
}

TEST(ProofVerify, LeafAbsentWithValueIsFalse) {
  Proof p;
  EXPECT_TRUE(verify_proof(Hash{}, filled(1), std::nullopt, p));
  EXPECT_FALSE(verify_proof(Hash{}, filled(1), ByteView(), p));
}

// Key A's path ends at key K's leaf after n siblings. That absence proof
// holds for another key B only when B follows the same first n bits and is
// not K.
TEST(ProofVerify, AbsenceByAnotherLeafNeedsTheSamePath) {
  State s;
  Hash k = key_with_prefix("0101", 0x0f);
  s.insert(k, Bytes{1});
  s.insert(key_with_prefix("011", 0x0f), Bytes{2});
  s.insert(key_with_prefix("1", 0x0f), Bytes{3});

  Hash a = key_with_prefix("0100", 0xf0);
  Proof p = s.prove(a);
  ASSERT_TRUE(p.leaf.has_value());
  ASSERT_EQ(p.leaf->key, k);
  ASSERT_EQ(p.siblings.size(), 3u);
  EXPECT_TRUE(verify_proof(s.root(), a, std::nullopt, p));

  struct Case {
    Hash key;
    bool ok;
  };
  const Case cases[] = {
      {key_with_prefix("010", 0x00), true},    // same three bits
      {key_with_prefix("0101", 0x33), true},   // even the leaf's fourth bit
      {key_with_prefix("011", 0x00), false},   // leaves the path at bit 2
      {key_with_prefix("110", 0x00), false},   // at bit 0
      {k, false},                              // the leaf's own key
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_proof(s.root(), c.key, std::nullopt, p), c.ok) << to_hex(c.key);
  }
  // Membership claims with this proof fail for the asked key, and hold for
  // the leaf's key only with its value.
  EXPECT_FALSE(verify_proof(s.root(), a, ByteView(Bytes{1}), p));
  EXPECT_TRUE(verify_proof(s.root(), k, ByteView(Bytes{1}), p));
  EXPECT_FALSE(verify_proof(s.root(), k, ByteView(Bytes{2}), p));
}

// With a sibling equal to the running hash the fold is the same on either
// side, so only the path check can tell that the leaf is off the key's path.
TEST(ProofVerify, LeafOffThePathIsRefusedEvenWhenTheFoldMatches) {
  Hash k = key_with_prefix("1", 0x21);
  Hash vh = filled(0x44);
  Hash leaf = ref_leaf(k, vh);
  Hash root = ref_node(leaf, leaf);
  Proof p;
  p.siblings = {leaf};
  p.leaf = ProofLeaf{k, vh};
  EXPECT_TRUE(verify_proof(root, key_with_prefix("1", 0x00), std::nullopt, p));
  EXPECT_FALSE(verify_proof(root, key_with_prefix("0", 0x21), std::nullopt, p));
}

TEST(ProofVerify, TamperedProofsFail) {
  State s;
  for (uint8_t i = 1; i <= 30; ++i) s.insert(filled(static_cast<uint8_t>(i * 8 + 3)), Bytes(i, i));
  Hash k = filled(11);
  Bytes v = *s.get(k);
  Proof good = s.prove(k);
  ASSERT_TRUE(verify_proof(s.root(), k, ByteView(v), good));
  ASSERT_FALSE(good.siblings.empty());

  Proof flipped = good;
  flipped.siblings.back()[0] ^= 1;
  EXPECT_FALSE(verify_proof(s.root(), k, ByteView(v), flipped));
  Proof shorter = good;
  shorter.siblings.pop_back();
  EXPECT_FALSE(verify_proof(s.root(), k, ByteView(v), shorter));
  Proof longer = good;
  longer.siblings.push_back(Hash{});
  EXPECT_FALSE(verify_proof(s.root(), k, ByteView(v), longer));
  Proof no_leaf = good;
  no_leaf.leaf.reset();
  EXPECT_FALSE(verify_proof(s.root(), k, ByteView(v), no_leaf));
  EXPECT_FALSE(verify_proof(s.root(), k, std::nullopt, no_leaf));
}

}  // namespace
}  // namespace z1
