#include "support/tool_run.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace zem::test {
namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string quote(const std::string& arg) {
#ifdef _WIN32
    return "\"" + arg + "\"";
#else
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
#endif
}

}  // namespace

ToolOutput runTool(const TempDir& scratch, const std::vector<std::string>& args) {
    ToolOutput run;
#ifdef ZEM_TOOL_PATH
    const auto out = scratch.path() / "tool-stdout", err = scratch.path() / "tool-stderr";
    std::string command = quote(ZEM_TOOL_PATH);
    for (const std::string& a : args) command += " " + quote(a);
    command += " > " + quote(out.string()) + " 2> " + quote(err.string()) + " < ";
#ifdef _WIN32
    command += "NUL";
    command = "\"" + command + "\"";  // cmd.exe strips one pair of quotes
    // The arguments are UTF-8: the wide call passes every name, whatever
    // the ANSI code page.
    const std::u8string utf8(command.begin(), command.end());
    // -1 means the command processor could not be started (seen under wine
    // on a loaded machine): the tool never ran, so it is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        run.status = _wsystem(std::filesystem::path(utf8).c_str());
        if (run.status != -1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
#else
    command += "/dev/null";
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    run.out = readText(out);
    run.err = readText(err);
#else
    (void)scratch;
    (void)args;
#endif
    return run;
}

void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

}  // namespace zem::test
