#include "realtime/PackageConverter.h"

#include <climits>

#include "common/WallClock.h"
#include "common/WebSrvConst.h"
#include "message/CRealDataSubJson.h"
#include "message/ValueJson.h"
#include "platform/PlatformLog.h"
#include "platform/idl/RealTimeData.pb.h"
#include "redis/RedisRespFormat.h"

namespace vyx_service {
namespace {

uint32_t translateStatus(uint32_t status, const uint32_t (&masks)[32]) {
    uint32_t worth = 0;
    for (int bit = 0; status != 0; ++bit, status >>= 1) {
        if ((status & 1u) != 0) worth |= masks[bit];
    }
    return worth;
}

// Platform status bit -> web status bits.
constexpr int kDigitalMasks[][2] = {
    {1, 0x4},       {2, 0x2},       {3, 0x80},       {4, 0x40},       {5, 0x20000},
    {6, 0x40000},   {7, 0x4000000}, {8, 0x1},        {9, 0x2000000},  {10, 0x400},
    {11, 0x200},    {12, 0x80000},  {13, 0x100000},  {14, 0x200000},  {15, 0x80000},
    {16, 0x100000}, {17, 0x200000}, {18, 0x80000},   {19, 0x100000},  {20, 0x200000},
    {21, 0x400000}, {22, 0x800000}, {23, 0x1000000}, {28, 0x8000000},
};
constexpr int kAnalogMasks[][2] = {
    {1, 0x1},        {2, 0x2},      {3, 0x4},       {4, 0x8},       {5, 0x10},      {6, 0x20},
    {7, 0x40},       {8, 0x80},     {9, 0x100},     {10, 0x200},    {11, 0x400},    {12, 0x800},
    {13, 0x1000},    {14, 0x800},   {15, 0x1000},   {16, 0x800},    {17, 0x1000},   {18, 0x20000},
    {19, 0x40000},   {20, 0x80000}, {21, 0x100000}, {22, 0x200000}, {23, 0x80000},  {24, 0x100000},
    {25, 0x200000},  {26, 0x80000}, {27, 0x100000}, {28, 0x200000}, {29, 0x400000}, {30, 0x800000},
    {31, 0x1000000},
};

// The table code of each list, in list order, and whether its status word
// reads as a digital point's.
constexpr int kListCode[kPackageLists] = {1, 2, 3, 0};
constexpr bool kListDigital[kPackageLists] = {false, true, true, false};

// SET <key> <json>, then PUBLISH <topic> <key>: the bytes hiredis's
// formatting gives, written here so that key and JSON are copied once.
// Points the value's key and JSON ranges at the encoded bytes.
void appendValueCommands(std::string& out, valueRef& v, std::string_view key,
                         std::string_view json) {
    out.append("*3\r\n$3\r\nSET\r\n", 13);
    appendRespHeader(out, '$', key.size());
    v.keyOff = static_cast<uint32_t>(out.size());
    v.keyLen = static_cast<uint32_t>(key.size());
    out.append(key).append("\r\n", 2);
    appendRespHeader(out, '$', json.size());
    v.jsonOff = static_cast<uint32_t>(out.size());
    v.jsonLen = static_cast<uint32_t>(json.size());
    out.append(json).append("\r\n", 2);
    const char* argv[3] = {"PUBLISH", NOTICE_WEB_TOPIC.data(), key.data()};
    const size_t argvlen[3] = {7, NOTICE_WEB_TOPIC.size(), key.size()};
    appendRespCommand(out, 3, argv, argvlen);
}

}  // namespace

bool makeTiloItem(tiloItem& item, const std::string& tag, int type) {
    if (!splitsIntoThree(tag)) {
        LOG_ERROR("实时数据点标签格式错误 %s", tag.c_str());
        return false;
    }
    item.tagName = pointKeyOf(tag, type);
    item.type = type;
    item.precision = kValuePrecision;
    item.timestamp = wallClockMs();
    return true;
}

CPackageConverter::CPackageConverter() {
    fillStatusTables();
}

CPackageConverter::~CPackageConverter() = default;

void CPackageConverter::fillStatusTables() {
    for (uint32_t& m : m_arrDigitalMask)
        m = 0;
    for (uint32_t& m : m_arrAnalogMask)
        m = 0;
    for (const auto& e : kDigitalMasks)
        m_arrDigitalMask[e[0]] = static_cast<uint32_t>(e[1]);
    for (const auto& e : kAnalogMasks)
        m_arrAnalogMask[e[0]] = static_cast<uint32_t>(e[1]);
}

uint32_t CPackageConverter::analogWorth(uint32_t status) const {
    return translateStatus(status, m_arrAnalogMask);
}

uint32_t CPackageConverter::digitalWorth(uint32_t status) const {
    return translateStatus(status, m_arrDigitalMask);
}

bool CPackageConverter::read(const char* data, uint64_t size) {
    // Packages come in the platform writer's encoding and are read off the
    // bytes; any other encoding is left to the generated parser, whose
    // verdict then decides. Neither takes more than 2 GiB.
    const bool fits = size <= static_cast<uint64_t>(INT32_MAX);
    if (fits && readPackageWire(data, static_cast<size_t>(size), m_objLists)) return true;
    if (!m_ptrPkg) m_ptrPkg = std::make_unique<vyx_idlfile::SRealTimeDataPkg>();
    vyx_idlfile::SRealTimeDataPkg& pkg = *m_ptrPkg;  // parsing clears it; its memory is kept
    if (!fits || !pkg.ParseFromArray(data, static_cast<int>(size))) {
        m_objLists.clear();
        LOG_WARN("解析实时变化数据包失败");
        return false;
    }
    readPackageParsed(pkg, m_objLists);
    return true;
}

void CPackageConverter::convertList(packageList which, const CValueBook& book,
                                    valueBatch& batch) const {
    const std::vector<packageRecord>& records = m_objLists.list[which];
    const int type = kListCode[which];
    const bool digitalStatus = kListDigital[which];
    const CPointIndex& index = book.index();
    const bool fixed = type == 1 || type == 0;  // analog and accumulator: "%f"
    // The records go in groups: first every tag's hash, with the index
    // entry its look-up needs fetched meanwhile, then the look-ups, which
    // then mostly find their entries in the cache.
    constexpr size_t kGroup = 32;
    int codes[kGroup] = {};
    uint64_t hashes[kGroup] = {};
    const size_t count = records.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t j = i % kGroup;
        if (j == 0) {
            for (size_t k = 0; k < kGroup && i + k < count; ++k) {
                const packageRecord& ahead = records[i + k];
                codes[k] = tableCodeOf(ahead.table);
                if (codes[k] < 0) continue;
                hashes[k] = index.hashOf(codes[k], ahead.tag);
                index.prefetch(hashes[k]);
            }
        }
        const packageRecord& r = records[i];
        const int code = codes[j];
        if (code < 0) continue;
        const CPointIndex::entry* found = index.find(code, r.tag, hashes[j]);
        if (found == nullptr) continue;  // not booked
        const uint32_t worth = digitalStatus ? digitalWorth(r.status) : analogWorth(r.status);
        if (found->direct != 0 && code == type) {
            // Key and JSON come from the point's fixed parts when encoded.
            batch.values.push_back(bookedValue(r.value, worth, fixed, found->slot));
            continue;
        }
        // A record in another table's list, or a tag not of three parts.
        tiloItem item;
        if (!makeTiloItem(item, std::string(r.tag), type)) continue;
        item.timestamp = batch.timestamp;
        item.desc = book.desc(found->slot);
        item.worth = worth;
        if (fixed) {
            appendFixed6(item.value, r.value);
        } else {
            appendJsonInt(item.value, static_cast<int64_t>(r.value));
        }
        std::string json;
        if (!CRealDataSubJson().tiloItemToJson(item, json)) continue;
        addMade(batch, item.tagName, json);
    }
}

void CPackageConverter::addMade(valueBatch& batch, const std::string& key,
                                const std::string& json) {
    const size_t keyOff = batch.text.size();
    batch.text.append(key);
    const size_t jsonOff = batch.text.size();
    batch.text.append(json);
    batch.values.push_back(
        madeValue(static_cast<uint32_t>(keyOff), static_cast<uint32_t>(key.size()),
                  static_cast<uint32_t>(jsonOff), static_cast<uint32_t>(json.size())));
}

void CPackageConverter::encode(const CValueBook& book, valueBatch& batch,
                               std::vector<uint8_t>& slotSent) {
    batch.commands.clear();
    std::string value;
    std::string json;
    // The points' texts lie all over the book: those of the values a few
    // places ahead are fetched while this one is written.
    constexpr size_t kTextAhead = 4;
    const size_t count = batch.values.size();
    for (size_t i = 0; i < count; ++i) {
        valueRef& v = batch.values[i];
        if (i + 2 * kTextAhead < count && batch.values[i + 2 * kTextAhead].booked) {
            __builtin_prefetch(&book.text(batch.values[i + 2 * kTextAhead].slot));
        }
        if (i + kTextAhead < count) {
            const valueRef& ahead = batch.values[i + kTextAhead];
            if (ahead.booked && !ahead.superseded) __builtin_prefetch(book.textAt(ahead.slot));
        }
        if (v.superseded) continue;
        if (!v.booked) {
            // Key and JSON were made at conversion, in the batch's text.
            appendValueCommands(batch.commands, v,
                                std::string_view(batch.text).substr(v.keyOff, v.keyLen),
                                std::string_view(batch.text).substr(v.jsonOff, v.jsonLen));
            continue;
        }
        value.clear();
        if (v.fixed) {
            appendFixed6(value, v.number);
        } else {
            appendJsonInt(value, static_cast<int64_t>(v.number));
        }
        const CValueBook::pointText& t = book.text(v.slot);
        const std::string_view fixed = book.fixedText(v.slot);
        json.clear();
        appendValueJson(json, fixed.substr(t.keyLen, t.headLen), fixed.substr(t.keyLen + t.headLen),
                        value, batch.timestamp, v.worth);
        slotSent[v.slot] = 1;
        appendValueCommands(batch.commands, v, fixed.substr(0, t.keyLen), json);
    }
}

}  // namespace vyx_service
