// qorvane: feeds a web HMI through Redis with the live values, alarms and
// events of a SCADA node.
#include "app/CWebSrvApp.h"

int main(int argc, char** argv) {
    int code = 0;
    {
        vyx_service::CWebSrvApp app;
        code = app.main(argc, argv);
    }
    return code;
}
