// The local date a day's file is named and headed by (src/layout/localdate.*),
// as text for its name and as a number for its header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "layout/localdate.h"

namespace {

// Sets TZ for the life of the object and puts the earlier one back.
class ZoneForTest {
public:
    explicit ZoneForTest(const char* zone) {
        if (const char* earlier = std::getenv("TZ")) earlier_ = earlier;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneForTest() {
        if (earlier_) setenv("TZ", earlier_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> earlier_;
};

TEST(LocalDateTest, TheDateIsTheLocalOneInBothForms) {
    struct Row {
        const char* name;
        const char* zone;
        time_t moment;
        std::string date;
    } rows[] = {
        {"the epoch", "UTC0", 0, "19700101"},
        {"the epoch five hours west", "EST5", 0, "19691231"},
        {"a leap day", "UTC0", 951782400, "20000229"},
        {"the last second of a day", "UTC0", 951868799, "20000229"},
        {"the first second of the next", "UTC0", 951868800, "20000301"},
        {"the same moment fourteen hours east", "XXX-14", 951868799, "20000301"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ZoneForTest zone(row.zone);
        EXPECT_EQ(localDateText(row.moment), row.date);
        EXPECT_EQ(localDateNumber(row.moment), std::stoll(row.date));
    }
}

}  // namespace
