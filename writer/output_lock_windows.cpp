// The output's hold on Windows (see output_lock.h): the lock file opened
// with no sharing, so that no other run can open it while it is held; the
// system closes it with the process.  The hold ends by marking the file for
// deletion and closing it.
#include <windows.h>

#include <algorithm>

#include "writer/output_file_system.h"
#include "writer/output_lock.h"

namespace zem::writer {
namespace {

constexpr DWORD kPollMs = 50;
constexpr int kPendingTries = 20;

}  // namespace

OutputLock::OutputLock(const std::string& output, bool wait) : path_(output + ".lock") {
    const std::wstring name = system::wide(path_);
    for (int pending = 0;;) {
        // A link at the name is opened as itself, never followed.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info{};
            if (!GetFileInformationByHandle(h, &info) ||
                (info.dwFileAttributes &
                 (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
                CloseHandle(h);
                error_ = "cannot lock " + output + ": " + path_ + " is not a regular file";
                return;
            }
            handle_ = reinterpret_cast<std::intptr_t>(h);
            outcome_ = Outcome::held;
            return;
        }
        const DWORD code = GetLastError();
        // Being deleted by the run that held it: gone in a moment.
        if (code == ERROR_ACCESS_DENIED && ++pending < kPendingTries) {
            Sleep(kPollMs);
            continue;
        }
        // Open in another run.
        const bool busy = code == ERROR_SHARING_VIOLATION;
        if (busy && wait) {
            Sleep(kPollMs);
            continue;
        }
        outcome_ = busy ? Outcome::busy : Outcome::failed;
        error_ = busy ? output + " is being written by another run (it holds " + path_ +
                            "); --wait waits for it"
                      : "cannot lock " + output + " (" + path_ + "): error " + std::to_string(code);
        return;
    }
}

OutputLock::~OutputLock() {
    if (handle_ == -1) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(h);
}

}  // namespace zem::writer
