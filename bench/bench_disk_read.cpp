// Reading a 64 MiB loose file from start to end through zemRead, side by side
// with plain read() of the same file, at request sizes of 4 KiB, 64 KiB and
// 1 MiB.  The file is written once to a temporary directory and read once
// before the runs, so both sides read from a warm page cache; each iteration
// opens the file, reads it whole and closes it.  After the runs a table gives
// zemRead's throughput as a fraction of read()'s at each size (median of the
// repetitions).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zem.h"

namespace {

constexpr std::size_t kFileSize = std::size_t(64) << 20;
constexpr std::int64_t kRequests[] = {4 << 10, 64 << 10, 1 << 20};

// The file and its directory, removed at exit.
class BenchFile {
public:
    BenchFile() {
        std::random_device entropy;
        dir_ = std::filesystem::temp_directory_path() /
               ("zem-bench-read-" + std::to_string(entropy()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "data.bin").string();
        std::vector<char> bytes(kFileSize);
        std::uint32_t x = 0x12345678;
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = char(x >> 24);
        }
        std::ofstream(path_, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        // Warm the page cache.
        std::ifstream(path_, std::ios::binary).read(bytes.data(), std::streamsize(bytes.size()));
    }
    ~BenchFile() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const char* path() const { return path_.c_str(); }

private:
    std::filesystem::path dir_;
    std::string path_;
};

const BenchFile& benchFile() {
    static BenchFile file;
    return file;
}

void readWithZem(benchmark::State& state) {
    const auto request = std::uint32_t(state.range(0));
    std::vector<char> buffer(request);
    const char* path = benchFile().path();
    for (auto _ : state) {
        const std::int32_t handle = zemOpen(path, false);
        std::size_t total = 0;
        std::int32_t got;
        while ((got = zemRead(handle, buffer.data(), request)) > 0) total += std::size_t(got);
        zemClose(handle);
        if (handle < 0 || got < 0 || total != kFileSize) {
            state.SkipWithError("zemRead did not deliver the whole file");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileSize));
}

void readWithPosix(benchmark::State& state) {
    const auto request = std::size_t(state.range(0));
    std::vector<char> buffer(request);
    const char* path = benchFile().path();
    for (auto _ : state) {
        const int fd = ::open(path, O_RDONLY);
        std::size_t total = 0;
        ssize_t got;
        while ((got = ::read(fd, buffer.data(), request)) > 0) total += std::size_t(got);
        ::close(fd);
        if (fd < 0 || got < 0 || total != kFileSize) {
            state.SkipWithError("read() did not deliver the whole file");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileSize));
}

// Prints as usual and keeps each benchmark's median throughput.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that saved output stays plain text.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end())
                medians[run.run_name.function_name][run.run_name.args] = rate->second.value;
        }
    }
    std::map<std::string, std::map<std::string, double>> medians;
};

}  // namespace

int main(int argc, char** argv) {
    // read() and zemRead at the same size run one after the other.
    for (std::int64_t request : kRequests) {
        benchmark::RegisterBenchmark("read()", readWithPosix)
            ->Arg(request)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("zemRead", readWithZem)
            ->Arg(request)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchFile();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-10s %14s %14s %8s\n", "request", "read() MiB/s", "zemRead MiB/s", "ratio");
    for (std::int64_t request : kRequests) {
        const std::string arg = std::to_string(request);
        const double base = reporter.medians["read()"][arg];
        const double zem = reporter.medians["zemRead"][arg];
        if (base <= 0 || zem <= 0) continue;
        std::printf("%-10s %14.0f %14.0f %8.2f\n", arg.c_str(), base / (1 << 20), zem / (1 << 20),
                    zem / base);
    }
    return 0;
}
