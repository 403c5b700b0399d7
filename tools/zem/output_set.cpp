// The output of zem pack: its hold, the join and its size (see
// output_set.h).
#include "output_set.h"

#include <fstream>

#include "failure.h"
#include "names.h"
#include "writer/output_file.h"

namespace zem::cli {
namespace fs = std::filesystem;

HeldOutput::HeldOutput(const std::string& output, bool wait) : lock_(output, wait) {
    if (lock_.outcome() != writer::OutputLock::Outcome::held)
        throw Failure{kExitUsage, lock_.error()};
    // An interrupted pack leaves no lock file either.
    cleanup_.emplace(-1, lock_.path());
}

std::uint64_t HeldOutput::sizeOf(const std::vector<std::string>& parts) const {
    std::uint64_t total = 0;
    for (const std::string& part : parts) {
        std::error_code ec;
        const std::uint64_t size = fs::file_size(pathFromUtf8(part), ec);
        if (ec)
            throw Failure{kExitUsage, part + ": cannot measure what was written: " + ec.message()};
        total += size;
    }
    return total;
}

void prependProgram(const fs::path& program, const fs::path& output) {
    const std::string name = utf8FromPath(output);
    // Its temporary is registered for an interrupt as it is made
    // (installInterruptHandlers() watches the writer's temporaries).
    writer::OutputFile joined(name);
    if (!joined.good()) throw Failure{kExitUsage, joined.error()};
    joined.takePermissionsOf(utf8FromPath(program));

    {
        // Both are closed before the commit: Windows will not rename over
        // a file that is still open.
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
            if (in->bad())
                throw Failure{kExitUsage, "cannot read while joining: " + systemReason()};
        }
    }
    if (std::string bad = joined.commit(); !bad.empty()) throw Failure{kExitUsage, bad};
}

}  // namespace zem::cli
