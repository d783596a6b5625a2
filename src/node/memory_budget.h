// What a running node may keep in memory, cache by cache, and the total a
// node at steady load stays under. Each bounded structure that can hold a
// megabyte or more takes its bound from here, so the shares below are what
// the code allows, not a description of it; `bench_memory` runs a real node
// under a steady load for half an hour and checks its resident memory
// against the total.
//
// Steady load: the network's everyday traffic (tens of transfers a second
// from a few hundred senders, wallets and explorers reading), a ledger state
// of up to some hundred thousand accounts, a derived database of any size.
// Figures are bytes of resident memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace z1 {

inline constexpr uint64_t kMiB = 1024 * 1024;

// The derived database's writer connection: SQLite's page cache. A block's
// rows land at scattered places in the id and address indexes, so a large
// block touches thousands of pages; pages beyond the cache come back from
// the system's file cache, not from the disk. Measured on blocks of 2,000
// transfers, 8 MiB writes a block in about 190 ms where 64 MiB took about
// 155 ms, off the commit step either way, for an eighth of the memory (the
// larger cache also grew with the database, about 1 MB a minute at 50
// transfers a second, for an hour before it was full).
inline constexpr uint64_t kWriterCacheBytes = 8 * kMiB;

// Each reader connection's page cache: one answer reads a few hundred pages
// at most (a page of a list, a block's rows).
inline constexpr uint64_t kReaderCacheBytes = 1 * kMiB;
// Reader connections kept open between answers. More may be open while
// that many answers are read at once (one per handler thread at most); those
// are closed when their answer is done.
inline constexpr size_t kIdleReaders = 8;
// Readers open at once at most: one per HTTP handler thread.
inline constexpr size_t kMostReaders = 32;

// The signature cache (node/runtime/signature_cache.h): verified
// (key, message, signature) triples, about 100 bytes each with their order
// queue, and prepared ML-DSA-65 keys, about 39 KB each, which spare repeat
// senders and the validators most of a verification.
inline constexpr size_t kVerifiedSignatures = 65'536;
inline constexpr size_t kPreparedKeys = 512;
inline constexpr uint64_t kSignatureCacheBytes = kVerifiedSignatures * 100 + kPreparedKeys * 40'000;

// Transactions waiting for a block, by encoded size, and the feed of
// accepted transactions that peers poll.
inline constexpr uint64_t kPoolBytesLimit = 32 * kMiB;
inline constexpr uint64_t kFeedBytesLimit = 16 * kMiB;

// The C library's allocator gives each thread that allocates an arena of
// its own, up to eight per core by default; the node has some seventy
// threads (HTTP loops and handlers, peers, workers), and memory freed in
// one arena serves no other, so the default lets freed memory pile up in
// dozens of arenas. A few arenas shared by all threads cost little
// contention here: the threads mostly wait for the network or the node
// lock.
inline constexpr int kMallocArenas = 4;

// Memory freed inside an arena stays with the process until the arena's
// top is free; the tick thread hands whole free pages back to the system
// this often (it walks every arena, outside the node lock).
inline constexpr int kAllocatorTrimSeconds = 60;

// Everything else at steady load: the program and its libraries (a fresh
// node is about 27 MB), the ledger state held in memory, thread stacks,
// connections' buffers, the answers being built, the allocator's own
// slack.
inline constexpr uint64_t kBaseBytes = 48 * kMiB;

// The total a node at steady load stays under.
inline constexpr uint64_t kSteadyMemoryBudget = kWriterCacheBytes + kMostReaders * kReaderCacheBytes +
                                                kSignatureCacheBytes + kPoolBytesLimit + kFeedBytesLimit +
                                                kBaseBytes;

}  // namespace z1
