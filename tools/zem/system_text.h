// Text between the tool and its system: the command line and the console,
// in UTF-8 on every system.
//
// The tool works in UTF-8 throughout (entry names, paths through
// pathFromUtf8, the library switched to UTF-8 names).  POSIX hands it the
// bytes as they are.  Windows hands main() its arguments in the ANSI code
// page, which loses every character outside it, and shows what is written
// to a console in the console's code page: both are mended here.
#pragma once

#include <string>
#include <vector>

namespace zem::cli {

// The arguments, the program's name first, in UTF-8: on Windows read again
// from the wide command line, elsewhere argv as it is.
std::vector<std::string> utf8Arguments(int argc, char** argv);

// Makes a console show the UTF-8 the tool writes: on Windows its output
// code page is UTF-8 until the process ends (then put back).  Pipes and
// files receive the UTF-8 bytes unchanged.
void useUtf8Console();

}  // namespace zem::cli
