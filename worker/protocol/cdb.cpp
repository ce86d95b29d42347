#include "worker/protocol/cdb.h"

namespace kestrum {

using namespace vendor;

VendorCdb MakeVendorCdb(uint8_t subOp) {
  VendorCdb c;
  c.bytes[0] = kVendorOpcode;
  c.bytes[15] = subOp;
  return c;
}

VendorCdb CdbControllerInfo(uint16_t argument) {
  VendorCdb c = MakeVendorCdb(kOpControllerInfo);
  PutBe16(&c.bytes[3], argument);
  return c;
}

VendorCdb CdbFlashId() {
  VendorCdb c = MakeVendorCdb(kOpControllerInfo);
  c.bytes[1] = 1;
  PutBe16(&c.bytes[11], kFlashIdMagic);
  return c;
}

VendorCdb CdbWriteBlock(uint16_t registerAddress, uint16_t payloadLength, uint16_t keyWord) {
  VendorCdb c = MakeVendorCdb(kOpWriteBlock);
  PutBe16(&c.bytes[3], registerAddress);
  PutBe16(&c.bytes[5], payloadLength);
  PutBe16(&c.bytes[11], keyWord);
  return c;
}

VendorCdb CdbSectors(uint32_t firstLba, uint16_t sectorCount, bool write) {
  VendorCdb c = MakeVendorCdb(kOpSectors);
  PutBe32(&c.bytes[2], firstLba);
  PutBe16(&c.bytes[7], sectorCount);
  c.bytes[14] = write ? 1 : 0;
  return c;
}

VendorCdb CdbPasswordSector(uint16_t keyWord, bool write) {
  VendorCdb c = MakeVendorCdb(kOpSectors);
  PutBe32(&c.bytes[2], kPasswordLba);
  PutBe16(&c.bytes[7], 1);
  PutBe16(&c.bytes[11], keyWord);
  c.bytes[14] = write ? 1 : 0;
  return c;
}

VendorCdb CdbReadRegisters(uint16_t registerAddress, uint16_t count) {
  VendorCdb c = MakeVendorCdb(kOpReadRegisters);
  PutBe16(&c.bytes[1], registerAddress);
  PutBe16(&c.bytes[5], count);
  return c;
}

VendorCdb CdbDownloadCode(uint16_t codeLength) {
  VendorCdb c = MakeVendorCdb(kOpDownloadCode);
  PutBe16(&c.bytes[5], codeLength);
  return c;
}

VendorCdb CdbSetVidPid(uint16_t vid, uint16_t pid) {
  VendorCdb c = MakeVendorCdb(kOpSetVidPid);
  PutLe16(&c.bytes[1], vid);
  PutLe16(&c.bytes[3], pid);
  return c;
}

VendorCdb CdbWriteProtect(uint8_t lun, bool on) {
  VendorCdb c = MakeVendorCdb(kOpWriteProtect);
  c.bytes[1] = lun;
  c.bytes[2] = on ? 1 : 0;
  return c;
}

VendorCdb CdbReadParamBlock() { return MakeVendorCdb(kOpReadParamBlock); }
VendorCdb CdbWriteParamBlock() { return MakeVendorCdb(kOpWriteParamBlock); }

VendorCdb CdbSetLed(uint8_t setting) {
  VendorCdb c = MakeVendorCdb(kOpSetLed);
  c.bytes[1] = setting;
  return c;
}

VendorCdb CdbEndSession() { return MakeVendorCdb(kOpEndSession); }

VendorCdb CdbReadCapacity10() {
  VendorCdb c;
  c.bytes[0] = kScsiReadCapacity10;
  return c;
}

}  // namespace kestrum
