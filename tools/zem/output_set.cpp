// The output of zem pack: the join (see output_set.h).
#include "output_set.h"

#include <fstream>

#include "failure.h"
#include "interrupt.h"
#include "names.h"
#include "writer/output_file.h"

namespace zem::cli {
namespace fs = std::filesystem;

void prependProgram(const fs::path& program, const fs::path& output) {
    const std::string name = utf8FromPath(output);
    // From before the temporary exists until it is registered.
    HeldInterrupts held;
    writer::OutputFile joined(name);
    if (!joined.good()) throw Failure{kExitUsage, joined.error()};
    InterruptCleanup cleanup(-1, joined.temporaryPath());
    held.release();
    joined.takePermissionsOf(utf8FromPath(program));

    std::ifstream head(program, std::ios::binary), archive(output, std::ios::binary);
    if (!head || !archive)
        throw Failure{kExitUsage,
                      name + ": cannot join " + utf8FromPath(program) + " and the archive"};
    std::vector<char> buffer(1u << 20);
    for (std::ifstream* in : {&head, &archive}) {
        while (in->read(buffer.data(), std::streamsize(buffer.size())) || in->gcount() > 0) {
            if (!joined.append(buffer.data(), std::size_t(in->gcount())))
                throw Failure{kExitUsage, joined.error()};
            checkInterrupt();
        }
        if (in->bad()) throw Failure{kExitUsage, "cannot read while joining: " + systemReason()};
    }
    if (std::string bad = joined.commit(); !bad.empty()) throw Failure{kExitUsage, bad};
}

}  // namespace zem::cli
