// Alarm and event client interfaces (vyx_service).
//
// A client object derives from CAlmApiForAlmClt (alarms) or
// CAlmApiForEvtClt (events) and overrides the handlers it needs. Each
// object has a delivery thread of its own on which all handlers run, one at
// a time. resumeThread() delivers the full list first (handleAllAlmMsg /
// handleAllEvtMsg), then every change in order; while suspended nothing is
// delivered and changes are not queued (the next resume starts with the
// full list again).
//
// suspendThread(true) returns after a running handler has finished (unless
// called from a handler). A derived class must call suspendThread(true) in
// its destructor, before its members go, if its owner may not have done so.
#ifndef QORVANE_PLATFORM_ALMCLIENT_H
#define QORVANE_PLATFORM_ALMCLIENT_H

#include <memory>

#include "platform/idl/AlarmEvent.pb.h"

namespace vyx_service {

class CAlmApiForAlmClt {
  public:
    explicit CAlmApiForAlmClt(bool flag);
    virtual ~CAlmApiForAlmClt();
    CAlmApiForAlmClt(const CAlmApiForAlmClt&) = delete;
    CAlmApiForAlmClt& operator=(const CAlmApiForAlmClt&) = delete;

    virtual void handleAllAlmMsg(int reason, vyx_idlfile::SAlmCltAddAlm& msg);
    virtual void handleAddAlmMsg(vyx_idlfile::SAlmCltAddAlm& msg);
    virtual void handleCfmAlmMsg(vyx_idlfile::SAlmCltCfmAlm& msg);
    virtual void handleDelAlmMsg(vyx_idlfile::SAlmCltDelAlm& msg);
    virtual void handleReleaseAlmMsg(vyx_idlfile::SAlmCltReleaseAlm& msg);
    virtual void handleLinkWave2AlmMsg(vyx_idlfile::SAlmCltLinkWave2Alm& msg);

    int suspendThread(bool wait);  // 0
    int resumeThread();            // 0; starts the delivery thread on first use

  protected:
    enum class EClientKind { Alarm, Event };
    CAlmApiForAlmClt(bool flag, EClientKind kind);

  public:
    struct Impl;  // delivery machinery of the stand-in (platform/local)

  private:
    std::unique_ptr<Impl> m_ptrImpl;
};

class CAlmApiForEvtClt : public CAlmApiForAlmClt {
  public:
    explicit CAlmApiForEvtClt(bool flag);
    ~CAlmApiForEvtClt() override;

    // An event client receives no alarms: the alarm handlers do nothing.
    void handleAllAlmMsg(int reason, vyx_idlfile::SAlmCltAddAlm& msg) override;
    void handleAddAlmMsg(vyx_idlfile::SAlmCltAddAlm& msg) override;
    void handleCfmAlmMsg(vyx_idlfile::SAlmCltCfmAlm& msg) override;
    void handleDelAlmMsg(vyx_idlfile::SAlmCltDelAlm& msg) override;
    void handleReleaseAlmMsg(vyx_idlfile::SAlmCltReleaseAlm& msg) override;
    void handleLinkWave2AlmMsg(vyx_idlfile::SAlmCltLinkWave2Alm& msg) override;

    virtual void handleAllEvtMsg(int reason, vyx_idlfile::SEvtCltAddEvt& msg);
    virtual void handleAddEvtMsg(vyx_idlfile::SEvtCltAddEvt& msg);
    virtual void handleLinkWave2EvtMsg(vyx_idlfile::SAlmCltLinkWave2Alm& msg);
};

}  // namespace vyx_service

#endif  // QORVANE_PLATFORM_ALMCLIENT_H
