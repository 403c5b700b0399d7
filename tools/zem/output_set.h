// The output of zem pack as the tool handles it: held by this run alone
// while it is written (writer/output_lock.h), joined to a program for
// --append-to, and measured for the summary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "interrupt.h"
#include "writer/output_lock.h"

namespace zem::cli {

// Holds `output` (the file and the set of its parts) for this run until
// destroyed.  Throws Failure when another run holds it, unless `wait`,
// which waits until it is free.
class HeldOutput {
public:
    HeldOutput(const std::string& output, bool wait);

    // The bytes of the files this run wrote (`parts`), measured while they
    // are held, so that no other run changed them; throws Failure naming a
    // part that cannot be measured.
    std::uint64_t sizeOf(const std::vector<std::string>& parts) const;

private:
    writer::OutputLock lock_;
    std::optional<InterruptCleanup> cleanup_;  // the lock file
};

// --append-to: puts PROGRAM's bytes in front of the archive just written
// at `output`, as every output is written (writer/output_file.h): through a
// private temporary, synced and renamed over it, so that `output` holds the
// archive alone or the whole result, never a part.  The result gets
// PROGRAM's permissions: an executable stays one.
void prependProgram(const std::filesystem::path& program, const std::filesystem::path& output);

}  // namespace zem::cli
