// Runs the zem tool and other test programs as child processes, as a user
// runs them, with their output captured.  No shell stands between: the
// arguments reach the program exactly as given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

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

// Sets (or with a null value removes) an environment variable that child
// processes inherit.
void setEnvironment(const char* name, const char* value);

}  // namespace zem::test
