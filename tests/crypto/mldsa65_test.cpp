#include "crypto/mldsa65.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <vector>

#include "crypto/fault.h"
#include "crypto/keccak.h"
#include "crypto/mldsa65_internal.h"

namespace z1::mldsa65 {
namespace {

using namespace detail;

Bytes unhex(const nlohmann::json& j) {
  auto b = from_hex(j.get<std::string>());
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

template <size_t N>
std::array<uint8_t, N> unhex_array(const nlohmann::json& j) {
  auto a = from_hex_array<N>(j.get<std::string>());
  EXPECT_TRUE(a.has_value());
  return a.value_or(std::array<uint8_t, N>{});
}

std::string digest_hex(ByteView b) {
  Bytes d(32);
  keccak::shake256(d.data(), d.size(), b);
  return to_hex(d);
}

const nlohmann::json& noble_vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(std::string(Z1_SOURCE_DIR) + "/tests/crypto/data/mldsa65_noble.json");
    EXPECT_TRUE(in.good()) << "missing mldsa65_noble.json";
    return nlohmann::json::parse(in);
  }();
  return v;
}

const ByteView kCtx = as_bytes("l1/sig/v1");

// Runs a block once on the best kernels and once forced onto the portable
// ones (which also takes the single-stream sampling path).
class BothPaths : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { force_portable(GetParam()); }
  void TearDown() override { force_portable(false); }
};

// Keys, encoded secret keys and signatures (deterministic and hedged with a
// given rnd) equal @noble/post-quantum's byte for byte, compared through
// SHAKE256 digests for the many and in full for the first few.
TEST_P(BothPaths, MatchesNobleByteForByte) {
  const auto& cases = noble_vectors()["cases"];
  ASSERT_GE(cases.size(), 100u);
  // The portable pass takes a third of the cases to keep the test quick.
  const size_t step = GetParam() ? 3 : 1;
  size_t full = 0;
  for (size_t i = 0; i < cases.size(); i += step) {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    const auto kp = keygen_internal(unhex_array<32>(c["xi"]));
    ASSERT_EQ(kp.public_key.size(), kPublicKeyBytes);
    const Bytes sk = encode_secret_key(*kp.secret);
    ASSERT_EQ(sk.size(), kSecretKeyBytes);
    const Bytes msg = unhex(c["msg"]), ctx = unhex(c["ctx"]);
    const Bytes sig = sign(*kp.secret, msg, ctx, unhex_array<32>(c["rnd"]));
    ASSERT_EQ(sig.size(), kSignatureBytes);
    EXPECT_EQ(digest_hex(kp.public_key), c["pk_digest"].get<std::string>());
    EXPECT_EQ(digest_hex(sk), c["sk_digest"].get<std::string>());
    EXPECT_EQ(digest_hex(sig), c["sig_digest"].get<std::string>());
    EXPECT_TRUE(verify(kp.public_key, msg, ctx, sig));
    if (c.contains("pk")) {
      ++full;
      EXPECT_EQ(to_hex(kp.public_key), c["pk"].get<std::string>());
      EXPECT_EQ(to_hex(sk), c["sk"].get<std::string>());
      EXPECT_EQ(to_hex(sig), c["sig"].get<std::string>());
      // noble's own signatures, including one with noble's random rnd.
      EXPECT_TRUE(verify(unhex(c["pk"]), msg, ctx, unhex(c["sig"])));
      EXPECT_TRUE(verify(unhex(c["pk"]), msg, ctx, unhex(c["sig_random"])));
    }
  }
  EXPECT_GE(full, 2u);
}

// Several at once (eight side by side and a remainder, with the AVX-512
// path): noble's own signatures and ours, a tampered one and a key of the
// wrong length, each answered as verify() answers it alone; keys prepared
// together verify as the ones prepared one by one.
TEST_P(BothPaths, VerifyManyAndPreparedKeysAnswerAsVerify) {
  const auto& cases = noble_vectors()["cases"];
  std::vector<Bytes> pks, msgs, sigs;
  for (const auto& c : cases) {
    if (!c.contains("pk") || c["ctx"].get<std::string>() != to_hex(kCtx)) continue;
    pks.push_back(unhex(c["pk"]));
    msgs.push_back(unhex(c["msg"]));
    sigs.push_back(unhex(c["sig"]));
  }
  ASSERT_GE(pks.size(), 1u);
  for (size_t i = 0; pks.size() < 10; ++i) {
    const auto kp = keygen_internal(unhex_array<32>(cases[i]["xi"]));
    pks.push_back(kp.public_key);
    msgs.push_back(unhex(cases[i]["msg"]));
    msgs.back().resize(msgs.back().size() + i % 3, 0x5A);  // lengths differ
    sigs.push_back(sign(*kp.secret, msgs.back(), kCtx, {}));
  }
  sigs[3][700] ^= 0x10;          // tampered
  pks[5].pop_back();             // wrong key length
  std::swap(msgs[6], msgs[7]);   // each signature over the other's message
  std::vector<VerifyInput> in;
  for (size_t i = 0; i < pks.size(); ++i) in.push_back({pks[i], msgs[i], sigs[i]});
  bool ok[10];
  verify_many(in, kCtx, ok);
  size_t good = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const bool want = verify(pks[i], msgs[i], kCtx, sigs[i]);
    EXPECT_EQ(ok[i], want) << i;
    good += want;
  }
  EXPECT_EQ(good, in.size() - 4);
  std::vector<ByteView> keys(pks.begin(), pks.end());
  const auto prepared = prepare_public_keys(keys);
  std::vector<PreparedInput> with_keys;
  std::vector<bool> want;
  for (size_t i = 0; i < in.size(); ++i) {
    if (pks[i].size() != kPublicKeyBytes) {
      EXPECT_EQ(prepared[i], nullptr);
      continue;
    }
    ASSERT_NE(prepared[i], nullptr);
    EXPECT_EQ(verify_prepared(*prepared[i], msgs[i], kCtx, sigs[i]), ok[i]) << i;
    with_keys.push_back({prepared[i].get(), msgs[i], sigs[i]});
    want.push_back(ok[i]);
  }
  // The same through verify_prepared_many, whose messages differ in length
  // (so mu is hashed in several groups), plus a signature of the wrong
  // length.
  ASSERT_GT(std::set<size_t>({msgs[7].size(), msgs[8].size(), msgs[9].size()}).size(), 1u);
  const Bytes short_sig(sigs[0].begin(), sigs[0].end() - 1);
  with_keys.push_back({prepared[0].get(), msgs[0], short_sig});
  want.push_back(false);
  bool many_ok[11];
  ASSERT_LE(with_keys.size(), 11u);
  verify_prepared_many(with_keys, kCtx, many_ok);
  for (size_t i = 0; i < with_keys.size(); ++i) EXPECT_EQ(many_ok[i], want[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Kernels, BothPaths, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Best"; });

struct Fixture {
  Bytes pk, msg, sig;
};

Fixture noble_fixture(size_t index) {
  const auto& cases = noble_vectors()["cases"];
  size_t seen = 0;
  for (const auto& c : cases) {
    if (!c.contains("pk")) continue;
    if (c["ctx"].get<std::string>() != to_hex(kCtx)) continue;
    if (seen++ == index) return {unhex(c["pk"]), unhex(c["msg"]), unhex(c["sig"])};
  }
  ADD_FAILURE() << "no full noble case " << index;
  return {};
}

TEST(MlDsa65, HedgedSignaturesDifferAndVerify) {
  std::array<uint8_t, 32> xi{};
  xi[0] = 1;
  const auto kp = keygen_internal(xi);
  const Bytes digest(32, 0xAB);
  std::array<uint8_t, 32> r1{}, r2{};
  r1[0] = 1;
  r2[0] = 2;
  const Bytes a = sign(*kp.secret, digest, kCtx, r1);
  const Bytes b = sign(*kp.secret, digest, kCtx, r2);
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify(kp.public_key, digest, kCtx, a));
  EXPECT_TRUE(verify(kp.public_key, digest, kCtx, b));
  // Same seed, same key; another seed, a key that rejects.
  EXPECT_EQ(keygen_internal(xi).public_key, kp.public_key);
  xi[0] = 2;
  const auto other = keygen_internal(xi);
  EXPECT_NE(other.public_key, kp.public_key);
  EXPECT_FALSE(verify(other.public_key, digest, kCtx, a));
}

// A flipped bit anywhere in the key, the signature or the message, a wrong
// context and wrong lengths all give false.
TEST(MlDsa65, RejectsTampering) {
  const Fixture f = noble_fixture(0);
  ASSERT_TRUE(verify(f.pk, f.msg, kCtx, f.sig));

  std::mt19937 rng(5);
  auto positions = [&](size_t bytes) {
    std::vector<size_t> bits = {0, 7, 8 * 32 - 1, 8 * 32, 8 * bytes - 1};  // edges and first fields
    for (int k = 0; k < 60; ++k) bits.push_back(rng() % (8 * bytes));
    return bits;
  };
  for (size_t bit : positions(f.pk.size())) {
    Bytes pk = f.pk;
    pk[bit / 8] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(verify(pk, f.msg, kCtx, f.sig)) << "pk bit " << bit;
  }
  // Signature: c-tilde, z and hint regions all get hits.
  std::vector<size_t> sig_bits = positions(f.sig.size());
  for (size_t byte : {size_t(47), size_t(48), size_t(48 + 3199), kSignatureBytes - 62, kSignatureBytes - 7})
    sig_bits.push_back(8 * byte + 3);
  for (size_t bit : sig_bits) {
    Bytes sig = f.sig;
    sig[bit / 8] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(verify(f.pk, f.msg, kCtx, sig)) << "sig bit " << bit;
  }
  for (size_t bit = 0; bit < 8 * f.msg.size(); bit += 5) {
    Bytes msg = f.msg;
    msg[bit / 8] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(verify(f.pk, msg, kCtx, f.sig)) << "msg bit " << bit;
  }
  EXPECT_FALSE(verify(f.pk, f.msg, as_bytes("l1/sig/v2"), f.sig));
  EXPECT_FALSE(verify(f.pk, f.msg, {}, f.sig));
  Bytes longer = f.msg;
  longer.push_back(0);
  EXPECT_FALSE(verify(f.pk, longer, kCtx, f.sig));

  EXPECT_FALSE(verify(ByteView(f.pk).first(kPublicKeyBytes - 1), f.msg, kCtx, f.sig));
  EXPECT_FALSE(verify(f.pk, f.msg, kCtx, ByteView(f.sig).first(kSignatureBytes - 1)));
  Bytes pk_plus = f.pk, sig_plus = f.sig;
  pk_plus.push_back(0);
  sig_plus.push_back(0);
  EXPECT_FALSE(verify(pk_plus, f.msg, kCtx, f.sig));
  EXPECT_FALSE(verify(f.pk, f.msg, kCtx, sig_plus));
  EXPECT_FALSE(verify({}, f.msg, kCtx, {}));
}

TEST(MlDsa65, ContextLengthLimit) {
  std::array<uint8_t, 32> xi{};
  const auto kp = keygen_internal(xi);
  const Bytes msg(32, 1), ctx255(255, 7), ctx256(256, 7);
  const Bytes sig = sign(*kp.secret, msg, ctx255, {});
  ASSERT_EQ(sig.size(), kSignatureBytes);
  EXPECT_TRUE(verify(kp.public_key, msg, ctx255, sig));
  EXPECT_FALSE(verify(kp.public_key, msg, ctx256, sig));
}

// A context too long to encode in M' is a caller bug and stops the process
// rather than handing back something a caller could take for a signature.
TEST(MlDsa65, SigningWithOverlongContextStops) {
  std::array<uint8_t, 32> xi{};
  const auto kp = keygen_internal(xi);
  const Bytes msg(32, 1), ctx256(256, 7);
  EXPECT_EXIT(sign(*kp.secret, msg, ctx256, {}), testing::ExitedWithCode(kFaultExitStatus),
              "ml-dsa context too long");
}

// Hint encodings that a lenient decoder would read as the same hint set as a
// valid signature's must still be refused: out-of-order indices, a repeated
// index, non-zero padding, counts that go down or past omega.
TEST(MlDsa65, RejectsNonCanonicalHints) {
  constexpr size_t kHints = kSignatureBytes - kOmega - kK;
  // Find a noble signature with two hints in one polynomial and a spare slot.
  Fixture f;
  int poly = -1;
  for (size_t n = 0; poly < 0; ++n) {
    f = noble_fixture(n);
    ASSERT_FALSE(f.pk.empty());
    const uint8_t* counts = f.sig.data() + kHints + kOmega;
    if (counts[kK - 1] >= kOmega) continue;
    for (int i = 0; i < kK && poly < 0; ++i)
      if (counts[i] - (i ? counts[i - 1] : 0) >= 2) poly = i;
  }
  ASSERT_TRUE(verify(f.pk, f.msg, kCtx, f.sig));
  const uint8_t* counts = f.sig.data() + kHints + kOmega;
  const size_t first = poly ? counts[poly - 1] : 0;
  const size_t total = counts[kK - 1];

  {  // swapped indices
    Bytes s = f.sig;
    std::swap(s[kHints + first], s[kHints + first + 1]);
    EXPECT_FALSE(verify(f.pk, f.msg, kCtx, s));
  }
  {  // repeated index with the counts from there on raised by one
    Bytes s = f.sig;
    for (size_t k = total; k > first; --k) s[kHints + k] = s[kHints + k - 1];
    for (int i = poly; i < kK; ++i) s[kHints + kOmega + i] += 1;
    EXPECT_FALSE(verify(f.pk, f.msg, kCtx, s));
  }
  {  // non-zero padding after the last index
    Bytes s = f.sig;
    s[kHints + kOmega - 1] = 1;
    EXPECT_FALSE(verify(f.pk, f.msg, kCtx, s));
  }
  {  // a count above omega
    Bytes s = f.sig;
    s[kHints + kOmega + kK - 1] = kOmega + 1;
    EXPECT_FALSE(verify(f.pk, f.msg, kCtx, s));
  }
  {  // counts going down
    Bytes s = f.sig;
    s[kHints + kOmega + poly] = uint8_t(first);
    if (poly > 0) s[kHints + kOmega + poly - 1] = uint8_t(first + 1);
    EXPECT_FALSE(verify(f.pk, f.msg, kCtx, s));
  }
}

// A response coefficient at the bound gamma1 - beta is refused even though it
// decodes.
TEST(MlDsa65, RejectsResponseAtBound) {
  const Fixture f = noble_fixture(0);
  Bytes s = f.sig;
  // The first coefficient of z is stored as gamma1 - z in the low 20 bits.
  const uint32_t field = uint32_t(kGamma1 - (kGamma1 - kBeta));
  s[48] = uint8_t(field);
  s[49] = uint8_t(field >> 8);
  s[50] = uint8_t((s[50] & 0xF0) | ((field >> 16) & 0x0F));
  EXPECT_FALSE(verify(f.pk, f.msg, kCtx, s));
}

// ---------------------------------------------------------------------------
// Arithmetic.

// Decompose agrees with the definition for every residue.
TEST(MlDsa65Arith, DecomposeAllResidues) {
  for (int32_t r = 0; r < kQ; ++r) {
    int32_t r0 = r % (2 * kGamma2);
    if (r0 > kGamma2) r0 -= 2 * kGamma2;
    int32_t r1 = (r - r0) / (2 * kGamma2);
    if (r - r0 == kQ - 1) {
      r1 = 0;
      r0 -= 1;
    }
    const Decomposed d = decompose(r);
    if (d.r1 != r1 || d.r0 != r0) {
      FAIL() << "r = " << r << ": got (" << d.r1 << ", " << d.r0 << "), want (" << r1 << ", " << r0 << ")";
    }
  }
}

int64_t mod_q(int64_t a) { return ((a % kQ) + kQ) % kQ; }

void random_poly(std::mt19937& rng, int32_t* a, int32_t bound) {
  for (int i = 0; i < kN; ++i) a[i] = int32_t(int64_t(rng() % (2 * uint32_t(bound) - 1)) - (bound - 1));
}

// The NTT product equals schoolbook multiplication modulo X^256 + 1.
TEST(MlDsa65Arith, NttMultipliesNegacyclically) {
  std::mt19937 rng(3);
  for (const Kernels* k : {&portable_kernels(), avx2_kernels()}) {
    if (!k) continue;
    int32_t a[kN], b[kN], fa[kN], fb[kN], prod[kN];
    random_poly(rng, a, kQ);
    random_poly(rng, b, kQ);
    std::copy(a, a + kN, fa);
    std::copy(b, b + kN, fb);
    k->ntt(fa);
    k->ntt(fb);
    const int32_t* pa[1] = {fa};
    const int32_t* pb[1] = {fb};
    k->dot(prod, pa, pb, 1);
    k->invntt(prod);
    for (int i = 0; i < kN; ++i) {
      int64_t want = 0;
      for (int j = 0; j < kN; ++j) {
        const int idx = i - j;
        const int64_t term = int64_t(a[j]) * (idx >= 0 ? b[idx] : -int64_t(b[idx + kN])) % kQ;
        want = (want + term) % kQ;
      }
      ASSERT_EQ(mod_q(prod[i]), mod_q(want)) << "coefficient " << i;
      ASSERT_LT(std::abs(prod[i]), kQ);
    }
  }
}

// The AVX2 kernels give exactly the portable kernels' words, not merely the
// same residues.
TEST(MlDsa65Arith, Avx2KernelsBitIdenticalToPortable) {
  const Kernels* avx = avx2_kernels();
  if (!avx) GTEST_SKIP() << "no AVX2 kernels on this machine";
  const Kernels& port = portable_kernels();
  std::mt19937 rng(9);
  for (int trial = 0; trial < 50; ++trial) {
    alignas(32) int32_t a[kN], b[kN];
    random_poly(rng, a, kQ);
    std::copy(a, a + kN, b);
    port.ntt(a);
    avx->ntt(b);
    ASSERT_TRUE(std::equal(a, a + kN, b)) << "ntt, trial " << trial;
    random_poly(rng, a, kQ);
    std::copy(a, a + kN, b);
    port.invntt(a);
    avx->invntt(b);
    ASSERT_TRUE(std::equal(a, a + kN, b)) << "invntt, trial " << trial;

    int32_t x[6][kN], y[6][kN], out1[kN], out2[kN];
    const int32_t* px[6];
    const int32_t* py[6];
    for (int i = 0; i < 6; ++i) {
      random_poly(rng, x[i], kQ);
      random_poly(rng, y[i], 9 * kQ);
      px[i] = x[i];
      py[i] = y[i];
    }
    const size_t n = 1 + trial % 6;
    port.dot(out1, px, py, n);
    avx->dot(out2, px, py, n);
    ASSERT_TRUE(std::equal(out1, out1 + kN, out2)) << "dot, trial " << trial;

    // Rejection sampling, with many candidates at or above q (top byte 0x7F
    // or 0xFF), starting part-filled, from buffers of assorted lengths.
    uint8_t buf[840];
    for (size_t i = 0; i < sizeof(buf); ++i) buf[i] = uint8_t(rng());
    for (size_t i = 2; i < sizeof(buf); i += 3)
      if (rng() % 3 == 0) buf[i] = (rng() & 1) ? 0x7F : 0xFF;
    const size_t len = 3 * (rng() % 281), start = rng() % 200;
    int32_t r1[kN], r2[kN];
    std::fill(r1, r1 + kN, -1);
    std::fill(r2, r2 + kN, -1);
    const size_t n1 = port.rej_uniform(r1, start, buf, len);
    const size_t n2 = avx->rej_uniform(r2, start, buf, len);
    ASSERT_EQ(n1, n2) << "rej_uniform count, trial " << trial;
    ASSERT_TRUE(std::equal(r1 + start, r1 + n1, r2 + start)) << "rej_uniform, trial " << trial;

    // Half-byte sampling, with every half-byte value likely, from assorted
    // starts and lengths.
    const size_t elen = rng() % 300, estart = rng() % 256;
    std::fill(r1, r1 + kN, -1);
    std::fill(r2, r2 + kN, -1);
    const size_t e1 = port.rej_eta(r1, estart, buf, elen);
    const size_t e2 = avx->rej_eta(r2, estart, buf, elen);
    ASSERT_EQ(e1, e2) << "rej_eta count, trial " << trial;
    ASSERT_TRUE(std::equal(r1 + estart, r1 + e1, r2 + estart)) << "rej_eta, trial " << trial;
  }
}

TEST(MlDsa65Arith, RejEtaKeepsHalfBytesBelowNine) {
  // 0x90: low 0 kept, high 9 refused; 0x8F: low 15 refused, high 8 kept.
  const uint8_t buf[] = {0x90, 0x8F, 0x21, 0xFF};
  for (const Kernels* k : {&portable_kernels(), avx2_kernels()}) {
    if (!k) continue;
    int32_t a[kN];
    ASSERT_EQ(k->rej_eta(a, 0, buf, sizeof(buf)), 4u);
    EXPECT_EQ(a[0], 4);   // 4 - 0
    EXPECT_EQ(a[1], -4);  // 4 - 8
    EXPECT_EQ(a[2], 3);   // 4 - 1
    EXPECT_EQ(a[3], 2);   // 4 - 2
    EXPECT_EQ(k->rej_eta(a, kN - 1, buf, sizeof(buf)), size_t(kN));  // stops when full
  }
}

// The portable rejection sampler keeps exactly the groups below q, in order.
TEST(MlDsa65Arith, RejUniformKeepsGroupsBelowQ) {
  // Groups: q - 1 (kept), q (dropped), top bit set on q - 1 (kept: the top
  // bit is dropped), 0 (kept), 2^23 - 1 (dropped).
  const uint32_t groups[] = {uint32_t(kQ - 1), uint32_t(kQ), uint32_t(kQ - 1) | 0x800000u, 0, 0x7FFFFF};
  uint8_t buf[15];
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 3; ++b) buf[3 * i + b] = uint8_t(groups[i] >> (8 * b));
  int32_t a[kN];
  for (const Kernels* k : {&portable_kernels(), avx2_kernels()}) {
    if (!k) continue;
    ASSERT_EQ(k->rej_uniform(a, 10, buf, sizeof(buf)), 13u);
    EXPECT_EQ(a[10], kQ - 1);
    EXPECT_EQ(a[11], kQ - 1);
    EXPECT_EQ(a[12], 0);
    EXPECT_EQ(k->rej_uniform(a, kN - 1, buf, sizeof(buf)), size_t(kN));  // stops when full
  }
}

// invntt(ntt(a)) = a * 2^32 mod q, and the forward output stays within 9q.
TEST(MlDsa65Arith, NttRoundTrip) {
  std::mt19937 rng(1);
  int32_t a[kN], b[kN];
  random_poly(rng, a, kQ);
  std::copy(a, a + kN, b);
  kernels().ntt(b);
  for (int i = 0; i < kN; ++i) ASSERT_LT(std::abs(b[i]), 9 * kQ);
  for (int i = 0; i < kN; ++i) b[i] = montgomery_reduce(int64_t(b[i]) * 1);  // keep |b| < q
  kernels().invntt(b);
  // montgomery_reduce took one factor 2^32 out; invntt put it back.
  for (int i = 0; i < kN; ++i) ASSERT_EQ(mod_q(b[i]), mod_q(a[i])) << i;
}

}  // namespace
}  // namespace z1::mldsa65
