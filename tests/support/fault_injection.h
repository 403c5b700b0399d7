// Simulated platform failures for tests.
//
// A FaultInjector replaces every entry of the platform table with a wrapper
// that counts calls and passes them on to the operating system, except the
// calls it was told to fail.  It restores the table when it goes out of
// scope.  Only one may exist at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace zem::test {

enum class Op {
    OpenRead,
    OpenWrite,
    Read,
    ReadAt,
    Write,
    Seek,
    Close,
    Flush,
    LastWriteTime,
    Remove,
    Copy,
    Replace,
    GetAttributes,
    SetAttributes,
    Allocate,
    ListFolder,
    Count
};

class FaultInjector {
public:
    FaultInjector();
    ~FaultInjector();
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    // Makes the n-th call of `op` from now on fail (n = 1 is the next call);
    // with `persistent`, every call after it fails as well.
    void failNth(Op op, int n, bool persistent = false);
    // Makes the n-th read (read or readAt) from now on deliver only part of
    // its bytes and report failure, as a read of a file cut short would.
    void shortReadNth(int n);
    // Clears every planned failure; counting goes on.
    void heal();
    int calls(Op op) const;

    // Message boxes are captured here instead of being shown.
    std::vector<std::string> messages;
};

}  // namespace zem::test
