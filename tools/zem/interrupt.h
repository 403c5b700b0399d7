// Removing a command's temporary files when it is interrupted.
//
// A command registers each temporary file while it exists, as many as it
// likes.  On POSIX the handler of SIGINT, SIGTERM, SIGHUP and SIGPIPE
// removes every registered file at once (unlink is safe in a signal handler
// and works on open files) and then ends the process by the same signal.  On Windows a console
// control event (Ctrl-C, Ctrl-Break, closing the console) only raises a flag, since an open file
// cannot be deleted there: the command notices it at its next block through
// checkInterrupt(), unwinds (its destructors remove its temporary files) and
// exits with status 130.
#pragma once

#include <string>

namespace zem::cli {

// Installs the handlers; called once by main.  A signal the process was
// started with ignored stays ignored.  From then on, every temporary the
// writer creates (writer::OutputFile) is registered before it exists.
void installInterruptHandlers();

// Puts the default handling back (for a command that installs its own).
void removeInterruptHandlers();

// Throws Failure (status 130, "interrupted") once an interrupt was asked
// for on a system where handlers only raise a flag; does nothing otherwise.
void checkInterrupt();

// Registers a temporary file for the life of this object: `name` in the
// folder open as `folder` (a directory descriptor; -1 for a path relative
// to the working folder or absolute).
class InterruptCleanup {
public:
    struct Node;

    InterruptCleanup(int folder, const std::string& name);
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;
    // The file now has its final name (or is gone): nothing to remove.
    void release();

private:
    Node* node_ = nullptr;
};

// Holds those signals back on the calling thread for its life (or
// until release()), so that a file created meanwhile is registered before
// the handler can run: a signal that comes in between waits, then finds
// the file's name.  Threads started while held inherit it, so release
// before starting any.  Does nothing on Windows, where handlers only raise
// a flag.
class HeldInterrupts {
public:
    HeldInterrupts();
    ~HeldInterrupts() { release(); }
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;
    void release();

private:
    bool held_ = false;
};

}  // namespace zem::cli
