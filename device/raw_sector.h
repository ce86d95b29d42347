// Raw sector access for the own formatter, over the controller's vendor sector command: a
// retrying sender and a verified image write that puts the boot sector last. (The probe of sector 0
// lives with the formatter, which reads it through these commands.)
#pragma once

#include <cstdint>
#include <span>

#include "device/transport.h"

namespace kestrum::device {

constexpr uint32_t kRawSectorBytes = 512;
constexpr uint32_t kRawPieceBytes = 65536;  // 128 sectors per command
constexpr uint32_t kRawTimeoutMs = 16000;

// The vendor sector command block: 0xF1, LBA in bytes 2-5, count in 7-8, 0/1 read/write in 14, 0xAC.
Cdb VendorSectorCdb(uint32_t lba, uint16_t count, bool write);

// Sends one vendor command with up to 10 tries 100 ms apart; a time-out is retried only within 5 s
// of the first try or of the latest other failure. Success needs the command carried with GOOD
// status and every byte moved; a device that is gone, or a cancel request, ends it at once.
bool SendVendorCommand(Transport& transport, const Cdb& cdb, std::span<uint8_t> buffer, DataDirection direction,
                       Clock& clock = SystemClock());
bool ReadSectorsCmd(Transport& transport, uint32_t lba, uint16_t count, std::span<uint8_t> buffer,
                    Clock& clock = SystemClock());
bool WriteSectorsCmd(Transport& transport, uint32_t lba, uint16_t count, std::span<const uint8_t> buffer,
                     Clock& clock = SystemClock());

// Writes an image that starts at LBA 0 in pieces of 64 KiB (less where the transport's limit is
// lower), reading every piece back, with the sector at bootLba
// written as zeros first and its real contents last, so that no half-written volume is ever
// recognised. The image's size must be a non-zero multiple of 512 and bootLba inside it; the
// image is left as it was on every path.
bool WriteImageVerified(Transport& transport, std::span<uint8_t> image, uint32_t bootLba,
                        Clock& clock = SystemClock());

}  // namespace kestrum::device
