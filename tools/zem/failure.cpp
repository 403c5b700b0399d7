// Ending a command: the line on standard error and the system's reason.
#include "failure.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "names.h"

namespace zem::cli {

void report(const std::string& message) { std::cerr << "zem: " << printable(message) << std::endl; }

std::string systemReason() { return std::strerror(errno); }

}  // namespace zem::cli
