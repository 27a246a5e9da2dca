// Chunk disposal: free for internal callers that hold the heap's lock and
// know the chunk's size. It coalesces and places exactly as free does but
// never trims and never counts towards the segment scan, so that a caller
// releasing many pieces can trim once at the end.
#include "core/export.h"
#include "release/release.h"

namespace ko {

KO_COMMON_PATH void dispose_chunk(heap_state* h, chunk* p, size_t size) {
  if (coalesce_chunk<successor_checks::lower_bound_only>(h, p, size) == merge_result::to_place) insert_free_chunk(h, p, size);
}

}  // namespace ko
