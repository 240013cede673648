// Event records: the JSON text byte for byte and filling from the platform
// record.
#include <gtest/gtest.h>

#include "event/EvtItem.h"
#include "message/EvtJsonMsg.h"

namespace {

using vyx_service::evtItem;

// The output string starts with old text, so the comparisons in the tests also prove that
// evtItemToJson replaces it rather than appending.
std::string json(const evtItem& item) {
    std::string out = "left over";
    EXPECT_TRUE(vyx_service::evtItemToJson(item, out));
    return out;
}

// The JSON is a plain array without field names, so position alone gives a value its meaning and
// the exact order is what this test protects. Fields left unset here appear as -1 or an empty
// string.
TEST(EventJson, ReproducesTheDocumentedExample) {
    evtItem e;
    e.id = 17;
    e.alm_type = 3;
    e.alm_status = 1;
    e.time_stamp = 1650000000000LL;
    e.domain_id = 1;
    e.location_id = 12;
    e.app_id = 4;
    e.content = "Pump 3 started";
    e.priority = 2;
    e.key_id_tag = "pump3.run";
    EXPECT_EQ(json(e),
              R"({"event":[17,3,1,1650000000000,1,12,4,"Pump 3 started",2,-1,-1,"pump3.run",""]})");
}

TEST(EventJson, DefaultsEscapingAndTheTimeStampAsUnsignedBits) {
    evtItem e;  // every number -1, id all bits set
    EXPECT_EQ(json(e),
              R"({"event":[18446744073709551615,-1,-1,18446744073709551615,-1,-1,-1,"",-1,-1,-1,)"
              R"("",""]})");
    // 4294967296 is 2^32, which a 32-bit id would cut to 0.
    e.id = 4294967296ULL;
    // Written as unsigned, -2 becomes 2^64 - 2, that is 18446744073709551614.
    e.time_stamp = -2;
    e.dev_type = 0;
    e.region_id = 5;
    e.content = "a\"b\\c\n 启动";
    EXPECT_EQ(json(e),
              "{\"event\":[4294967296,-1,-1,18446744073709551614,-1,-1,-1,"
              "\"a\\\"b\\\\c\\n 启动\",-1,0,5,\"\",\"\"]}");
}

TEST(EventRecord, FillTakesEveryFieldAndTreatsAbsentOptionalsAsMinusOne) {
    vyx_idlfile::SEvtInfoToEvtClt info;
    info.set_content("c");
    info.set_alm_type(1);
    info.set_alm_status(2);
    info.set_domain_id(3);
    info.set_location_id(4);
    info.set_app_id(5);
    info.set_priority(6);
    info.set_time_stamp(7);
    evtItem item;
    // Old values are planted in the item, so that absent optional fields must be reset to "" and
    // -1 instead of being left alone.
    item.key_id_tag = "stale";
    item.dev_type = 9;
    vyx_service::fillEvtItem(info, 11, item);
    EXPECT_EQ(json(item), R"({"event":[11,1,2,7,3,4,5,"c",6,-1,-1,"",""]})");

    info.set_dev_type(8);
    info.set_region_id(9);
    info.set_key_id_tag("k");
    vyx_service::fillEvtItem(info, 12, item);
    EXPECT_EQ(json(item), R"({"event":[12,1,2,7,3,4,5,"c",6,8,9,"k",""]})");
}

}  // namespace
