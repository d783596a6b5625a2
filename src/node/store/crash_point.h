// Named moments between a flush to disk and what depends on it. The shipped
// program does nothing at them; a test build of the program links its own
// definition of `crash_point` that can kill the process there, to show that
// a restart from any of these moments resumes correctly.
#pragma once

namespace z1 {

enum class CrashPoint {
  AfterVoteFlush,   // an own message is on disk, not yet in the message log
  AfterBlockFlush,  // a block is on disk, the vote log not yet reset
  MidIndexWrite,    // a block's index rows are written, its transaction not yet committed
  MidCheckpoint,    // a checkpoint is written, its transaction not yet committed
  BeforePruneRename,  // a pruned copy of the block log is on disk, not yet renamed
  AfterPruneRename,   // the pruned copy is the block log
  AfterSyncLog,       // a state-synced block log is in place, its checkpoint not yet stored
  MidSyncRows,        // a state-synced start's rows are written, their transaction not yet committed
};

void crash_point(CrashPoint point);

}  // namespace z1
