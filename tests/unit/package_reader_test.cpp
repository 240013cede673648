// Reading data-change packages off the wire: what the reader takes reads as
// the generated parser reads it, and what it declines is left to the parser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/idl/RealTimeData.pb.h"
#include "realtime/PackageReader.h"

namespace {

using vyx_service::packageLists;
using vyx_service::packageRecord;
using vyx_service::readPackageParsed;
using vyx_service::readPackageWire;

// Compares bit patterns, because == would call a NaN different from itself and -0.0 equal to 0.0.
bool sameValue(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;  // NaN and -0 included
}

void expectSameLists(const packageLists& got, const packageLists& want) {
    for (int l = 0; l < vyx_service::kPackageLists; ++l) {
        SCOPED_TRACE("list " + std::to_string(l));
        // A size mismatch must end the comparison here, since the loop indexes both lists by the
        // first one's size. ASSERT only returns from this function, so callers that must stop as
        // well wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(got.list[l].size(), want.list[l].size());
        for (size_t i = 0; i < got.list[l].size(); ++i) {
            const packageRecord& g = got.list[l][i];
            const packageRecord& w = want.list[l][i];
            EXPECT_EQ(g.table, w.table) << i;
            EXPECT_EQ(g.tag, w.tag) << i;
            EXPECT_TRUE(sameValue(g.value, w.value)) << i << ": " << g.value << " vs " << w.value;
            EXPECT_EQ(g.status, w.status) << i;
        }
    }
}

// The generated parser's reading of `bytes`.
bool parsed(const std::string& bytes, vyx_idlfile::SRealTimeDataPkg& pkg, packageLists& lists) {
    // On failure `lists` is left untouched. The package belongs to the caller and is declared
    // before the lists, so it outlives what is read from it.
    if (!pkg.ParseFromString(bytes)) return false;
    readPackageParsed(pkg, lists);
    return true;
}

// Reads `bytes` both ways and expects the same lists; `wire` keeps the
// reader's, viewing `bytes`.
void expectReadAlike(const std::string& bytes, packageLists& wire) {
    ASSERT_TRUE(readPackageWire(bytes.data(), bytes.size(), wire));
    vyx_idlfile::SRealTimeDataPkg pkg;
    packageLists want;
    ASSERT_TRUE(parsed(bytes, pkg, want));
    expectSameLists(wire, want);
}

vyx_idlfile::SRealTimeDataPkg samplePackage() {
    vyx_idlfile::SRealTimeDataPkg pkg;
    auto* a = pkg.add_stairtd();
    a->set_strtablename("analog");
    a->set_strtagname("S01.AI.T101");
    a->set_fvalue(-1.5f);
    // All 32 bits set: the largest status, five bytes as a varint.
    a->set_ustatus(0xFFFFFFFFu);
    pkg.add_stairtd()->set_fvalue(std::numeric_limits<float>::quiet_NaN());  // only a value
    auto* d = pkg.add_stdirtd();
    d->set_strtablename("digital");
    // The explicit length 10 keeps the zero byte inside the tag; built from the bare literal, the
    // string would end after "S01.DI.".
    d->set_strtagname(std::string("S01.DI.\0Q1", 10));
    // A negative int32 is sign-extended to 64 bits before it is encoded, hence the ten bytes.
    d->set_nvalue(-7);  // ten bytes on the wire
    auto* m = pkg.add_stmirtd();
    m->set_strtablename("mix");
    // Lengths up to 127 fit in one byte; 300 is written as AC 02.
    m->set_strtagname(std::string(300, 'M'));  // a two-byte length
    m->set_nvalue(std::numeric_limits<int32_t>::min());
    m->set_ustatus(1u << 24);
    auto* p = pkg.add_stpirtd();
    p->set_strtablename("accuml");
    p->set_strtagname("S01.PI.E401");
    p->set_dvalue(-0.0);
    pkg.add_stpirtd()->set_dvalue(std::numeric_limits<double>::max());
    pkg.add_stpirtd();  // an empty record
    return pkg;
}

TEST(PackageReader, ReadsWhatTheWriterWritesAsTheParserDoes) {
    const vyx_idlfile::SRealTimeDataPkg pkg = samplePackage();
    const std::string bytes = pkg.SerializeAsString();
    // Two packages back to back are one package with both lists' records,
    // the second's after the first's, even interleaved by list.
    const std::string twice = bytes + bytes;
    // The empty input is a valid package with no records, so both readings must succeed and give
    // empty lists.
    const std::vector<std::string> inputs = {std::string(), bytes, twice};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.size());
        packageLists wire;
        ASSERT_NO_FATAL_FAILURE(expectReadAlike(input, wire));
    }
    packageLists wire;
    ASSERT_NO_FATAL_FAILURE(expectReadAlike(bytes, wire));
    // The record holding only a value counts like a full one, and below so does the empty record,
    // which makes the accumulator list three long.
    ASSERT_EQ(wire.list[vyx_service::kAnalogList].size(), 2u);
    EXPECT_EQ(wire.list[vyx_service::kDigitalList][0].value, -7.0);
    EXPECT_EQ(wire.list[vyx_service::kMixList][0].tag.size(), 300u);
    EXPECT_EQ(wire.list[vyx_service::kAccumulatorList].size(), 3u);
}

// Bytes of a record of list `field` (1 to 4) holding `body`.
std::string record(int field, const std::string& body) {
    // The key is the field number shifted left by three, plus wire type 2 for length-delimited:
    // list 1 gives 0A, list 3 gives 1A. The length is written as a single byte, so `body` must
    // stay under 128 bytes.
    return std::string(1, static_cast<char>(field << 3 | 2)) +
           std::string(1, static_cast<char>(body.size())) + body;
}

TEST(PackageReader, DeclinesAnyOtherEncodingAndTheParserDecides) {
    // The bytes and the text are joined with + because a hex escape takes every hex digit that
    // follows: "\x06analog" would swallow the first "a". The explicit lengths let the pieces below
    // hold zero bytes.
    const std::string table = std::string("\x0A\x06", 2) + "analog";
    const std::string tag = std::string("\x12\x03", 2) + "A.B";
    // Key 1D is field 3 with wire type 5, followed by 3FC00000 in little-endian order.
    const std::string value = std::string("\x1D\x00\x00\xC0\x3F", 5);  // 1.5f
    struct Case {
        const char* name;
        std::string bytes;
        bool aPackage;  // the parser takes it
    };
    // The first seven are valid protobuf in a form the reader doesn't take: 28 and 38 are keys of
    // fields 5 and 7, 8A 00 is the key 0A stretched to two bytes, and 3B 3C opens and closes a
    // group as field 7. The others are malformed: 0A 09 announces nine bytes where five follow, a
    // tag claims seven bytes in a record of four, and a varint runs past its limit of ten bytes.
    const std::vector<Case> cases = {
        {"a field unknown in the package", record(1, table + tag) + std::string("\x28\x01", 2),
         true},
        {"a field unknown in a record", record(1, table + std::string("\x38\x05", 2) + tag), true},
        {"the analog value as a varint", record(1, tag + std::string("\x18\x05", 2)), true},
        {"a digital value as a float", record(2, tag + value), true},
        {"a key in two bytes", record(1, std::string("\x8A\x00\x03", 3) + "A.B"), true},
        {"a group in a record", record(1, tag + std::string("\x3B\x3C", 2)), true},
        {"a list as a varint", std::string("\x08\x01", 2), true},
        {"a record longer than the package", std::string("\x0A\x09", 2) + tag, false},
        {"a tag longer than its record",
         std::string("\x0A\x04", 2) + std::string("\x12\x07", 2) + "A.", false},
        {"a float cut short", record(1, std::string("\x1D\x00\x00", 3)), false},
        {"a varint of eleven bytes",
         record(2, std::string("\x18", 1) + std::string(10, '\x80') + std::string(1, '\x01')),
         false},
        {"a varint running off the end", std::string("\x0A\x02\x18\x80", 4), false},
        {"field number 0", std::string("\x02\x00", 2), false},
        {"an end of group at the top", std::string("\x0C", 1), false},
        {"wire type 7", std::string("\x0F", 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        packageLists wire;
        // Declined in every case, whether or not the parser accepts the bytes: false from the
        // reader means "use the parser", not "bad package".
        EXPECT_FALSE(readPackageWire(c.bytes.data(), c.bytes.size(), wire));
        vyx_idlfile::SRealTimeDataPkg pkg;
        packageLists lists;
        EXPECT_EQ(parsed(c.bytes, pkg, lists), c.aPackage);
    }
}

TEST(PackageReader, ARepeatedFieldKeepsItsLastValueAsWithTheParser) {
    // Fields out of order, and table, tag, value and status each given twice.
    const std::string body = std::string("\x20\x01", 2) + std::string("\x12\x01", 2) + "x" +
                             std::string("\x0A\x01", 2) + "y" + std::string("\x18\x05", 2) +
                             std::string("\x12\x02", 2) + "zz" + std::string("\x0A\x00", 2) +
                             std::string("\x18\x7F", 2) + std::string("\x20\x02", 2);
    // The writer's order, then the status again.
    const std::string inOrder = std::string("\x0A\x03", 2) + "mix" + std::string("\x12\x01", 2) +
                                "w" + std::string("\x18\x03\x20\x04\x20\x05", 6);
    // Both records go to list 3, so they land in the mix list in this order, at indexes 0 and 1.
    const std::string bytes = record(3, body) + record(3, inOrder);
    packageLists wire;
    ASSERT_NO_FATAL_FAILURE(expectReadAlike(bytes, wire));
    const packageRecord& r = wire.list[vyx_service::kMixList].at(0);
    EXPECT_EQ(r.tag, "zz");
    // The second table has length 0. An empty string that is given explicitly still replaces the
    // earlier "y".
    EXPECT_EQ(r.table, "");
    // 7F is 127, the largest varint of one byte; it replaces the earlier 5.
    EXPECT_EQ(r.value, 127.0);
    EXPECT_EQ(r.status, 2u);
    const packageRecord& again = wire.list[vyx_service::kMixList].at(1);
    EXPECT_EQ(again.tag, "w");
    EXPECT_EQ(again.value, 3.0);
    // The status comes as 4 and then 5 after a record otherwise in the writer's order, so the
    // repeat at the very end must still win.
    EXPECT_EQ(again.status, 5u);
}

}  // namespace
