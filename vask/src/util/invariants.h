// Checks of invariants between the engine's own layers: what the B-tree
// builders write and what the allocators hold. They cost time on every
// page built, so only the sanitizer and debug builds compile them in
// (VASK_CHECK_INVARIANTS), and the fuzz targets; a failed check is an
// internal fault.
#pragma once

#include <span>

#include "btree/page_format.h"
#include "page_store/region.h"

namespace vask {

#if defined(VASK_CHECK_INVARIANTS)
inline constexpr bool kCheckInvariants = true;
#else
inline constexpr bool kCheckInvariants = false;
#endif

// A page the builders just wrote: between 1 and kMaxPageEntries entries,
// every offset inside the page and after the one before. Key order is the
// input's: a damaged page keeps its order when rewritten.
void check_written_leaf(ByteView page, PageNumber number, const TreeParams& params);
void check_written_branch(ByteView page, PageNumber number, const TreeParams& params);

// Every region allocator keeps its own invariants: each page in exactly one
// free or handed-out block, summary bits that match the levels below.
void check_allocators(const Allocators& allocators);

}  // namespace vask
