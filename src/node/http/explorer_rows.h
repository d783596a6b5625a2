// The explorer's list rows. The block and transaction detail routes extend
// a row's json object with fields of their own. The list routes write a
// whole list's text at once: the bytes json_text gives for an array of json
// objects with the rows' fields (compact, keys in byte order).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/index/chain_index.h"

namespace z1 {

nlohmann::json block_row(const BlockRow& b);
nlohmann::json tx_row(const TxRow& t);

std::string block_rows_text(const std::vector<BlockRow>& rows);
std::string tx_rows_text(const std::vector<TxRow>& rows);
std::string contract_rows_text(const std::vector<ContractRow>& rows);
std::string event_rows_text(const std::vector<EventRow>& rows);

}  // namespace z1
