// The zem subcommands: their options as parsed from the command line, and
// the functions that run them.  Each returns the exit status or throws
// Failure.
#pragma once

#include <string>
#include <vector>

#include "failure.h"
#include "keys.h"
#include "progress.h"

namespace zem::cli {

struct PackOptions {
    std::string dir, output;
    std::string patchOf;   // BASE: pack only what differs from it
    std::string appendTo;  // PROGRAM: the output is PROGRAM's bytes, then the archive
    KeyOptions keys;
    bool encipher = false, store = false, best = false, backslash = false, verbose = false;
    std::string audio = "lossless";
    double minSnrDb = 40.0;  // lossy audio below this is packed lossless
    bool force = false;      // replace an output that is not an archive
    std::vector<std::string> excludes;
    bool skipUnreadable = false;  // leave out what cannot be read, with a warning each
    unsigned jobs = 0;            // 0: all cores
    ProgressMode progress = ProgressMode::Auto;
    bool quiet = false;
    std::string sign;         // secret key file; empty: not signed
    std::string seed;         // of the reserved words; empty: derived from the entry list
    std::string update;       // OLD: copy the blocks of entries it holds unchanged
    KeyOptions oldKeys;       // OLD's key words when they differ (keys, keyFile only)
    bool trustTimes = false;  // with --update: a file of OLD's size and time is not read
    std::string split;        // SIZE of each part; empty: parts only past the format's limit
    bool wait = false;        // wait while another run writes the same output
};
int runPack(const PackOptions& options);

struct ListOptions {
    std::string archive;
    std::vector<std::string> names, excludes;  // see select.h
    KeyOptions keys;
    bool json = false;
    std::string sort = "name";  // or "table": the file table's order
};
int runList(const ListOptions& options);
int runInfo(const ListOptions& options);

struct CatOptions {
    std::string archive;
    std::vector<std::string> names, excludes;
    KeyOptions keys;
    bool noVerify = false;
};
int runCat(const CatOptions& options);

struct ExtractOptions {
    std::string archive, dir = ".";
    std::vector<std::string> names, excludes;
    KeyOptions keys;
    bool overwrite = false, noVerify = false;
    ProgressMode progress = ProgressMode::Auto;
    bool quiet = false;
};
int runExtract(const ExtractOptions& options);

struct VerifyOptions {
    std::string archive, against;
    KeyOptions keys;
    std::vector<std::string> names, excludes;
    double minSnrDb = 20.0;
    std::string publicKey;  // key file the signature must be made with
    // The archive is a patch (pack --patch-of): --against checks its
    // entries only, not that it holds every file of the folder.
    bool patch = false;
    bool skipUnreadable = false;  // of the --against folder
    ProgressMode progress = ProgressMode::Auto;
    bool quiet = false;
};
int runVerify(const VerifyOptions& options);

struct KeygenOptions {
    std::string output;  // NAME: writes NAME.key and NAME.pub
};
int runKeygen(const KeygenOptions& options);

struct MountOptions {
    std::vector<std::string> archives;   // searched in this order
    std::vector<std::string> overrides;  // searched before them, the last given first
    // Pairs POINT, ARCHIVE: archives whose names appear below POINT,
    // searched after `archives` (mountedOverrides: before every other,
    // the last given first).
    std::vector<std::string> mounted, mountedOverrides;
    std::string mountpoint;
    KeyOptions keys;
    bool foreground = false, noVerify = false;
};
// Serves the archives as a read-only folder until unmounted (Linux, libfuse
// 3); elsewhere says FUSE is not available.
int runMount(const MountOptions& options);

}  // namespace zem::cli
