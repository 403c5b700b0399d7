// Leak accounting: the switch for the unload report, and the report itself.
//
// The counters are changed by the archive objects under the global lock; the
// report flag is an atomic boolean set without it.  At unload, when the flag
// is on, one message box lists the references and the archive objects the
// host never released.
#include <cstdio>
#include <cstring>

#include "core/state.h"

namespace zem {

void showLeakReport(const LeakCounters& counters) {
    if (!counters.reportFlag.load()) return;
    char text[512] = "";
    char line[128];
    if (counters.references != 0) {
        std::snprintf(line, sizeof line, "Not released:  %d  reference(s) of Zem_read.\n",
                      int(counters.references));
        std::strncat(text, line, sizeof text - std::strlen(text) - 1);
    }
    if (counters.objects != 0) {
        std::snprintf(line, sizeof line, "Not released:  %d  Zem_read(s).\n",
                      int(counters.objects));
        std::strncat(text, line, sizeof text - std::strlen(text) - 1);
    }
    if (text[0] != '\0') platform::io().messageBox(text, "Zem_read error message");
}

}  // namespace zem
