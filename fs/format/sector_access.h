// The formatter's way to a drive: a pair of sector-transfer functions in the shape of the volume
// engine's sector callback (context, first LBA, count of at most 128 sectors, buffer, bytes ->
// nonzero on success), so the same code writes image files in tests and drives through the
// vendor sector commands.
#pragma once

#include <cstdint>

#include "fs/volume.h"

namespace kestrum {

// The volume engine's sector callback, so a worker hands the formatter what it hands the engine.
using SectorTransferFn = SectorIoCallback;

struct SectorAccess {
  std::uintptr_t context = 0;
  SectorTransferFn read = nullptr;   // may be null: then nothing is read back
  SectorTransferFn write = nullptr;
};

struct WriteStats {
  std::uint64_t sectorsWritten = 0;
  std::uint64_t sectorsRead = 0;
  std::uint32_t commands = 0;
};

}  // namespace kestrum
