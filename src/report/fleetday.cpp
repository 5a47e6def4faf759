#include "report/fleetday.h"

#include <algorithm>

#include "layout/civildays.h"

namespace {

// The highest value per second of any series of LIST; a period not known
// counts as one second, as on the day's page.
double peakPerSecond(const DayReport& day, const RecordTimes& times, const std::vector<Series>& list, double factor) {
    double peak = -1;
    for (const Series& s : list) {
        // A series without readings has no maximum to compare; if no series has one, the -1 is
        // returned.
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

long long dayNumber(long long date) {
    long long y = date / 10000, m = date / 100 % 100, d = date % 100;
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return 0;
    return daysFromCivil(y, m, d);
}

long long dateOfDayNumber(long long days) {
    long long y = 0, m = 0, d = 0;
    civilFromDays(days, &y, &m, &d);
    return y * 10000 + m * 100 + d;
}
