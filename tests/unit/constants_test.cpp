/*
 * Checks the mapping from point type codes to table names against a fixed list, and pins how the
 * alarm and event notice constants relate.
 */
#include <gtest/gtest.h>

#include "common/WebSrvConst.h"

namespace vyx_service {
namespace {

TEST(TableNameOfType, MapsTheFourCodesAndNothingElse) {
    const struct {
        int code;
        const char* table;
    } cases[] = {{0, "accuml"}, {1, "analog"}, {2, "digital"}, {3, "mix"},
                 {4, ""},       {-1, ""},      {10, ""}};
    // Codes outside 0 to 3, negative ones included, give an empty name.
    for (const auto& c : cases) {
        EXPECT_EQ(tableNameOfType(c.code), c.table) << "code " << c.code;
    }
}

TEST(SharedConstants, AlarmAndEventShareTheNoticeChannel) {
    EXPECT_EQ(ALARM_CHANGE_CHANNEL, EVENT_CHANGE_CHANNEL);
    EXPECT_EQ(ALARM_CHANGE_CHANNEL, "changeNotice");
    EXPECT_NE(ALARM_CHANGE_MESSAGE, EVENT_CHANGE_MESSAGE);
}

}  // namespace
}  // namespace vyx_service
