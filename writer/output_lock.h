// Holding an archive's output (the file and the set of its parts) for one
// run at a time.
//
// The hold is a lock the system keeps on a file beside the output,
// "<output>.lock": it is opened without following a link, locked
// exclusively, and removed when the hold ends.  The system drops the lock
// with the process, so a run that crashes leaves at most an unlocked file,
// which the next run takes over.  A run that finds the lock held by another
// fails at once or, asked to, waits until it is free.
#pragma once

#include <cstdint>
#include <string>

namespace zem::writer {

class OutputLock {
public:
    enum class Outcome { held, busy, failed };

    // Takes the hold on `output`; `wait` waits while another run has it.
    OutputLock(const std::string& output, bool wait);
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

    Outcome outcome() const { return outcome_; }
    // Why the hold could not be taken (busy or failed), one line.
    const std::string& error() const { return error_; }
    // The lock file's path.
    const std::string& path() const { return path_; }

private:
    std::string path_, error_;
    Outcome outcome_ = Outcome::failed;
    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE
};

}  // namespace zem::writer
