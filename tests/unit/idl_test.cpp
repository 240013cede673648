/*
 * Serializes real-time and alarm protobuf messages in memory to check that a package survives a
 * round trip, malformed bytes fail to parse, and an optional field reports whether it was set.
 */
#include <gtest/gtest.h>

#include "platform/idl/AlarmEvent.pb.h"
#include "platform/idl/RealTimeData.pb.h"

namespace {

TEST(PlatformRecords, PackageRoundTripsAndRejectsGarbage) {
    vyx_idlfile::SRealTimeDataPkg pkg;
    auto* ai = pkg.add_stairtd();
    ai->set_strtablename("analog");
    ai->set_strtagname("S01.AI.T101");
    ai->set_fvalue(21.5f);
    ai->set_ustatus(8);
    const std::string bytes = pkg.SerializeAsString();

    vyx_idlfile::SRealTimeDataPkg back;
    ASSERT_TRUE(back.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    ASSERT_EQ(back.stairtd_size(), 1);
    EXPECT_EQ(back.stairtd(0).strtagname(), "S01.AI.T101");
    EXPECT_FLOAT_EQ(back.stairtd(0).fvalue(), 21.5f);

    // Every byte has its continuation bit set, so the first key is a varint that never ends and
    // parsing must fail.
    const std::string garbage = "\xff\xff\xff\xff";
    EXPECT_FALSE(back.ParseFromArray(garbage.data(), static_cast<int>(garbage.size())));
}

TEST(PlatformRecords, OptionalAlarmFieldsReportPresence) {
    vyx_idlfile::SAlmInfoToAlmClt alm;
    EXPECT_FALSE(alm.has_dev_type());
    EXPECT_FALSE(alm.has_region_id());
    // A negative id still counts as present.
    alm.set_region_id(-1);
    EXPECT_TRUE(alm.has_region_id());
}

}  // namespace
