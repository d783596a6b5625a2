// What the derived database keeps for light clients: for every height, the
// header and the staking registry in the state after that block with its
// proof against the header's state root. The node keeps no old states, so
// these are written as each block is committed (and rebuilt with the rest
// of the database by a replay of the block log).
//
// A registry holds every validator's key policy (about 2 KB each), and it
// changes with every block (proposer priorities move), so each height's
// registry is stored with its policies replaced by their hashes, and every
// policy once in a table of its own. Reading puts the policies back and
// gives the registry's exact bytes again: the canonical encoding has one
// form per value.
#pragma once

#include <cstdint>
#include <optional>

#include "core/header.h"
#include "core/light_client.h"
#include "node/store/sqlite.h"

namespace z1 {

// The tables (in the database's schema, node/store/derived_db.cpp):
//   light           one per height: header, registry with its policies
//                   replaced, their hashes in order, the registry's proof
//   light_policies  every key policy a stored registry named, by its hash
//   light_commits   the commits of height 1 and of every height whose
//                   signing set differs from the height before: what a
//                   light client walking from the genesis needs, kept
//                   when pruning removes the blocks that carried them

// Inside the writer's transaction of the block. A registry that does not
// decode is a fault stop (it came from the node's own state).
void write_light_row(SqlDatabase& w, const Header& header, const ProvedRegistry& registry);

// The row of `height`, or nothing when there is none (or it does not read
// back whole).
struct LightRow {
  Header header;
  ProvedRegistry registry;
};
std::optional<LightRow> read_light_row(SqlDatabase& db, uint64_t height);

void write_light_commit(SqlDatabase& w, uint64_t height, const Commit& commit);
std::optional<Commit> read_light_commit(SqlDatabase& db, uint64_t height);

}  // namespace z1
