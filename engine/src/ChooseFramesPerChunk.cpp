#include "engine/CreateProcessingInstance.h"

#include <plog/Log.h>

namespace engine {

namespace {

constexpr unsigned kDefaultFramesPerChunk = 64;

unsigned UseDefault() {
  LOG_CONSOLE(plog::info) << "Did not find a good frames per chunk ratio";
  LOG_CONSOLE(plog::info) << "Using default frames per chunk=" << kDefaultFramesPerChunk;
  return kDefaultFramesPerChunk;
}

} // namespace

unsigned ChooseFramesPerChunk(unsigned target, ChunkSizeList sizes) {
  if (target == 0) {
    LOG_CONSOLE(plog::info) << "Using default frames per chunk=" << kDefaultFramesPerChunk;
    return kDefaultFramesPerChunk;
  }
  const unsigned *list = sizes();

  // A size that divides the target runs a whole number of chunks per target-sized block.
  // Sizes are looked at up to the first one above the target (the library's list is
  // ascending), and the last divider seen wins.
  unsigned divider = 0;
  for (const unsigned *size = list; *size != 0; ++size) {
    if (*size == target) {
      LOG_CONSOLE(plog::info) << "Selecting processing frames per chunk=" << target;
      return target;
    }
    if (*size > target) {
      break;
    }
    if (target % *size == 0) {
      divider = *size;
    }
  }
  if (divider != 0) {
    LOG_CONSOLE(plog::info) << "Selecting processing frames per chunk=" << divider
                            << " (direct divider)";
    return divider;
  }
  for (const unsigned *size = list; *size != 0; ++size) {
    if (*size > target && *size % target == 0) {
      LOG_CONSOLE(plog::info) << "Selecting processing frames per chunk=" << *size
                              << " (direct multiple)";
      return *size;
    }
  }
  return UseDefault();
}

} // namespace engine
