// The progress bar a long command shows on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zem::cli {

enum class ProgressMode { Auto, Quiet, Force };

// A one-line progress bar on standard error: bytes, rate and time left.
// Auto shows it only when standard error is a terminal.
class Progress {
public:
    Progress(ProgressMode mode, std::string label, std::uint64_t total);
    ~Progress();
    void add(std::uint64_t bytes);
    void finish();

private:
    void draw(bool final);
    bool enabled_;
    std::string label_;
    std::uint64_t total_, done_ = 0;
    std::chrono::steady_clock::time_point start_, lastDraw_;
};

}  // namespace zem::cli
