// Every fixed domain string, spelled out as literal text next to the
// constant that is supposed to carry it, so that a mistyped constant cannot
// hide behind expected values computed from the constant itself.
#pragma once

#include <string_view>

#include "crypto/hash.h"

namespace z1::testing {

struct DomainText {
  const Domain* domain;
  std::string_view text;
};

inline constexpr DomainText kDomainTexts[] = {
    {&domains::kTxId, "l1.tx.id.v1"},
    {&domains::kTxSighash, "l1.tx.sighash.v1"},
    {&domains::kTxWitness, "l1.tx.witness.v1"},
    {&domains::kBlockHeader, "l1.block.header.v1"},
    {&domains::kBlockLastCommit, "l1.block.last-commit.v1"},
    {&domains::kListLeaf, "l1.list.leaf.v1"},
    {&domains::kListNode, "l1.list.node.v1"},
    {&domains::kAddress, "l1.address.v1"},
    {&domains::kKeygenMlDsa65, "l1.keygen.ml-dsa-65.v1"},
    {&domains::kKeygenSlhSkSeed, "l1.keygen.slh-128s.sk-seed.v1"},
    {&domains::kKeygenSlhSkPrf, "l1.keygen.slh-128s.sk-prf.v1"},
    {&domains::kKeygenSlhPkSeed, "l1.keygen.slh-128s.pk-seed.v1"},
    {&domains::kStateAccount, "l1.state.account.v1"},
    {&domains::kStateParams, "l1.state.params.v1"},
    {&domains::kStateValidators, "l1.state.validators.v1"},
    {&domains::kStateReceipts, "l1.state.receipts.v1"},
    {&domains::kStateStorage, "l1.state.storage.v1"},
    {&domains::kStateCode, "l1.state.code.v1"},
    {&domains::kSmtValue, "l1.smt.value.v1"},
    {&domains::kSmtLeaf, "l1.smt.leaf.v1"},
    {&domains::kSmtNode, "l1.smt.node.v1"},
    {&domains::kConsensusVote, "l1.consensus.vote.v1"},
    {&domains::kConsensusProposal, "l1.consensus.proposal.v1"},
    {&domains::kEvidence, "l1.evidence.v1"},
    {&domains::kStakeProof, "l1.stake.proof.v1"},
    {&domains::kReceipt, "l1.receipt.v1"},
    {&domains::kContractAddress, "l1.contract.address.v1"},
    {&domains::kContractCodeId, "l1.contract.code-id.v1"},
    {&domains::kContractHash, "l1.contract.hash.v1"},
};

}  // namespace z1::testing
