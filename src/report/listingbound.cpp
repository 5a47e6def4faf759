#include "report/listingbound.h"

#include "layout/qlfvocabulary.h"

std::string copyDateForBound(const std::string& name) { return std::string(dayFileDate(name)); }

std::string skippedCopiesText(size_t skipped) {
    return "skipped " + std::to_string(skipped) + " copies beyond " + std::to_string(MAX_COPIES_PER_MACHINE_DAY) +
           " of one day or " + std::to_string(MAX_COPIES_PER_MACHINE) + " of one machine";
}
