// How long a read of one handle can wait while another thread's
// zemOpenWrite copies a large file, against the same reads with nothing else
// running.
//
// Each iteration reads 4 KiB from the start of a small loose file over and
// over, timing every zemSeek + zemRead pair, for as long as the other thread
// opens a 300 MB file with ZEM_WRITE_VIA_TEMP (a full copy into "<name>.tmp")
// and abandons the handle (a write with a null buffer makes the close
// discard the copy).  The counter longest_read_us is the longest pair seen
// over all iterations; copy_s the time of one open.  The baseline does the
// same reads for the same time without the copy.
//
//   out/native/bench/bench_open_write_wait --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zem.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBigSize = 300ull << 20;
constexpr std::uint32_t kReadSize = 4096;

// The files are made once per run and removed when the program ends.
struct Files {
    fs::path path;
    ~Files() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& folder() {
    static const Files files{[] {
        fs::path p = fs::temp_directory_path() / "zem_bench_open_write_wait";
        fs::create_directories(p);
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 131 + 7);
        std::ofstream big(p / "big.bin", std::ios::binary | std::ios::trunc);
        for (std::uint64_t done = 0; done < kBigSize; done += chunk.size())
            big.write(chunk.data(), std::streamsize(chunk.size()));
        std::ofstream small(p / "small.bin", std::ios::binary | std::ios::trunc);
        small.write(chunk.data(), 64 * 1024);
        return p;
    }()};
    return files.path;
}

// Reads 4 KiB at the start of `handle` until `done` holds; returns the
// longest call pair in microseconds.
double longestRead(std::int32_t handle, const std::atomic<bool>& done) {
    char buffer[kReadSize];
    double longest = 0;
    do {
        const Clock::time_point start = Clock::now();
        if (zemSeek(handle, 0, 0) != 0 || zemRead(handle, buffer, kReadSize) != kReadSize)
            return -1;
        const std::chrono::duration<double, std::micro> took = Clock::now() - start;
        longest = std::max(longest, took.count());
    } while (!done.load());
    return longest;
}

// One open of the big file through its temporary copy, then the discard.
double copyOnce(const std::string& big) {
    const Clock::time_point start = Clock::now();
    const std::int32_t h = zemOpenWrite(big.c_str(), ZEM_WRITE_VIA_TEMP);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (h < 0) return -1;
    zemWrite(h, nullptr, 0);
    zemClose(h);
    return took.count();
}

void run(benchmark::State& state, bool withCopy) {
    const std::string big = (folder() / "big.bin").string();
    const std::string small = (folder() / "small.bin").string();
    const std::int32_t reader = zemOpen(small.c_str(), false);
    if (reader < 0) {
        state.SkipWithError("cannot open the small file");
        return;
    }
    double longest = 0, copySeconds = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        double seconds = 0;
        std::thread other([&] {
            if (withCopy) {
                seconds = copyOnce(big);
            } else {
                // As long as a copy took, with nothing to wait for.
                std::this_thread::sleep_for(
                    std::chrono::duration<double>(copySeconds > 0 ? copySeconds : 1.0));
            }
            done.store(true);
        });
        const double wait = longestRead(reader, done);
        other.join();
        if (wait < 0 || seconds < 0) {
            state.SkipWithError("a read or the open failed");
            break;
        }
        longest = std::max(longest, wait);
        copySeconds = std::max(copySeconds, seconds);
    }
    zemClose(reader);
    state.counters["longest_read_us"] = longest;
    if (withCopy) state.counters["copy_s"] = copySeconds;
}

void BM_ReadWait_Baseline(benchmark::State& state) { run(state, false); }
void BM_ReadWait_DuringCopy(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_ReadWait_Baseline)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadWait_DuringCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
