// The explorer's list rows. The detail routes extend a row's json object
// with fields of their own; the list routes write a whole list's text at
// once, the same bytes as json_text of an array of those objects.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/index/chain_index.h"

namespace z1 {

nlohmann::json block_row(const BlockRow& b);
nlohmann::json tx_row(const TxRow& t);
nlohmann::json contract_row(const ContractRow& c);
nlohmann::json event_row(const EventRow& e);

std::string block_rows_text(const std::vector<BlockRow>& rows);
std::string tx_rows_text(const std::vector<TxRow>& rows);

}  // namespace z1
