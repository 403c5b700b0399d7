// Tables no writer makes, for the lookup's and the listing's worst cases:
// a file table whose records all name one entry.
#pragma once

#include <cstdint>
#include <string>

namespace zem::test {

// Rewrites the archive at `path` (written with the fixture keys) so that its
// file table is `copies` copies of the record of the entry stored as `name`:
// the new table is appended to the file and the header points at it.  Every
// record then shares one key and one tail, and names one entry.
void repeatRecord(const std::string& path, const std::string& name, std::uint32_t copies);

}  // namespace zem::test
