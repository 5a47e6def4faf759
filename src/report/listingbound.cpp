#include "report/listingbound.h"

#include "layout/civildays.h"
#include "layout/qlfvocabulary.h"

std::string copyDateForBound(const std::string& name) {
    std::string date(dayFileDate(name));
    if (date.empty()) return date;
    // Eight digits that are no day of the calendar count with the names
    // without a date: they cannot spread a machine's copies over more days.
    const long long year = std::stoll(date.substr(0, 4)), month = std::stoll(date.substr(4, 2)),
                    day = std::stoll(date.substr(6, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) return "";
    long long y, m, d;
    civilFromDays(daysFromCivil(year, month, day), &y, &m, &d);
    return y == year && m == month && d == day ? date : "";
}

std::string skippedCopiesText(size_t skipped) {
    return "skipped " + std::to_string(skipped) + " copies beyond " + std::to_string(MAX_COPIES_PER_MACHINE_DAY) +
           " of one day or " + std::to_string(MAX_COPIES_PER_MACHINE) + " of one machine";
}
