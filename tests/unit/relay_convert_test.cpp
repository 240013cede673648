// Conversion in the real-time relay: status translation, the record key
// built from a platform tag, and packages read whatever their encoding.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/PlatformLog.h"
#include "platform/idl/RealTimeData.pb.h"
#include "realtime/CRcvRDWrtRdsThread.h"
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
