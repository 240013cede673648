/*
 * Makes points change and produces alarms and events, all drawn from one seeded generator. The
 * constructor lists the points of the real-time database with a range for each; the thread then
 * wakes once per tick, clears status bits that are due, changes points in batches and adds the
 * alarms and events the rates call for. The simulator's mutex guards all this state and is taken
 * before the database's lock. It is released between slices of a large tick so that other callers
 * get in. A single step by hand is possible while no thread runs.
 */
#include "platform/local/Simulator.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <utility>

#include "platform/PlatformLog.h"
#include "platform/local/AlarmService.h"
#include "platform/local/EventService.h"
#include "platform/local/LimitText.h"
#include "platform/local/LocalPlatform.h"
#include "platform/local/PointDatabase.h"
#include "platform/local/RealTimeDb.h"

namespace vyx_platform {
namespace local {
namespace {

// Highest accepted rates: far beyond what a demo needs; benchmarks offer
// millions of changes per second. A tick is cut into slices, so stop()
// stays prompt at any rate.
constexpr int kMaxPointsPerSecond = 10000000;
constexpr int kMaxTickMs = 1000;          // longest simulator tick
constexpr uint64_t kSliceChanges = 2048;  // point changes per hold of the lock
// Point changes per hold of the real-time database's lock: its other users
// (point.set, subscriptions) wait for at most this many.
constexpr uint64_t kBatchChanges = 64;
constexpr size_t kEntryAhead = 8;  // changes ahead whose database entry is fetched
constexpr int kMaxPerMinute = 60000;

constexpr uint32_t kStatusBits[] = {1u << 3, 1u << 8};  // bits the simulator sets and clears
constexpr double kStatusChance = 0.03;                  // per point change
constexpr int kStatusMinMs = 2000;                      // a set bit stays 2..10 s
constexpr int kStatusMaxMs = 10000;
constexpr double kAccumulatorRollover = 1e9;  // a meter wraps to 0 beyond this

// Reads one rate; a negative value gives the default, a too large one the maximum.
int rateFromPlatform(const char* key, int fallback, int maximum) {
    const int rate = platformInt("simulator", key, fallback);
    if (rate < 0) {
        LOG_WARN("platform.xml simulator/%s 不能为负数(%d), 使用缺省值 %d", key, rate, fallback);
        return fallback;
    }
    if (rate > maximum) {
        LOG_WARN("platform.xml simulator/%s 过大(%d), 使用上限 %d", key, rate, maximum);
        return maximum;
    }
    // Zero is accepted and turns that kind of action off, because no tick then finds any due.
    return rate;
}

// Strict unsigned decimal (surrounding blanks allowed); false for anything else.
bool parseSeed(const std::string& text, uint64_t& seed) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    const size_t last = text.find_last_not_of(" \t\r\n");
    const std::string digits = text.substr(first, last - first + 1);
    // Checked before the conversion because strtoull accepts a sign and would turn "-1" into a
    // huge seed.
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull reports an overflow through errno but never resets it, so an older error would look
    // like one. With this, 18446744073709551616 is refused.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
    if (errno == ERANGE || end == nullptr || *end != '\0') return false;
    seed = value;
    return true;
}

// Turns three bytes into four characters. Missing bytes at the end count as 0, and '=' replaces
// the characters that would hold nothing but them: 16 bytes give five full groups and one byte
// over, so 24 characters ending in "==".
std::string base64(const unsigned char* data, size_t size) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
        const uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
        out += kAlphabet[(triple >> 18) & 0x3f];
        out += kAlphabet[(triple >> 12) & 0x3f];
        out += i + 1 < size ? kAlphabet[(triple >> 6) & 0x3f] : '=';
        out += i + 2 < size ? kAlphabet[triple & 0x3f] : '=';
    }
    return out;
}

// Station number of a tag "S03.AI.T101" (3); 0 when the tag has none.
int stationOf(const std::string& tag) {
    // Without a dot, find returns npos and the whole tag is searched.
    const std::string head = tag.substr(0, tag.find('.'));
    const size_t digit = head.find_first_of("0123456789");
    if (digit == std::string::npos) return 0;
    return std::atoi(head.c_str() + digit);
}

std::string format(const char* fmt, double value) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

// Wall-clock time for the time stamps of alarms and events. The ticks are paced by the steady
// clock instead, which does not jump when the system time is set.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Descriptions of all points by (table code, tag); empty when the point
// database cannot be read.
std::map<std::pair<int, std::string>, std::string> loadDescriptions() {
    std::map<std::pair<int, std::string>, std::string> out;
    static std::atomic<unsigned> seq{0};
    const QString connName = QStringLiteral("qv_sim_desc_%1").arg(++seq);
    QString error;
    if (!openPointDatabase(connName, error)) {
        LOG_WARN("模拟器无法读取点描述(%s): %s", pointDatabasePath().c_str(),
                 error.toStdString().c_str());
        return out;
    }
    {
        QSqlDatabase db = QSqlDatabase::database(connName, false);
        for (int code = 0; code < POINT_TABLE_COUNT; ++code) {
            QSqlQuery query(db);
            query.setForwardOnly(true);
            // A table that cannot be read this way only loses its descriptions; label then shows
            // the tag instead.
            if (!query.exec(QStringLiteral("SELECT TAG_NAME, DESCRIPTION FROM ") +
                            QString::fromLatin1(pointTableName(code)))) {
                LOG_WARN("模拟器读取表%s的点描述失败: %s", pointTableName(code),
                         query.lastError().text().toStdString().c_str());
                continue;
            }
            while (query.next()) {
                out[{code, query.value(0).toString().toStdString()}] =
                    query.value(1).toString().toStdString();
            }
        }
    }
    closePointDatabase(connName);
    return out;
}

}  // namespace

simulatorConfig simulatorConfigFromPlatform() {
    simulatorConfig cfg;
    cfg.enabled = platformBool("simulator", "enabled", false);
    cfg.pointsPerSecond =
        rateFromPlatform("points_per_second", cfg.pointsPerSecond, kMaxPointsPerSecond);
    cfg.alarmsPerMinute = rateFromPlatform("alarms_per_minute", cfg.alarmsPerMinute, kMaxPerMinute);
    cfg.eventsPerMinute = rateFromPlatform("events_per_minute", cfg.eventsPerMinute, kMaxPerMinute);
    const int tickMs = platformInt("simulator", "tick_ms", cfg.tickMs);
    // Unlike a rate that is too high, a tick out of range is not cut to the limit but replaced by
    // the default.
    if (tickMs < 1 || tickMs > kMaxTickMs) {
        LOG_WARN("platform.xml simulator/tick_ms 无效(%d，应为1到%d), 使用缺省值 %d", tickMs,
                 kMaxTickMs, cfg.tickMs);
    } else {
        cfg.tickMs = tickMs;
    }
    cfg.leavePrefix = platformString("simulator", "leave_prefix", "");
    const std::string seedText = platformString("simulator", "seed", "");
    if (!seedText.empty()) {
        cfg.hasSeed = parseSeed(seedText, cfg.seed);
        if (!cfg.hasSeed) {
            LOG_ERROR("platform.xml simulator/seed 不是非负整数(%s), 使用随机种子",
                      seedText.c_str());
        }
    }
    cfg.domainId = platformInt("node", "domain_id", cfg.domainId);
    cfg.appId = platformInt("node", "app_id", cfg.appId);
    return cfg;
}

CSimulator::CSimulator(const simulatorConfig& config) : m_config(config) {
    const auto descriptions = loadDescriptions();
    RealTimeDb& db = RealTimeDb::instance();
    for (int code = 0; code < POINT_TABLE_COUNT; ++code) {
        std::vector<std::string> tags = db.tagsOf(code);
        std::sort(tags.begin(), tags.end());  // a fixed order keeps seeded runs repeatable
        for (const std::string& tag : tags) {
            // The test for an empty prefix is needed because comparing zero characters would match
            // every tag.
            if (!m_config.leavePrefix.empty() &&
                tag.compare(0, m_config.leavePrefix.size(), m_config.leavePrefix) == 0) {
                continue;  // left to hand control
            }
            PointState state;
            if (!db.getPoint(pointTableName(code), tag, state)) continue;
            // The entry is kept because it never moves, so a change needs no lookup by tag. The
            // range stays 0..0 until the switch below sets it.
            point p{code, db.findPoint(code, tag), state.value, 0.0, 0.0, tag, ""};
            auto d = descriptions.find({code, tag});
            if (d != descriptions.end()) p.description = d->second;
            switch (code) {
                case POINT_ANALOG: {
                    // A band of ±20 % around the initial value (0..1 around 0);
                    // quantities that start non-negative stay non-negative.
                    const double band = p.nominal != 0.0 ? std::fabs(p.nominal) * 0.2 : 1.0;
                    // An initial value of 50 gives 40..60, 0 gives 0..1 and -10 gives -12..-8.
                    p.low = p.nominal >= 0.0 ? std::max(0.0, p.nominal - band) : p.nominal - band;
                    p.high = p.nominal + band;
                    break;
                }
                case POINT_MIX:
                    p.low = 0.0;
                    // The range has at least the four states 0..3 and grows to take in a higher
                    // initial value: 5 gives 0..5.
                    p.high = std::max(3.0, p.nominal);
                    break;
                case POINT_DIGITAL:
                    p.high = 1.0;
                    break;
                default:  // accumulator: counts up from its initial value
                    p.low = p.nominal;
                    p.high = kAccumulatorRollover;
                    break;
            }
            m_vecPoint.push_back(std::move(p));
        }
    }
    if (m_vecPoint.empty()) LOG_WARN("实时库中没有点，模拟器只产生报警和事件");
    // One flag per point: 1 while a clear of one of its status bits is waiting in the wheel.
    m_vecClearPending.assign(m_vecPoint.size(), 0);
    // A clear is due at most kStatusMaxMs after it was set: one slot per
    // tick of that span, and one more, so that no two pending due ticks
    // share a slot.
    const size_t tickMs = static_cast<size_t>(std::max(1, m_config.tickMs));
    // With a tick of 100 ms this makes 102 slots, while a clear is due at most 100 ticks ahead.
    m_vecClearWheel.resize(static_cast<size_t>(kStatusMaxMs) / tickMs + 2);
    uint64_t seed = m_config.seed;
    if (!m_config.hasSeed) {
        std::random_device device;
        seed = (static_cast<uint64_t>(device()) << 32) ^ device() ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // Spreads the one seed over the four state words with SplitMix64. The generator would stay at
    // zero for ever if all four words were zero. That cannot happen here: the mixing steps are
    // invertible and their four inputs differ, so at most one word can be zero, even for seed 0.
    uint64_t mix = seed;
    for (uint64_t& word : m_arrRng) {
        uint64_t z = (mix += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
    }
    // Keeps the seed in use, drawn or configured, so that start can log it and a run can be
    // repeated with it.
    m_config.seed = seed;
}

CSimulator::~CSimulator() {
    // The thread works on this object's members, so it must have ended before they are destroyed.
    stop();
}

void CSimulator::start() {
    vyx_service::CMutexLock lock(m_mutex);
    // A second start while the thread exists does nothing.
    if (m_thread.joinable()) return;
    // Reset here so that the simulator can be started again after a stop.
    m_bStop = false;
    m_thread = std::thread([this] { run(); });
    LOG_INFO("模拟器已启动：每秒%d个点变化，每分钟%d条报警，每分钟%d条事件，随机种子%llu",
             m_config.pointsPerSecond, m_config.alarmsPerMinute, m_config.eventsPerMinute,
             static_cast<unsigned long long>(m_config.seed));
}

void CSimulator::stop() {
    std::thread thread;
    {
        vyx_service::CMutexLock lock(m_mutex);
        if (!m_thread.joinable()) return;
        m_bStop = true;
        // The thread is moved out under the mutex but joined with it free, because the thread
        // needs the mutex to see the stop flag and leave its loop. With m_thread empty, running is
        // false from here on.
        thread = std::move(m_thread);
    }
    m_cv.notify_all();
    thread.join();
    const simulatorStats s = stats();
    LOG_INFO("模拟器已停止：%llu次点变化，%llu条报警，%llu条事件", s.pointChanges, s.alarmsRaised,
             s.eventsAdded);
}

bool CSimulator::running() const {
    vyx_service::CMutexLock lock(m_mutex);
    return m_thread.joinable();
}

void CSimulator::tick() {
    vyx_service::CMutexLock lock(m_mutex);
    if (m_thread.joinable()) {
        LOG_WARN("模拟器线程运行中，忽略手动单步");
        return;
    }
    // A step by hand keeps the mutex for the whole tick, however many changes fall into it.
    tickLocked(false);
}

simulatorStats CSimulator::stats() const {
    vyx_service::CMutexLock lock(m_mutex);
    simulatorStats s = m_stats;
    // The number of live alarms is not counted along the way but taken from the list at the time
    // of the call.
    s.liveAlarms = m_vecLive.size();
    return s;
}

void CSimulator::run() {
    const auto period = std::chrono::milliseconds(std::max(1, m_config.tickMs));
    vyx_service::CMutexUniqueLock lock(m_mutex);
    auto next = std::chrono::steady_clock::now();
    while (!m_bStop) {
        // Counted from the last deadline and not from now, so the time a tick takes does not add
        // up: with a 100 ms period, a tick of 30 ms is followed by a wait of 70 ms.
        next += period;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // late: go on from now, no burst to catch up
        // A wakeup before the deadline without a stop is spurious, so the wait goes on. The mutex
        // is free while waiting, which is when other callers usually get in.
        while (!m_bStop && m_cv.wait_until(lock, next) != std::cv_status::timeout) {
        }
        if (m_bStop) break;
        tickLocked(true);
    }
}

void CSimulator::tickLocked(bool yieldBetweenSlices) {
    const uint64_t t = ++m_ullTick;
    ++m_stats.ticks;
    // How many actions of a rate fall into tick t: the rate's cumulative
    // count at the end of this tick minus that at its start.
    const uint64_t tickMs = static_cast<uint64_t>(std::max(1, m_config.tickMs));
    auto due = [&](int rate, uint64_t unitMs) -> uint64_t {
        const uint64_t r = static_cast<uint64_t>(std::max(0, rate));
        // Cutting both counts to whole numbers carries fractions over to later ticks. At 25 per
        // second and 100 ms ticks, tick 1 gives 2 - 0 = 2 and tick 2 gives 5 - 2 = 3, so ten ticks
        // make exactly 25.
        return (t * r * tickMs) / unitMs - ((t - 1) * r * tickMs) / unitMs;
    };

    // Goes before the point changes: they file new clears for later ticks only, so the slot
    // emptied here receives nothing more during this tick.
    clearDueStatus();
    const uint64_t points = m_vecPoint.empty() ? 0 : due(m_config.pointsPerSecond, 1000);
    static_assert(kSliceChanges % kBatchChanges == 0, "a batch never spans two slices");
    for (uint64_t i = 0; i < points;) {
        if (yieldBetweenSlices && i > 0 && i % kSliceChanges == 0) {
            // No batch is open at this point, so callers waiting for either lock can get in. If
            // one of them was stop, the rest of the tick is dropped, including its alarms and
            // events.
            m_mutex.unlock();
            m_mutex.lock();
            if (m_bStop) return;
        }
        // The batch's points are drawn first, so that each one's record and
        // database entry (random places in memory) are fetched while the
        // ones before it change.
        size_t picks[kBatchChanges];
        // The last batch takes what is left: 100 changes are made as 64 and 36.
        const size_t count = static_cast<size_t>(std::min(points - i, kBatchChanges));
        for (size_t k = 0; k < count; ++k) {
            // A point may be drawn twice in one batch; it then changes twice, and a watched point
            // is reported twice.
            picks[k] = randomIndex(m_vecPoint.size());
            const point& p = m_vecPoint[picks[k]];
            __builtin_prefetch(&p.entry);
        }
        // Lives for one pass of the outer loop, so its changes reach the listener and the
        // database's lock is released before the next batch is drawn.
        RealTimeDb::CUpdateBatch batch(RealTimeDb::instance());
        for (size_t k = 0; k < count; ++k, ++i) {
            if (k + kEntryAhead < count)
                __builtin_prefetch(&m_vecPoint[picks[k + kEntryAhead]].entry->second, 1);
            changePoint(batch, picks[k]);
        }
    }
    const uint64_t alarms = due(m_config.alarmsPerMinute, 60000);
    for (uint64_t i = 0; i < alarms; ++i)
        alarmStep();
    const uint64_t events = due(m_config.eventsPerMinute, 60000);
    if (events > 0) {
        // The tick's events are gathered first and handed over in a single call.
        std::vector<vyx_idlfile::SEvtInfoToEvtClt> list;
        for (uint64_t i = 0; i < events; ++i)
            list.push_back(makeEvent());
        CLocalEventService::instance().addEvents(list);
        m_stats.eventsAdded += list.size();
    }
}

void CSimulator::changePoint(RealTimeDb::CUpdateBatch& batch, size_t index) {
    const point& p = m_vecPoint[index];
    // update runs the function at once, in this locked scope.
    const std::string err = batch.update(p.code, p.entry, [&](PointState& s) REQUIRES(m_mutex) {
        double value = s.value;
        switch (p.code) {
            case POINT_ANALOG: {
                // At most 5 % of the range either way: for 40..60 the step lies between -1 and 1.
                const double step = (randomUnit() * 2.0 - 1.0) * (p.high - p.low) * 0.05;
                value = std::round((value + step) * 1000.0) / 1000.0;
                // The limits are applied after the rounding, which could otherwise carry the value
                // just past one of them.
                value = std::min(p.high, std::max(p.low, value));
                break;
            }
            case POINT_DIGITAL:
                value = value != 0.0 ? 0.0 : 1.0;
                break;
            case POINT_MIX: {
                // Another state of low..high.
                const size_t states = static_cast<size_t>(p.high - p.low) + 1;
                double next = p.low + static_cast<double>(randomIndex(states));
                // A draw that hits the current state moves on to the next one, and from the
                // highest to the lowest, so the state really changes. In 0..3, a draw of 3 while
                // at 3 gives 0.
                if (next == value) next = next + 1.0 > p.high ? p.low : next + 1.0;
                value = next;
                break;
            }
            default: {
                // The largest step grows with the initial value but is at least 0.1: an initial
                // 1000 gives up to 0.5, an initial 100 gives up to 0.1.
                const double step = randomUnit() * std::max(std::fabs(p.nominal) * 0.0005, 0.1);
                value = std::round((value + step) * 100.0) / 100.0;
                if (value > p.high) value = 0.0;
                break;
            }
        }
        s.value = value;
        // A point has at most one clear waiting, so no second bit is set by the simulator until
        // the first one's time has come.
        if (m_vecClearPending[index] == 0 && chance(kStatusChance)) {
            const uint32_t bit = kStatusBits[randomIndex(2)];
            // A bit that is already set was set by someone else; leaving it alone means no clear
            // is filed for it.
            if ((s.status & bit) == 0) {
                s.status |= bit;
                const uint64_t tickMs = static_cast<uint64_t>(std::max(1, m_config.tickMs));
                const uint64_t ms =
                    kStatusMinMs +
                    randomIndex(static_cast<size_t>(kStatusMaxMs - kStatusMinMs) + 1);
                // With 100 ms ticks, 2000 to 10000 ms become 20 to 100 ticks. At least one tick is
                // added because the current tick's slot has been emptied already and comes round
                // again only after a full turn.
                const uint64_t dueTick = m_ullTick + std::max<uint64_t>(1, ms / tickMs);
                m_vecClearWheel[dueTick % m_vecClearWheel.size()].push_back(
                    statusClear{index, bit, dueTick});
                m_vecClearPending[index] = 1;
                ++m_stats.statusSets;
            }
        }
        // Counts as a change even when rounding or a limit left the value as it was, so the
        // configured rate is kept.
        return true;
    });
    if (!err.empty()) {
        LOG_WARN("模拟器修改点%s.%s失败: %s", pointTableName(p.code), p.tag.c_str(), err.c_str());
        return;
    }
    ++m_stats.pointChanges;
}

void CSimulator::clearDueStatus() {
    // The wheel is longer than the longest delay, so what lies in this slot is due in exactly this
    // tick and needs no check of its due tick.
    std::vector<statusClear>& slot = m_vecClearWheel[m_ullTick % m_vecClearWheel.size()];
    RealTimeDb::CUpdateBatch batch(RealTimeDb::instance());
    for (const statusClear& c : slot) {
        // Released whatever the update returns, or a failed clear would keep the point from ever
        // getting a status bit again.
        m_vecClearPending[c.point] = 0;
        const point& p = m_vecPoint[c.point];
        bool cleared = false;
        const std::string err = batch.update(p.code, p.entry, [&](PointState& s) {
            cleared = (s.status & c.bit) != 0;
            s.status &= ~c.bit;
            return cleared;  // a bit cleared meanwhile: no change to report
        });
        if (!err.empty()) {
            LOG_WARN("模拟器清除点%s.%s的状态位失败: %s", pointTableName(p.code), p.tag.c_str(),
                     err.c_str());
        } else if (cleared) {
            ++m_stats.pointChanges;
            ++m_stats.statusClears;
        }
    }
    slot.clear();
}

void CSimulator::alarmStep() {
    // The more of its alarms are live, the likelier one goes: the list
    // settles around 60 % of the bound and never exceeds it.
    const size_t live = m_vecLive.size();
    const size_t bound = std::max<size_t>(1, m_config.maxLiveAlarms);
    // With a bound of 50, 15 live alarms give a chance of 15 / 30, one half, and 30 make a removal
    // certain. Removing before raising is what keeps the list within the bound.
    if (live >= bound || (live > 0 && chance(static_cast<double>(live) / (0.6 * bound))))
        removeAlarm();
    if (chance(0.5)) confirmAlarm();
    raiseAlarm();
}

void CSimulator::raiseAlarm() {
    vyx_idlfile::SAlmInfoToAlmClt a;
    a.set_uuid_base64(newUuid());
    const int priority = 1 + static_cast<int>(randomIndex(4));
    int devType = 0;
    int station = 0;
    if (m_vecPoint.empty()) {
        a.set_content("模拟报警 通信中断");
        a.set_alm_type(5);
        a.set_alm_status(1);
    } else {
        const point& p = m_vecPoint[randomIndex(m_vecPoint.size())];
        PointState state;
        // The alarm describes the point's value at this moment; the value stored in the
        // simulator's own record is only the initial one.
        RealTimeDb::instance().getPoint(pointTableName(p.code), p.tag, state);
        station = stationOf(p.tag);
        a.set_key_id_tag(std::string(pointTableName(p.code)) + "." + p.tag + ".value");
        a.set_graph_name(p.tag.substr(0, p.tag.find('.')) + "_main");
        switch (p.code) {
            case POINT_ANALOG: {
                // Above the initial value: an upper limit (1, 3), else a lower one (2, 4).
                const size_t kind = (state.value >= p.nominal ? 0 : 1) + 2 * randomIndex(2);
                a.set_content(limitAlarmText(label(p), static_cast<int>(kind) + 1, state.value));
                a.set_alm_type(1);
                a.set_alm_status(static_cast<int>(kind) + 1);
                devType = 1;
                break;
            }
            case POINT_DIGITAL:
                a.set_content(label(p) + (state.value != 0.0 ? " 变位(分→合)" : " 变位(合→分)"));
                a.set_alm_type(2);
                a.set_alm_status(state.value != 0.0 ? 1 : 0);
                devType = 2;
                break;
            case POINT_MIX:
                a.set_content(label(p) + " 方式切换为" + format("%.0f", state.value));
                a.set_alm_type(3);
                a.set_alm_status(static_cast<int>(state.value));
                devType = 3;
                break;
            default:
                a.set_content(label(p) + " 累计量跳变 读数" + format("%.2f", state.value));
                a.set_alm_type(4);
                a.set_alm_status(1);
                devType = 4;
                break;
        }
    }
    if (chance(0.4)) {
        a.add_sound_file("alarm_p" + std::to_string(priority) + ".wav");
        if (chance(0.25)) a.add_sound_file("bell.wav");
    }
    a.set_domain_id(m_config.domainId);
    a.set_location_id(station);
    a.set_app_id(m_config.appId);
    a.set_priority(priority);
    // Two neighbouring stations share a region: 1 and 2 give 1, 3 and 4 give 2, and no station
    // gives 0. In a quarter of the alarms the field is left unset.
    if (!chance(0.25)) a.set_region_id(station > 0 ? 1 + (station - 1) / 2 : 0);
    if (devType > 0 && !chance(0.25)) a.set_dev_type(devType);
    a.set_if_water_alm(0);
    a.set_if_never_alm_on_rtn(0);
    a.set_del_act_on_ack(0);
    a.set_if_ack_on_rtn(static_cast<int>(randomIndex(2)));
    a.set_time_stamp(nowMs());
    a.set_logic_state(vyx_idlfile::ALS_ACTIVE_UNACKED);

    std::string error;
    if (CLocalAlarmService::instance().addAlarms({a}, error) != 0) {
        LOG_WARN("模拟器产生报警失败: %s", error.c_str());
        return;
    }
    // Only alarms the service accepted are tracked. They are appended in the order they were
    // raised, which removeAlarm relies on to find the oldest.
    m_vecLive.push_back(liveAlarm{a.uuid_base64(), false});
    ++m_stats.alarmsRaised;
}

void CSimulator::confirmAlarm() {
    // Indexes of the unconfirmed alarms, so that one draw picks among them with equal chances.
    std::vector<size_t> open;
    for (size_t i = 0; i < m_vecLive.size(); ++i) {
        if (!m_vecLive[i].confirmed) open.push_back(i);
    }
    if (open.empty()) return;
    const size_t index = open[randomIndex(open.size())];
    std::string error;
    if (CLocalAlarmService::instance().confirmAlarms({{m_vecLive[index].uuid, {}, {}}}, error) !=
        0) {
        // Removed by someone else (control socket): no longer ours to manage.
        LOG_DEBUG("模拟器确认报警失败，不再跟踪: %s", error.c_str());
        m_vecLive.erase(m_vecLive.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    m_vecLive[index].confirmed = true;
    ++m_stats.alarmsConfirmed;
}

// Needs at least one live alarm; alarmStep calls it only then.
void CSimulator::removeAlarm() {
    const bool full = m_vecLive.size() >= std::max<size_t>(1, m_config.maxLiveAlarms);
    const size_t index = full ? 0 : randomIndex(m_vecLive.size());  // at the bound: the oldest
    const std::string uuid = m_vecLive[index].uuid;
    // Forgotten before the service is asked, so an alarm that someone else already removed still
    // frees its place in the list.
    m_vecLive.erase(m_vecLive.begin() + static_cast<std::ptrdiff_t>(index));
    // One removal in three is a release, the others are deletions.
    const bool release = chance(1.0 / 3.0);
    std::string error;
    CLocalAlarmService& alarms = CLocalAlarmService::instance();
    const int rc =
        release ? alarms.releaseAlarms({uuid}, error) : alarms.deleteAlarms({uuid}, error);
    if (rc != 0) {
        LOG_DEBUG("模拟器移除报警失败(已被移除): %s", error.c_str());
        return;
    }
    if (release)
        ++m_stats.alarmsReleased;
    else
        ++m_stats.alarmsDeleted;
}

vyx_idlfile::SEvtInfoToEvtClt CSimulator::makeEvent() {
    vyx_idlfile::SEvtInfoToEvtClt e;
    int station = 0;
    int devType = 0;
    // One event in ten is an operation without a point; with no points at all, every event is.
    if (m_vecPoint.empty() || chance(0.1)) {
        static const char* const kOperations[] = {"操作员 admin 登录系统", "操作员 admin 确认报警",
                                                  "操作员 operator 退出系统",
                                                  "系统 主备状态检查正常"};
        // The index range must match the number of texts above.
        e.set_content(kOperations[randomIndex(4)]);
        e.set_alm_type(10);
        e.set_alm_status(0);
    } else {
        const point& p = m_vecPoint[randomIndex(m_vecPoint.size())];
        PointState state;
        RealTimeDb::instance().getPoint(pointTableName(p.code), p.tag, state);
        station = stationOf(p.tag);
        e.set_key_id_tag(std::string(pointTableName(p.code)) + "." + p.tag + ".value");
        switch (p.code) {
            case POINT_ANALOG:
                e.set_content(limitReturnText(label(p), state.value));
                e.set_alm_type(1);
                devType = 1;
                break;
            case POINT_DIGITAL:
                e.set_content(label(p) + (state.value != 0.0 ? " 合闸" : " 分闸"));
                e.set_alm_type(2);
                devType = 2;
                break;
            case POINT_MIX:
                e.set_content(label(p) + " 切换为方式" + format("%.0f", state.value));
                e.set_alm_type(3);
                devType = 3;
                break;
            default:
                e.set_content(label(p) + " 读数" + format("%.2f", state.value));
                e.set_alm_type(4);
                devType = 4;
                break;
        }
        e.set_alm_status(state.status != 0 ? 1 : 0);
    }
    e.set_domain_id(m_config.domainId);
    e.set_location_id(station);
    e.set_app_id(m_config.appId);
    e.set_priority(1 + static_cast<int>(randomIndex(4)));
    // Without a station the region stays unset, whereas an alarm may carry region 0.
    if (station > 0 && !chance(0.25)) e.set_region_id(1 + (station - 1) / 2);
    if (devType > 0 && !chance(0.25)) e.set_dev_type(devType);
    e.set_time_stamp(nowMs());
    return e;
}

// One step of xoshiro256**. The result comes from the state before the step, and the order of the
// assignments matters: each one uses words the earlier ones have already changed, while t keeps
// the old s[1]. The caller must hold the mutex, as every draw changes the shared state.
uint64_t CSimulator::random() {
    uint64_t(&s)[4] = m_arrRng;
    const auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

size_t CSimulator::randomIndex(size_t n) {
    // The high half of a 64 x 64-bit product: a range without a division.
    return static_cast<size_t>((static_cast<unsigned __int128>(random()) * n) >> 64);
}

double CSimulator::randomUnit() {
    // Dividing by 2 to the power 53 gives at least 0 and always less than 1, with every step exact
    // in a double.
    return static_cast<double>(random() >> 11) * (1.0 / 9007199254740992.0);  // 53 bits
}

bool CSimulator::chance(double p) {
    // A p of 1 or more is always true and 0 or less never, but a number is drawn in either case.
    return randomUnit() < p;
}

std::string CSimulator::newUuid() {
    unsigned char bytes[16];
    for (size_t i = 0; i < sizeof(bytes); i += 8) {
        // Two draws fill the 16 bytes, lowest byte first. As they come from the seeded generator,
        // a repeated run gives its alarms the same identifiers.
        const uint64_t r = random();
        for (size_t j = 0; j < 8; ++j)
            bytes[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    return base64(bytes, sizeof(bytes));
}

std::string CSimulator::label(const point& p) const {
    return p.description.empty() ? p.tag : p.description;
}

namespace {
// Taken before the simulator's own mutex, as when the status provider below asks for its counts.
vyx_service::CMutex g_simulatorMutex;
// The process's simulator while started.
std::unique_ptr<CSimulator> g_ptrSimulator GUARDED_BY(g_simulatorMutex);
}  // namespace

void startPlatformSimulator() {
    // "status" reports the point changes made so far, so that a benchmark
    // can tell what was offered to the data-change service.
    static std::once_flag once;
    // Registered even when the simulator is disabled; the reply then shows 0 changes.
    std::call_once(once, [] {
        registerStatusProvider("simulator_point_changes", [](ControlReplyWriter& reply) {
            unsigned long long changes = 0;
            {
                vyx_service::CMutexLock lock(g_simulatorMutex);
                if (g_ptrSimulator) changes = g_ptrSimulator->stats().pointChanges;
            }
            reply.Key("simulator_point_changes");
            reply.Uint64(changes);
        });
    });
    vyx_service::CMutexLock lock(g_simulatorMutex);
    // Only one simulator exists at a time. The settings are read after this test, so they take
    // effect at the next start following a stop.
    if (g_ptrSimulator) return;
    const simulatorConfig cfg = simulatorConfigFromPlatform();
    if (!cfg.enabled) {
        LOG_DEBUG("模拟器未启用(platform.xml simulator/enabled)");
        return;
    }
    g_ptrSimulator = std::make_unique<CSimulator>(cfg);
    g_ptrSimulator->start();
}

void stopPlatformSimulator() {
    vyx_service::CMutexLock lock(g_simulatorMutex);
    // The mutex stays held during the join, so a status request made meanwhile waits and then
    // reports 0.
    g_ptrSimulator.reset();  // joins the thread
}

bool platformSimulatorRunning() {
    vyx_service::CMutexLock lock(g_simulatorMutex);
    return g_ptrSimulator && g_ptrSimulator->running();
}

}  // namespace local
}  // namespace vyx_platform
