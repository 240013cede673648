// qorvane: feeds a web HMI through Redis with the live values, alarms and
// events of a SCADA node.
#include "app/CWebSrvApp.h"
#include "app/CommandLineTools.h"

int main(int argc, char** argv) {
    const int toolCode = vyx_service::runCommandLineTool(argc, argv);
    if (toolCode >= 0) return toolCode;
    int code = 0;
    {
        vyx_service::CWebSrvApp app;
        code = app.main(argc, argv);
    }
    return code;
}
