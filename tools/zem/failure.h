// How a zem command ends: its exit statuses and the failure that ends it
// early.
#pragma once

#include <string>

namespace zem::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCheckFailed = 1;  // a check failed or an entry was refused
inline constexpr int kExitUsage = 2;        // bad usage or unreadable input

// Ends a command: main prints "zem: <message>" on standard error and exits
// with `status`.
struct Failure {
    int status;
    std::string message;
};

// "zem: <message>" on standard error.
void report(const std::string& message);
// The system's reason for the last failed call (errno), e.g. "Permission
// denied".
std::string systemReason();

}  // namespace zem::cli
