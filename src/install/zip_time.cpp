/*
 * Turns an entry's stored times into Windows ticks, 100 ns units since 1601. The DOS fields are
 * range-checked, counted as seconds from 1970 and shifted to the 1601 epoch. That result seeds all
 * three times, and each UT time present then replaces its own.
 */
#include "install/zip_time.h"

namespace zr::install {
namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that a leap day comes last: 2000-02-29 falls in year 1999
    // with doy 365, and the result is 11016.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

std::int64_t unix_to_ticks(std::int64_t seconds) {
    return seconds * 10000000 + 116444736000000000;
}

std::optional<std::int64_t> dos_to_ticks(std::uint16_t dos_date, std::uint16_t dos_time) {
    const unsigned day = dos_date & 0x1f;
    const unsigned month = (dos_date >> 5) & 0x0f;
    const unsigned year = 1980 + (dos_date >> 9);
    // DOS counts seconds in twos, so a stored 30 gives 60 and is refused below.
    const unsigned sec = (dos_time & 0x1f) * 2;
    const unsigned min = (dos_time >> 5) & 0x3f;
    const unsigned hour = dos_time >> 11;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must pass here before it indexes kDays.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) {
        return std::nullopt;
    }
    if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1u : 0u)) {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(year, month, day);
    return unix_to_ticks(days * 86400 + hour * 3600 + min * 60 + sec);
}

platform::FileTimes entry_times(const ZipEntry& e) {
    platform::FileTimes t;
    // A refused DOS date leaves the FileTimes defaults wherever UT has no time.
    if (auto dos = dos_to_ticks(e.dos_date, e.dos_time)) {
        t.creation = t.access = t.write = *dos;
    }
    if (e.ut_modified) {
        t.write = unix_to_ticks(*e.ut_modified);
    }
    if (e.ut_accessed) {
        t.access = unix_to_ticks(*e.ut_accessed);
    }
    if (e.ut_created) {
        t.creation = unix_to_ticks(*e.ut_created);
    }
    return t;
}

}  // namespace zr::install
