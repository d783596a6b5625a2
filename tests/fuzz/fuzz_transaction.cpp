// A transaction as clients submit it and peers relay it: body then witness.
#include "core/transaction.h"
#include "fuzz_support.h"

using namespace z1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tx = fuzz::round_trip<Transaction>(fuzz::view(data, size), "transaction re-encodes to its bytes");
  if (!tx) return 0;
  fuzz::require(tx->size() == size, "transaction size is its encoded length");
  fuzz::require(tx_size(tx->body, tx->witness) == size, "tx_size agrees");
  fuzz::require(tx->body.id() != tx->body.sighash(), "id and signing hash differ");
  (void)witness_hash(tx->witness);
  fuzz::require(!tx->body.action.label().empty(), "every action has a label");
  // The body and the witness are records of their own too.
  fuzz::round_trip<TxBody>(encode(tx->body), "body re-encodes");
  fuzz::round_trip<Witness>(encode(tx->witness), "witness re-encodes");
  return 0;
}
