#include "realtime/PackageConverter.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "common/WallClock.h"
#include "common/WebSrvConst.h"
#include "message/CRealDataSubJson.h"
#include "message/ValueJson.h"
#include "platform/PlatformLog.h"
#include "platform/idl/RealTimeData.pb.h"
#include "realtime/PackageWire.h"
#include "realtime/WireText.h"
#include "redis/RedisRespFormat.h"

namespace vyx_service {
namespace {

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

// The table code of each list, in list order.
constexpr int kListCode[kPackageLists] = {1, 2, 3, 0};
// Whether a list's values are written as "%f" text (analog, accumulator) or
// as decimal integers.
constexpr bool kListFixed[kPackageLists] = {true, false, false, true};

// SET <key> <json>, then PUBLISH <topic> <key>: the bytes hiredis's
// formatting gives. Returns where key and JSON lie in `out`.
textRange appendValueCommands(CWireText& out, std::string_view key, std::string_view json) {
    textRange at{};
    out.append("*3\r\n$3\r\nSET\r\n");
    appendRespHeader(out, '$', key.size());
    at.keyOff = static_cast<uint32_t>(out.size());
    at.keyLen = static_cast<uint32_t>(key.size());
    out.append(key);
    out.append("\r\n");
    appendRespHeader(out, '$', json.size());
    at.jsonOff = static_cast<uint32_t>(out.size());
    at.jsonLen = static_cast<uint32_t>(json.size());
    out.append(json);
    out.append("\r\n");
    const char* argv[3] = {"PUBLISH", NOTICE_WEB_TOPIC.data(), key.data()};
    const size_t argvlen[3] = {7, NOTICE_WEB_TOPIC.size(), key.size()};
    appendRespCommand(out, 3, argv, argvlen);
    return at;
}

// A number's text, made in place: "%f" when `fixed`, else decimal. The
// buffer has room for a loose copy of the longest text.
struct valueText {
    char buf[kFixed6MaxChars + kWireSlack];
    size_t size = 0;
    valueText(double number, bool fixed) {
        size =
            fixed
                ? formatFixed6(buf, number)
                : static_cast<size_t>(
                      std::to_chars(buf, buf + kFixed6MaxChars, static_cast<int64_t>(number)).ptr -
                      buf);
    }
};

// The part of every value's JSON that depends on the batch only: the
// value's closing quote to the worth's label. Room for a loose copy.
struct batchStamp {
    char buf[64 + kWireSlack];
    size_t size = 0;
    explicit batchStamp(int64_t timestamp) {
        // The value's closing quote, then the labels the JSON writer uses.
        char* p = buf;
        *p++ = '"';
        std::memcpy(p, kJsonTimestampLabel.data(), kJsonTimestampLabel.size());
        p = std::to_chars(p + kJsonTimestampLabel.size(), p + 40, timestamp).ptr;
        std::memcpy(p, kJsonWorthLabel.data(), kJsonWorthLabel.size());
        size = static_cast<size_t>(p + kJsonWorthLabel.size() - buf);
    }
};

// The parts of a booked value's SET and PUBLISH that are the same for
// every point (realtime/ValueBook.h), with room for loose copies.
struct commonParts {
    char set[16 + kWireSlack] = {};
    size_t setLen = 0;
    char publish[64 + kWireSlack] = {};
    size_t publishLen = 0;
    commonParts() {
        static constexpr std::string_view kSet = "*3\r\n$3\r\nSET\r\n";
        std::memcpy(set, kSet.data(), kSet.size());
        setLen = kSet.size();
        std::string publishHead("\r\n*3\r\n$7\r\nPUBLISH\r\n");
        appendRespHeader(publishHead, '$', NOTICE_WEB_TOPIC.size());
        publishHead.append(NOTICE_WEB_TOPIC).append("\r\n");
        std::memcpy(publish, publishHead.data(), publishHead.size());
        publishLen = publishHead.size();
    }
};
const commonParts& sharedParts() {
    static const commonParts parts;
    return parts;
}

// SET and PUBLISH of a booked value from the point's fixed texts and the
// batch's stamp: the bytes appendValueJson and appendValueCommands give,
// every part copied in whole blocks (realtime/WireText.h). The value's
// text is a number's and never needs escaping. Returns where key and JSON
// lie in `out`.
textRange appendBookedCommands(CWireText& out, const valueRef& v, const char* fixed,
                               CValueBook::pointText t, const batchStamp& stamp,
                               const commonParts& common) {
    const valueText value(v.number, v.fixed);
    char worth[16 + kWireSlack];
    const size_t worthSize =
        static_cast<size_t>(std::to_chars(worth, worth + 16, v.worth).ptr - worth);
    const size_t jsonSize = size_t{t.headLen} + value.size + stamp.size + worthSize + t.tailLen;
    // The JSON's length takes at most 20 digits and \r\n.
    const size_t most =
        common.setLen + t.leadLen + 22 + jsonSize + common.publishLen + t.publishLen;
    char* const start = out.extend(most);
    char* p = start;
    copyLoose(p, common.set, common.setLen);
    p += common.setLen;
    copyLoose(p, fixed, t.leadLen);
    p += t.leadLen;
    textRange at{};
    at.keyOff = static_cast<uint32_t>(p - 3 - t.keyLen - out.data());
    at.keyLen = t.keyLen;
    p = std::to_chars(p, p + 20, jsonSize).ptr;
    *p++ = '\r';
    *p++ = '\n';
    at.jsonOff = static_cast<uint32_t>(p - out.data());
    at.jsonLen = static_cast<uint32_t>(jsonSize);
    const char* const head = fixed + t.leadLen;
    copyLoose(p, head, t.headLen);
    p += t.headLen;
    copyLoose(p, value.buf, value.size);
    p += value.size;
    copyLoose(p, stamp.buf, stamp.size);
    p += stamp.size;
    std::memcpy(p, worth, 16);
    p += worthSize;
    const char* const tail = head + t.headLen;
    copyLoose(p, tail, t.tailLen);
    p += t.tailLen;
    copyLoose(p, common.publish, common.publishLen);
    p += common.publishLen;
    copyLoose(p, tail + t.tailLen, t.publishLen);
    p += t.publishLen;
    out.setSize(out.size() + static_cast<size_t>(p - start));
    return at;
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
    uint32_t digital[32] = {};
    uint32_t analog[32] = {};
    for (const auto& e : kDigitalMasks)
        digital[e[0]] = static_cast<uint32_t>(e[1]);
    for (const auto& e : kAnalogMasks)
        analog[e[0]] = static_cast<uint32_t>(e[1]);
    fillByteTable(digital, m_arrDigitalByByte);
    fillByteTable(analog, m_arrAnalogByByte);
}

void CPackageConverter::fillByteTable(const uint32_t (&masks)[32], byteTable& table) {
    for (int part = 0; part < 4; ++part) {
        for (uint32_t value = 0; value < 256; ++value) {
            uint32_t worth = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if ((value >> bit & 1u) != 0) worth |= masks[8 * part + bit];
            }
            table[part][value] = worth;
        }
    }
}

bool CPackageConverter::read(const char* data, uint64_t size) {
    m_pData = data;
    m_ullSize = size;
    m_bMarked = false;
    m_bRejected = false;
    m_objLists.clear();
    // Packages come in the platform writer's encoding and are read off the
    // bytes; any other encoding is left to the generated parser, whose
    // verdict then decides. Neither takes more than 2 GiB.
    m_bWire = size <= static_cast<uint64_t>(INT32_MAX) &&
              scanPackageWire(data, static_cast<size_t>(size), m_vecRuns, m_arrCount);
    return m_bWire || readParsed();
}

bool CPackageConverter::readParsed() {
    m_bWire = false;
    m_vecRuns.clear();
    if (!m_ptrPkg) m_ptrPkg = std::make_unique<vyx_idlfile::SRealTimeDataPkg>();
    vyx_idlfile::SRealTimeDataPkg& pkg = *m_ptrPkg;  // parsing clears it; its memory is kept
    if (m_ullSize > static_cast<uint64_t>(INT32_MAX) ||
        !pkg.ParseFromArray(m_pData, static_cast<int>(m_ullSize))) {
        m_objLists.clear();
        for (size_t& c : m_arrCount)
            c = 0;
        LOG_WARN("解析实时变化数据包失败");
        return false;
    }
    readPackageParsed(pkg, m_objLists);
    for (int l = 0; l < kPackageLists; ++l)
        m_arrCount[l] = m_objLists.list[l].size();
    return true;
}

void CPackageConverter::convertList(packageList which, const CValueBook& book, valueBatch& batch) {
    if (m_bRejected) return;
    if (!m_bMarked) {
        m_bMarked = true;
        m_nValuesMark = batch.values.size();
        m_nTextMark = batch.text.size();
        m_nMadeMark = batch.made.size();
        // At most one value per record: grown once, not by doubling (a
        // batch's memory is then kept for the next package).
        size_t records = 0;
        for (const size_t count : m_arrCount)
            records += count;
        batch.values.reserve(batch.values.size() + records);
    }
    if (!m_bWire) {
        const std::vector<packageRecord>& records = m_objLists.list[which];
        size_t i = 0;
        convertRecords(which, book, batch, [&](packageRecord& r) {
            if (i == records.size()) return false;
            r = records[i++];
            return true;
        });
        return;
    }
    // Off the bytes: the records of this list's runs, one after the other.
    const char* const data = m_pData;
    auto run = m_vecRuns.cbegin();
    const auto runsEnd = m_vecRuns.cend();
    const char* p = nullptr;
    const char* end = nullptr;
    bool declined = false;
    convertRecords(which, book, batch, [&](packageRecord& r) {
        while (p == end) {
            while (run != runsEnd && run->list != which)
                ++run;
            if (run == runsEnd) return false;
            p = data + run->begin;
            end = data + run->end;
            ++run;
        }
        if (wire::readNextRecord(p, end, which, r)) return true;
        declined = true;
        return false;
    });
    if (!declined) return;
    // A record the writer's encoding does not explain: the generated parser
    // reads the package, and every list of it converted so far is converted
    // again from the parsed lists.
    batch.values.resize(m_nValuesMark);
    batch.text.resize(m_nTextMark);
    batch.made.resize(m_nMadeMark);
    if (!readParsed()) {
        m_bRejected = true;
        return;
    }
    for (int l = 0; l <= which; ++l)
        convertList(static_cast<packageList>(l), book, batch);
}

inline void CPackageConverter::convertRecord(packageList which, const CValueBook& book,
                                             valueBatch& batch, const packageRecord& r, int code,
                                             uint64_t hash) const {
    const CPointIndex::entry* found = book.index().find(code, r.tag, hash);
    if (found == nullptr) return;  // not booked
    const int type = kListCode[which];
    if (found->direct == 0 || code != type) {
        convertMade(which, book, batch, r, found->slot);
        return;
    }
    // Key and JSON come from the point's fixed parts when encoded. The
    // record is written in place: made elsewhere and copied, its narrow
    // fields would be read back wide before they are stored.
    valueRef& v = batch.values.emplace_back();
    v.number = r.value;
    v.worth = listWorth(which, r.status);
    v.slot = found->slot;
    v.booked = true;
    v.fixed = kListFixed[which];
}

template <typename Next>
void CPackageConverter::convertRecords(packageList which, const CValueBook& book, valueBatch& batch,
                                       Next next) {
    const CPointIndex& index = book.index();
    // The records go in groups: first each one's read and hashed, with the
    // index entry its look-up needs fetched meanwhile, then the look-ups,
    // which then mostly find their entries in the cache.
    constexpr size_t kGroup = 16;
    packageRecord records[kGroup];
    int codes[kGroup];
    uint64_t hashes[kGroup];
    for (;;) {
        size_t n = 0;
        while (n < kGroup && next(records[n])) {
            codes[n] = tableCodeOf(records[n].table);
            if (codes[n] >= 0) {
                hashes[n] = index.hashOf(codes[n], records[n].tag);
                index.prefetch(hashes[n]);
            }
            ++n;
        }
        for (size_t k = 0; k < n; ++k) {
            if (codes[k] >= 0) convertRecord(which, book, batch, records[k], codes[k], hashes[k]);
        }
        if (n < kGroup) return;
    }
}

void CPackageConverter::convertMade(packageList which, const CValueBook& book, valueBatch& batch,
                                    const packageRecord& r, uint32_t slot) const {
    // A record in another table's list, or a tag not of three parts.
    const int type = kListCode[which];
    tiloItem item;
    if (!makeTiloItem(item, std::string(r.tag), type)) return;
    item.timestamp = batch.timestamp;
    item.desc.assign(book.desc(slot));
    item.worth = listWorth(which, r.status);
    if (kListFixed[which]) {
        appendFixed6(item.value, r.value);
    } else {
        appendJsonInt(item.value, static_cast<int64_t>(r.value));
    }
    std::string json;
    if (!CRealDataSubJson().tiloItemToJson(item, json)) return;
    addMade(batch, item.tagName, json);
}

void CPackageConverter::addMade(valueBatch& batch, const std::string& key,
                                const std::string& json) {
    const size_t keyOff = batch.text.size();
    batch.text.append(key);
    const size_t jsonOff = batch.text.size();
    batch.text.append(json);
    batch.values.push_back(madeValue(static_cast<uint32_t>(batch.made.size())));
    batch.made.push_back(textRange{static_cast<uint32_t>(keyOff), static_cast<uint32_t>(key.size()),
                                   static_cast<uint32_t>(jsonOff),
                                   static_cast<uint32_t>(json.size())});
}

size_t CPackageConverter::encode(const CValueBook& book, valueBatch& batch,
                                 std::vector<uint8_t>& slotSent, std::vector<textRange>* written) {
    size_t firstSent = 0;
    batch.commands.clear();
    const batchStamp stamp(batch.timestamp);
    const commonParts& parts = sharedParts();
    // Under overload most values are superseded: the live ones are together
    // (the coalescing listed them, or they are copied here in one pass in
    // order), so that the texts of those a few places ahead can be fetched
    // while one is written; the points' texts lie all over the book.
    std::vector<valueRef>& live = batch.liveValues;
    if (!batch.liveListed) {
        live.clear();
        for (const valueRef& v : batch.values) {
            if (!v.superseded) live.push_back(v);
        }
    }
    constexpr size_t kTextAhead = 4;
    const size_t liveCount = live.size();
    for (size_t n = 0; n < liveCount; ++n) {
        const valueRef& v = live[n];
        if (n + 2 * kTextAhead < liveCount && live[n + 2 * kTextAhead].booked) {
            __builtin_prefetch(book.textOffsetAt(live[n + 2 * kTextAhead].slot));
        }
        if (n + kTextAhead < liveCount && live[n + kTextAhead].booked) {
            // The lengths and some 200 bytes of texts.
            const char* const at =
                book.textAt(live[n + kTextAhead].slot) - sizeof(CValueBook::pointText);
            for (int line = 0; line < 4; ++line)
                __builtin_prefetch(at + 64 * line);
        }
        if (!v.booked) {
            // Key and JSON were made at conversion, in the batch's text.
            const textRange& m = batch.made[v.slot];
            const textRange at = appendValueCommands(
                batch.commands, std::string_view(batch.text).substr(m.keyOff, m.keyLen),
                std::string_view(batch.text).substr(m.jsonOff, m.jsonLen));
            if (written != nullptr) written->push_back(at);
            continue;
        }
        const textRange at = appendBookedCommands(batch.commands, v, book.textAt(v.slot),
                                                  book.text(v.slot), stamp, parts);
        if (written != nullptr) written->push_back(at);
        firstSent += slotSent[v.slot] == 0 ? 1 : 0;
        slotSent[v.slot] = 1;
    }
    return firstSent;
}

}  // namespace vyx_service
