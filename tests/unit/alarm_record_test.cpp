// Alarm records: their JSON text byte for byte, the status table, filling
// from the platform record, the confirm transition, the record key, and the
// packed record the mirror holds, against the plain one.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "alarm/AlmItem.h"
#include "alarm/CPackedAlm.h"
#include "message/AlmJsonMsg.h"

namespace {

using vyx_service::almItem;
using vyx_service::almItemToJson;
using vyx_service::almKV;

// Leaves dev_type and region_id at their default -1, which is why the expected JSON ends in -1,-1.
// Status 0 is one of the two states that a confirmation accepts, so records built from this one
// can be confirmed unless a test changes the status.
almItem pumpAlarm() {
    almItem a;
    a.id = 17;
    a.alm_type = 3;
    a.alm_status = 1;
    a.status = 0;
    a.time_stamp = 123456789;
    a.domain_id = 1;
    a.location_id = 12;
    a.app_id = 4;
    a.content = "Pump 3 overload";
    a.priority = 2;
    a.if_ack_on_rtn = 0;
    a.del_act_on_ack = 0;
    a.if_never_alm_on_rtn = 0;
    a.if_water_alm = 1;
    a.sound_file = {"alarm1.wav"};
    a.key_id_tag = "pump3.ol";
    a.graph_name = "station1";
    a.uuid_base64 = "AAECAw==";
    return a;
}

// Starts from a non-empty string so that a writer that appended to its output, instead of
// replacing it, would fail every comparison made through this helper.
std::string json(const almItem& item) {
    std::string out = "left over";
    EXPECT_TRUE(almItemToJson(item, out));
    return out;
}

TEST(AlarmJson, ReproducesTheDocumentedExample) {
    // The array "other" holds 15 numbers whose meaning lies in their position: id, alm_type,
    // alm_status, status, time_stamp, domain_id, location_id, app_id, priority, four flags,
    // dev_type, region_id. Here 17,3,1,0 are the first four and the 1 before -1,-1 is
    // if_water_alm. uuid_base64 is set in the record but has no place in the text.
    EXPECT_EQ(json(pumpAlarm()),
              R"({"content":"Pump 3 overload","soundFile":["alarm1.wav"],"keyIdTag":"pump3.ol",)"
              R"("graphName":"station1","sourceTag":"","other":[17,3,1,0,123456789,1,12,4,2,0,0,)"
              R"(0,1,-1,-1]})");
}

TEST(AlarmJson, DefaultRecordWritesMinusOneAndEmptyStrings) {
    almItem a;  // every number -1, id all bits set
    // The id is unsigned, so all bits set prints as 2^64 - 1 = 18446744073709551615, while the
    // signed fields print as -1.
    EXPECT_EQ(json(a),
              R"({"content":"","soundFile":[],"keyIdTag":"","graphName":"","sourceTag":"",)"
              R"("other":[18446744073709551615,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1]})");
}

TEST(AlarmJson, SoundFilesLargeIdsNegativeTimesAndEscaping) {
    almItem a = pumpAlarm();
    // Expected as 4294967301 in the text; an id cut to 32 bits would print as 5.
    a.id = 4294967296ULL + 5;  // above 2^32
    a.time_stamp = -1;
    a.dev_type = 7;
    a.region_id = 9;
    a.sound_file = {"a.wav", "b c.wav", "c.wav"};
    a.content = "say \"hi\"\\ \n\t\x01 泵 3 过载";
    a.key_id_tag = "";
    a.graph_name = "";
    EXPECT_EQ(
        json(a),
        "{\"content\":\"say \\\"hi\\\"\\\\ \\n\\t\\u0001 泵 3 过载\","
        "\"soundFile\":[\"a.wav\",\"b c.wav\",\"c.wav\"],\"keyIdTag\":\"\",\"graphName\":\"\","
        "\"sourceTag\":\"\",\"other\":[4294967301,3,1,0,-1,1,12,4,2,0,0,0,1,7,9]}");
}

TEST(AlarmRecord, LogicStateToStatusTable) {
    // States 1 and 2 swap places: logic state 1 gives status 2 and logic state 2 gives status 1. A
    // state outside 0..3 gives -1, negative ones included.
    const std::vector<std::pair<int, int>> table = {{0, 0},  {1, 2},  {2, 1},   {3, 3},
                                                    {4, -1}, {7, -1}, {20, -1}, {-1, -1}};
    for (const auto& row : table) {
        EXPECT_EQ(vyx_service::logicStateToStatus(row.first), row.second) << row.first;
    }
    for (int state : {4, 20, 21, 22, 23}) {
        EXPECT_TRUE(vyx_service::isHiddenLogicState(state)) << state;
    }
    // Includes the neighbours of the hidden values (3, 5, 19 and 24) to pin the edges. State 7 has
    // no status in the table above yet is not hidden, so a status of -1 does not by itself mean
    // hidden.
    for (int state : {0, 1, 2, 3, 5, 7, 19, 24}) {
        EXPECT_FALSE(vyx_service::isHiddenLogicState(state)) << state;
    }
}

TEST(AlarmRecord, FillTakesEveryFieldAndTreatsAbsentOptionalsAsMinusOne) {
    // dev_type, region_id, key_id_tag and graph_name stay unset for the first fill. The numeric
    // fields get different values, so two fields mixed up in the copying would show.
    vyx_idlfile::SAlmInfoToAlmClt info;
    info.set_uuid_base64("uuid-1");
    info.set_content("c");
    info.add_sound_file("1.wav");
    info.add_sound_file("2.wav");
    info.set_alm_type(1);
    info.set_alm_status(2);
    info.set_domain_id(3);
    info.set_location_id(4);
    info.set_app_id(5);
    info.set_priority(6);
    info.set_if_water_alm(7);
    info.set_if_never_alm_on_rtn(8);
    info.set_del_act_on_ack(9);
    info.set_if_ack_on_rtn(10);
    info.set_time_stamp(1650000000000LL);
    info.set_logic_state(vyx_idlfile::ALS_ACTIVE_ACKED);

    almItem item;
    // The target is filled with old data on purpose: a fill must replace the sound list instead of
    // adding to it, and must reset fields that the source does not carry.
    item.sound_file = {"stale.wav"};
    item.dev_type = 99;
    item.key_id_tag = "stale";
    vyx_service::fillAlmItem(info, 42, item);
    EXPECT_EQ(item.id, 42u);
    EXPECT_EQ(item.uuid_base64, "uuid-1");
    EXPECT_EQ(item.content, "c");
    EXPECT_EQ(item.sound_file, (std::vector<std::string>{"1.wav", "2.wav"}));
    EXPECT_EQ(item.alm_type, 1);
    EXPECT_EQ(item.alm_status, 2);
    EXPECT_EQ(item.domain_id, 3);
    EXPECT_EQ(item.location_id, 4);
    EXPECT_EQ(item.app_id, 5);
    EXPECT_EQ(item.priority, 6);
    EXPECT_EQ(item.if_water_alm, 7);
    EXPECT_EQ(item.if_never_alm_on_rtn, 8);
    EXPECT_EQ(item.del_act_on_ack, 9);
    EXPECT_EQ(item.if_ack_on_rtn, 10);
    EXPECT_EQ(item.time_stamp, 1650000000000LL);
    EXPECT_EQ(item.status, 2);  // logic state 1
    EXPECT_EQ(item.dev_type, -1);
    EXPECT_EQ(item.region_id, -1);
    EXPECT_EQ(item.key_id_tag, "");
    EXPECT_EQ(item.graph_name, "");

    // A dev_type that is present with value 0 must stay 0; a fill that tested the value instead of
    // its presence would turn it into -1.
    info.set_dev_type(0);
    info.set_region_id(11);
    info.set_key_id_tag("k");
    info.set_graph_name("g");
    vyx_service::fillAlmItem(info, 43, item);
    EXPECT_EQ(item.dev_type, 0);
    EXPECT_EQ(item.region_id, 11);
    EXPECT_EQ(item.key_id_tag, "k");
    EXPECT_EQ(item.graph_name, "g");
}

TEST(AlarmRecord, ConfirmTransition) {
    struct Row {
        int status;
        bool accepted;
        int after;
    };
    // An accepted confirmation adds 2 to the status: 0 becomes 2 and 1 becomes 3. States already
    // confirmed, and the unknown state -1, are refused.
    for (const Row& row : {Row{0, true, 2}, Row{1, true, 3}, Row{2, false, 2}, Row{3, false, 3},
                           Row{-1, false, -1}}) {
        almItem item;
        item.id = 5;
        item.status = row.status;
        // 77 is a marker. On acceptance the old id 5 is handed out here and the record takes the
        // new id 9; on refusal the record and this variable both stay as they were.
        uint64_t oldId = 77;
        EXPECT_EQ(vyx_service::cfmAlmItem(item, 9, oldId), row.accepted) << row.status;
        EXPECT_EQ(item.status, row.after);
        EXPECT_EQ(item.id, row.accepted ? 9u : 5u);
        EXPECT_EQ(oldId, row.accepted ? 5u : 77u);
    }
}

TEST(AlarmRecord, RecordKeyCarriesAllDigitsOfTheId) {
    std::vector<almKV> list;
    vyx_service::addAlmKV(list, 12, "{}");
    // This is 2^64 - 2, which a signed conversion would print as -2 and a double could not hold
    // exactly.
    vyx_service::addAlmKV(list, 18446744073709551614ULL, "x");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].key, "alm:in:12");
    EXPECT_EQ(list[0].value, "{}");
    EXPECT_EQ(list[1].key, "alm:in:18446744073709551614");
}

// The packed record's JSON and scores, and those of the plain record it
// was packed from: equal for every alarm of the table, as packed, after a
// confirmation (accepted or refused), after renumbering and in a copy.
TEST(PackedAlarm, WritesTheJsonAndScoresOfThePlainRecord) {
    std::vector<almItem> table;
    table.push_back(pumpAlarm());
    table.push_back(almItem());  // every number -1, every text empty
    {
        almItem a = pumpAlarm();
        a.id = 4294967296ULL + 5;
        a.time_stamp = -1;
        a.dev_type = 7;
        a.region_id = 9;
        a.sound_file = {"a.wav", "b c.wav", "c\\\"d.wav"};
        // The zero byte is added as a single character because a literal converted through a char
        // pointer would end at it. The last two bytes are not valid UTF-8; both writers must still
        // treat them alike.
        a.content = std::string("say \"hi\"\\ \n\t\x01 \x7f") + '\0' + "泵 3 过载 \xff\xfe";
        a.key_id_tag = "tag\r";
        a.graph_name = "图/station";
        table.push_back(a);
    }
    {
        almItem a = pumpAlarm();
        // Status 1 makes this a row whose confirmation is accepted, ending in status 3, with the
        // numbers at the ends of their ranges.
        a.status = 1;
        a.id = 0;
        a.alm_type = INT32_MIN;
        a.alm_status = INT32_MAX;
        a.time_stamp = INT64_MIN;
        a.if_ack_on_rtn = 1;
        a.del_act_on_ack = -7;
        a.if_never_alm_on_rtn = 123456;
        // A length kept in 16 bits would wrap to 70000 - 65536 = 4464.
        a.content = std::string(70000, 'x');  // longer than 16 bits can count
        // One empty name differs from an empty list: the packed form has to keep the count as well
        // as the characters.
        a.sound_file = {""};
        table.push_back(a);
    }
    // These three statuses are refused by a confirmation, so the rows check that the packed record
    // is left unchanged too.
    for (int status : {2, 3, -1}) {
        almItem a = pumpAlarm();
        a.status = status;
        a.time_stamp = INT64_MAX;
        a.id = UINT64_MAX - 1;
        table.push_back(a);
    }
    {
        vyx_idlfile::SAlmInfoToAlmClt info;
        info.set_uuid_base64("QzAxLUFJLTAwMDAwMDAwMDE=");
        info.set_content("12号站 3#温度 (℃) 越上限 当前值 41.250");
        info.set_key_id_tag("analog.S0001.AI.P000123.value");
        info.set_alm_type(2);
        info.set_priority(4);
        info.set_region_id(15);
        // Logic state 2 is stored as status 1, so this row takes the accepted path as well.
        info.set_logic_state(vyx_idlfile::ALS_RETURNED_UNACKED);
        info.set_time_stamp(1765000000123LL);
        almItem a;
        vyx_service::fillAlmItem(info, 123456, a);
        table.push_back(a);
    }

    // The order of the values is part of the check: slot 0 is the priority, slot 5 the time stamp
    // and slot 6 the status, which a confirmation changes.
    auto scoresOf = [](const almItem& a) {
        return std::array<int64_t, vyx_service::kAlmIndexCount>{
            {a.priority, a.region_id, a.location_id, a.alm_type, a.dev_type, a.time_stamp,
             a.status}};
    };
    // Shared by all rows, so each call to json() must replace the text left by the previous one.
    std::string packedJson;
    for (size_t row = 0; row < table.size(); ++row) {
        almItem plain = table[row];
        vyx_service::CPackedAlm packed(plain);
        packed.json(packedJson);
        EXPECT_EQ(packedJson, json(plain)) << "row " << row;
        EXPECT_EQ(packed.indexScores(), scoresOf(plain)) << "row " << row;
        EXPECT_EQ(packed.id(), plain.id) << "row " << row;

        // Both start at the same value, so after a refusal they compare equal only if the packed
        // record also leaves its output alone.
        uint64_t plainOld = 1;
        uint64_t packedOld = 1;
        const bool plainConfirmed = vyx_service::cfmAlmItem(plain, 900 + row, plainOld);
        EXPECT_EQ(packed.confirm(900 + row, packedOld), plainConfirmed) << "row " << row;
        EXPECT_EQ(packedOld, plainOld) << "row " << row;
        EXPECT_EQ(packed.status(), plain.status) << "row " << row;
        packed.json(packedJson);
        EXPECT_EQ(packedJson, json(plain)) << "confirmed, row " << row;
        EXPECT_EQ(packed.indexScores(), scoresOf(plain)) << "confirmed, row " << row;

        // Renumbering does not depend on the confirmation: it applies to refused rows too, which
        // until here still carry their first id.
        plain.id = 5000 + row;
        packed.setId(5000 + row);
        const vyx_service::CPackedAlm copy = packed;
        packed = vyx_service::CPackedAlm(table[0]);  // the copy owns its texts
        copy.json(packedJson);
        EXPECT_EQ(packedJson, json(plain)) << "renumbered copy, row " << row;
    }
}

}  // namespace
