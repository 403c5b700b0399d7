// Runs the zem tool and other test programs as child processes, as a user
// runs them, with their output captured.  No shell stands between: the
// arguments reach the program exactly as given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace zem::test {

struct ToolOutput {
    int status = -1;
    std::string out, err;
};

// Runs `program` with `args` (UTF-8), standard input empty and standard
// output and error written to the given files.  Returns the exit status, or
// -1 when the program could not be started or did not exit by itself.
int runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& out, const std::filesystem::path& err);

// Runs ZEM_TOOL_PATH with `args`; standard output and error land in files
// of `scratch`, standard input is empty.
ToolOutput runTool(const TempDir& scratch, const std::vector<std::string>& args);

#ifndef _WIN32
// Starts `program` with `args` and returns at once, as startTool does.
pid_t startProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& out = "/dev/null",
                   const std::filesystem::path& err = "/dev/null");

// Starts ZEM_TOOL_PATH with `args` and returns at once, for a test that
// signals it or waits for it (waitpid); standard input empty, output and
// error to the given files.  Returns its process id, or -1.
pid_t startTool(const std::vector<std::string>& args,
                const std::filesystem::path& out = "/dev/null",
                const std::filesystem::path& err = "/dev/null");
#endif

// Sets (or with a null value removes) an environment variable that child
// processes inherit.
void setEnvironment(const char* name, const char* value);

}  // namespace zem::test
