#include "crypto/slhdsa128s.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/declassify.h"
#include "crypto/fault.h"
#include "crypto/sha256.h"

namespace z1::slhdsa128s {

namespace {

constexpr int kH = 63;      // hypertree height
constexpr int kD = 7;       // hypertree layers
constexpr int kHp = 9;      // height of one XMSS tree
constexpr int kA = 12;      // height of one FORS tree
constexpr int kK = 14;      // number of FORS trees
constexpr int kW = 16;      // Winternitz parameter (lg w = 4)
constexpr int kLen1 = 32;   // message chains
constexpr int kLen = 35;    // message chains + 3 checksum chains
constexpr size_t kM = 30;   // message digest bytes
constexpr uint32_t kXmssLeaves = 1u << kHp;
constexpr uint32_t kForsLeaves = 1u << kA;

constexpr size_t kForsSigBytes = kK * (kA + 1) * kN;    // 2912
constexpr size_t kXmssSigBytes = (kLen + kHp) * kN;     // 704
constexpr size_t kHtSigBytes = kD * kXmssSigBytes;      // 4928
static_assert(kN + kForsSigBytes + kHtSigBytes == kSignatureBytes);

// Address types.
enum : uint8_t {
  kWotsHash = 0,
  kWotsPk = 1,
  kTree = 2,
  kForsTree = 3,
  kForsRoots = 4,
  kWotsPrf = 5,
  kForsPrf = 6,
};

// The 22-byte compressed address used by the SHA-2 instantiation:
// layer (1) ‖ tree (8) ‖ type (1) ‖ key pair (4) ‖ chain / tree height (4) ‖
// hash / tree index (4), integers big-endian.
constexpr size_t kAdrsBytes = 22;
constexpr size_t kAdrsType = 9, kAdrsKeyPair = 10, kAdrsWord2 = 14, kAdrsWord3 = 18;

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

struct Adrs {
  uint8_t b[kAdrsBytes] = {};

  void set_layer(uint32_t layer) { b[0] = uint8_t(layer); }
  void set_tree(uint64_t tree) {
    for (int i = 0; i < 8; ++i) b[1 + i] = uint8_t(tree >> (56 - 8 * i));
  }
  void set_type_and_clear(uint8_t type) {
    b[kAdrsType] = type;
    std::memset(b + kAdrsKeyPair, 0, kAdrsBytes - kAdrsKeyPair);
  }
  void set_key_pair(uint32_t i) { put32(b + kAdrsKeyPair, i); }
  void set_chain(uint32_t i) { put32(b + kAdrsWord2, i); }
  void set_tree_height(uint32_t z) { put32(b + kAdrsWord2, z); }
  void set_hash(uint32_t i) { put32(b + kAdrsWord3, i); }
  void set_tree_index(uint32_t i) { put32(b + kAdrsWord3, i); }
};

// F, H and PRF hash PK.seed padded to a full block, then the address and
// one or two n-byte values. The seed block is compressed once per key; what
// remains fits one more block. These blocks are laid out as
// address ‖ data ‖ padding ‖ bit length, so a hash is one compression.
constexpr size_t kData = kAdrsBytes;  // offset of the n-byte inputs in a block
constexpr size_t kB = sha256::kBlockBytes;

void pad_block(uint8_t* block, size_t data_bytes) {
  const size_t used = kAdrsBytes + data_bytes;
  block[used] = 0x80;
  std::memset(block + used + 1, 0, kB - 8 - used - 1);
  const uint64_t bits = uint64_t(kB + used) * 8;
  for (int i = 0; i < 8; ++i) block[kB - 1 - i] = uint8_t(bits >> (8 * i));
}

void store_n(const sha256::State& s, uint8_t* out) {
  for (int i = 0; i < 4; ++i) put32(out + 4 * i, s[i]);
}

// Per-key hashing state and scratch space for the batched hashes.
class Ctx {
 public:
  Ctx(const uint8_t* pk_seed, const uint8_t* sk_seed) {
    std::memcpy(pk_seed_, pk_seed, kN);
    if (sk_seed) std::memcpy(sk_seed_, sk_seed, kN);
    uint8_t first[kB] = {};
    std::memcpy(first, pk_seed, kN);
    seeded_ = sha256::kInitialState;
    sha256::compress(seeded_, first, 1);
  }
  ~Ctx() {
    secure_wipe(sk_seed_, sizeof sk_seed_);
    if (!blocks_.empty()) secure_wipe(blocks_.data(), blocks_.size());
    secure_wipe(states_, sizeof states_);
  }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  const uint8_t* pk_seed() const { return pk_seed_; }
  const uint8_t* sk_seed() const { return sk_seed_; }

  // Scratch blocks, at least `count` of them.
  uint8_t* blocks(size_t count) {
    if (blocks_.size() < count * kB) blocks_.resize(count * kB);
    return blocks_.data();
  }

  // Hashes each prepared block (a one-block F, H or PRF input) and writes
  // the n-byte result over the block's first data field, ready to be the
  // input of the next step of a chain.
  void step(uint8_t* blocks, size_t count) {
    while (count > 0) {
      const size_t c = std::min(count, kBatch);
      sha256::compress_each(seeded_, blocks, states_, c);
      for (size_t i = 0; i < c; ++i) store_n(states_[i], blocks + kB * i + kData);
      blocks += kB * c;
      count -= c;
    }
  }

  // Like step, but the results go to out[i * n].
  void hash_to(const uint8_t* blocks, size_t count, uint8_t* out) {
    while (count > 0) {
      const size_t c = std::min(count, kBatch);
      sha256::compress_each(seeded_, blocks, states_, c);
      for (size_t i = 0; i < c; ++i) store_n(states_[i], out + kN * i);
      blocks += kB * c;
      out += kN * c;
      count -= c;
    }
  }

  // The tweakable hash of any number of n-byte values (F, H and T_l).
  void thash(const Adrs& adrs, const uint8_t* in, size_t in_bytes, uint8_t* out) {
    if (kAdrsBytes + in_bytes + 9 <= kB) {
      uint8_t block[kB];
      std::memcpy(block, adrs.b, kAdrsBytes);
      std::memcpy(block + kData, in, in_bytes);
      pad_block(block, in_bytes);
      hash_to(block, 1, out);
      return;
    }
    sha256::Hasher h(seeded_, kB);
    h.update(adrs.b, kAdrsBytes).update(in, in_bytes);
    sha256::Digest d = h.finalize();
    std::memcpy(out, d.data(), kN);
  }

  // Fills `block` with the PRF input for `adrs`; the type is changed to
  // `hash_type` by the caller after the PRF step, turning the block into
  // the input of the first F.
  void prf_block(const Adrs& adrs, uint8_t* block) const {
    std::memcpy(block, adrs.b, kAdrsBytes);
    std::memcpy(block + kData, sk_seed_, kN);
    pad_block(block, kN);
  }

 private:
  static constexpr size_t kBatch = 64;
  uint8_t pk_seed_[kN];
  uint8_t sk_seed_[kN] = {};
  sha256::State seeded_;
  sha256::State states_[kBatch];
  std::vector<uint8_t> blocks_;
};

// ---------------------------------------------------------------- WOTS+

// Base-16 digits of an n-byte message followed by its checksum digits.
void wots_digits(const uint8_t* msg, uint8_t digits[kLen]) {
  uint32_t csum = 0;
  for (int i = 0; i < kLen1; ++i) {
    digits[i] = (i % 2 == 0) ? msg[i / 2] >> 4 : msg[i / 2] & 15;
    csum += kW - 1 - digits[i];
  }
  // csum < 2^9; shifted left by 4 it is written as two bytes, of which the
  // first three nibbles are used.
  digits[kLen1] = uint8_t((csum >> 8) & 15);
  digits[kLen1 + 1] = uint8_t((csum >> 4) & 15);
  digits[kLen1 + 2] = uint8_t(csum & 15);
}

// Public keys (compressed with T_len) of the WOTS+ key pairs first ..
// first + count - 1 in the XMSS tree at `tree_adrs` (layer and tree set).
// All chains of several leaves advance together, one F per chain per step.
void wots_leaves(Ctx& ctx, const Adrs& tree_adrs, uint32_t first, uint32_t count, uint8_t* out) {
  constexpr uint32_t kGroup = 8;
  uint8_t pk_input[kLen * kN];
  for (uint32_t g = 0; g < count; g += kGroup) {
    const uint32_t leaves = std::min(kGroup, count - g);
    const size_t n_blocks = size_t(leaves) * kLen;
    uint8_t* blocks = ctx.blocks(n_blocks);
    for (uint32_t l = 0; l < leaves; ++l) {
      Adrs a = tree_adrs;
      a.set_type_and_clear(kWotsPrf);
      a.set_key_pair(first + g + l);
      for (int i = 0; i < kLen; ++i) {
        a.set_chain(uint32_t(i));
        ctx.prf_block(a, blocks + kB * (l * kLen + i));
      }
    }
    ctx.step(blocks, n_blocks);  // secret chain starts
    for (size_t b = 0; b < n_blocks; ++b) blocks[kB * b + kAdrsType] = kWotsHash;
    for (int j = 0; j < kW - 1; ++j) {
      for (size_t b = 0; b < n_blocks; ++b) blocks[kB * b + kAdrsWord3 + 3] = uint8_t(j);
      ctx.step(blocks, n_blocks);
    }
    for (uint32_t l = 0; l < leaves; ++l) {
      Adrs a = tree_adrs;
      a.set_type_and_clear(kWotsPk);
      a.set_key_pair(first + g + l);
      for (int i = 0; i < kLen; ++i) std::memcpy(pk_input + kN * i, blocks + kB * (l * kLen + i) + kData, kN);
      ctx.thash(a, pk_input, sizeof pk_input, out + kN * (g + l));
    }
  }
}

// Runs chain i from position start[i] for steps[i] steps, for all 35 chains
// at once. The chains are ordered by decreasing length so that the ones
// still running always form a prefix of the batch.
void wots_chains(Ctx& ctx, const Adrs& wots_adrs, uint8_t* values, const uint8_t start[kLen],
                 const uint8_t steps[kLen]) {
  int order[kLen];
  for (int i = 0; i < kLen; ++i) order[i] = i;
  // Ties broken by chain number: a total order, so std::sort gives the same
  // arrangement on every build.
  std::sort(order, order + kLen,
            [&](int x, int y) { return steps[x] != steps[y] ? steps[x] > steps[y] : x < y; });
  uint8_t* blocks = ctx.blocks(kLen);
  for (int r = 0; r < kLen; ++r) {
    const int i = order[r];
    Adrs a = wots_adrs;
    a.set_chain(uint32_t(i));
    uint8_t* b = blocks + kB * r;
    std::memcpy(b, a.b, kAdrsBytes);
    std::memcpy(b + kData, values + kN * i, kN);
    pad_block(b, kN);
  }
  for (int s = 0; s < kW - 1; ++s) {
    int active = 0;
    while (active < kLen && steps[order[active]] > s) {
      blocks[kB * active + kAdrsWord3 + 3] = uint8_t(start[order[active]] + s);
      ++active;
    }
    if (active == 0) break;
    ctx.step(blocks, size_t(active));
  }
  for (int r = 0; r < kLen; ++r) std::memcpy(values + kN * order[r], blocks + kB * r + kData, kN);
}

// wots_sign: the chain values at the digits of `msg` (n bytes), for the key
// pair named by `wots_adrs` (type WOTS_HASH, key pair set).
void wots_sign(Ctx& ctx, const Adrs& wots_adrs, const uint8_t* msg, uint8_t* sig) {
  uint8_t digits[kLen], zero[kLen] = {};
  wots_digits(msg, digits);
  Adrs sk_adrs = wots_adrs;
  sk_adrs.set_type_and_clear(kWotsPrf);
  std::memcpy(sk_adrs.b + kAdrsKeyPair, wots_adrs.b + kAdrsKeyPair, 4);
  uint8_t* blocks = ctx.blocks(kLen);
  for (int i = 0; i < kLen; ++i) {
    sk_adrs.set_chain(uint32_t(i));
    ctx.prf_block(sk_adrs, blocks + kB * i);
  }
  ctx.hash_to(blocks, kLen, sig);
  wots_chains(ctx, wots_adrs, sig, zero, digits);
}

// wots_pkFromSig, compressed with T_len.
void wots_pk_from_sig(Ctx& ctx, const Adrs& wots_adrs, const uint8_t* sig, const uint8_t* msg, uint8_t* pk) {
  uint8_t digits[kLen], steps[kLen];
  wots_digits(msg, digits);
  for (int i = 0; i < kLen; ++i) steps[i] = uint8_t(kW - 1 - digits[i]);
  uint8_t values[kLen * kN];
  std::memcpy(values, sig, sizeof values);
  wots_chains(ctx, wots_adrs, values, digits, steps);
  Adrs pk_adrs = wots_adrs;
  pk_adrs.set_type_and_clear(kWotsPk);
  std::memcpy(pk_adrs.b + kAdrsKeyPair, wots_adrs.b + kAdrsKeyPair, 4);
  ctx.thash(pk_adrs, values, sizeof values, pk);
}

// ---------------------------------------------------------------- Merkle trees

// Given the 2^height leaves in `nodes` (overwritten), computes the root and,
// if `auth` is set, the authentication path of `leaf`. `node_adrs` carries
// the type (TREE or FORS_TREE) and key pair; node j at height z gets the
// tree index (index_base >> z) + j.
void merkle_tree(Ctx& ctx, const Adrs& node_adrs, uint8_t* nodes, int height, uint32_t index_base, uint32_t leaf,
                 uint8_t* auth, uint8_t* root) {
  constexpr size_t kChunk = 64;
  for (int z = 1; z <= height; ++z) {
    if (auth) std::memcpy(auth + kN * (z - 1), nodes + kN * ((leaf >> (z - 1)) ^ 1), kN);
    const uint32_t count = 1u << (height - z);
    Adrs a = node_adrs;
    a.set_tree_height(uint32_t(z));
    for (uint32_t j0 = 0; j0 < count; j0 += kChunk) {
      const uint32_t c = std::min<uint32_t>(kChunk, count - j0);
      uint8_t* blocks = ctx.blocks(c);
      for (uint32_t j = 0; j < c; ++j) {
        uint8_t* b = blocks + kB * j;
        a.set_tree_index((index_base >> z) + j0 + j);
        std::memcpy(b, a.b, kAdrsBytes);
        std::memcpy(b + kData, nodes + kN * 2 * (j0 + j), 2 * kN);
        pad_block(b, 2 * kN);
      }
      ctx.hash_to(blocks, c, nodes + kN * j0);
    }
  }
  std::memcpy(root, nodes, kN);
}

// Walks from a leaf to the root along an authentication path (the shared
// part of xmss_pkFromSig and fors_pkFromSig). `index` is the leaf's tree
// index; `node` holds the leaf on entry and the root on return.
void climb(Ctx& ctx, Adrs adrs, uint8_t* node, const uint8_t* auth, int height, uint32_t index) {
  uint8_t pair[2 * kN];
  for (int z = 0; z < height; ++z) {
    adrs.set_tree_height(uint32_t(z + 1));
    adrs.set_tree_index(index >> (z + 1));
    if (((index >> z) & 1) == 0) {
      std::memcpy(pair, node, kN);
      std::memcpy(pair + kN, auth + kN * z, kN);
    } else {
      std::memcpy(pair, auth + kN * z, kN);
      std::memcpy(pair + kN, node, kN);
    }
    ctx.thash(adrs, pair, sizeof pair, node);
  }
}

// ---------------------------------------------------------------- FORS

// The 14 indices of 12 bits each in the first 21 bytes of the digest.
void fors_indices(const uint8_t* md, uint32_t idx[kK]) {
  uint32_t bits = 0, total = 0;
  size_t in = 0;
  for (int i = 0; i < kK; ++i) {
    while (bits < uint32_t(kA)) {
      total = (total << 8) | md[in++];
      bits += 8;
    }
    bits -= kA;
    idx[i] = (total >> bits) & (kForsLeaves - 1);
  }
}

// fors_sign and the FORS public key (T_k of the tree roots) in one pass.
void fors_sign(Ctx& ctx, uint64_t idx_tree, uint32_t idx_leaf, const uint32_t idx[kK], uint8_t* sig,
               uint8_t* fors_pk) {
  std::vector<uint8_t> leaves(size_t(kForsLeaves) * kN);
  uint8_t roots[kK * kN];
  Adrs tree_adrs;
  tree_adrs.set_tree(idx_tree);
  tree_adrs.set_type_and_clear(kForsTree);
  tree_adrs.set_key_pair(idx_leaf);
  Adrs prf_adrs = tree_adrs;
  prf_adrs.set_type_and_clear(kForsPrf);
  prf_adrs.set_key_pair(idx_leaf);
  constexpr uint32_t kChunk = 256;
  for (int t = 0; t < kK; ++t) {
    uint8_t* out = sig + size_t(t) * (kA + 1) * kN;
    const uint32_t base = uint32_t(t) << kA;
    for (uint32_t j0 = 0; j0 < kForsLeaves; j0 += kChunk) {
      uint8_t* blocks = ctx.blocks(kChunk);
      for (uint32_t j = 0; j < kChunk; ++j) {
        prf_adrs.set_tree_index(base + j0 + j);
        ctx.prf_block(prf_adrs, blocks + kB * j);
      }
      ctx.step(blocks, kChunk);  // secret values
      if (idx[t] >= j0 && idx[t] < j0 + kChunk) std::memcpy(out, blocks + kB * (idx[t] - j0) + kData, kN);
      for (uint32_t j = 0; j < kChunk; ++j) blocks[kB * j + kAdrsType] = kForsTree;
      ctx.hash_to(blocks, kChunk, leaves.data() + kN * j0);
    }
    merkle_tree(ctx, tree_adrs, leaves.data(), kA, base, idx[t], out + kN, roots + kN * t);
  }
  Adrs roots_adrs = tree_adrs;
  roots_adrs.set_type_and_clear(kForsRoots);
  roots_adrs.set_key_pair(idx_leaf);
  ctx.thash(roots_adrs, roots, sizeof roots, fors_pk);
  secure_wipe(leaves.data(), leaves.size());
}

void fors_pk_from_sig(Ctx& ctx, uint64_t idx_tree, uint32_t idx_leaf, const uint32_t idx[kK], const uint8_t* sig,
                      uint8_t* fors_pk) {
  uint8_t roots[kK * kN];
  Adrs adrs;
  adrs.set_tree(idx_tree);
  adrs.set_type_and_clear(kForsTree);
  adrs.set_key_pair(idx_leaf);
  for (int t = 0; t < kK; ++t) {
    const uint8_t* part = sig + size_t(t) * (kA + 1) * kN;
    const uint32_t index = (uint32_t(t) << kA) + idx[t];
    Adrs a = adrs;
    a.set_tree_height(0);
    a.set_tree_index(index);
    uint8_t* node = roots + kN * t;
    ctx.thash(a, part, kN, node);
    climb(ctx, adrs, node, part + kN, kA, index);
  }
  Adrs roots_adrs = adrs;
  roots_adrs.set_type_and_clear(kForsRoots);
  roots_adrs.set_key_pair(idx_leaf);
  ctx.thash(roots_adrs, roots, sizeof roots, fors_pk);
}

// ---------------------------------------------------------------- hypertree

// Root of the XMSS tree (layer, tree) and, if `sig` is set, the XMSS
// signature of `msg` by its leaf `leaf` (WOTS+ signature ‖ auth path).
void xmss_tree(Ctx& ctx, uint32_t layer, uint64_t tree, uint32_t leaf, const uint8_t* msg, uint8_t* sig,
               uint8_t* root) {
  std::vector<uint8_t> nodes(size_t(kXmssLeaves) * kN);
  Adrs adrs;
  adrs.set_layer(layer);
  adrs.set_tree(tree);
  wots_leaves(ctx, adrs, 0, kXmssLeaves, nodes.data());
  Adrs node_adrs = adrs;
  node_adrs.set_type_and_clear(kTree);
  merkle_tree(ctx, node_adrs, nodes.data(), kHp, 0, leaf, sig ? sig + kLen * kN : nullptr, root);
  if (sig) {
    Adrs wots_adrs = adrs;
    wots_adrs.set_type_and_clear(kWotsHash);
    wots_adrs.set_key_pair(leaf);
    wots_sign(ctx, wots_adrs, msg, sig);
  }
}

void ht_sign(Ctx& ctx, const uint8_t* msg, uint64_t idx_tree, uint32_t idx_leaf, uint8_t* sig) {
  uint8_t node[kN];
  std::memcpy(node, msg, kN);
  for (uint32_t j = 0; j < uint32_t(kD); ++j) {
    uint8_t root[kN];
    xmss_tree(ctx, j, idx_tree, idx_leaf, node, sig + kXmssSigBytes * j, root);
    // A verifier recomputes each layer's root from the signature (the top
    // one is PK.root), so the next layer may sign it with public digits.
    ct::declassify(root, kN);
    std::memcpy(node, root, kN);
    idx_leaf = uint32_t(idx_tree & (kXmssLeaves - 1));
    idx_tree >>= kHp;
  }
}

bool ht_verify(Ctx& ctx, const uint8_t* msg, const uint8_t* sig, uint64_t idx_tree, uint32_t idx_leaf,
               const uint8_t* pk_root) {
  uint8_t node[kN];
  std::memcpy(node, msg, kN);
  for (uint32_t j = 0; j < uint32_t(kD); ++j) {
    const uint8_t* xs = sig + kXmssSigBytes * j;
    Adrs adrs;
    adrs.set_layer(j);
    adrs.set_tree(idx_tree);
    Adrs wots_adrs = adrs;
    wots_adrs.set_type_and_clear(kWotsHash);
    wots_adrs.set_key_pair(idx_leaf);
    uint8_t leaf[kN];
    wots_pk_from_sig(ctx, wots_adrs, xs, node, leaf);
    Adrs tree_adrs = adrs;
    tree_adrs.set_type_and_clear(kTree);
    climb(ctx, tree_adrs, leaf, xs + kLen * kN, kHp, idx_leaf);
    std::memcpy(node, leaf, kN);
    idx_leaf = uint32_t(idx_tree & (kXmssLeaves - 1));
    idx_tree >>= kHp;
  }
  return std::memcmp(node, pk_root, kN) == 0;
}

// ---------------------------------------------------------------- messages

// The prefix 0x00 ‖ len(ctx) ‖ ctx of M'.
struct MessagePrefix {
  uint8_t head[2];
  ByteView context;
};

void feed(sha256::Hasher& h, const MessagePrefix& p, ByteView message) {
  h.update(p.head, 2).update(p.context).update(message);
}

// H_msg: the 30-byte digest, split into the FORS message, the tree index
// and the leaf index.
struct MsgDigest {
  uint8_t md[21];
  uint64_t idx_tree;
  uint32_t idx_leaf;
};

MsgDigest h_msg(const uint8_t* r, const uint8_t* pk, const MessagePrefix& p, ByteView message) {
  sha256::Hasher h;
  h.update(r, kN).update(pk, kPublicKeyBytes);
  feed(h, p, message);
  const sha256::Digest inner = h.finalize();
  uint8_t seed[kN + kN + sha256::kDigestBytes];
  std::memcpy(seed, r, kN);
  std::memcpy(seed + kN, pk, kN);
  std::memcpy(seed + 2 * kN, inner.data(), inner.size());
  uint8_t digest[kM];
  sha256::mgf1(ByteView(seed, sizeof seed), digest, kM);
  MsgDigest d;
  std::memcpy(d.md, digest, sizeof d.md);
  uint64_t tree = 0;
  for (int i = 0; i < 7; ++i) tree = (tree << 8) | digest[21 + i];
  d.idx_tree = tree & ((uint64_t(1) << (kH - kHp)) - 1);
  d.idx_leaf = ((uint32_t(digest[28]) << 8) | digest[29]) & (kXmssLeaves - 1);
  return d;
}

}  // namespace

KeyPair keygen_internal(const std::array<uint8_t, kN>& sk_seed, const std::array<uint8_t, kN>& sk_prf,
                        const std::array<uint8_t, kN>& pk_seed) {
  Ctx ctx(pk_seed.data(), sk_seed.data());
  uint8_t root[kN];
  xmss_tree(ctx, kD - 1, 0, 0, nullptr, nullptr, root);
  // PK.root is published.
  ct::declassify(root, kN);
  KeyPair kp;
  std::memcpy(kp.public_key.data(), pk_seed.data(), kN);
  std::memcpy(kp.public_key.data() + kN, root, kN);
  std::memcpy(kp.secret_key.data(), sk_seed.data(), kN);
  std::memcpy(kp.secret_key.data() + kN, sk_prf.data(), kN);
  std::memcpy(kp.secret_key.data() + 2 * kN, kp.public_key.data(), kPublicKeyBytes);
  return kp;
}

Bytes sign(const std::array<uint8_t, kSecretKeyBytes>& secret_key, ByteView message, ByteView context,
           const std::array<uint8_t, kN>& opt_rand) {
  if (context.size() > 255) fault_stop("slh-dsa context too long");
  const uint8_t* sk_seed = secret_key.data();
  const uint8_t* sk_prf = secret_key.data() + kN;
  const uint8_t* pk = secret_key.data() + 2 * kN;
  const MessagePrefix prefix{{0, uint8_t(context.size())}, context};

  Bytes sig(kSignatureBytes);
  // R = PRF_msg(SK.prf, opt_rand, M').
  sha256::Hmac prf(ByteView(sk_prf, kN));
  prf.update(opt_rand).update(ByteView(prefix.head, 2)).update(prefix.context).update(message);
  sha256::Digest r = prf.finalize();
  std::memcpy(sig.data(), r.data(), kN);
  secure_wipe(r.data(), r.size());
  // R opens the signature, so the digest and the indices taken from it are
  // public.
  ct::declassify(sig.data(), kN);

  const MsgDigest d = h_msg(sig.data(), pk, prefix, message);
  uint32_t idx[kK];
  fors_indices(d.md, idx);

  Ctx ctx(pk, sk_seed);
  uint8_t fors_pk[kN];
  fors_sign(ctx, d.idx_tree, d.idx_leaf, idx, sig.data() + kN, fors_pk);
  // A verifier recomputes the FORS public key from the signature.
  ct::declassify(fors_pk, kN);
  ht_sign(ctx, fors_pk, d.idx_tree, d.idx_leaf, sig.data() + kN + kForsSigBytes);
  return sig;
}

bool verify(ByteView public_key, ByteView message, ByteView context, ByteView signature) {
  if (public_key.size() != kPublicKeyBytes || signature.size() != kSignatureBytes || context.size() > 255)
    return false;
  const MessagePrefix prefix{{0, uint8_t(context.size())}, context};
  const uint8_t* r = signature.data();
  const MsgDigest d = h_msg(r, public_key.data(), prefix, message);
  uint32_t idx[kK];
  fors_indices(d.md, idx);
  Ctx ctx(public_key.data(), nullptr);
  uint8_t fors_pk[kN];
  fors_pk_from_sig(ctx, d.idx_tree, d.idx_leaf, idx, signature.data() + kN, fors_pk);
  return ht_verify(ctx, fors_pk, signature.data() + kN + kForsSigBytes, d.idx_tree, d.idx_leaf,
                   public_key.data() + kN);
}

}  // namespace z1::slhdsa128s
