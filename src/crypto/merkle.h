// Merkle root of an ordered list of 32-byte items. Items are hashed into
// leaves first; at each level an unpaired last node moves up unchanged.
#pragma once

#include <span>

#include "crypto/bytes.h"

namespace z1 {

// 32 zero bytes for an empty list.
Hash list_root(std::span<const Hash> items);

}  // namespace z1
