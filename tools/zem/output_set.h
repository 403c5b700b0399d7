// The output of zem pack as the tool handles it: joined to a program for
// --append-to.
#pragma once

#include <filesystem>
namespace zem::cli {

// --append-to: puts PROGRAM's bytes in front of the archive just written
// at `output`, as every output is written (writer/output_file.h): through a
// private temporary, synced and renamed over it, so that `output` holds the
// archive alone or the whole result, never a part.  The result gets
// PROGRAM's permissions: an executable stays one.
void prependProgram(const std::filesystem::path& program, const std::filesystem::path& output);

}  // namespace zem::cli
