/*
 * Starts programs with standard input empty and both outputs sent to files, and collects their
 * exit status. Each platform has its own spawnAndWait, which makes one attempt; runProgram repeats
 * it when no process could be created, and runTool adds reading the files back. On POSIX,
 * startProgram and startTool return without waiting.
 */
#include "support/tool_run.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;
#endif

namespace zem::test {
namespace {

std::string readText(const std::filesystem::path& path) {
    // Binary mode keeps line endings as the child wrote them. A file that cannot be opened gives
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef _WIN32

std::wstring wide(const std::string& utf8) {
    // The char8_t string makes the path read the bytes as UTF-8; from a plain string Windows would
    // use the current code page.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

// Quotes one argument so that the child's command-line parser gives it back
// unchanged: backslashes count only before a quote, so those are doubled.
std::wstring quoted(const std::wstring& arg) {
    // Quotes are added even where not needed, so an empty argument or one with spaces stays one
    // argument.
    std::wstring q = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // The held-back backslashes are written once the next character is known. One before a
        // quote becomes three and the quote, which parses back to a backslash and a quote; one
        // before a letter stays one.
        q.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        q += c;
    }
    // Backslashes at the end stand before the closing quote, so they are doubled: a final single
    // one would otherwise escape it.
    q.append(2 * backslashes, L'\\');
    return q + L"\"";
}

HANDLE inheritable(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    // TRUE lets the child inherit the handle; without it the redirection below would not reach the
    // child.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One attempt; false when the process could not be created.
bool spawnAndWait(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& out, const std::filesystem::path& err, int& status) {
    std::wstring line = quoted(program.wstring());
    for (const std::string& a : args) line += L" " + quoted(wide(a));
    HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE o = inheritable(out, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE e = inheritable(err, GENERIC_WRITE, CREATE_ALWAYS);
    bool started = false;
    if (in != INVALID_HANDLE_VALUE && o != INVALID_HANDLE_VALUE && e != INVALID_HANDLE_VALUE) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = o;
        startup.hStdError = e;
        PROCESS_INFORMATION child{};
        // CreateProcessW may write into the command line, so it gets the string's own mutable
        // buffer.
        started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &startup, &child);
        if (started) {
            DWORD code = 0;
            WaitForSingleObject(child.hProcess, INFINITE);
            status = GetExitCodeProcess(child.hProcess, &code) ? static_cast<int>(code) : -1;
            CloseHandle(child.hThread);
            CloseHandle(child.hProcess);
        }
    }
    // Also runs when a file could not be opened or the start failed. A started child has its own
    // copies.
    for (HANDLE h : {in, o, e})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return started;
}

#else

// Returns the child's process id, or -1 when it could not be started. The caller must wait for the
// child.
pid_t start(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    // argv needs mutable pointers. All copies are made before the first pointer is taken, and they
    // must live until posix_spawn returns.
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // These opens happen in the child, in this order, and leave the parent's descriptors alone.
    // O_TRUNC empties what an earlier attempt left.
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    if (posix_spawn(&child, name.c_str(), &files, nullptr, argv.data(), environ) != 0) child = -1;
    posix_spawn_file_actions_destroy(&files);
    return child;
}

bool spawnAndWait(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& out, const std::filesystem::path& err, int& status) {
    const pid_t child = start(program, args, out, err);
    if (child < 0) return false;
    int raw = 0;
    pid_t waited = 0;
    // A signal can interrupt the wait while the child still runs, so it is resumed.
    while ((waited = waitpid(child, &raw, 0)) < 0 && errno == EINTR) {
    }
    // A child that exits with 3 gives 3; one ended by a signal gives -1. Both count as having run,
    // so there is no second attempt.
    status = waited == child && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
}

#endif

}  // namespace

int runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& out, const std::filesystem::path& err) {
    int status = -1;
    // A process that could not be created never ran: under wine on a loaded
    // machine that happens now and then, so it is tried again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Any status of a program that ran is final, including failures. Five failed starts take
        // about a second before giving up.
        if (spawnAndWait(program, args, out, err, status)) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Goes into the error file, so runTool hands it to the test as the tool's error text.
    std::ofstream(err, std::ios::binary) << "could not start " << program.string() << "\n";
    return -1;
}

ToolOutput runTool(const TempDir& scratch, const std::vector<std::string>& args) {
    ToolOutput run;
#ifdef ZEM_TOOL_PATH
    // Fixed names: each run overwrites the last one's files, so runs sharing a scratch directory
    // must not overlap.
    const auto out = scratch.path() / "tool-stdout", err = scratch.path() / "tool-stderr";
    run.status = runProgram(std::filesystem::path(ZEM_TOOL_PATH), args, out, err);
    run.out = readText(out);
    run.err = readText(err);
#else
    (void)scratch;
    (void)args;
#endif
    return run;
}

#ifndef _WIN32
pid_t startProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& out, const std::filesystem::path& err) {
    return start(program, args, out, err);
}

pid_t startTool(const std::vector<std::string>& args, const std::filesystem::path& out,
                const std::filesystem::path& err) {
#ifdef ZEM_TOOL_PATH
    return start(ZEM_TOOL_PATH, args, out, err);
#else
    (void)args, (void)out, (void)err;
    return -1;
#endif
}
#endif

// A null value removes the variable. Call it while no other thread uses the environment, which
// belongs to the whole process.
void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");   // for this process's getenv
    SetEnvironmentVariableA(name, value);  // for the children it creates
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

}  // namespace zem::test
