/*
 * Encodes accounts in a fixed field order that decode_from mirrors, and maps the empty account to
 * an absent stored value and back.
 */
#include "core/account.h"

#include "crypto/fault.h"

namespace z1 {

void encode_to(Writer& w, const Account& a) {
  w.u64(a.balance);
  w.u64(a.nonce);
  // Field order must match decode_from, or every stored account reads back wrong.
  w.optional(a.policy, [](Writer& w, const AuthPolicy& p) { encode_to(w, p); });
}

void decode_from(Reader& r, Account& a) {
  a.balance = r.u64();
  a.nonce = r.u64();
  r.optional(a.policy, [](Reader& r, AuthPolicy& p) { decode_from(r, p); });
}

std::optional<Bytes> stored_account_value(const Account& a) {
  if (a.is_empty()) return std::nullopt;
  return encode(a);
}

Account account_from_stored(std::optional<ByteView> value) {
  if (!value) return Account{};
  auto decoded = decode_exact<Account>(*value);
  if (!decoded) fault_stop("stored account decodes");
  return std::move(decoded).value();
}

}  // namespace z1
