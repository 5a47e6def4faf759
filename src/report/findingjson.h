#pragma once

// A day's findings (findings.h) as the JSON that pages' summaries and the
// shards' states carry, and read back bounded: what another run wrote is
// trusted only within the bounds a day's findings have.

#include <nlohmann/json.hpp>

#include "report/findings.h"

nlohmann::json findingsJson(const DayFindings& found);

// False when VALUE is not the JSON of a day's findings within their bounds
// (at most MAX_FINDINGS_PER_DAY findings and MAX_HOURS_PER_DAY hours,
// names of at most 255 bytes, who caused it of at most MAX_FINDING_WHO,
// finite figures; a finding without who, as older runs wrote them, has none).
bool findingsFromJson(const nlohmann::json& value, DayFindings* found);
