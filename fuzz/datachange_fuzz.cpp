// One data-change package (the bytes the data-change service publishes on
// bus channel 20) converted by the relay into the value records it writes,
// with points of all four tables booked from the sample point database.
// Each record is checked against what the package says: the records come
// for the booked points in package order, the key is the tag with the
// list's table code inserted, the JSON parses and carries that key, the
// code, the value text ("%f" for analog and accumulator values, the integer
// for digital and mix ones), the status bits and the booked description.
#include <rapidjson/document.h>
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/idl/RealTimeData.pb.h"
#include "realtime/CRcvRDWrtRdsThread.h"
#include "realtime/PackageReader.h"

namespace {

using vyx_service::CRcvRDWrtRdsThread;

// Addresses booked before the first input: sample points of each table,
// and points the database does not hold (booked with the description
// "null"), among them empty parts and texts that need escaping in JSON.
const char* const kRequest = R"(["S01.AI.1.T101","S01.AI.1.P102","S01.AI.1.F103","S01.AI.1.L104",)"
                             R"("S01.DI.2.Q1","S01.DI.2.Q2","S01.MI.3.M301","S01.PI.0.E401",)"
                             R"("S01.AI.2.T101","X.Y.1.Z","..3.","Q\"\\.\u0001\t.2.\u00e9"])";

void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "datachange_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The Redis key of a tag A.B.C in the list of table code `code`: A.B.N.C;
// empty when the tag is not of three parts.
std::string expectedKey(const std::string& tag, int code) {
    const size_t first = tag.find('.');
    if (first == std::string::npos) return std::string();
    const size_t second = tag.find('.', first + 1);
    if (second == std::string::npos || tag.find('.', second + 1) != std::string::npos)
        return std::string();
    return tag.substr(0, second + 1) + std::to_string(code) + tag.substr(second);
}

std::string fixedText(double value) {
    if (std::isnan(value)) return "nan";
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%f", value);
    return buf;
}

int tableCode(const std::string& table) {
    if (table == "accuml") return 0;
    if (table == "analog") return 1;
    if (table == "digital") return 2;
    if (table == "mix") return 3;
    return -1;
}

struct expected {
    std::string key;
    int code;
    std::string value;
    uint32_t worth;
    std::string desc;
};

// What the relay must write for one list of the package.
template <typename Records, typename TextOf>
void expectList(CRcvRDWrtRdsThread& relay, const Records& records, int code, bool digital,
                TextOf textOf, std::vector<expected>& out) {
    for (const auto& r : records) {
        if (tableCode(r.strtablename()) < 0) continue;
        std::string desc;
        if (!relay.lookupBookedPoint(r.strtablename(), r.strtagname(), desc)) continue;
        const std::string key = expectedKey(r.strtagname(), code);
        if (key.empty()) continue;
        const uint32_t worth =
            digital ? relay.getDigitalWorth(r.ustatus()) : relay.getAnalogWorth(r.ustatus());
        out.push_back(expected{key, code, textOf(r), worth, desc});
    }
}

void checkRecord(const CRcvRDWrtRdsThread::valueRecord& rec, const expected& want) {
    if (rec.key != want.key) fail("key", rec.key + " instead of " + want.key);
    rapidjson::Document doc;
    doc.Parse(rec.json.data(), rec.json.size());
    if (doc.HasParseError() || !doc.IsObject()) fail("JSON does not parse", rec.json);
    static const char* const kMembers[] = {"tagName",   "type",  "precision", "value",
                                           "timestamp", "worth", "desc"};
    if (doc.MemberCount() != 7) fail("member count", rec.json);
    auto member = doc.MemberBegin();
    for (const char* name : kMembers) {
        if (std::string(member->name.GetString(), member->name.GetStringLength()) != name)
            fail("member order", rec.json);
        ++member;
    }
    auto str = [&doc, &rec](const char* name) {
        const rapidjson::Value& v = doc[name];
        if (!v.IsString()) fail("not a string", std::string(name) + " in " + rec.json);
        return std::string(v.GetString(), v.GetStringLength());
    };
    if (str("tagName") != want.key) fail("tagName", rec.json);
    if (!doc["type"].IsInt() || doc["type"].GetInt() != want.code) fail("type", rec.json);
    if (!doc["precision"].IsInt() || doc["precision"].GetInt() != 3) fail("precision", rec.json);
    if (str("value") != want.value) fail("value", rec.json + " instead of " + want.value);
    if (!doc["timestamp"].IsInt64() || doc["timestamp"].GetInt64() <= 0)
        fail("timestamp", rec.json);
    if (!doc["worth"].IsUint() || doc["worth"].GetUint() != want.worth) fail("worth", rec.json);
    if (str("desc") != want.desc) fail("desc", rec.json + " instead of " + want.desc);
}

// A configuration directory whose platform.xml names the sample point
// database the build generates.
void useSamplePointDatabase() {
    char tmpl[] = "/tmp/qorvane-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp", tmpl);
    std::ofstream(std::string(tmpl) + "/platform.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><database>"
        << "<driver>QSQLITE</driver><path>" << QORVANE_BINARY_DIR << "/config/points.db</path>"
        << "</database></config>\n";
    ::setenv("QORVANE_CONFIG_DIR", tmpl, 1);
}

CRcvRDWrtRdsThread& bookedRelay() {
    static CRcvRDWrtRdsThread* relay = [] {
        useSamplePointDatabase();
        auto* r = new CRcvRDWrtRdsThread({});
        if (r->initialize() != 0) fail("initialize", "");
        r->dealJsonAddSub(kRequest);
        if (r->bookedPointCount() != 12) fail("booking", std::to_string(r->bookedPointCount()));
        return r;
    }();
    return *relay;
}

// Bytes the relay's own reader takes must be a package, read as the
// generated parser reads it, record for record and bit for bit.
void checkWireReading(const uint8_t* data, size_t size, const vyx_idlfile::SRealTimeDataPkg* pkg) {
    vyx_service::packageLists wire;
    if (!vyx_service::readPackageWire(reinterpret_cast<const char*>(data), size, wire)) return;
    if (pkg == nullptr) fail("read off the wire, yet not a package", "");
    vyx_service::packageLists want;
    vyx_service::readPackageParsed(*pkg, want);
    for (int l = 0; l < vyx_service::kPackageLists; ++l) {
        if (wire.list[l].size() != want.list[l].size()) fail("wire reading: count", "");
        for (size_t i = 0; i < wire.list[l].size(); ++i) {
            const vyx_service::packageRecord& a = wire.list[l][i];
            const vyx_service::packageRecord& b = want.list[l][i];
            if (a.table != b.table || a.tag != b.tag || a.status != b.status ||
                std::memcmp(&a.value, &b.value, sizeof a.value) != 0) {
                fail("wire reading: record", std::string(b.tag));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CRcvRDWrtRdsThread& relay = bookedRelay();
    std::vector<CRcvRDWrtRdsThread::valueRecord> records;
    const bool converted = relay.convertPackage(data, size, records);

    vyx_idlfile::SRealTimeDataPkg pkg;
    if (!pkg.ParseFromArray(data, static_cast<int>(size))) {
        if (converted || !records.empty()) fail("not a package, yet converted", "");
        checkWireReading(data, size, nullptr);
        return 0;
    }
    checkWireReading(data, size, &pkg);
    if (!converted) fail("a package, not converted", "");
    std::vector<expected> want;
    expectList(
        relay, pkg.stairtd(), 1, false,
        [](const vyx_idlfile::SAiRealTimeData& r) { return fixedText(r.fvalue()); }, want);
    expectList(
        relay, pkg.stdirtd(), 2, true,
        [](const vyx_idlfile::SDiRealTimeData& r) { return std::to_string(r.nvalue()); }, want);
    expectList(
        relay, pkg.stmirtd(), 3, true,
        [](const vyx_idlfile::SMiRealTimeData& r) { return std::to_string(r.nvalue()); }, want);
    expectList(
        relay, pkg.stpirtd(), 0, false,
        [](const vyx_idlfile::SPiRealTimeData& r) { return fixedText(r.dvalue()); }, want);
    if (records.size() != want.size())
        fail("record count",
             std::to_string(records.size()) + " instead of " + std::to_string(want.size()));
    for (size_t i = 0; i < records.size(); ++i)
        checkRecord(records[i], want[i]);
    return 0;
}
