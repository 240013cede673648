// Data-change subscription (vyx_service::CDpcdaForApp).
//
// An instance holds its own subscriptions (table, tag, column). A change of
// a subscribed point is collected, and a flusher publishes the collected
// changes of all instances every flush window (platform.xml
// datachange/flush_ms, default 10 ms) as one serialised SRealTimeDataPkg,
// message type 6, on bus channel 20 — every change in arrival order, none
// coalesced. A new subscription also sends the point's current value and
// status in the next package (its initial image). Instances may be used from
// any thread; each call is atomic.
#ifndef QORVANE_PLATFORM_CDPCDAFORAPP_H
#define QORVANE_PLATFORM_CDPCDAFORAPP_H

#include <cstdint>
#include <string>

namespace vyx_service {

class CDpcdaForApp {
  public:
    CDpcdaForApp();
    ~CDpcdaForApp();  // drops this instance's subscriptions
    CDpcdaForApp(const CDpcdaForApp&) = delete;
    CDpcdaForApp& operator=(const CDpcdaForApp&) = delete;

    // Starts the process-wide flusher (loads the real-time database on first
    // use). False when it cannot start. Harmless twice.
    static bool initGlobalThread(bool flag);
    // Stops the flusher; harmless twice.
    static bool releaseGlobalThread();

    void subscribe(const std::string& table, const std::string& tag, const std::string& column);
    void unsubscribeAll();

  private:
    const uint64_t m_ullInstance;  // key of this instance's subscriptions
};

}  // namespace vyx_service

#endif  // QORVANE_PLATFORM_CDPCDAFORAPP_H
