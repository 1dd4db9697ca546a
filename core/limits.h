// Fixed limits of the language core. They are part of the language's
// observable behaviour (messages quote some of them), so they live here,
// together, and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vok {

inline constexpr const char* kVersion = "0.9.7";

// Arena chunks are big enough that a typical script needs only a few.
inline constexpr size_t kArenaChunkSize = 262144;
// Bytes counted for each chunk's bookkeeping header in the statistics.
inline constexpr size_t kArenaChunkHeader = 32;
// Every arena allocation is rounded up to this, which also aligns it.
inline constexpr size_t kArenaAlign = 16;

// Integers in this range are shared immortal cells and never allocate.
inline constexpr int64_t kSharedIntMin = -1;
inline constexpr int64_t kSharedIntMax = 65535;

// Recycled number and container cells; beyond this they stay in the arena.
inline constexpr size_t kMaxFreeCells = 200000;
// A free list this long reserves room for kMaxFreeCells at once.
inline constexpr size_t kFreeListJump = 4096;
// String buffers up to this many bytes come from the arena in slots of
// exactly this size and are recycled through their own free list: short
// strings are the most common and a heap block would cost three times as
// much. Longer strings are heap blocks.
inline constexpr size_t kSmallStringBuffer = 16;
// Builtins that make many strings at once (ListStringAppender) reserve
// arena memory for their cells and short buffers ahead of need: first this
// much, each further reservation kBulkReserveGrowth times the last, up to
// kBulkReserveMax. The unused end of the last one goes back to the arena.
inline constexpr size_t kBulkReserveFirst = 4096;
inline constexpr size_t kBulkReserveGrowth = 8;
inline constexpr size_t kBulkReserveMax = size_t{16} << 20;
// First capacity of the deferred-release list, which then doubles.
inline constexpr size_t kPendingInitial = 64;

// A list's first element array; later ones double.
inline constexpr int32_t kListInitialCapacity = 4;
// A dict's first entry array; later ones double.
inline constexpr int32_t kDictInitialCapacity = 8;
// From this many entry slots on, a dict keeps a hash index of its keys
// behind the entries.
inline constexpr int32_t kDictIndexThreshold = 16;

// The most pieces x = x + a + b + … gathers before appending them to x.
inline constexpr size_t kMaxGatheredPieces = 64;

// Scopes keep this many names inside the record before growing.
inline constexpr int32_t kScopeInlineNames = 4;
// From this many names on, a scope is looked up through a hash index.
inline constexpr int32_t kScopeIndexThreshold = 8;
// Slots of a scope's first hash index.
inline constexpr int32_t kScopeIndexInitial = 16;

// The error text kept in the run state, including the terminating NUL.
inline constexpr size_t kErrorTextSize = 1024;
// A formatted error message before position and call chain are added.
inline constexpr size_t kErrorMessageSize = 800;
// The message a 试 handler hands to its 捕 variable.
inline constexpr size_t kTryMessageSize = 512;
// Buffer of the text form used by 转字 and 抛.
inline constexpr size_t kTextFormSize = 512;

// Call records kept for error reports; deeper calls still run.
inline constexpr int kMaxCallChain = 64;
// Call records shown in an error text; older ones become " …".
inline constexpr int kShownCallChain = 8;

// Names interned per run state; later names are used as given.
inline constexpr int kMaxInternedNames = 1024;
// Entries of the builtin table; extra registrations are dropped.
inline constexpr int kMaxBuiltins = 192;
// Module paths remembered per run state; later modules run on every 导入.
inline constexpr int kMaxImportedModules = 64;
// Depth of the output redirection stack.
inline constexpr int kMaxRedirects = 8;
// Handle numbers 1..kMaxHandles; 0 is never a handle.
inline constexpr int kMaxHandles = 64;

// Script calls active at once in the virtual machine; they live on its own
// frame stack, so this bounds memory, not the native stack.
inline constexpr int32_t kCallDepthLimit = 100000;
// Script calls active at once under the tree walker; each one takes native
// stack, so the limit keeps deep recursion clear of the stack's end.
inline constexpr int32_t kWalkerCallLimit = 200;

// Syntactic nesting (blocks, brackets, operator chains) the parser accepts.
// Every later stage walks the tree recursively, so this bounds their
// native stack use; real scripts stay far below it.
inline constexpr int kMaxSyntaxDepth = 1000;
// Containers nested deeper than this are shown as "[...]" / "{...}".
inline constexpr int kMaxDisplayDepth = 200;

}  // namespace vok
