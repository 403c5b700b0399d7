// One name a zemListFolder callback reported, as the listing tests compare
// and print it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace zem::test {

struct Listed {
    std::string name;
    std::uint32_t size;
    bool inArchive;
    bool operator==(const Listed&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << l.name << ':' << l.size << (l.inArchive ? ":archive" : ":disk");
}

}  // namespace zem::test
