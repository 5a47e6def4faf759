#include "report/listingbound.h"

#include "layout/civildays.h"
#include "layout/qlfvocabulary.h"

std::string copyDateForBound(const std::string& name) {
    std::string date(dayFileDate(name));
    // Eight digits that are no day of the calendar count with the names
    // without a date: they cannot spread a machine's copies over more days.
    long long days = 0;
    return !date.empty() && calendarDateDays(date, &days) ? date : "";
}

std::string skippedCopiesText(size_t skipped) {
    return "skipped " + std::to_string(skipped) + " copies beyond " + std::to_string(MAX_COPIES_PER_MACHINE_DAY) +
           " of one day or " + std::to_string(MAX_COPIES_PER_MACHINE) + " of one machine";
}
