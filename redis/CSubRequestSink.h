// CSubRequestSink: what the subscription listener's callback relay hands web
// requests to. The real-time relay thread implements it; the listener side
// knows nothing more of it, so the Redis layer does not depend on the
// worker it serves.
#ifndef QORVANE_REDIS_CSUBREQUESTSINK_H
#define QORVANE_REDIS_CSUBREQUESTSINK_H

#include <string>

namespace vyx_service {

class CSubRequestSink {
  public:
    virtual ~CSubRequestSink() = default;
    // One request as published on the request channel (the raw text), on
    // the listener's thread.
    virtual void dealJsonAddSub(const std::string& json) = 0;
    // Stops the sink's own thread; harmless twice.
    virtual int quitSink() = 0;
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CSUBREQUESTSINK_H
