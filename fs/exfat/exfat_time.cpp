/*
 * Converts between packed exFAT timestamps, file times (100 ns ticks since 1601) and Unix seconds,
 * with CivilTime as the broken-down form in the middle. The calendar steps go through a day count
 * relative to 1970, shifted by a constant for file times. Only LocalCivilTime consults the time
 * zone; the other conversions take the wall-clock fields as given, and CivilToUnix needs the
 * offset passed in.
 */
#include "fs/exfat/exfat_time.h"

#include <algorithm>

namespace kestrum::exfat {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, day
  // 306; that is era 4, day 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The corrections take out leap days before dividing by 365. For the last day of an era, 146096
  // - 100 + 4 - 1 = 145999 gives year 399; without the final term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = int(doy - (153 * mp + 2) / 5 + 1);
  *m = int(mp < 10 ? mp + 3 : mp - 9);
  *y = int(int64_t(yoe) + era * 400 + (*m <= 2));
}

// The month indexes the table directly, so callers clamp it to 1 to 12 first.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kDays1601To1970 = 134774;

}  // namespace

PackedTime PackTime(const CivilTime& in) {
  CivilTime t = in;
  if (t.year < 1980) t = CivilTime{};
  if (t.year > 2107) t = CivilTime{2107, 12, 31, 23, 59, 59, 990};
  t.month = std::clamp(t.month, 1, 12);
  // The day limit depends on the year and month, so both must be in range by now.
  t.day = std::clamp(t.day, 1, DaysInMonth(t.year, t.month));
  t.hour = std::clamp(t.hour, 0, 23);
  t.minute = std::clamp(t.minute, 0, 59);
  t.second = std::clamp(t.second, 0, 59);
  t.millisecond = std::clamp(t.millisecond, 0, 999);
  PackedTime p;
  p.timestamp = (uint32_t(t.year - 1980) << 25) | (uint32_t(t.month) << 21) | (uint32_t(t.day) << 16) |
                (uint32_t(t.hour) << 11) | (uint32_t(t.minute) << 5) | uint32_t(t.second / 2);
  // The timestamp counts seconds in twos; the odd second goes here as 100 units of 10 ms. 59.990 s
  // packs as 29 and 199.
  p.increment10ms = uint8_t((t.second % 2) * 100 + t.millisecond / 10);
  return p;
}

CivilTime UnpackTime(uint32_t ts, uint8_t inc) {
  CivilTime t;
  t.year = 1980 + int(ts >> 25);
  // Stored fields can hold values no date has, such as month 0 or 15, so each is brought into
  // range; the month goes first because DaysInMonth indexes by it.
  t.month = std::clamp(int((ts >> 21) & 0xF), 1, 12);
  t.day = std::clamp(int((ts >> 16) & 0x1F), 1, DaysInMonth(t.year, t.month));
  t.hour = std::min(int((ts >> 11) & 0x1F), 23);
  t.minute = std::min(int((ts >> 5) & 0x3F), 59);
  int inc10 = inc > 199 ? 0 : inc;
  t.second = std::min(int(ts & 0x1F) * 2 + inc10 / 100, 59);
  t.millisecond = (inc10 % 100) * 10;
  return t;
}

// Quarter hours in seven-bit two's complement, with the top bit marking the offset as valid: 3600
// s gives 4 and 0x84, -18000 s gives -20 and 0xEC.
uint8_t UtcOffsetByte(long offsetSeconds) {
  long steps = offsetSeconds / (15 * 60);
  steps = std::clamp(steps, -64L, 63L);
  return uint8_t(0x80 | (uint8_t(steps) & 0x7F));
}

uint64_t CivilToFileTime(const CivilTime& t) {
  int64_t days = DaysFromCivil(t.year, unsigned(t.month), unsigned(t.day)) + kDays1601To1970;
  int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  // A file time is unsigned, so moments before 1601 become 0.
  if (secs < 0) return 0;
  return uint64_t(secs) * kTicksPerSecond + uint64_t(t.millisecond) * 10000;
}

CivilTime FileTimeToCivil(uint64_t ft) {
  int64_t secs = int64_t(ft / kTicksPerSecond);
  CivilTime t;
  int64_t days = secs / 86400 - kDays1601To1970;
  int64_t rem = secs % 86400;
  CivilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = int(rem / 3600);
  t.minute = int(rem / 60 % 60);
  t.second = int(rem % 60);
  t.millisecond = int(ft % kTicksPerSecond / 10000);
  return t;
}

uint64_t UnixToFileTime(int64_t seconds, long nanoseconds) {
  int64_t s = seconds + kDays1601To1970 * 86400;
  if (s < 0) return 0;
  return uint64_t(s) * kTicksPerSecond + uint64_t(nanoseconds / 100);
}

// The fraction counts forward from the returned second, also before 1970: one tick before the
// epoch gives -1 and 999999900.
int64_t FileTimeToUnixSeconds(uint64_t ft, long* nanoseconds) {
  if (nanoseconds != nullptr) *nanoseconds = long(ft % kTicksPerSecond) * 100;
  return int64_t(ft / kTicksPerSecond) - kDays1601To1970 * 86400;
}

CivilTime LocalCivilTime(int64_t unixSeconds, long nanoseconds, long* offsetSeconds) {
  time_t tt = time_t(unixSeconds);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  if (offsetSeconds != nullptr) *offsetSeconds = tmv.tm_gmtoff;
  CivilTime t;
  t.year = tmv.tm_year + 1900;
  t.month = tmv.tm_mon + 1;
  t.day = tmv.tm_mday;
  t.hour = tmv.tm_hour;
  t.minute = tmv.tm_min;
  // tm_sec can be 60 in a leap second, which CivilTime's users here do not expect.
  t.second = std::min(tmv.tm_sec, 59);
  t.millisecond = int(nanoseconds / 1000000);
  return t;
}

// Undoes LocalCivilTime when given the offset it reported; milliseconds are dropped.
int64_t CivilToUnix(const CivilTime& t, long offsetSeconds) {
  int64_t days = DaysFromCivil(t.year, unsigned(t.month), unsigned(t.day));
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - offsetSeconds;
}

}  // namespace kestrum::exfat
