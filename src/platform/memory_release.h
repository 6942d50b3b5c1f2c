#pragma once
// Returning freed memory to the system.
//
// malloc gives memory back on its own only from the top of a heap. After a refresh drops a table
// of thousands of entries, or the threads of a connect-all have ended, most of what they freed
// lies between blocks still in use and stays with the process, so the resident size of a tool
// left running for days would follow the largest fleet and the most threads it ever saw.

namespace kestrel {

/// Asks malloc to give the memory it holds but does not use back to the system. Runs on a
/// timer-queue worker, not the caller's thread; a request made while one is pending is merged
/// with it.
void releaseFreeMemorySoon();

/// Requests that have run so far (diagnostics and tests).
unsigned releasesDone();

/// Keeps malloc to kMallocArenas arenas; called first thing in main. By default malloc gives
/// threads up to eight arenas per core, and the blocks a connect-all's thousands of threads
/// leave behind are spread over all of them; the memory freed between those blocks stays
/// resident, and more of it with every connect-all. With two arenas the resident size stays
/// where the first connect-all left it.
void limitMallocArenas();

inline constexpr int kMallocArenas = 2;

} // namespace kestrel
