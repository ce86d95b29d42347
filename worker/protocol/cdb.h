// Command blocks of the controller's vendor sub-operations. Each builder starts from a zeroed
// block, sets byte 0 to 0xF1, the operands and byte 15. Operands are big-endian except the VID and
// PID of 0xD1, which go low byte first.
#pragma once

#include <array>
#include <cstdint>

#include "worker/protocol/protocol.h"

namespace kestrum {

struct VendorCdb {
  std::array<uint8_t, 16> bytes{};
};

VendorCdb MakeVendorCdb(uint8_t subOp);

VendorCdb CdbControllerInfo(uint16_t argument);
VendorCdb CdbFlashId();
VendorCdb CdbWriteBlock(uint16_t registerAddress, uint16_t payloadLength, uint16_t keyWord);
VendorCdb CdbSectors(uint32_t firstLba, uint16_t sectorCount, bool write);
VendorCdb CdbPasswordSector(uint16_t keyWord, bool write);
VendorCdb CdbReadRegisters(uint16_t registerAddress, uint16_t count);
VendorCdb CdbDownloadCode(uint16_t codeLength);
VendorCdb CdbSetVidPid(uint16_t vid, uint16_t pid);
VendorCdb CdbWriteProtect(uint8_t lun, bool on);
VendorCdb CdbReadParamBlock();
VendorCdb CdbWriteParamBlock();
VendorCdb CdbSetLed(uint8_t setting);
VendorCdb CdbEndSession();
// The standard READ CAPACITY(10) in a 16-byte block (the rest zero).
VendorCdb CdbReadCapacity10();

}  // namespace kestrum
