// The progress bar on standard error.
#include "progress.h"

#include <cstdio>
#include <iostream>

#include "formatting.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zem::cli {

namespace {
bool stderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}
}  // namespace

// lastDraw_ starts equal to start_, so the first bar appears no sooner than 100 ms in; a command
// that ends earlier shows only the final line.
Progress::Progress(ProgressMode mode, std::string label, std::uint64_t total)
    : enabled_(mode == ProgressMode::Force || (mode == ProgressMode::Auto && stderrIsTerminal())),
      label_(std::move(label)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

// Ends the line even when an exception unwinds past the bar; after an explicit finish() this does
// nothing.
Progress::~Progress() { finish(); }

void Progress::add(std::uint64_t bytes) {
    done_ += bytes;
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ >= std::chrono::milliseconds(100)) {
        lastDraw_ = now;
        draw(false);
    }
}

// Clearing enabled_ makes a second call a no-op and leaves later add() calls only counting.
void Progress::finish() {
    if (!enabled_) return;
    draw(true);
    std::cerr << '\n';
    enabled_ = false;
}

void Progress::draw(bool final) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? double(done_) / seconds : 0;
    // A total of 0 counts as complete, which avoids dividing by zero; the cap keeps the bar within
    // kWidth when done_ passes total_.
    const double fraction = total_ ? std::min(1.0, double(done_) / double(total_)) : 1.0;
    constexpr int kWidth = 24;
    const int filled = int(fraction * kWidth);
    std::string bar(std::size_t(filled), '#');
    bar.resize(kWidth, '-');
    char left[32] = "";
    // total_ > done_ keeps the unsigned subtraction below from wrapping. With 125 seconds to go
    // the text is "2:05 left".
    if (!final && rate > 0 && total_ > done_) {
        const long secs = long(double(total_ - done_) / rate);
        std::snprintf(left, sizeof left, "  %ld:%02ld left", secs / 60, secs % 60);
    } else if (final) {
        std::snprintf(left, sizeof left, "  %.1f s", seconds);
    }
    // '\r' redraws over the previous line, and the trailing spaces blank up to three characters of
    // a longer one.
    std::cerr << '\r' << label_ << " [" << bar << "] " << int(fraction * 100) << "%  "
              << humanBytes(done_) << " / " << humanBytes(total_) << "  "
              << humanBytes(std::uint64_t(rate)) << "/s" << left << "   " << std::flush;
}

}  // namespace zem::cli
