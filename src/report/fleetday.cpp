#include "fleetday.h"

#include <algorithm>

namespace {

// The start (0: before the first) a time falls in.
size_t segmentOf(const DayReport& day, long long time) {
    auto after = std::upper_bound(day.starts.begin(), day.starts.end(), time,
                                  [](long long t, const QLFStart& s) { return t < s.timestamp; });
    return static_cast<size_t>(after - day.starts.begin());
}

// The highest value per second of any series of LIST; a period not known
// counts as one second, as on the day's page.
double peakPerSecond(const DayReport& day, const RecordTimes& times, const std::vector<Series>& list, double factor) {
    double peak = -1;
    for (const Series& s : list) {
        if (s.summary.count() == 0) continue;
        long long period = segmentPeriod(times, segmentOf(day, s.summary.maxTime()));
        peak = std::max(peak, s.summary.max() * factor / static_cast<double>(period > 0 ? period : 1));
    }
    return peak;
}

}  // namespace

DayPeaks dayPeaks(const DayReport& day) {
    DayPeaks peaks;
    if (day.cpuUserMean.summary.count() > 0) peaks.cpuUser = day.cpuUserMean.summary.max();
    if (day.memoryUsed.summary.count() > 0 && day.header.totalRAM > 0)
        peaks.memoryUsed = day.memoryUsed.summary.max() * 100.0 / static_cast<double>(day.header.totalRAM);
    // Busy milliseconds per reading: 10 ms per second is 1 %.
    peaks.diskBusy = peakPerSecond(day, day.diskTimes, day.diskBusy, 0.1);
    peaks.networkBytes = std::max(peakPerSecond(day, day.networkTimes, day.networkRx, 1),
                                  peakPerSecond(day, day.networkTimes, day.networkTx, 1));
    return peaks;
}

// Howard Hinnant's civil-date arithmetic, on the proleptic Gregorian calendar.
long long dayNumber(long long date) {
    long long y = date / 10000, m = date / 100 % 100, d = date % 100;
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return 0;
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

long long dateOfDayNumber(long long days) {
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp + (mp < 10 ? 3 : -9);
    return (y + (m <= 2)) * 10000 + m * 100 + d;
}
