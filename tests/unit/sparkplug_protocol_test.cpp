// The Sparkplug B protocol without I/O: topic names, payload decoding,
// lossless value conversion and the host's session rules.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "platform/sparkplug/SpbLimit.h"
#include "platform/sparkplug/SpbPayload.h"
#include "platform/sparkplug/SpbSession.h"
#include "platform/sparkplug/SpbTopic.h"
#include "platform/sparkplug/SpbValue.h"

using namespace vyx_platform::sparkplug;

namespace {

// Table test of parseSpbTopic, where 0 means accepted. The rows pin the segment count for each
// kind of message: four for node messages, five for device messages and three for STATE. An NDATA
// topic with a fifth part is therefore refused, and so is a DDATA topic without one. Empty parts
// and a wildcard character inside the group are refused too.
TEST(SparkplugTopic, ParsesAndRefuses) {
    struct row {
        const char* topic;
        // When this is false the later columns are only fillers, because the loop never compares
        // them.
        bool ok;
        ESpbMsgType type;
        const char* group;
        const char* edge;
        const char* device;
        const char* host;
    };
    const row rows[] = {
        {"spBv1.0/plant/NBIRTH/edge1", true, ESpbMsgType::NBIRTH, "plant", "edge1", "", ""},
        {"spBv1.0/plant/NDATA/edge1", true, ESpbMsgType::NDATA, "plant", "edge1", "", ""},
        {"spBv1.0/plant/NDEATH/edge1", true, ESpbMsgType::NDEATH, "plant", "edge1", "", ""},
        {"spBv1.0/plant/DBIRTH/edge1/pump", true, ESpbMsgType::DBIRTH, "plant", "edge1", "pump",
         ""},
        {"spBv1.0/plant/DDATA/edge1/pump", true, ESpbMsgType::DDATA, "plant", "edge1", "pump", ""},
        {"spBv1.0/plant/DDEATH/edge1/pump", true, ESpbMsgType::DDEATH, "plant", "edge1", "pump",
         ""},
        {"spBv1.0/plant/NCMD/edge1", true, ESpbMsgType::NCMD, "plant", "edge1", "", ""},
        {"spBv1.0/STATE/scada-a", true, ESpbMsgType::STATE, "", "", "", "scada-a"},
        {"spBv1.0/STATE", false, ESpbMsgType::STATE, "", "", "", ""},
        {"spBv1.0/STATE/a/b", false, ESpbMsgType::STATE, "", "", "", ""},
        {"spAv1.0/plant/NDATA/edge1", false, ESpbMsgType::NDATA, "", "", "", ""},
        {"spBv1.0/plant/NDATA", false, ESpbMsgType::NDATA, "", "", "", ""},
        {"spBv1.0/plant/NDATA/edge1/dev", false, ESpbMsgType::NDATA, "", "", "", ""},
        {"spBv1.0/plant/DDATA/edge1", false, ESpbMsgType::DDATA, "", "", "", ""},
        {"spBv1.0/plant/XDATA/edge1", false, ESpbMsgType::NDATA, "", "", "", ""},
        {"spBv1.0//NDATA/edge1", false, ESpbMsgType::NDATA, "", "", "", ""},
        {"spBv1.0/plant/NDATA/", false, ESpbMsgType::NDATA, "", "", "", ""},
        {"spBv1.0/pl+nt/NDATA/edge1", false, ESpbMsgType::NDATA, "", "", "", ""},
        {"", false, ESpbMsgType::NDATA, "", "", "", ""},
    };
    for (const row& r : rows) {
        // A fresh topic and reason for each row, so nothing left over from the row before can
        // satisfy a check.
        spbTopic t;
        std::string why;
        const int rc = parseSpbTopic(r.topic, t, why);
        EXPECT_EQ(rc == 0, r.ok) << r.topic << ": " << why;
        // The parsed parts are compared only if success was both expected and reached. A mismatch
        // was already reported above, and comparing a half-filled topic would only add noise.
        if (rc != 0 || !r.ok) {
            if (!r.ok) {
                EXPECT_FALSE(why.empty()) << r.topic;
            }
            continue;
        }
        EXPECT_EQ(t.type, r.type) << r.topic;
        EXPECT_EQ(t.group, r.group) << r.topic;
        EXPECT_EQ(t.edgeNode, r.edge) << r.topic;
        EXPECT_EQ(t.device, r.device) << r.topic;
        EXPECT_EQ(t.hostId, r.host) << r.topic;
    }
    EXPECT_EQ(spbStateTopic("h"), "spBv1.0/STATE/h");
    EXPECT_EQ(spbNodeCommandTopic("g", "e"), "spBv1.0/g/NCMD/e");
    // The trailing # is the MQTT wildcard for everything below the group. STATE topics sit
    // directly under the namespace, so this filter does not match them.
    EXPECT_EQ(spbGroupFilter("g"), "spBv1.0/g/#");
}

// Encodes a payload, decodes it again and checks what survives, then feeds the decoder malformed
// bytes, an empty buffer and an encoded rebirth request.
TEST(SparkplugPayload, RoundTripAndMalformed) {
    spbPayload p;
    p.hasTimestamp = true;
    p.timestamp = 1700000000123ULL;
    p.hasSeq = true;
    p.seq = 7;
    p.metrics.push_back(spbDoubleMetric("T", 21.5));
    p.metrics.push_back(spbIntMetric("I8", SPB_INT8, -3));
    p.metrics.push_back(spbUIntMetric("C", SPB_UINT64, 1ULL << 40));
    // A metric as a data message sends it after a birth: no name and no datatype, only the alias.
    // The kind alone tells which value field is filled.
    spbMetric aliasOnly;
    aliasOnly.hasAlias = true;
    aliasOnly.alias = 9;
    aliasOnly.kind = SPB_VALUE_BOOL;
    aliasOnly.b = true;
    p.metrics.push_back(aliasOnly);
    const std::string wire = encodeSpbPayload(p);

    spbPayload back;
    std::string why;
    ASSERT_EQ(decodeSpbPayload(wire.data(), wire.size(), back, why), 0) << why;
    EXPECT_EQ(back.timestamp, p.timestamp);
    EXPECT_EQ(back.seq, 7u);
    // An ASSERT, because the lines below index the vector and would read past its end if a metric
    // were lost.
    ASSERT_EQ(back.metrics.size(), 4u);
    EXPECT_EQ(back.metrics[0].name, "T");
    EXPECT_EQ(back.metrics[0].kind, SPB_VALUE_DOUBLE);
    EXPECT_EQ(back.metrics[0].d, 21.5);
    // The integer comes back as raw 32-bit two's complement: -3 is 2^32 - 3 = 0xfffffffd. Decoding
    // does not restore the sign; that is left to the conversion, which knows the datatype.
    EXPECT_EQ(back.metrics[1].u, 0xfffffffdULL);
    // 2^40 does not fit in 32 bits, so a UINT64 metric has to travel in the long field.
    EXPECT_EQ(back.metrics[2].kind, SPB_VALUE_LONG);
    EXPECT_FALSE(back.metrics[3].hasName);
    EXPECT_EQ(back.metrics[3].alias, 9u);

    const std::string garbage = "\xff\xff\xff\xff garbage";
    EXPECT_EQ(decodeSpbPayload(garbage.data(), garbage.size(), back, why), 1);
    EXPECT_FALSE(why.empty());
    // An empty payload is a valid (empty) message.
    EXPECT_EQ(decodeSpbPayload("", 0, back, why), 0);

    spbPayload rebirth;
    // The request is checked through the same decoder, so the test covers what a receiver would
    // read: a single boolean metric, set to true, under the name checked below.
    const std::string ncmd = encodeSpbRebirthRequest(42);
    ASSERT_EQ(decodeSpbPayload(ncmd.data(), ncmd.size(), rebirth, why), 0);
    ASSERT_EQ(rebirth.metrics.size(), 1u);
    EXPECT_EQ(rebirth.metrics[0].name, "Node Control/Rebirth");
    EXPECT_EQ(rebirth.metrics[0].datatype, static_cast<uint32_t>(SPB_BOOLEAN));
    EXPECT_TRUE(rebirth.metrics[0].b);
}

// Each row converts one metric for a target table and expects either the exact number or a refusal
// with a reason; nothing may be rounded or clipped on the way. The analog table is bounded by what
// a float holds, mix and digital by int32, and the accumulator by what a double holds exactly.
TEST(SparkplugValue, ConvertsWithoutLoss) {
    // Local names for the table codes. spbPointValue takes them as its target, and spbDefaultTable
    // returns them, with -1 for a datatype that has no table.
    constexpr int ACCUML = 0, ANALOG = 1, DIGITAL = 2, MIX = 3;
    struct row {
        const char* what;
        spbMetric metric;
        int code;
        bool ok;
        double value;
    };
    spbMetric nullMetric = spbDoubleMetric("n", 1.0);
    // The double 1.0 is still set, so this shows that the null flag overrides a value that is
    // present.
    nullMetric.isNull = true;
    // 0xfe is 254, and 254 - 256 = -2. The sign must come from the low byte because the datatype
    // says int8, even though the upper bits are zero. The sign-extended form, as in 0xfffffffd for
    // -3, has to work as well.
    spbMetric zeroExtended = spbUIntMetric("z", SPB_INT8, 0xfe);  // -2 written as one byte
    spbMetric wrongField = spbDoubleMetric("w", 1.0);
    // Only the datatype changes, and the value still sits in the double field. The row expects a
    // refusal although 1.0 itself would fit an int32.
    wrongField.datatype = SPB_INT32;
    spbMetric text;
    text.hasDatatype = true;
    text.datatype = SPB_STRING;
    text.kind = SPB_VALUE_STRING;
    text.s = "on";
    // The rows sit on both sides of each edge. 0x7fffffff is the largest int32 and passes, while
    // 0x80000000 fails. 2^24 passes into analog, but 2^24 + 1 has no exact float. 2^53 + 1 has no
    // exact double, so even the accumulator refuses it. A negative counter is accepted, so the
    // accumulator checks precision and not sign.
    const row rows[] = {
        {"double to analog", spbDoubleMetric("d", 21.5), ANALOG, true, 21.5},
        {"float to analog", spbFloatMetric("f", -3.25f), ANALOG, true, -3.25},
        {"double beyond float", spbDoubleMetric("d", 1e300), ANALOG, false, 0},
        {"nan", spbDoubleMetric("d", std::nan("")), ANALOG, false, 0},
        {"double to accumulator", spbDoubleMetric("d", 1e300), ACCUML, true, 1e300},
        {"bool to digital", spbBoolMetric("b", true), DIGITAL, true, 1},
        {"int8 negative", spbIntMetric("i", SPB_INT8, -128), MIX, true, -128},
        {"int8 zero-extended", zeroExtended, MIX, true, -2},
        {"uint32 beyond int32", spbUIntMetric("u", SPB_UINT32, 0x80000000ULL), MIX, false, 0},
        {"uint32 fits int32", spbUIntMetric("u", SPB_UINT32, 0x7fffffffULL), DIGITAL, true,
         2147483647.0},
        {"int32 min", spbIntMetric("i", SPB_INT32, INT_MIN), MIX, true,
         static_cast<double>(INT_MIN)},
        {"int64 counter", spbIntMetric("c", SPB_INT64, 123456789012LL), ACCUML, true,
         123456789012.0},
        {"int64 beyond 2^53", spbIntMetric("c", SPB_INT64, (1LL << 53) + 1), ACCUML, false, 0},
        {"int64 negative", spbIntMetric("c", SPB_INT64, -5), ACCUML, true, -5},
        {"uint64 beyond 2^53", spbUIntMetric("c", SPB_UINT64, ~0ULL), ACCUML, false, 0},
        {"int into analog beyond 2^24", spbIntMetric("i", SPB_INT32, (1 << 24) + 1), ANALOG, false,
         0},
        {"int into analog exact", spbIntMetric("i", SPB_INT32, 1 << 24), ANALOG, true, 16777216.0},
        {"fraction into mix", spbDoubleMetric("d", 2.5), MIX, false, 0},
        {"integral double into mix", spbDoubleMetric("d", 3.0), MIX, true, 3},
        {"string", text, ANALOG, false, 0},
        {"null", nullMetric, ANALOG, false, 0},
        {"field does not match type", wrongField, MIX, false, 0},
    };
    for (const row& r : rows) {
        // No row expects -1, so a conversion that reports success without writing its result fails
        // the comparison.
        double v = -1;
        std::string why;
        // The datatype is passed apart from the metric because a data message may carry only an
        // alias; its type is then known from the birth. Here the metric's own datatype is used.
        const int rc = spbPointValue(r.metric, r.metric.datatype, r.code, v, why);
        EXPECT_EQ(rc == 0, r.ok) << r.what << ": " << why;
        if (r.ok && rc == 0) {
            // Exact comparison on purpose, since a tolerance would hide the very loss this test
            // looks for.
            EXPECT_EQ(v, r.value) << r.what;
        }
        if (!r.ok) {
            EXPECT_FALSE(why.empty()) << r.what;
        }
    }
    // Defaults follow the range of the type. A uint16 ends at 65535 and fits the int32 of mix,
    // while 64-bit integers go to the accumulator, the table that holds the large counters above.
    EXPECT_EQ(spbDefaultTable(SPB_FLOAT), ANALOG);
    EXPECT_EQ(spbDefaultTable(SPB_DOUBLE), ANALOG);
    EXPECT_EQ(spbDefaultTable(SPB_BOOLEAN), DIGITAL);
    EXPECT_EQ(spbDefaultTable(SPB_UINT16), MIX);
    EXPECT_EQ(spbDefaultTable(SPB_INT64), ACCUML);
    EXPECT_EQ(spbDefaultTable(SPB_UINT64), ACCUML);
    EXPECT_EQ(spbDefaultTable(SPB_STRING), -1);
}

// Messages for the session book, built as an edge node would send them.
spbTopic topicOf(ESpbMsgType type, const std::string& device = "") {
    spbTopic t;
    t.type = type;
    // Group and edge node are fixed, so all messages belong to one node, the one the tests ask the
    // book about as "g" and "e".
    t.group = "g";
    t.edgeNode = "e";
    t.device = device;
    return t;
}

// A node birth. Its bdSeq is the number a later death must repeat to end this session, and its seq
// is where the count of the following messages starts.
spbPayload birth(uint64_t seq, uint64_t bdSeq, uint64_t ts, bool withT = true) {
    spbPayload p;
    p.hasSeq = true;
    p.seq = seq;
    p.hasTimestamp = true;
    p.timestamp = ts;
    p.metrics.push_back(spbUIntMetric(kSpbBdSeqMetric, SPB_INT64, bdSeq));
    if (withT) {
        spbMetric t = spbDoubleMetric("T", 1.0);
        t.hasAlias = true;
        // Alias 1 is the default alias in data(), so a plain data message refers to this metric.
        t.alias = 1;
        p.metrics.push_back(t);
    }
    return p;
}

// A data message whose metric has neither name nor datatype. The book can complete it only from
// the alias table of an earlier birth; an alias that was not announced, such as 77, cannot be
// resolved.
spbPayload data(uint64_t seq, uint64_t ts, uint64_t alias = 1) {
    spbPayload p;
    p.hasSeq = true;
    p.seq = seq;
    p.hasTimestamp = true;
    p.timestamp = ts;
    spbMetric m;
    m.hasAlias = true;
    m.alias = alias;
    m.kind = SPB_VALUE_DOUBLE;
    m.d = 2.0;
    p.metrics.push_back(m);
    return p;
}

// A node death has no seq, because the broker sends it as the node's will, outside the numbered
// stream. It is tied to a session by bdSeq. The tests stamp it earlier than the birth, since a
// will is handed over at connect, before the birth is published.
spbPayload death(uint64_t bdSeq, uint64_t ts) {
    spbPayload p;
    p.hasTimestamp = true;
    p.timestamp = ts;
    p.metrics.push_back(spbUIntMetric(kSpbBdSeqMetric, SPB_INT64, bdSeq));
    return p;
}

// Uses alias 2, so that it does not collide with alias 1 of the node's own metric.
spbPayload deviceBirth(uint64_t seq, uint64_t ts) {
    spbPayload p;
    p.hasSeq = true;
    p.seq = seq;
    p.hasTimestamp = true;
    p.timestamp = ts;
    spbMetric m = spbBoolMetric("Run", true);
    m.hasAlias = true;
    m.alias = 2;
    p.metrics.push_back(m);
    return p;
}

TEST(SparkplugSession, BirthAliasDataAndSequence) {
    CSpbSessionBook book;
    spbVerdict v;
    // The third argument is the host's clock in milliseconds. It is independent of the timestamp
    // in the payload, here 1 against 1000.
    book.handle(topicOf(ESpbMsgType::NBIRTH), birth(0, 3, 1000), 1, v);
    EXPECT_TRUE(v.nodeBirth);
    ASSERT_EQ(v.metrics.size(), 2u);  // bdSeq and T
    EXPECT_TRUE(book.nodeOnline("g", "e"));

    const spbPayload d1 = data(1, 1001);
    // Seq 1 follows the birth's 0, so there is no gap. The name and datatype checked below were
    // not in this message; the book took them from the birth through alias 1.
    book.handle(topicOf(ESpbMsgType::NDATA), d1, 2, v);
    ASSERT_EQ(v.metrics.size(), 1u);
    EXPECT_EQ(v.metrics[0].name, "T");
    EXPECT_EQ(v.metrics[0].datatype, static_cast<uint32_t>(SPB_DOUBLE));
    EXPECT_FALSE(v.questionable);
    EXPECT_FALSE(v.rebirth);

    // 255 wraps to 0.
    CSpbSessionBook wrap;
    // The birth starts at 254 instead of 0, which shows that the book counts on from the seq the
    // birth carries. The expected order is 254, 255, 0.
    wrap.handle(topicOf(ESpbMsgType::NBIRTH), birth(254, 1, 1000), 1, v);
    wrap.handle(topicOf(ESpbMsgType::NDATA), data(255, 1001), 2, v);
    EXPECT_FALSE(v.questionable);
    wrap.handle(topicOf(ESpbMsgType::NDATA), data(0, 1002), 3, v);
    EXPECT_FALSE(v.questionable);
    EXPECT_EQ(v.metrics.size(), 1u);
}

// The cases that make the node questionable and ask for a rebirth, and the
// races that must not.
TEST(SparkplugSession, ProtocolCases) {
    struct step {
        ESpbMsgType type;
        spbPayload payload;
        const char* device;
    };
    struct row {
        const char* what;
        // Fed in order to one book. Only the verdict of the last step is checked; the earlier ones
        // set the scene.
        std::vector<step> steps;
        // expectations for the last step
        bool applied;  // values in the verdict
        // Does not mean the values were dropped: after a seq gap they are still applied, but
        // marked.
        bool questionable;
        // Separate from questionable, because a birth without bdSeq asks for a rebirth without
        // marking anything.
        bool rebirth;
        // Set only when the death ends the current session; a stale one leaves it false and the
        // node online.
        bool nodeDeath;
        bool online;  // node online afterwards
    };
    // After birth seq 0 the next must be 1, so 5 is a gap. A death with bdSeq 4 cannot end session
    // 5. If a restart reuses bdSeq 4, the stamp decides: the death stamped 900 was already used,
    // while 2900 belongs to the birth at 3000. Data stamped in the same millisecond as a birth
    // counts as new only when in sequence: seq 1 is applied, seq 37 is dropped silently as a
    // leftover of the old session. The last row reuses data() as a birth because it has no bdSeq.
    const row rows[] = {
        {"seq gap",
         {{ESpbMsgType::NBIRTH, birth(0, 1, 1000), ""}, {ESpbMsgType::NDATA, data(5, 1001), ""}},
         true,
         true,
         true,
         false,
         true},
        {"data before any birth",
         {{ESpbMsgType::NDATA, data(1, 1001), ""}},
         false,
         true,
         true,
         false,
         false},
        {"unknown alias",
         {{ESpbMsgType::NBIRTH, birth(0, 1, 1000), ""},
          {ESpbMsgType::NDATA, data(1, 1001, 77), ""}},
         false,
         true,
         true,
         false,
         true},
        {"death with the session's bdSeq",
         {{ESpbMsgType::NBIRTH, birth(0, 4, 1000), ""}, {ESpbMsgType::NDEATH, death(4, 900), ""}},
         false,
         false,
         false,
         true,
         false},
        {"will overtaking a rebirth (older bdSeq)",
         {{ESpbMsgType::NBIRTH, birth(0, 4, 1000), ""},
          {ESpbMsgType::NBIRTH, birth(0, 5, 2000), ""},
          {ESpbMsgType::NDEATH, death(4, 900), ""}},
         false,
         false,
         false,
         false,
         true},
        {"restart with the bdSeq of the last death, death delivered again",
         {{ESpbMsgType::NBIRTH, birth(0, 4, 1000), ""},
          {ESpbMsgType::NDEATH, death(4, 900), ""},
          {ESpbMsgType::NBIRTH, birth(0, 4, 3000), ""},
          {ESpbMsgType::NDEATH, death(4, 900), ""}},
         false,
         false,
         false,
         false,
         true},
        {"restart with the bdSeq of the last death, then its own death",
         {{ESpbMsgType::NBIRTH, birth(0, 4, 1000), ""},
          {ESpbMsgType::NDEATH, death(4, 900), ""},
          {ESpbMsgType::NBIRTH, birth(0, 4, 3000), ""},
          {ESpbMsgType::NDEATH, death(4, 2900), ""}},
         false,
         false,
         false,
         true,
         false},
        {"data stamped in the millisecond of the next birth, in sequence",
         {{ESpbMsgType::NBIRTH, birth(0, 1, 1000), ""},
          {ESpbMsgType::NBIRTH, birth(0, 2, 2000), ""},
          {ESpbMsgType::NDATA, data(1, 2000), ""}},
         true,
         false,
         false,
         false,
         true},
        {"old session's data stamped in the millisecond of the next birth, late",
         {{ESpbMsgType::NBIRTH, birth(0, 1, 1000), ""},
          {ESpbMsgType::NBIRTH, birth(0, 2, 2000), ""},
          {ESpbMsgType::NDATA, data(37, 2000), ""}},
         false,
         false,
         false,
         false,
         true},
        {"DDATA before its DBIRTH",
         {{ESpbMsgType::NBIRTH, birth(0, 1, 1000), ""}, {ESpbMsgType::DDATA, data(1, 1001), "d"}},
         false,
         true,
         true,
         false,
         true},
        {"birth without bdSeq",
         {{ESpbMsgType::NBIRTH, data(0, 1000), ""}},
         false,
         false,
         true,
         false,
         false},
    };
    for (const row& r : rows) {
        // A new book per row, so neither sessions nor rebirth debouncing carry over.
        CSpbSessionBook book;
        spbVerdict v;
        int64_t now = 100000;
        for (const step& s : r.steps) {
            book.handle(topicOf(s.type, s.device), s.payload, now, v);
            now += 10;
        }
        // The same verdict object goes through all steps, so handle() has to clear it each time.
        // Otherwise the birth's metrics would still be there after a death and this check would
        // fail.
        EXPECT_EQ(!v.metrics.empty(), r.applied) << r.what;
        EXPECT_EQ(v.questionable, r.questionable) << r.what;
        EXPECT_EQ(v.rebirth, r.rebirth) << r.what;
        EXPECT_EQ(v.nodeDeath, r.nodeDeath) << r.what;
        EXPECT_EQ(book.nodeOnline("g", "e"), r.online) << r.what;
    }
}

// The first request goes out at 10000. At 10500 only 500 ms have passed, so the node is still
// questionable but no request is made. At 11000 exactly 1000 ms have passed and asking is allowed
// again. The interval therefore counts from the last request made, not from the suppressed one at
// 10500, and its end is inclusive.
TEST(SparkplugSession, RebirthRequestsAreDebounced) {
    spbSessionSettings settings;
    settings.rebirthDebounceMs = 1000;
    CSpbSessionBook book(settings);
    spbVerdict v;
    book.handle(topicOf(ESpbMsgType::NDATA), data(1, 1), 10000, v);
    EXPECT_TRUE(v.rebirth);
    book.handle(topicOf(ESpbMsgType::NDATA), data(2, 2), 10500, v);
    EXPECT_TRUE(v.questionable);
    EXPECT_FALSE(v.rebirth);
    book.handle(topicOf(ESpbMsgType::NDATA), data(3, 3), 11000, v);
    EXPECT_TRUE(v.rebirth);
    // A birth answers: the next problem may ask at once.
    book.handle(topicOf(ESpbMsgType::NBIRTH), birth(0, 1, 5000), 11100, v);
    EXPECT_FALSE(v.questionable);
    // Seq 9 after 0 is a gap, only 200 ms after the request at 11000. It may ask because the birth
    // in between reset the debounce.
    book.handle(topicOf(ESpbMsgType::NDATA), data(9, 5001), 11200, v);
    EXPECT_TRUE(v.rebirth);
}

TEST(SparkplugSession, DeviceBirthBeforeNodeBirthIsReplayed) {
    CSpbSessionBook book;
    spbVerdict v;
    // After a restart: DBIRTH (seq 1) overtakes NBIRTH (seq 0).
    const spbPayload db = deviceBirth(1, 5001);
    book.handle(topicOf(ESpbMsgType::DBIRTH, "d"), db, 1, v);
    // Ignored here means set aside, not lost: the book parks the message. It asks for no rebirth
    // yet, because the node birth may simply be late.
    EXPECT_TRUE(v.ignored);
    EXPECT_FALSE(v.rebirth);
    book.handle(topicOf(ESpbMsgType::NBIRTH), birth(0, 1, 5000), 2, v);
    EXPECT_TRUE(v.nodeBirth);
    // The book does not apply parked messages by itself. After a node birth the caller has to take
    // them and pass each to handle() again.
    std::vector<spbParked> parked = book.takeParked("g", "e");
    ASSERT_EQ(parked.size(), 1u);
    // Replayed after the birth's seq 0, the parked seq 1 is next in line, so the reordering leaves
    // no gap behind.
    book.handle(parked[0].topic, parked[0].payload, 3, v);
    EXPECT_TRUE(v.deviceBirth);
    EXPECT_FALSE(v.questionable);
    EXPECT_TRUE(book.deviceOnline("g", "e", "d"));
    spbPayload dd = data(2, 5002, 2);
    // data() fills a double, but alias 2 was born as a boolean, so the kind is changed to agree
    // with it.
    dd.metrics[0].kind = SPB_VALUE_BOOL;
    book.handle(topicOf(ESpbMsgType::DDATA, "d"), dd, 4, v);
    ASSERT_EQ(v.metrics.size(), 1u);
    EXPECT_EQ(v.metrics[0].name, "Run");
    EXPECT_EQ(v.metrics[0].device, "d");

    // A parked birth whose node birth never comes asks for a rebirth.
    CSpbSessionBook lonely;
    lonely.handle(topicOf(ESpbMsgType::DBIRTH, "d"), db, 1000, v);
    // Parked at 1000 on the host clock, the message is still waiting at 1500 and overdue at 3000.
    // The caller must call tick() regularly, because no further message may arrive to trigger the
    // request.
    EXPECT_TRUE(lonely.tick(1500).empty());
    const auto due = lonely.tick(3000);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, "g");
    EXPECT_EQ(due[0].second, "e");
}

// A device death ends one device, while a node death also takes down the devices still online
// beneath it. The seq runs on through 0, 1, 2 and 3 across node and device messages, as they share
// one count per node.
TEST(SparkplugSession, DeathsTakeDevicesOffline) {
    CSpbSessionBook book;
    spbVerdict v;
    book.handle(topicOf(ESpbMsgType::NBIRTH), birth(0, 1, 1000), 1, v);
    book.handle(topicOf(ESpbMsgType::DBIRTH, "d"), deviceBirth(1, 1001), 2, v);
    EXPECT_EQ(book.devicesOnline(), 1u);
    // data() serves as the device death here; the message needs the next seq, and its device comes
    // from the topic.
    book.handle(topicOf(ESpbMsgType::DDEATH, "d"), data(2, 1002, 2), 3, v);
    EXPECT_TRUE(v.deviceDeath);
    EXPECT_EQ(v.device, "d");
    EXPECT_EQ(book.devicesOnline(), 0u);
    book.handle(topicOf(ESpbMsgType::DBIRTH, "d"), deviceBirth(3, 1003), 4, v);
    EXPECT_EQ(book.devicesOnline(), 1u);
    // bdSeq 1 matches the birth, so this death ends the session and clears the device that came
    // back just before.
    book.handle(topicOf(ESpbMsgType::NDEATH), death(1, 900), 5, v);
    EXPECT_TRUE(v.nodeDeath);
    EXPECT_EQ(book.devicesOnline(), 0u);
    EXPECT_EQ(book.nodesOnline(), 0u);
}

}  // namespace

namespace {

// When the broker connection drops, the host can no longer vouch for live nodes, so they become
// questionable. reconnected() then returns the group and node pairs to ask for a rebirth, and only
// a new birth lifts the mark.
TEST(SparkplugSession, BrokerLossMarksLiveNodesAndReconnectAsksForRebirth) {
    CSpbSessionBook book;
    spbVerdict v;
    book.handle(topicOf(ESpbMsgType::NBIRTH), birth(0, 1, 1000), 1, v);
    const auto lost = book.connectionLost();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_TRUE(book.nodeQuestionable("g", "e"));
    const auto due = book.reconnected(10000);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].second, "e");
    EXPECT_TRUE(book.reconnected(10001).empty());  // debounced
    book.handle(topicOf(ESpbMsgType::NBIRTH), birth(0, 2, 2000), 10002, v);
    EXPECT_FALSE(book.nodeQuestionable("g", "e"));
    // A dead node is not asked.
    book.handle(topicOf(ESpbMsgType::NDEATH), death(2, 1900), 10003, v);
    // The birth has already lifted the debounce, so both empty results come from the node being
    // offline.
    EXPECT_TRUE(book.connectionLost().empty());
    EXPECT_TRUE(book.reconnected(90000).empty());
}

}  // namespace

namespace {

// With a deadband of 0.2 a level is released only at 11.8 for high-high, 11.3 for high, 9.7 for
// low and 9.2 for low-low. The rows of the tests below are placed around these points.
spbLimits voltageLimits() {
    spbLimits l;
    l.hasHighHigh = l.hasHigh = l.hasLow = l.hasLowLow = true;
    l.highHigh = 12.0;
    l.high = 11.5;
    l.low = 9.5;
    l.lowLow = 9.0;
    l.deadband = 0.2;
    return l;
}

// Turns a level into text so that a failed comparison prints names. The return after the switch
// covers a value outside the enumerators.
const char* levelName(ESpbLimitLevel level) {
    switch (level) {
        case ESpbLimitLevel::Normal:
            return "Normal";
        case ESpbLimitLevel::High:
            return "High";
        case ESpbLimitLevel::HighHigh:
            return "HighHigh";
        case ESpbLimitLevel::Low:
            return "Low";
        case ESpbLimitLevel::LowLow:
            return "LowLow";
    }
    return "?";
}

// A level is entered by going strictly beyond its limit and left only after coming back by more
// than the deadband. The result depends on the current level as well as the value: 11.35 is normal
// when coming from normal, but stays high when falling from high-high.
TEST(SparkplugLimit, LevelWithDeadband) {
    using L = ESpbLimitLevel;
    // The other limits are absent, so their fields must not be consulted: -1e6 stays normal. High
    // is released at 40 - 1 = 39, which is why 39.5 holds and 38.9 does not.
    spbLimits highOnly;
    highOnly.hasHigh = true;
    highOnly.high = 40.0;
    highOnly.deadband = 1.0;
    spbLimits wideBand;  // a deadband wider than the band between the limits
    wideBand.hasHigh = wideBand.hasLow = true;
    wideBand.high = 20.0;
    wideBand.low = 10.0;
    // High would be released only at 20 - 15 = 5, which lies below the low limit of 10. At 8 the
    // value is both inside high's deadband and below low, and the limit actually crossed wins. At
    // 15 neither limit is crossed, so high is kept.
    wideBand.deadband = 15.0;
    const spbLimits volts = voltageLimits();
    struct row {
        const char* what;
        // A reference, so the limit sets above must outlive the table.
        const spbLimits& limits;
        L current;
        double value;
        L want;
    };
    // Falling from high-high: 11.9 is above 11.8 and holds; 11.7 drops to high because it is still
    // above 11.5; 11.35 is below 11.5 but above high's release point of 11.3, so it also gives
    // high. A value may skip levels or cross to the other side in one step. NaN and infinity carry
    // no usable reading and leave the level as it is.
    const row rows[] = {
        {"inside", volts, L::Normal, 10.0, L::Normal},
        {"on the high limit is not beyond it", volts, L::Normal, 11.5, L::Normal},
        {"above high", volts, L::Normal, 11.51, L::High},
        {"back inside by less than the deadband", volts, L::High, 11.31, L::High},
        {"back inside by the deadband", volts, L::High, 11.29, L::Normal},
        {"straight above high-high", volts, L::Normal, 12.5, L::HighHigh},
        {"high to high-high", volts, L::High, 12.01, L::HighHigh},
        {"high-high within its deadband", volts, L::HighHigh, 11.9, L::HighHigh},
        {"high-high back to high", volts, L::HighHigh, 11.7, L::High},
        {"high-high to within high's deadband", volts, L::HighHigh, 11.35, L::High},
        {"high-high back inside", volts, L::HighHigh, 10.0, L::Normal},
        {"on the low limit", volts, L::Normal, 9.5, L::Normal},
        {"below low", volts, L::Normal, 9.4, L::Low},
        {"low within its deadband", volts, L::Low, 9.6, L::Low},
        {"low back inside", volts, L::Low, 9.8, L::Normal},
        {"below low-low", volts, L::Normal, 8.9, L::LowLow},
        {"low-low within its deadband", volts, L::LowLow, 9.1, L::LowLow},
        {"low-low back to low", volts, L::LowLow, 9.3, L::Low},
        {"low-low back inside", volts, L::LowLow, 10.0, L::Normal},
        {"high overshoots to low-low", volts, L::High, 8.5, L::LowLow},
        {"low overshoots to high", volts, L::Low, 11.6, L::High},
        {"not a number keeps the level", volts, L::High, std::nan(""), L::High},
        {"infinity keeps the level", volts, L::Normal, HUGE_VAL, L::Normal},
        {"only a high limit: far below", highOnly, L::Normal, -1e6, L::Normal},
        {"only a high limit: above", highOnly, L::Normal, 40.5, L::High},
        {"only a high limit: inside its deadband", highOnly, L::High, 39.5, L::High},
        {"only a high limit: back", highOnly, L::High, 38.9, L::Normal},
        {"wide deadband: below low wins over keeping high", wideBand, L::High, 8.0, L::Low},
        {"wide deadband: between the limits keeps high", wideBand, L::High, 15.0, L::High},
    };
    for (const row& r : rows) {
        EXPECT_STREQ(levelName(spbLimitLevel(r.limits, r.current, r.value)), levelName(r.want))
            << r.what;
    }
}

// A value chattering around a limit changes the level once on the way out
// and once on the way back, however often it crosses.
TEST(SparkplugLimit, ChatterDoesNotStorm) {
    const spbLimits volts = voltageLimits();
    ESpbLimitLevel level = ESpbLimitLevel::Normal;
    int changes = 0;
    // spbLimitLevel takes the current level as an argument, so the caller has to store each result
    // and pass it to the next call, as this does. Passing Normal each time would defeat the
    // deadband.
    auto feed = [&](double v) {
        const ESpbLimitLevel next = spbLimitLevel(volts, level, v);
        if (next != level) ++changes;
        level = next;
    };
    // 11.52 is above the limit of 11.5 and raises the level at once. 11.45 is below the limit but
    // above the release point of 11.3, so the other 999 values change nothing.
    for (int i = 0; i < 1000; ++i)
        feed(i % 2 == 0 ? 11.52 : 11.45);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(level, ESpbLimitLevel::High);
    // Below 11.3, so the level is released: the second and last change.
    feed(11.0);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(level, ESpbLimitLevel::Normal);
}

// The platform's numbering of limit alarms: high 1, low 2, high-high 3, low-low 4.
TEST(SparkplugLimit, AlarmStatus) {
    // Zero means no alarm. The numbers do not rise with severity on each side in turn (low is 2,
    // high-high 3), so they must not be compared as a ranking.
    EXPECT_EQ(spbLimitAlarmStatus(ESpbLimitLevel::Normal), 0);
    EXPECT_EQ(spbLimitAlarmStatus(ESpbLimitLevel::High), 1);
    EXPECT_EQ(spbLimitAlarmStatus(ESpbLimitLevel::Low), 2);
    EXPECT_EQ(spbLimitAlarmStatus(ESpbLimitLevel::HighHigh), 3);
    EXPECT_EQ(spbLimitAlarmStatus(ESpbLimitLevel::LowLow), 4);
}

// spbLimitsProblem returns a text that is empty when the limits are usable. Limits that are absent
// take no part, so an empty set passes.
TEST(SparkplugLimit, ProblemsOfLimits) {
    struct row {
        const char* what;
        spbLimits limits;
        bool usable;
    };
    spbLimits negative = voltageLimits();
    negative.deadband = -1.0;
    spbLimits swapped = voltageLimits();
    // High-high at 11.0 lies below high at 11.5.
    swapped.highHigh = 11.0;
    spbLimits touching = voltageLimits();
    // Low and high both at 11.5 leave no normal band between them, so this is refused, whereas two
    // limits on the same side may be equal, as in the next set.
    touching.low = touching.high;
    spbLimits lowOnly;
    lowOnly.hasLowLow = lowOnly.hasLow = true;
    lowOnly.lowLow = 1.0;
    lowOnly.low = 1.0;
    // With low and high-high absent, comparing only direct neighbours would miss this; each
    // present low-side limit has to be checked against the present high side.
    spbLimits crossed;  // low-low above high, the others absent
    crossed.hasLowLow = crossed.hasHigh = true;
    crossed.lowLow = 5.0;
    crossed.high = 4.0;
    const row rows[] = {
        {"all four in order", voltageLimits(), true}, {"none", spbLimits(), true},
        {"low-low equal to low", lowOnly, true},      {"negative deadband", negative, false},
        {"high-high below high", swapped, false},     {"low equal to high", touching, false},
        {"low-low above high", crossed, false},
    };
    // Looks at the first character of the returned text, so the function must return an empty
    // string and not a null pointer when there is no problem.
    for (const row& r : rows)
        EXPECT_EQ(*spbLimitsProblem(r.limits) == '\0', r.usable) << r.what;
}

}  // namespace
