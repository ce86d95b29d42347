#include "fs/format/format_templates.h"

#include <cstring>
#include <string_view>

namespace kestrum::format {
namespace {

constexpr std::uint16_t kBootLoadAddress = 0x7C00;

// Real-mode code that shows its first message through the BIOS, waits for a key and asks the BIOS
// for the next boot device. The messages follow the code, NUL-separated; only the first is shown.
void PutBootCode(std::uint8_t* sector, std::size_t offset, std::size_t limit,
                 std::string_view messages) {
  static constexpr std::uint8_t kCode[] = {
      0xFA,              // cli
      0x31, 0xC0,        // xor ax, ax
      0x8E, 0xD8,        // mov ds, ax
      0x8E, 0xD0,        // mov ss, ax
      0xBC, 0x00, 0x7C,  // mov sp, 0x7C00
      0xFB,              // sti
      0xBE, 0x00, 0x00,  // mov si, message (patched)
      0xFC,              // cld
      0xAC,              // next: lodsb
      0x84, 0xC0,        // test al, al
      0x74, 0x09,        // jz done
      0xB4, 0x0E,        // mov ah, 0x0E
      0xBB, 0x07, 0x00,  // mov bx, 7
      0xCD, 0x10,        // int 0x10
      0xEB, 0xF2,        // jmp next
      0x30, 0xE4,        // done: xor ah, ah
      0xCD, 0x16,        // int 0x16
      0xCD, 0x19,        // int 0x19
      0xEB, 0xFE,        // jmp $
  };
  std::memcpy(sector + offset, kCode, sizeof kCode);
  const std::size_t text = offset + sizeof kCode;
  Put16(sector + offset + 12, static_cast<std::uint32_t>(kBootLoadAddress + text));
  if (text + messages.size() <= limit) std::memcpy(sector + text, messages.data(), messages.size());
}

void PutText(std::uint8_t* p, std::string_view text) { std::memcpy(p, text.data(), text.size()); }

void SetSignature(SectorBytes& s) {
  s[510] = 0x55;
  s[511] = 0xAA;
}

// Each text keeps its terminating NUL, which ends the last message.
constexpr char kMbrMessages[] =
    "\r\nMissing operating system\r\n\0Invalid partition table\0Error loading operating system";
constexpr char kDosMessages[] =
    "\r\nInvalid system disk\r\nReplace the disk, and then press any key\r\n\0Disk I/O error\0"
    "IO      SYS\0MSDOS   SYS\0WINBOOT SYS";
constexpr char kDosMessagesLayout2[] =
    "\r\nInvalid system disk\r\nReplace the disk, and then press any key\r\n\0Disk I/O error\0"
    "IO      SYS\0MSDOS   SYS";
constexpr char kExFatMessages[] =
    "\r\nRemove disks or other media.\r\nPress any key to restart\r\n\0Disk error";

template <std::size_t N>
constexpr std::string_view Texts(const char (&text)[N]) {
  return std::string_view(text, N);
}

void MakeMbr(SectorBytes& s) {
  s.fill(0);
  PutBootCode(s.data(), 0, 0x1B8, Texts(kMbrMessages));
  std::uint8_t* e = s.data() + 0x1BE;
  e[1] = 0x01;  // CHS start 01 01 00
  e[2] = 0x01;
  e[3] = 0x00;
  SetSignature(s);
}

// The common part of the FAT12/16 boot sectors; the builder patches the BPB fields.
void MakeBoot1216(SectorBytes& s, std::uint8_t jump, std::uint32_t sectorsPerTrack,
                  std::string_view messages) {
  s.fill(0);
  s[0] = 0xEB;
  s[1] = jump;
  s[2] = 0x90;
  PutText(&s[3], "@SWIN4.1");
  Put16(&s[0x18], sectorsPerTrack);
  Put16(&s[0x1A], 255);
  s[0x26] = 0x29;
  PutText(&s[0x36], "FAT16   ");
  PutBootCode(s.data(), 2u + jump, 510, messages);
  SetSignature(s);
}

FatBootTemplates MakeTemplates() {
  FatBootTemplates t{};

  MakeMbr(t.mbrFat);
  std::uint8_t* e = t.mbrFat.data() + 0x1BE;
  e[5] = 0x01;  // CHS end 01 FF FF
  e[6] = 0xFF;
  e[7] = 0xFF;

  MakeMbr(t.mbrExFat);
  Put32(&t.mbrExFat[0x1B8], kExFatDiskSignature);
  e = t.mbrExFat.data() + 0x1BE;
  e[0] = 0x80;
  e[4] = 0x07;
  e[5] = 0xFE;  // CHS end FE FF FF
  e[6] = 0xFF;
  e[7] = 0xFF;

  MakeBoot1216(t.boot1216, 0x3E, 32, Texts(kDosMessages));
  MakeBoot1216(t.boot16Layout2, 0x3C, 63, Texts(kDosMessagesLayout2));

  SectorBytes& b32 = t.boot32[0];
  b32.fill(0);
  b32[0] = 0xEB;
  b32[1] = 0x5A;
  b32[2] = 0x90;
  PutText(&b32[3], "+j0|8IHC");
  Put16(&b32[0x18], 32);
  Put16(&b32[0x1A], 64);
  b32[0x42] = 0x29;
  PutText(&b32[0x52], "FAT32   ");
  PutBootCode(b32.data(), 0x5C, 510, Texts(kDosMessages));
  SetSignature(b32);
  SectorBytes& info = t.boot32[1];
  info.fill(0);
  PutText(&info[0], "RRaA");
  PutText(&info[484], "rrAa");
  Put32(&info[488], 0xFFFFFFFF);
  Put32(&info[492], 0xFFFFFFFF);
  SetSignature(info);
  t.boot32[2].fill(0);
  SetSignature(t.boot32[2]);

  SectorBytes& xb = t.exfatBoot[0];
  xb.fill(0);
  xb[0] = 0xEB;
  xb[1] = 0x76;
  xb[2] = 0x90;
  PutText(&xb[3], "EXFAT   ");
  Put32(&xb[100], kExFatSerialNumber);
  Put16(&xb[104], 0x0100);
  xb[108] = 9;
  xb[110] = 1;
  xb[111] = 0x80;
  PutBootCode(xb.data(), 120, 510, Texts(kExFatMessages));
  SetSignature(xb);
  for (int i = 1; i <= 8; ++i) {
    t.exfatBoot[i].fill(0);
    SetSignature(t.exfatBoot[i]);
  }
  t.exfatBoot[9].fill(0);
  t.exfatBoot[10].fill(0);
  t.exfatBoot[11].fill(0);

  SectorBytes& root = t.exfatRoot;
  root.fill(0);
  root[0] = 0x03;
  root[32] = 0x81;
  Put32(&root[32 + 20], 2);
  root[64] = 0x82;
  Put32(&root[64 + 4], kExFatUpcaseChecksum);
  Put64(&root[64 + 24], kExFatUpcaseBytes);

  for (auto& sector : t.upcase) sector.fill(0);
  for (std::size_t i = 0; i < kExFatUpcaseUnits; ++i) {
    std::uint8_t* p = t.upcase[i * 2 / kSectorBytes].data() + (i * 2) % kSectorBytes;
    Put16(p, kExFatUpcaseTable[i]);
  }
  return t;
}

}  // namespace

const FatBootTemplates& Templates() {
  static const FatBootTemplates templates = MakeTemplates();
  return templates;
}

}  // namespace kestrum::format
