// The free callbacks the asynchronous Redis client calls for the
// subscription listener (CAsyncRcvSubThread). All of them run on the
// listener's thread, inside its event loop (or, with a null reply, while the
// listener's destructor frees its context). They reach the listener and the
// relay thread through CRelativeCallback. Replies belong to the client
// library: the callbacks only read them.
#ifndef QORVANE_REDIS_REDISCALLBACK_H
#define QORVANE_REDIS_REDISCALLBACK_H

#include <hiredis/async.h>

namespace vyx_service {

// A 3-element reply of the subscribed connection: a "subscribe"
// confirmation is logged; a "message" on NOTICE_COLLECTION_TOPIC is handed,
// byte for byte, to the relay thread; a message on another channel is
// logged. Every other reply (null, not an array, another element count,
// other kinds, elements of unexpected types) is ignored.
void subCallback(redisAsyncContext* ac, void* reply, void* privdata);
// Reply to AUTH: a status reply is logged as success, any other reply as
// failure at ERROR; a null reply (connection gone) is ignored.
void authPasswdCallBack(redisAsyncContext* ac, void* reply, void* privdata);
// The connection is up (status 0) or could not be made (the client library
// then frees the context without a disconnect notification, so the listener
// is told through its disconnect path).
void connectCallback(const redisAsyncContext* ac, int status);
// The connection is gone: the listener marks itself not connected.
void disconnectCallback(const redisAsyncContext* ac, int status);

}  // namespace vyx_service

#endif  // QORVANE_REDIS_REDISCALLBACK_H
