// Reading a 64 MiB loose file from start to end through zemRead, side by side
// with plain read() of the same file, at request sizes of 4 KiB, 64 KiB and
// 1 MiB; and opening and closing small loose files through zemOpen and
// zemClose, side by side with open() + fstat() + close() of the same files
// (what an open that learns the file's size needs at the least).  The files
// are written once to a temporary directory and the large one read once
// before the runs, so both sides read from a warm page cache; each iteration
// opens the file, reads it whole and closes it.  After the runs a table gives
// zemRead's throughput as a fraction of read()'s at each size (median of the
// repetitions), and the time of one open and close on each side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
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
constexpr int kSmallFiles = 256;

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
        for (int i = 0; i < kSmallFiles; ++i) {
            small_.push_back((dir_ / ("small" + std::to_string(i) + ".dat")).string());
            std::ofstream(small_.back(), std::ios::binary).write(bytes.data(), 1000 + i);
        }
        // Warm the page cache.
        std::ifstream(path_, std::ios::binary).read(bytes.data(), std::streamsize(bytes.size()));
    }
    ~BenchFile() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const char* path() const { return path_.c_str(); }
    const std::vector<std::string>& smallFiles() const { return small_; }

private:
    std::filesystem::path dir_;
    std::string path_;
    std::vector<std::string> small_;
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

// Opens and closes each small file once per iteration, by absolute name.
void openCloseWithZem(benchmark::State& state) {
    const auto& names = benchFile().smallFiles();
    for (auto _ : state) {
        for (const std::string& name : names) {
            const std::int32_t handle = zemOpen(name.c_str(), false);
            if (handle < 0 || !zemClose(handle)) return state.SkipWithError("zemOpen failed");
        }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(names.size()));
}

void openCloseWithPosix(benchmark::State& state) {
    const auto& names = benchFile().smallFiles();
    for (auto _ : state) {
        for (const std::string& name : names) {
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0) return state.SkipWithError("open failed");
            benchmark::DoNotOptimize(st.st_size);
            ::close(fd);
        }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(names.size()));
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
            if (rate == run.counters.end()) rate = run.counters.find("items_per_second");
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
    benchmark::RegisterBenchmark("open()+fstat()+close()", openCloseWithPosix)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("zemOpen+zemClose", openCloseWithZem)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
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
    const double opens = reporter.medians["open()+fstat()+close()"][""];
    const double zemOpens = reporter.medians["zemOpen+zemClose"][""];
    if (opens > 0 && zemOpens > 0)
        std::printf("\n%-24s %10.0f ns\n%-24s %10.0f ns\n%-24s %10.2f\n", "open()+fstat()+close()",
                    1e9 / opens, "zemOpen+zemClose", 1e9 / zemOpens, "ratio", zemOpens / opens);
    return 0;
}
