// The small readers of request text: addresses, transaction ids, decimal
// path numbers, query parameters and page bounds. The input is the text; a
// first line, when there is one, is taken as a query key and the rest as
// the query.
#include <string>

#include "node/cli/cli.h"
#include "node/http/routes.h"
#include "fuzz_support.h"

using namespace z1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);

  if (auto a = parse_address(text)) {
    fuzz::require(parse_address(to_hex(*a)) == a, "address text reads back");
  }
  if (auto id = parse_tx_id(text)) {
    fuzz::require(text.size() == 64, "a transaction id is 64 digits");
    fuzz::require(parse_address(text) == std::optional<Address>(*id), "a transaction id also reads as 32 bytes");
  }
  if (auto n = parse_u64(text)) {
    fuzz::require(parse_u64(std::to_string(*n)) == n, "a number prints and reads back");
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    fuzz::require(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos,
                  "a number is digits after an optional plus");
  }

  std::string_view key = "id";
  std::string_view query = text;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    key = text.substr(0, nl);
    query = text.substr(nl + 1);
  }
  if (auto value = query_param(query, key)) {
    const std::string piece = std::string(key) + "=" + *value;
    fuzz::require(query.find(piece) != std::string_view::npos, "a parameter comes from the query");
  }
  auto [limit, before] = page_params(query);
  fuzz::require(limit >= 1 && limit <= 100, "page limit in 1..100");
  (void)before;
  return 0;
}
