// The alarm and event lists the mirror benchmarks deliver.
//
// The alarm list the alarm benchmarks deliver to the mirror: `count` alarms
// of realistic sizes (content, tag, graph, one sound file), ids 0..count-1.
// With `platformUuid` each uuid has the platform's length (base64 of 16
// bytes) rather than a short "uuid-<n>".
#ifndef QORVANE_BENCH_BENCHALARMS_H
#define QORVANE_BENCH_BENCHALARMS_H

#include <cstdio>
#include <string>

#include "platform/idl/AlarmEvent.pb.h"

namespace qorvane_bench {

inline vyx_idlfile::SAlmCltAddAlm benchAlarmList(int count, bool platformUuid) {
    vyx_idlfile::SAlmCltAddAlm msg;
    for (int n = 0; n < count; ++n) {
        auto* a = msg.add_alm_info();
        if (platformUuid) {
            char uuid[32];
            std::snprintf(uuid, sizeof(uuid), "QzAxLUFJLTAwMDAw%08d==", n);
            a->set_uuid_base64(uuid);
        } else {
            a->set_uuid_base64("uuid-" + std::to_string(n));
        }
        a->set_content("Station " + std::to_string(n % 50) + " pump " + std::to_string(n) +
                       " overload, current above limit");
        a->set_key_id_tag("S01.AI." + std::to_string(n));
        a->set_graph_name("station" + std::to_string(n % 50));
        a->add_sound_file("alarm1.wav");
        a->set_alm_type(n % 8);
        a->set_alm_status(1);
        a->set_domain_id(1);
        a->set_location_id(n % 40);
        a->set_app_id(4);
        a->set_priority(n % 4);
        a->set_region_id(n % 12);
        a->set_time_stamp(1650000000000LL + n);
        a->set_logic_state(vyx_idlfile::ALS_ACTIVE_UNACKED);
    }
    return msg;
}

// The event list the event benchmarks deliver: `count` events of realistic
// sizes, in time order.
inline vyx_idlfile::SEvtCltAddEvt benchEventList(int count) {
    vyx_idlfile::SEvtCltAddEvt msg;
    for (int n = 0; n < count; ++n) {
        auto* e = msg.add_evt_info();
        e->set_key_id_tag("S01.DI." + std::to_string(n));
        e->set_content("Station " + std::to_string(n % 50) + " breaker " + std::to_string(n) +
                       " opened by protection");
        e->set_alm_type(n % 8);
        e->set_alm_status(1);
        e->set_domain_id(1);
        e->set_location_id(n % 40);
        e->set_app_id(4);
        e->set_priority(n % 4);
        e->set_region_id(n % 12);
        e->set_dev_type(n % 6);
        e->set_time_stamp(1650000000000LL + n);
    }
    return msg;
}

}  // namespace qorvane_bench

#endif  // QORVANE_BENCH_BENCHALARMS_H
