/*
 * Converts between calendar fields, 100 ns ticks since 1601-01-01 and the packed date and time
 * words of FAT entries. The tick conversions go through a day count relative to 1970-01-01, which
 * DaysFromCivil and CivilFromDays compute in opposite directions. Valid guards
 * SystemTimeToFileTime and both packed conversions, so a change to its limits reaches all three.
 */
#include "fs/fs_time.h"

#include <ctime>

namespace kestrum {
namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

// Years are counted from 1 March, which puts the leap day last, and grouped in eras of 400 years
// or 146097 days. 1970-01-01 becomes year 1969: era 4, year of era 369, day 306, together 719468
// days, so the final subtraction gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * month + 2) / 5 sums the month lengths from March on: March 0, April 31, May 61.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take the leap days out before dividing by 365: day 135080 gives (135080 - 92 +
  // 3) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool Valid(const FsSystemTime& st) {
  // The month test must come before DaysInMonth, which indexes its table with month - 1. dayOfWeek
  // is not checked.
  return st.year >= 1601 && st.year <= 30827 && st.month >= 1 && st.month <= 12 && st.day >= 1 &&
         st.day <= DaysInMonth(st.year, st.month) && st.hour < 24 && st.minute < 60 &&
         st.second < 60 && st.milliseconds < 1000;
}

}  // namespace

bool SystemTimeToFileTime(const FsSystemTime& st, FsFileTime* out) {
  *out = FsFileTime{};
  if (!Valid(st)) return false;
  const int64_t days = DaysFromCivil(st.year, st.month, st.day) + kDays1601To1970;
  const uint64_t seconds = static_cast<uint64_t>(days) * 86400 + st.hour * 3600u + st.minute * 60u +
                           st.second;
  const uint64_t ticks = seconds * kTicksPerSecond + st.milliseconds * 10000ull;
  out->low = static_cast<uint32_t>(ticks);
  out->high = static_cast<uint32_t>(ticks >> 32);
  return true;
}

bool FileTimeToSystemTime(const FsFileTime& ft, FsSystemTime* out) {
  *out = FsSystemTime{};
  const uint64_t ticks = ft.Ticks();
  // Refusing ticks with the top bit set keeps the year within 16 bits; the largest accepted value
  // falls in 30828.
  if (ticks >= 0x8000000000000000ull) return false;
  const uint64_t seconds = ticks / kTicksPerSecond;
  const int64_t days = static_cast<int64_t>(seconds / 86400) - kDays1601To1970;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  const uint64_t rem = seconds % 86400;
  out->year = static_cast<uint16_t>(y);
  out->month = static_cast<uint16_t>(m);
  out->day = static_cast<uint16_t>(d);
  // Before 1970 days % 7 can be negative, hence the added 7: day -1 gives (-1 + 7 + 4) % 7 = 3, a
  // Wednesday.
  out->dayOfWeek = static_cast<uint16_t>((days % 7 + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  out->hour = static_cast<uint16_t>(rem / 3600);
  out->minute = static_cast<uint16_t>(rem / 60 % 60);
  out->second = static_cast<uint16_t>(rem % 60);
  out->milliseconds = static_cast<uint16_t>(ticks % kTicksPerSecond / 10000);
  return true;
}

FsSystemTime GetLocalTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  FsSystemTime st;
  st.year = static_cast<uint16_t>(local.tm_year + 1900);
  st.month = static_cast<uint16_t>(local.tm_mon + 1);
  st.day = static_cast<uint16_t>(local.tm_mday);
  st.dayOfWeek = static_cast<uint16_t>(local.tm_wday);
  st.hour = static_cast<uint16_t>(local.tm_hour);
  st.minute = static_cast<uint16_t>(local.tm_min);
  // tm_sec can be 60 in a leap second, which Valid would refuse.
  st.second = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  st.milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
  return st;
}

// The date packs year - 1980, month and day in 7, 4 and 5 bits, the time packs hour, minute and
// half seconds in 5, 6 and 5. 13:30:45 becomes 13 * 2048 + 30 * 32 + 22 = 27606 and reads back as
// 13:30:44. Invalid fields pack as the lower limit.
void PackDosDateTime(const FsSystemTime& st, uint16_t* date, uint16_t* time) {
  if (st.year < 1980 || !Valid(st)) {
    *date = (0 << 9) | (1 << 5) | 1;
    *time = 0;
    return;
  }
  if (st.year > 2107) {
    *date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    *time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  *date = static_cast<uint16_t>(((st.year - 1980) << 9) | (st.month << 5) | st.day);
  *time = static_cast<uint16_t>((st.hour << 11) | (st.minute << 5) | (st.second / 2));
}

bool UnpackDosDateTime(uint16_t date, uint16_t time, FsSystemTime* out) {
  FsSystemTime st;
  st.year = static_cast<uint16_t>(date / 512 + 1980);
  st.month = static_cast<uint16_t>(date / 32 % 16);
  st.day = static_cast<uint16_t>(date % 32);
  st.hour = static_cast<uint16_t>(time / 2048);
  st.minute = static_cast<uint16_t>(time / 32 % 64);
  st.second = static_cast<uint16_t>(time % 32 * 2);
  // The bit fields can hold impossible values: date 0 has month 0 and day 0, and a seconds field
  // of 30 gives 60.
  if (!Valid(st)) {
    *out = FsSystemTime{};
    return false;
  }
  *out = st;
  return true;
}

}  // namespace kestrum
