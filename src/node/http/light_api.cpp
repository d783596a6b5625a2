// GET light/{height}: what a light client (core/light_client.h) needs to
// check one height's header from a block it already trusts. The header and
// its commit come from the block log; the parent header and both registries
// with their proofs from the derived database, where they were written as
// each block was committed.
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/light_client.h"
#include "node/cli/cli.h"
#include "node/http/routes.h"
#include "node/index/light_rows.h"
#include "node/store/derived_db.h"

namespace z1 {

void add_light_fields(nlohmann::json& j, const Header& parent, const ProvedRegistry& parent_registry,
                      const ProvedRegistry& registry) {
  j["parent_header"] = to_hex(encode(parent));
  j["registry"] = to_hex(parent_registry.registry);
  j["registry_proof"] = to_hex(encode(parent_registry.proof));
  j["next_registry"] = to_hex(registry.registry);
  j["next_registry_proof"] = to_hex(encode(registry.proof));
}

namespace {

template <class T>
bool read_field(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  auto bytes = from_hex(it->get<std::string>());
  if (!bytes) return false;
  if constexpr (std::is_same_v<T, Bytes>) {
    out = std::move(*bytes);
    return true;
  } else {
    auto decoded = decode_exact<T>(*bytes);
    if (!decoded) return false;
    out = std::move(decoded).value();
    return true;
  }
}

}  // namespace

std::optional<LightBlock> parse_light_answer(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  LightBlock b;
  if (!read_field(j, "header", b.header) || !read_field(j, "commit", b.commit) ||
      !read_field(j, "parent_header", b.parent) || !read_field(j, "registry", b.parent_registry.registry) ||
      !read_field(j, "registry_proof", b.parent_registry.proof)) {
    return std::nullopt;
  }
  if (j.contains("next_registry") || j.contains("next_registry_proof")) {
    ProvedRegistry next;
    if (!read_field(j, "next_registry", next.registry) || !read_field(j, "next_registry_proof", next.proof)) {
      return std::nullopt;
    }
    b.registry = std::move(next);
  }
  return b;
}

namespace {

// The header and the registries of every height stay in the derived
// database; commits only where a light client walking from the genesis
// must look. A pruned height is answered from them when its commit is
// kept.
ApiResponse kept_light_block(NodeState& node, uint64_t height, uint64_t base) {
  DerivedDb::Reader reader = node.derived->read();
  std::optional<Commit> commit = read_light_commit(reader.db(), height);
  std::optional<LightRow> parent;
  if (height == 1) {
    parent = LightRow{node.light_genesis.header, node.light_genesis.registry};
  } else {
    parent = read_light_row(reader.db(), height - 1);
  }
  std::optional<LightRow> own = read_light_row(reader.db(), height);
  if (!commit || !parent || !own) return json_error(kPrunedStatus, pruned_record_text(height, base));
  nlohmann::json j;
  j["height"] = height;
  j["hash"] = to_hex(block_hash(own->header));
  j["header"] = to_hex(encode(own->header));
  j["commit"] = to_hex(encode(*commit));
  add_light_fields(j, parent->header, parent->registry, own->registry);
  return json_ok(j);
}

}  // namespace

ApiResponse light_block(NodeState& node, std::string_view height_text) {
  auto record = checked_block_record(node, height_text);
  if (auto* answer = std::get_if<ApiResponse>(&record)) {
    if (answer->status != kPrunedStatus) return std::move(*answer);
    // A pruned height is answered from what the derived database keeps.
    uint64_t base = 0;
    {
      std::lock_guard<std::mutex> hold(node.lock);
      base = node.block_log.base();
    }
    return kept_light_block(node, *parse_u64(height_text), base);
  }
  const uint64_t height = *parse_u64(height_text);  // a number: the record was found by it
  auto payload = decode_block_payload(std::get<Bytes>(record));
  if (!payload) return json_error(500, "Could not read the block from disk");
  const auto& [block, commit] = payload.value();

  DerivedDb::Reader reader = node.derived->read();
  std::optional<LightRow> parent;
  if (height == 1) {
    parent = LightRow{node.light_genesis.header, node.light_genesis.registry};  // fixed after start-up
  } else {
    parent = read_light_row(reader.db(), height - 1);
  }
  std::optional<LightRow> own = read_light_row(reader.db(), height);
  if (!parent || !own || own->header != block.header) {
    return json_error(404, "This node keeps no light-client record of that block; ask another node");
  }
  nlohmann::json j;
  j["height"] = height;
  j["hash"] = to_hex(block_hash(block.header));
  j["header"] = to_hex(encode(block.header));
  j["commit"] = to_hex(encode(commit));
  add_light_fields(j, parent->header, parent->registry, own->registry);
  return json_ok(j);
}

namespace handlers {

ApiOutcome light_block(NodeState& node, const RequestContext&, const Segments& seg) {
  if (!node.derived) return outcome::Reply{unknown_api_path()};
  return outcome::Reply{z1::light_block(node, seg[1])};
}

}  // namespace handlers

}  // namespace z1
