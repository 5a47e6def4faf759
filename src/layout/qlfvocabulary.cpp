/*
 * Takes the date out of a day file's or stored copy's name by stripping the extension, and turns
 * it into a day count.
 */
#include "layout/qlfvocabulary.h"

#include "layout/civildays.h"

std::string_view dayFileDate(std::string_view name) {
    std::string_view rest = name;
    if (rest.ends_with(QLF_COPY_EXTENSION))
        rest.remove_suffix(QLF_COPY_EXTENSION.size());
    else if (rest.ends_with(QLF_DAY_FILE_EXTENSION))
        rest.remove_suffix(QLF_DAY_FILE_EXTENSION.size());
    else
        return {};
    // The size check comes first to keep the index in range; ".20240305.qlf" just passes, with an
    // empty NAME.
    if (rest.size() < QLF_DAY_DATE_LENGTH + 1 || rest[rest.size() - QLF_DAY_DATE_LENGTH - 1] != '.') return {};
    std::string_view date = rest.substr(rest.size() - QLF_DAY_DATE_LENGTH);
    for (char c : date)
        if (c < '0' || c > '9') return {};
    return date;
}

bool dayFileDays(std::string_view name, long long* days) {
    std::string_view date = dayFileDate(name);
    return !date.empty() && calendarDateDays(date, days);
}
