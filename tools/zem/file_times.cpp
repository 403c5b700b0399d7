// File times as FILETIME counts: converting, reading and setting them.
#include "file_times.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace zem::cli {
namespace fs = std::filesystem;

namespace {
// Converts between the file system's clock, FILETIME counts and printed text, and reads or sets
// times on disk. Arithmetic runs on signed 100 ns ticks from 1970, shifted by this constant; a sum
// that falls before 1601 becomes 0, since the result is unsigned. Windows passes the raw count to
// and from the system, while elsewhere setting a time goes through fileTimeFrom and its limits.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;  // 1970-01-01 in 100 ns
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
}  // namespace

std::uint64_t fileTimeOf(fs::file_time_type time) {
    const auto sys = std::chrono::file_clock::to_sys(time);
    // Floor, not truncation, so a time between two ticks goes to the earlier one before 1970 as
    // well.
    const std::int64_t ticks =
        std::chrono::floor<Ticks>(sys.time_since_epoch()).count() + kUnixEpochAsFileTime;
    return ticks < 0 ? 0 : std::uint64_t(ticks);
}

// The file clock counts nanoseconds from an epoch of its own, so it cannot
// hold every FILETIME: times before 1970 (an entry's time of 0 is 1601) are
// set to 1970-01-01 and times after 2262 to 2262.
fs::file_time_type fileTimeFrom(std::uint64_t fileTime) {
    constexpr std::int64_t kLimit = INT64_MAX / 100;  // ticks that fit in nanoseconds
    // Capped before the cast, so a count above INT64_MAX cannot turn negative; with ticks at least
    // 0, the subtraction below cannot overflow either.
    const std::int64_t ticks = std::int64_t(std::min<std::uint64_t>(fileTime, INT64_MAX));
    const std::int64_t sinceEpoch =
        std::clamp(ticks - kUnixEpochAsFileTime, std::int64_t(0), kLimit);
    const std::chrono::sys_time<Ticks> sys{Ticks(sinceEpoch)};
    return std::chrono::file_clock::from_sys(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

bool readFileTime(const fs::path& path, std::uint64_t& fileTime) {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    fileTime = std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 |
               data.ftLastWriteTime.dwLowDateTime;
    return true;
#else
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return false;
    fileTime = fileTimeOf(time);
    return true;
#endif
}

bool readFileSizeAndTime(const fs::path& path, std::uint64_t& size, std::uint64_t& fileTime) {
#ifdef _WIN32
    // The attributes of a link are its own: the size is asked of the file.
    std::error_code ec;
    size = fs::file_size(path, ec);
    return !ec && readFileTime(path, fileTime);
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    size = std::uint64_t(st.st_size);
    // tv_nsec counts forward from tv_sec even before 1970, so plain division rounds down as
    // fileTimeOf does: -1 s and 999999950 ns give -10000000 + 9999999 = -1 tick.
    const std::int64_t ticks = std::int64_t(st.st_mtim.tv_sec) * 10000000 +
                               st.st_mtim.tv_nsec / 100 + kUnixEpochAsFileTime;
    fileTime = ticks < 0 ? 0 : std::uint64_t(ticks);
    return true;
#endif
}

bool writeFileTime(const fs::path& path, std::uint64_t fileTime) {
#ifdef _WIN32
    // Opens a link itself rather than what it points to, so the time lands on the link.
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME time;
    time.dwLowDateTime = DWORD(fileTime);
    time.dwHighDateTime = DWORD(fileTime >> 32);
    // The null pointers leave the creation and last access times as they are.
    const bool set = SetFileTime(file, nullptr, nullptr, &time) != 0;
    CloseHandle(file);
    return set;
#else
    std::error_code ec;
    fs::last_write_time(path, fileTimeFrom(fileTime), ec);
    return !ec;
#endif
}

std::string isoTime(std::uint64_t fileTime) {
    const std::int64_t seconds = std::int64_t(fileTime / 10000000) - 11644473600;
    // Rounds the day down for times before 1970, which keeps inDay within 0 to 86399: -1 second
    // gives day -1 and inDay 86399, printed as 1969-12-31T23:59:59Z. Truncating would give day 0
    // and a negative time of day.
    const std::chrono::sys_days day{
        std::chrono::days(seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400))};
    const std::int64_t inDay = seconds - std::int64_t(day.time_since_epoch().count()) * 86400;
    const std::chrono::year_month_day ymd{day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(inDay / 3600),
                  int(inDay / 60 % 60), int(inDay % 60));
    return text;
}

}  // namespace zem::cli
