/*
 * Stores and restores light-client rows in SQLite. Each height's registry is written with its key
 * policies stripped out and replaced by their 32-byte addresses, with each policy kept once in
 * `light_policies`. `policies_of` fixes the order in which slots are visited, and writing and
 * reading both walk it, so the concatenated hashes line up with the same slots on reading. Commits
 * are stored whole per height by a separate write/read pair.
 */
#include "node/index/light_rows.h"

#include "core/staking.h"
#include "crypto/fault.h"

namespace z1 {

namespace {

// Every policy of the registry, in a fixed order: the validators', then the
// unbonding entries'.
std::vector<AuthPolicy*> policies_of(Registry& r) {
  // The pointers point into `r`'s vectors and stay valid only while those vectors are not resized.
  std::vector<AuthPolicy*> out;
  for (ValidatorEntry& e : r.validators) out.push_back(&e.policy);
  for (UnbondingEntry& e : r.unbonding) out.push_back(&e.policy);
  return out;
}

}  // namespace

// Each policy's hash is appended in slot order and the slot is reset to a default policy, so the
// stored registry carries empty policies. `OR IGNORE` keeps a policy already stored by an earlier
// height, so it is stored once. `OR REPLACE` lets a replay rewrite a height's row.
void write_light_row(SqlDatabase& w, const Header& header, const ProvedRegistry& registry) {
  auto decoded = decode_exact<Registry>(registry.registry);
  if (!decoded) fault_stop("stored registry decodes");
  Registry r = std::move(decoded).value();
  Bytes hashes;
  for (AuthPolicy* p : policies_of(r)) {
    const Address h = address(*p);
    hashes.insert(hashes.end(), h.begin(), h.end());
    w.prepare("INSERT OR IGNORE INTO light_policies(hash, policy) VALUES (?, ?)")
        .bind(1, ByteView(h))
        .bind(2, ByteView(encode(*p)))
        .run();
    *p = AuthPolicy{};
  }
  w.prepare("INSERT OR REPLACE INTO light(height, header, registry, policies, proof) VALUES (?, ?, ?, ?, ?)")
      .bind(1, header.height)
      .bind(2, ByteView(encode(header)))
      .bind(3, ByteView(encode(r)))
      .bind(4, ByteView(hashes))
      .bind(5, ByteView(encode(registry.proof)))
      .run();
}

// Any missing row, undecodable blob, hash count mismatch or unknown policy yields nothing.
// Statements are reset before each return so the prepared statement can be reused.
std::optional<LightRow> read_light_row(SqlDatabase& db, uint64_t height) {
  SqlStatement& q = db.prepare("SELECT header, registry, policies, proof FROM light WHERE height = ?");
  q.bind(1, height);
  if (!q.step()) {
    q.reset();
    return std::nullopt;
  }
  auto header = decode_exact<Header>(q.blob(0));
  auto skeleton = decode_exact<Registry>(q.blob(1));
  const Bytes hashes = q.bytes(2);
  auto proof = decode_exact<Proof>(q.blob(3));
  q.reset();
  if (!header || !skeleton || !proof) return std::nullopt;
  Registry r = std::move(skeleton).value();
  std::vector<AuthPolicy*> slots = policies_of(r);
  // One 32-byte hash per slot. For example, three validators and one unbonding entry need exactly
  // 128 bytes.
  if (hashes.size() != 32 * slots.size()) return std::nullopt;
  SqlStatement& p = db.prepare("SELECT policy FROM light_policies WHERE hash = ?");
  for (size_t i = 0; i < slots.size(); ++i) {
    p.bind(1, ByteView(hashes.data() + 32 * i, 32));
    std::optional<AuthPolicy> policy;
    if (p.step()) {
      if (auto d = decode_exact<AuthPolicy>(p.blob(0))) policy = std::move(d).value();
    }
    p.reset();
    if (!policy) return std::nullopt;
    *slots[i] = std::move(*policy);
  }
  // Re-encodes the restored registry to give `ProvedRegistry` its bytes again.
  return LightRow{std::move(header).value(), ProvedRegistry{encode(r), std::move(proof).value()}};
}

void write_light_commit(SqlDatabase& w, uint64_t height, const Commit& commit) {
  w.prepare("INSERT OR REPLACE INTO light_commits(height, body) VALUES (?, ?)")
      .bind(1, height)
      .bind(2, ByteView(encode(commit)))
      .run();
}

// A missing row or a body that does not decode yields nothing.
std::optional<Commit> read_light_commit(SqlDatabase& db, uint64_t height) {
  SqlStatement& q = db.prepare("SELECT body FROM light_commits WHERE height = ?");
  q.bind(1, height);
  std::optional<Commit> out;
  if (q.step()) {
    if (auto c = decode_exact<Commit>(q.blob(0))) out = std::move(c).value();
  }
  q.reset();
  return out;
}

}  // namespace z1
