// Conversion in the real-time relay: status translation, the record key
// built from a platform tag, and packages read whatever their encoding.
#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "message/ValueJson.h"
#include "platform/PlatformLog.h"
#include "platform/idl/RealTimeData.pb.h"
#include "realtime/CRcvRDWrtRdsThread.h"
#include "realtime/PackageConverter.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformConfig.h"

namespace {

qorvane_test::PlatformConfig g_config;

using vyx_service::CRcvRDWrtRdsThread;

class RelayConvert : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(m_relay.initialize(), 0); }
    CRcvRDWrtRdsThread m_relay{{}};
};

TEST_F(RelayConvert, StatusTranslation) {
    struct Case {
        const char* name;
        uint32_t status;
        uint32_t digital;
        uint32_t analog;
    };
    const std::vector<Case> cases = {
        {"no bit", 0, 0, 0},
        {"bit 0 has no entry", 1u << 0, 0, 0},
        {"bit 1", 1u << 1, 0x4, 0x1},
        {"bit 3", 1u << 3, 0x80, 0x4},
        {"bit 8", 1u << 8, 0x1, 0x80},
        {"bits 12 and 15 share one mask", (1u << 12) | (1u << 15), 0x80000, 0x800 | 0x1000},
        {"bits 12, 15 and 18", (1u << 12) | (1u << 15) | (1u << 18), 0x80000, 0x1800 | 0x20000},
        {"bit 24 digital has no entry", 1u << 24, 0, 0x100000},
        {"bit 28", 1u << 28, 0x8000000, 0x200000},
        {"bit 31", 1u << 31, 0, 0x1000000},
        {"bits 3 and 8", (1u << 3) | (1u << 8), 0x81, 0x84},
        {"all bits", 0xFFFFFFFFu, 0xFFE06C7u, 0x1FE1FFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_relay.getDigitalWorth(c.status), c.digital);
        EXPECT_EQ(m_relay.getAnalogWorth(c.status), c.analog);
    }
}

TEST_F(RelayConvert, RecordKeyInsertsTheTableCode) {
    vyx_service::tiloItem item;
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(m_relay.initTiloItem(item, "S01.AI.T101", 1));
    EXPECT_EQ(item.tagName, "S01.AI.1.T101");
    EXPECT_EQ(item.type, 1);
    EXPECT_EQ(item.precision, 3);
    EXPECT_GE(item.timestamp, before);
    EXPECT_LE(item.timestamp, before + 60000);

    ASSERT_TRUE(m_relay.initTiloItem(item, "A..C", 0));  // empty parts count
    EXPECT_EQ(item.tagName, "A..0.C");

    qorvane_test::LogCapture logs;
    for (const char* bad : {"S01.T101", "a.b.c.d", "plain", ""}) {
        EXPECT_FALSE(m_relay.initTiloItem(item, bad, 2)) << bad;
        EXPECT_EQ(
            logs.count(vyx_platform::LOG_LEVEL_ERROR, std::string("实时数据点标签格式错误 ") + bad),
            1)
            << bad;
    }
}

// A package the relay reads off its bytes and the same package in another
// encoding, which the generated parser reads, give the same records.
TEST_F(RelayConvert, APackageConvertsAlikeInAnyEncoding) {
    m_relay.dealJsonAddSub(R"(["S01.AI.1.T101","S01.DI.2.Q1","S01.PI.0.E401"])");
    vyx_idlfile::SRealTimeDataPkg pkg;
    auto* ai = pkg.add_stairtd();
    ai->set_strtablename("analog");
    ai->set_strtagname("S01.AI.T101");
    ai->set_fvalue(2.25f);
    ai->set_ustatus(1u << 3);
    auto* di = pkg.add_stdirtd();
    di->set_strtablename("digital");
    di->set_strtagname("S01.DI.Q1");
    di->set_nvalue(-1);
    auto* pi = pkg.add_stpirtd();
    pi->set_strtablename("accuml");
    pi->set_strtagname("S01.PI.E401");
    pi->set_dvalue(1e300);
    const std::string bytes = pkg.SerializeAsString();
    // The same with a field the relay's reader does not know at the end.
    const std::string extended = bytes + std::string("\x28\x01", 2);
    // The accumulator record, last in the package, with one more field of
    // its own: a field the reader does not know (the parser keeps the
    // record), or a status key with no value (the parser refuses the
    // package). The analog and digital records before it are read first.
    vyx_idlfile::SRealTimeDataPkg head = pkg;
    head.clear_stpirtd();
    const std::string piBytes = pi->SerializeAsString();
    auto withAccumulatorField = [&](const std::string& field) {
        const std::string body = piBytes + field;
        return head.SerializeAsString() + '\x22' + static_cast<char>(body.size()) + body;
    };
    const std::string innerUnknown = withAccumulatorField(std::string("\x28\x01", 2));
    const std::string innerCut = withAccumulatorField("\x20");

    auto withoutTime = [](std::string json) {
        const std::string member = "\"timestamp\":";
        const size_t at = json.find(member);
        if (at == std::string::npos) return json;
        size_t end = at + member.size();
        while (end < json.size() && json[end] >= '0' && json[end] <= '9')
            ++end;
        return json.erase(at, end - at);
    };
    std::vector<CRcvRDWrtRdsThread::valueRecord> plain;
    ASSERT_TRUE(m_relay.convertPackage(bytes.data(), bytes.size(), plain));
    ASSERT_EQ(plain.size(), 3u);
    for (const std::string* variant : {&extended, &innerUnknown}) {
        std::vector<CRcvRDWrtRdsThread::valueRecord> other;
        ASSERT_TRUE(m_relay.convertPackage(variant->data(), variant->size(), other));
        ASSERT_EQ(other.size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(other[i].key, plain[i].key);
            EXPECT_EQ(withoutTime(other[i].json), withoutTime(plain[i].json));
        }
    }
    EXPECT_EQ(plain[0].key, "S01.AI.1.T101");
    EXPECT_NE(plain[0].json.find(R"("value":"2.250000")"), std::string::npos) << plain[0].json;
    EXPECT_NE(plain[1].json.find(R"("value":"-1")"), std::string::npos) << plain[1].json;
    EXPECT_EQ(plain[2].key, "S01.PI.0.E401");

    const std::string cut = bytes.substr(0, bytes.size() - 1);
    for (const std::string* refused : {&cut, &innerCut}) {
        std::vector<CRcvRDWrtRdsThread::valueRecord> none;
        EXPECT_FALSE(m_relay.convertPackage(refused->data(), refused->size(), none));
        EXPECT_TRUE(none.empty());
    }
}

}  // namespace

// A batch's commands are the SET and PUBLISH that hiredis formats for each
// value, its JSON as the value JSON writer makes it: numbers whose text is
// long, special or negative, both kinds of value, any worth, a description
// that needs escapes; superseded values leave nothing.
TEST(PackageEncode, CommandsAreTheFormattedSetAndPublishOfEachValue) {
    using vyx_service::CPackageConverter;
    using vyx_service::CValueBook;
    CValueBook book;
    book.add(vyx_service::subItem{"analog", "S01.AI.T101", "value", "Room \"A\"\n"});
    book.add(vyx_service::subItem{"digital", "S01.DI.Q1", "value", "1号站 断路器"});
    book.add(vyx_service::subItem{"accuml", "S01.PI.E1", "value", ""});
    // Key and texts longer than the blocks they are copied in.
    const std::string longTag = "STATION_WITH_A_LONG_NAME.AI.SUPPLY_AIR_TEMPERATURE_0001";
    book.add(vyx_service::subItem{
        "analog", longTag, "value",
        "1号站 送风温度 \"supply air\" after the heat exchanger, \t sensor B"});
    struct Case {
        const char* tag;
        int code;
        double number;
        uint32_t worth;
        bool superseded;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"S01.AI.T101", 1, 21.5, 0, false},
        {"S01.AI.T101", 1, -0.25, 0x80000000u, false},
        {"S01.AI.T101", 1, std::nan(""), 7, false},
        {"S01.PI.E1", 0, inf, 1, false},
        {"S01.PI.E1", 0, -inf, 12345, false},
        {"S01.PI.E1", 0, 1e300, 0, false},
        {"S01.PI.E1", 0, 3.0, 0, true},
        {"S01.DI.Q1", 2, 1.0, 4, false},
        {"S01.DI.Q1", 2, -2147483648.0, 0xFFFFFFFFu, false},
        {longTag.c_str(), 1, 123456.789, 0x3FFu, false},
        {"S01.AI.T101", 1, 0.0078125, 0, false},
    };
    vyx_service::valueBatch batch;
    batch.timestamp = 1700000000123;
    std::string expected;
    for (const Case& c : cases) {
        const auto* found = book.index().find(c.code, c.tag);
        ASSERT_NE(found, nullptr) << c.tag;
        const bool fixed = c.code != 2;
        vyx_service::valueRef v = vyx_service::bookedValue(c.number, c.worth, fixed, found->slot);
        v.superseded = c.superseded;
        batch.values.push_back(v);
        if (c.superseded) continue;
        const std::string key = vyx_service::pointKeyOf(c.tag, c.code);
        vyx_service::valueJsonParts parts;
        vyx_service::makeValueJsonParts(key, c.code, 3, book.desc(found->slot), parts);
        std::string value;
        if (fixed) {
            vyx_service::appendFixed6(value, c.number);
        } else {
            vyx_service::appendJsonInt(value, static_cast<int64_t>(c.number));
        }
        std::string json;
        vyx_service::appendValueJson(json, parts, value, batch.timestamp, c.worth);
        char* cmd = nullptr;
        int n =
            redisFormatCommand(&cmd, "SET %b %b", key.data(), key.size(), json.data(), json.size());
        ASSERT_GT(n, 0);
        expected.append(cmd, static_cast<size_t>(n));
        redisFreeCommand(cmd);
        n = redisFormatCommand(&cmd, "PUBLISH notice:web:topic %b", key.data(), key.size());
        ASSERT_GT(n, 0);
        expected.append(cmd, static_cast<size_t>(n));
        redisFreeCommand(cmd);
    }
    std::vector<uint8_t> sent(book.slotCount(), 0);
    std::vector<vyx_service::textRange> written;
    CPackageConverter::encode(book, batch, sent, &written);
    EXPECT_EQ(batch.commands.view(), expected);
    // Each written value's key and JSON ranges name its bytes in the commands.
    ASSERT_EQ(written.size(),
              static_cast<size_t>(std::count_if(cases.begin(), cases.end(),
                                                [](const Case& c) { return !c.superseded; })));
    const vyx_service::textRange& first = written[0];
    EXPECT_EQ(batch.commands.view().substr(first.keyOff, first.keyLen), "S01.AI.1.T101");
    EXPECT_EQ(batch.commands.view().substr(first.jsonOff, first.jsonLen).rfind("{\"tagName\":", 0),
              0u);
    EXPECT_EQ(sent, std::vector<uint8_t>(book.slotCount(), 1));
}
