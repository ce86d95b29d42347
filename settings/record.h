// The settings record: every station setting (apart from port locking and the device count, kept in
// LockPort.ini) in one fixed 9608-byte record. The struct is the file image: Default.cfg and every
// saved .cfg file hold exactly these bytes, little-endian, nothing before or after. Texts are
// UTF-16 code units in fixed arrays; a record read from a file need not hold a NUL in any of them,
// so read them only through FieldText (or ReadFixedText) and never as C strings. Reserved bytes are
// named members so that every copy and every file write carries them unchanged.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kestrum {

static_assert(std::endian::native == std::endian::little, "the record is stored in host order");

inline constexpr uint32_t kSettingsTag = 0x33445575;  // bytes 75 55 44 33
inline constexpr std::size_t kSettingsRecordSize = 9608;
inline constexpr std::size_t kPathChars = 260;
inline constexpr int kTestItemCount = 20;
inline constexpr uint32_t kTestOrderEnabled = 0x80000000u;  // testOrder entry: this bit | item id
inline constexpr int kBinCount = 80;
inline constexpr int kLunCount = 3;

// Test item ids of itemEnabled and testOrder.
enum TestItemId : uint16_t {
  kItemFormat = 0,
  kItemCopyFiles = 1,
  kItemVerifyFiles = 2,
  kItemDeleteFiles = 3,
  kItemSetVolume = 4,
  kItemH2Test = 5,
  kItemVidPid = 6,
  kItemWriteProtect = 7,
  kItemScsiStrings = 8,
  kItemUsbStrings = 9,
  kItemBcd = 10,
  kItemSerialNumber = 11,
  kItemLedFreq = 12,
  kItemDiskPartition = 13,
  kItemWriteImage = 14,
  kItemCopyMachine = 15,
  kItemFwVersion = 16,
  kItemCheckCapacity = 17,
  kItemBastionDisk = 18,
  kItemTestRetry = 19,
};

// The system's logical-font record (LOGFONTW), 92 bytes.
struct LogFontW {
  int32_t lfHeight;
  int32_t lfWidth;
  int32_t lfEscapement;
  int32_t lfOrientation;
  int32_t lfWeight;
  uint8_t lfItalic;
  uint8_t lfUnderline;
  uint8_t lfStrikeOut;
  uint8_t lfCharSet;
  uint8_t lfOutPrecision;
  uint8_t lfClipPrecision;
  uint8_t lfQuality;
  uint8_t lfPitchAndFamily;
  char16_t lfFaceName[32];
};

struct BinEntry {
  uint32_t minCapacityMb;  // smallest capacity in MB of this bin; 0: the entry is empty
  uint32_t color;          // 0x00BBGGRR
};

// One partition of the layout: the normal disk, the security disk, the third disk.
struct LunSetting {
  uint32_t capacityMb;
  uint32_t contentMode;         // 0 format, 1 write an image
  uint32_t writeProtect;
  char16_t volumeLabel[32];
  uint32_t fileSystem;          // 0 FAT(AUTO), 1 FAT32, 2 EXFAT, 3 NTFS
  char16_t imagePath[kPathChars];
  char16_t copyFolder[kPathChars];
  char16_t initialPassword[32];  // security disk only
  uint8_t reserved1184[4];
  uint32_t mbrMode;             // 0 NOMBR, 1 ZIP, 2 HDD
  uint32_t copyFiles;
  uint32_t verifyImage;
  uint32_t verifyCopiedFiles;
};

struct MachineLinkBlock {
  char16_t comPortName[8];
  uint32_t baudRate;
  uint8_t parity;     // 0 none, 1 odd, 2 even, 3 mark, 4 space; 255 not chosen
  uint8_t dataBits;
  uint8_t stopBits;   // 0 one, 1 one and a half, 2 two; 255 not chosen
  uint8_t reserved23;
  char16_t serverIp[kPathChars];
  uint32_t tcpPort;
  uint32_t fromScript;
  uint32_t initTimeoutSec;
  char16_t scriptFile[kPathChars];  // a name inside the station folder's script/
};

struct SettingsRecord {
  uint32_t tag;
  char16_t linkedCfgPath[kPathChars];  // full path of the linked settings file; empty: none
  char16_t adminPasswordHash[33];      // 32 lower-case hex digits: MD5 of the password's UTF-16LE bytes
  uint8_t capUnitGb;                   // 0 MB, 1 GB
  uint8_t reserved591;
  uint32_t registerUsbFlags;
  uint16_t usbFlagsVid;
  uint16_t usbFlagsPid;
  uint32_t commandTimeoutSec;          // 0 means 60
  uint32_t itemEnabled[kTestItemCount];
  uint32_t testOrder[kTestItemCount];
  uint32_t fatFormat;                  // 0 FAT(Auto), 1 FAT32, 2 ExFAT, 3 NTFS
  uint32_t sysVer;                     // 0 WIN XP, 1 WIN7
  char16_t copySourcePath[kPathChars];
  char16_t verifySourcePath[kPathChars];
  char16_t volumeLabel[64];
  uint32_t h2CapacityMb;               // 0: the full capacity
  uint32_t stopIfFail;
  uint16_t newVid;
  uint16_t newPid;
  uint32_t writeProtect;
  uint32_t writeImageVerify;
  char16_t scsiVendor[9];
  char16_t scsiProduct[17];
  char16_t usbVendor[33];
  char16_t usbProduct[65];
  char16_t authorizationCode[16];
  char bcdText[5];                     // system code page: a digit, a point, two digits
  uint8_t reserved2245;
  char16_t fwVersion[20];
  uint8_t ledFreqIndex;                // 0 to 6
  uint8_t reserved2287;
  uint32_t snMode;                     // 0 Auto, 1 Fixed, 2 Increase
  uint32_t snCharset;                  // 0 Dec, 1 Hex, 2 ASC
  char16_t snHeader[49];
  char16_t snValue[49];
  LogFontW listFont;
  uint32_t cmdType;                    // 0 Stand, 1 Private
  uint32_t h5DataLengthSectors;        // 1 to 65536
  char16_t writeImagePath[kPathChars];
  uint8_t reserved3112[8];
  double capTotalMin;
  double capTotalMax;
  double capUsed;
  uint8_t capTotalUnit;                // 0 GB, 1 MB, 2 KB
  uint8_t capUsedUnit;                 // 0 MB, 1 KB, 2 Byte
  uint8_t reserved3146[2];
  uint32_t h5InitData;
  uint32_t h5VerifyOnly;
  uint32_t partTotalCapacityMb;
  uint32_t binColorMode;               // 0 default, 1 text colour, 2 background colour
  BinEntry bins[kBinCount];
  uint32_t partitionType;              // 0 to 6
  LunSetting lun[kLunCount];
  uint32_t privateDiskMb;
  uint32_t uiShowId;
  uint8_t runMode;                     // 0 modify, 1 verify
  uint8_t reserved7429[3];
  uint32_t factoryDriver;
  uint32_t autoControlMode;            // 0 Manual, 1 Com, 2 TCP/IP
  MachineLinkBlock link;
  uint32_t snListRow;
  uint32_t snListTextOffset;
  uint32_t snFromFile;
  char16_t snListPath[kPathChars];
  char16_t snListExt[8];
  uint32_t retryAcParam;
  uint32_t retryStartSector;
  char16_t retryAssignReg[kPathChars];
  uint32_t retryErrorFileIndex;
  uint32_t h2FormatAfter;
  uint32_t h5Length;
  uint32_t h5CapMb;
};

static_assert(sizeof(LogFontW) == 92);
static_assert(sizeof(BinEntry) == 8);
static_assert(sizeof(LunSetting) == 1204);
static_assert(sizeof(MachineLinkBlock) == 1076);
static_assert(sizeof(SettingsRecord) == kSettingsRecordSize);

// Offsets as the file format fixes them.
static_assert(offsetof(LogFontW, lfWeight) == 16 && offsetof(LogFontW, lfItalic) == 20);
static_assert(offsetof(LogFontW, lfPitchAndFamily) == 27 && offsetof(LogFontW, lfFaceName) == 28);

static_assert(offsetof(LunSetting, capacityMb) == 0);
static_assert(offsetof(LunSetting, contentMode) == 4);
static_assert(offsetof(LunSetting, writeProtect) == 8);
static_assert(offsetof(LunSetting, volumeLabel) == 12);
static_assert(offsetof(LunSetting, fileSystem) == 76);
static_assert(offsetof(LunSetting, imagePath) == 80);
static_assert(offsetof(LunSetting, copyFolder) == 600);
static_assert(offsetof(LunSetting, initialPassword) == 1120);
static_assert(offsetof(LunSetting, reserved1184) == 1184);
static_assert(offsetof(LunSetting, mbrMode) == 1188);
static_assert(offsetof(LunSetting, copyFiles) == 1192);
static_assert(offsetof(LunSetting, verifyImage) == 1196);
static_assert(offsetof(LunSetting, verifyCopiedFiles) == 1200);

static_assert(offsetof(MachineLinkBlock, comPortName) == 0);
static_assert(offsetof(MachineLinkBlock, baudRate) == 16);
static_assert(offsetof(MachineLinkBlock, parity) == 20);
static_assert(offsetof(MachineLinkBlock, dataBits) == 21);
static_assert(offsetof(MachineLinkBlock, stopBits) == 22);
static_assert(offsetof(MachineLinkBlock, reserved23) == 23);
static_assert(offsetof(MachineLinkBlock, serverIp) == 24);
static_assert(offsetof(MachineLinkBlock, tcpPort) == 544);
static_assert(offsetof(MachineLinkBlock, fromScript) == 548);
static_assert(offsetof(MachineLinkBlock, initTimeoutSec) == 552);
static_assert(offsetof(MachineLinkBlock, scriptFile) == 556);

static_assert(offsetof(SettingsRecord, tag) == 0);
static_assert(offsetof(SettingsRecord, linkedCfgPath) == 4);
static_assert(offsetof(SettingsRecord, adminPasswordHash) == 524);
static_assert(offsetof(SettingsRecord, capUnitGb) == 590);
static_assert(offsetof(SettingsRecord, reserved591) == 591);
static_assert(offsetof(SettingsRecord, registerUsbFlags) == 592);
static_assert(offsetof(SettingsRecord, usbFlagsVid) == 596);
static_assert(offsetof(SettingsRecord, usbFlagsPid) == 598);
static_assert(offsetof(SettingsRecord, commandTimeoutSec) == 600);
static_assert(offsetof(SettingsRecord, itemEnabled) == 604);
static_assert(offsetof(SettingsRecord, testOrder) == 684);
static_assert(offsetof(SettingsRecord, fatFormat) == 764);
static_assert(offsetof(SettingsRecord, sysVer) == 768);
static_assert(offsetof(SettingsRecord, copySourcePath) == 772);
static_assert(offsetof(SettingsRecord, verifySourcePath) == 1292);
static_assert(offsetof(SettingsRecord, volumeLabel) == 1812);
static_assert(offsetof(SettingsRecord, h2CapacityMb) == 1940);
static_assert(offsetof(SettingsRecord, stopIfFail) == 1944);
static_assert(offsetof(SettingsRecord, newVid) == 1948);
static_assert(offsetof(SettingsRecord, newPid) == 1950);
static_assert(offsetof(SettingsRecord, writeProtect) == 1952);
static_assert(offsetof(SettingsRecord, writeImageVerify) == 1956);
static_assert(offsetof(SettingsRecord, scsiVendor) == 1960);
static_assert(offsetof(SettingsRecord, scsiProduct) == 1978);
static_assert(offsetof(SettingsRecord, usbVendor) == 2012);
static_assert(offsetof(SettingsRecord, usbProduct) == 2078);
static_assert(offsetof(SettingsRecord, authorizationCode) == 2208);
static_assert(offsetof(SettingsRecord, bcdText) == 2240);
static_assert(offsetof(SettingsRecord, reserved2245) == 2245);
static_assert(offsetof(SettingsRecord, fwVersion) == 2246);
static_assert(offsetof(SettingsRecord, ledFreqIndex) == 2286);
static_assert(offsetof(SettingsRecord, reserved2287) == 2287);
static_assert(offsetof(SettingsRecord, snMode) == 2288);
static_assert(offsetof(SettingsRecord, snCharset) == 2292);
static_assert(offsetof(SettingsRecord, snHeader) == 2296);
static_assert(offsetof(SettingsRecord, snValue) == 2394);
static_assert(offsetof(SettingsRecord, listFont) == 2492);
static_assert(offsetof(SettingsRecord, cmdType) == 2584);
static_assert(offsetof(SettingsRecord, h5DataLengthSectors) == 2588);
static_assert(offsetof(SettingsRecord, writeImagePath) == 2592);
static_assert(offsetof(SettingsRecord, reserved3112) == 3112);
static_assert(offsetof(SettingsRecord, capTotalMin) == 3120);
static_assert(offsetof(SettingsRecord, capTotalMax) == 3128);
static_assert(offsetof(SettingsRecord, capUsed) == 3136);
static_assert(offsetof(SettingsRecord, capTotalUnit) == 3144);
static_assert(offsetof(SettingsRecord, capUsedUnit) == 3145);
static_assert(offsetof(SettingsRecord, reserved3146) == 3146);
static_assert(offsetof(SettingsRecord, h5InitData) == 3148);
static_assert(offsetof(SettingsRecord, h5VerifyOnly) == 3152);
static_assert(offsetof(SettingsRecord, partTotalCapacityMb) == 3156);
static_assert(offsetof(SettingsRecord, binColorMode) == 3160);
static_assert(offsetof(SettingsRecord, bins) == 3164);
static_assert(offsetof(SettingsRecord, partitionType) == 3804);
static_assert(offsetof(SettingsRecord, lun) == 3808);
static_assert(offsetof(SettingsRecord, privateDiskMb) == 7420);
static_assert(offsetof(SettingsRecord, uiShowId) == 7424);
static_assert(offsetof(SettingsRecord, runMode) == 7428);
static_assert(offsetof(SettingsRecord, reserved7429) == 7429);
static_assert(offsetof(SettingsRecord, factoryDriver) == 7432);
static_assert(offsetof(SettingsRecord, autoControlMode) == 7436);
static_assert(offsetof(SettingsRecord, link) == 7440);
static_assert(offsetof(SettingsRecord, snListRow) == 8516);
static_assert(offsetof(SettingsRecord, snListTextOffset) == 8520);
static_assert(offsetof(SettingsRecord, snFromFile) == 8524);
static_assert(offsetof(SettingsRecord, snListPath) == 8528);
static_assert(offsetof(SettingsRecord, snListExt) == 9048);
static_assert(offsetof(SettingsRecord, retryAcParam) == 9064);
static_assert(offsetof(SettingsRecord, retryStartSector) == 9068);
static_assert(offsetof(SettingsRecord, retryAssignReg) == 9072);
static_assert(offsetof(SettingsRecord, retryErrorFileIndex) == 9592);
static_assert(offsetof(SettingsRecord, h2FormatAfter) == 9596);
static_assert(offsetof(SettingsRecord, h5Length) == 9600);
static_assert(offsetof(SettingsRecord, h5CapMb) == 9604);

// The two sub-ranges that the bin and partition dialogs edit as wholes.
inline constexpr std::size_t kBinGradeTableOffset = 3160, kBinGradeTableSize = 644;
inline constexpr std::size_t kPartitionSettingsOffset = 3804, kPartitionSettingsSize = 3616;
static_assert(offsetof(SettingsRecord, binColorMode) == kBinGradeTableOffset);
static_assert(offsetof(SettingsRecord, partitionType) + sizeof(uint32_t) + sizeof(LunSetting) * kLunCount ==
              kPartitionSettingsOffset + kPartitionSettingsSize);

}  // namespace kestrum
