// Runs the zem tool as a child process, as a user runs it, with its output
// captured.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zem::test {

struct ToolOutput {
    int status = -1;
    std::string out, err;
};

// Runs ZEM_TOOL_PATH with `args`; standard output and error land in files
// of `scratch`, standard input is empty.
ToolOutput runTool(const TempDir& scratch, const std::vector<std::string>& args);

// Sets (or with a null value removes) an environment variable that child
// processes inherit.
void setEnvironment(const char* name, const char* value);

}  // namespace zem::test
