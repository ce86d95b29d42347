// exFAT timestamps: the 32-bit packed date and time, the 10 ms increment and the UTC offset
// byte, and their conversion to file times (100 ns ticks since 1601-01-01, as FILETIME counts).
#pragma once

#include <cstdint>
#include <ctime>

namespace kestrum::exfat {

struct CivilTime {
  int year = 1980;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

struct PackedTime {
  uint32_t timestamp = 0;
  uint8_t increment10ms = 0;  // 0..199
};

// Years outside 1980..2107 are clamped to the nearest representable instant.
PackedTime PackTime(const CivilTime& t);
// Fields that cannot exist (month 0, day 0, hour 25...) are clamped into range.
CivilTime UnpackTime(uint32_t timestamp, uint8_t increment10ms);

// Offset byte: bit 7 valid, bits 0-6 the signed offset from UTC in 15-minute steps.
uint8_t UtcOffsetByte(long offsetSeconds);

uint64_t CivilToFileTime(const CivilTime& t);
CivilTime FileTimeToCivil(uint64_t fileTime);

// Unix time (seconds, nanoseconds) <-> file time.
uint64_t UnixToFileTime(int64_t seconds, long nanoseconds);
int64_t FileTimeToUnixSeconds(uint64_t fileTime, long* nanoseconds);

// Local wall-clock time of a Unix instant, and its offset from UTC in seconds.
CivilTime LocalCivilTime(int64_t unixSeconds, long nanoseconds, long* offsetSeconds);
// Inverse: the Unix instant of a wall-clock time that is offsetSeconds east of UTC.
int64_t CivilToUnix(const CivilTime& t, long offsetSeconds);

}  // namespace kestrum::exfat
