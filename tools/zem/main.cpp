// zem: packs a folder into an archive, lists, checks and extracts archives.
//
// Exit status: 0 success, 1 a failed check (or an entry refused), 2 bad
// usage or input that cannot be read.  Messages go to standard error, one
// line each, prefixed "zem: ".
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <thread>

#include "commands.h"
#include "failure.h"
#include "interrupt.h"
#include "keys.h"
#include "progress.h"
#include "signing.h"
#include "system_text.h"
#include "zem.h"

namespace {

using namespace zem::cli;

// Binds the raw strings and nothing more: KeyOptions::resolve() parses them later, when the
// command's run function calls it. A malformed word therefore surfaces as a Failure inside
// runChosen, not as a CLI11 parse error. CLI11 keeps references to the bound strings, so `keys`
// has to outlive the parse; callers pass a member of their shared options object.
void addKeyOptions(CLI::App* command, KeyOptions& keys) {
    // Key words and masks are hexadecimal everywhere, with or without 0x.
    command->add_option("--keys", keys.keys,
                        "The host's two key words, WORD0,WORD1, in hexadecimal with or without "
                        "0x (visible to every user in the process list: prefer --key-file or "
                        "ZEM_KEYS)");
    // resolve() looks at this file only when --keys is empty, and at ZEM_KEYS only when both are,
    // so giving --keys and --key-file together is no error: the file is then never opened.
    command->add_option("--key-file", keys.keyFile,
                        "File holding the two key words in hexadecimal (used when --keys is "
                        "absent; before the environment variable ZEM_KEYS=WORD0,WORD1; "
                        "default 0,0)");
    // A mask left empty keeps the build's value already in m0 or m1. The masks are XORed with the
    // words to give the keys: word 12 with mask 0F gives key 1D.
    command->add_option("--mask0", keys.mask0,
                        "Mask of the first key word, hexadecimal (default: the build's)");
    command->add_option("--mask1", keys.mask1,
                        "Mask of the second key word, hexadecimal (default: the build's)");
}

// `all` is what no NAME selects; empty when NAME is required.
void addSelection(CLI::App* command, std::vector<std::string>& names,
                  std::vector<std::string>& excludes, const char* what, const char* all = "all") {
    // The help text is put together here: "Entries to list" with the default `all` becomes
    // "Entries to list: entry names, ... (default: all)". NAME takes any number of words, so a
    // caller has to add its single positional, ARCHIVE, before calling this.
    auto* option = command->add_option(
        "NAME", names,
        std::string(what) +
            ": entry names, folders (dir or dir/) or patterns (* ? [..] **), letter case ignored" +
            (*all ? std::string(" (default: ") + all + ")" : std::string()));
    // An empty `all` means there is no sensible default, so the parse itself fails when no NAME is
    // given.
    if (!*all) option->required();
    command->add_option("--exclude", excludes,
                        "Leave out entries matching GLOB or under a folder it matches "
                        "(repeatable)");
}

// The two flags act through callbacks that CLI11 runs while parsing. The callbacks hold references
// to `mode` and `quiet`, so both must live in an object that outlasts the parse. With neither flag
// given, both keep the values their options object started with.
void addProgressOptions(CLI::App* command, ProgressMode& mode, bool& quiet) {
    auto* q = command->add_flag_callback(
        "-q,--quiet",
        [&] {
            // Both are set because they govern different output: the mode the progress bar,
            // `quiet` the summary.
            mode = ProgressMode::Quiet;
            quiet = true;
        },
        "No progress bar and no summary");
    auto* p = command->add_flag_callback(
        "--progress", [&] { mode = ProgressMode::Force; },
        "Show the progress bar even when standard error is not a terminal");
    // CLI11 records the exclusion on both options, so one call rejects the pair in either order.
    q->excludes(p);
}

// A command of the command line: its CLI11 subcommand, whose options are
// bound to an options object the run function shares, and what runs it
// once the line is parsed.
struct Command {
    // Owned by the parent CLI::App, so a Command is usable only as long as that app exists.
    CLI::App* app;
    // Holds the shared pointer to the options by value. Once the add function has returned, this
    // is what keeps the options alive, and CLI11's bindings point into them: the Command must
    // therefore be kept until the parse is over. Copies of a Command share one options object, so
    // whichever copy runs sees the parsed values.
    std::function<int()> run;
};

// Declares the options and returns; nothing is read or checked against the disk here. The checks
// attached to options (IsMember, Range) fail during the parse, while everything that needs the
// values together is left to the run function below.
Command addPack(CLI::App& app) {
    auto pack = std::make_shared<PackOptions>();
    CLI::App* packCmd = app.add_subcommand("pack", "Pack every file under DIR into an archive");
    packCmd->add_option("DIR", pack->dir, "Folder to pack")->required();
    packCmd->add_option("-o,--output", pack->output, "Archive to write")->required();
    addKeyOptions(packCmd, pack->keys);
    packCmd->add_flag("--encipher", pack->encipher, "Encipher the entries' data too");
    auto* store = packCmd->add_flag("--store", pack->store, "Store without compression");
    auto* best =
        packCmd->add_flag("--best", pack->best, "Smallest LZ coding (slower; default: fast)");
    // Giving both is a usage error, so runPack never has to choose between them.
    store->excludes(best);
    packCmd
        ->add_option("--audio", pack->audio,
                     "16-bit wave files: lossless (default) or lossy.  Lossy keeps the samples "
                     "and the format; other chunks (LIST, fact, cue, ...) are dropped")
        ->check(CLI::IsMember({"lossy", "lossless"}));
    packCmd
        ->add_option("--min-snr", pack->minSnrDb,
                     "With --audio lossy: keep a file lossless when its signal-to-noise ratio "
                     "would fall below DB (default 40)")
        ->check(CLI::Range(0.0, 200.0));
    packCmd->add_option("--exclude", pack->excludes,
                        "Skip paths matching GLOB (repeatable; * ? [..] **; case ignored)");
    packCmd->add_flag("--force", pack->force, "Replace the output even when it is not an archive");
    packCmd->add_flag("--wait", pack->wait,
                      "Wait while another run writes the same output (default: fail at once)");
    packCmd->add_flag("--skip-unreadable", pack->skipUnreadable,
                      "Leave out folders and files that cannot be read, with a warning for each "
                      "(default: the pack fails and writes nothing)");
    // The range is inclusive at both ends, so a typed 0 is refused and cannot be confused with the
    // 0 that the run function below replaces.
    packCmd->add_option("-j,--jobs", pack->jobs, "Blocks coded in parallel (default: all cores)")
        ->check(CLI::Range(1u, 256u));
    packCmd->add_flag("--backslash", pack->backslash, "Store names with '\\' between folders");
    packCmd
        ->add_option("--patch-of", pack->patchOf,
                     "Pack only files that BASE (read with the same keys) lacks or holds "
                     "with other content")
        ->type_name("BASE");
    packCmd
        ->add_option(
            "--update", pack->update,
            "Copy the coded blocks of files OLD holds unchanged instead of coding them "
            "again (OLD may be the output itself, and its parts OLD.001, ... are read too); the "
            "archive is the same byte for byte as a full pack")
        ->type_name("OLD");
    // Bound by hand instead of through addKeyOptions, whose option names are already taken on this
    // command by the output's keys. No option sets the masks of oldKeys.
    packCmd
        ->add_option("--old-keys", pack->oldKeys.keys,
                     "With --update: OLD's key words, WORD0,WORD1, when they differ from the "
                     "output's (its blocks are re-enciphered; default: the output's)")
        ->type_name("WORD0,WORD1");
    packCmd->add_option("--old-key-file", pack->oldKeys.keyFile,
                        "With --update: file holding OLD's two key words");
    packCmd->add_flag("--trust-times", pack->trustTimes,
                      "With --update: take a file whose name, size and modification time are "
                      "those of its entry in OLD as unchanged without reading it (faster; a "
                      "change that keeps both size and time is missed)");
    packCmd
        ->add_option("--append-to", pack->appendTo,
                     "Write PROGRAM's bytes and then the archive into the output (one-file "
                     "distribution); the library and every command find the archive at its end")
        ->type_name("PROGRAM");
    packCmd
        ->add_option("--split", pack->split,
                     "Write the archive as parts of at most SIZE bytes each (K, M, G: KiB, MiB, "
                     "GiB): OUT, then OUT with .001, .002, ... before its extension, each a whole "
                     "archive, cut between files in name order; without it an archive past "
                     "the format's 2 GiB limit is cut at that limit.  A host registers every "
                     "part, OUT first (zemCreate; zem mount OUT OUT.001... MOUNTPOINT)")
        ->type_name("SIZE");
    packCmd->add_flag("-v,--verbose", pack->verbose, "One line per entry packed");
    addProgressOptions(packCmd, pack->progress, pack->quiet);
    packCmd->add_option("--seed", pack->seed,
                        "Seed of the random reserved words (default: derived from the names, "
                        "times and sizes of the files and the key words)");
    // The option exists in every build; without signing support only its help text differs, so a
    // script that passes it gets past the parser either way.
    packCmd->add_option("--sign", pack->sign,
                        std::string("Sign the digest record with this secret key (from zem "
                                    "keygen)") +
                            (signingAvailable() ? "" : "; not available in this build"));
    return {packCmd, [pack] {
                // Only the output's keys are resolved here; oldKeys still holds unparsed strings
                // when runPack receives it.
                pack->keys.resolve();
                // hardware_concurrency() may return 0 when the count is unknown, and max() turns
                // that into 1. The upper limit of --jobs does not apply to this default: 384
                // hardware threads give 384 jobs.
                if (pack->jobs == 0) pack->jobs = std::max(1u, std::thread::hardware_concurrency());
                return runPack(*pack);
            }};
}

// ARCHIVE has to be added before the selection, because CLI11 hands out positional words in the
// order the options were added: `zem list a.zem x y` gives a.zem to ARCHIVE, and x and y to NAME.
Command addList(CLI::App& app) {
    auto list = std::make_shared<ListOptions>();
    CLI::App* listCmd = app.add_subcommand("list", "List the entries of an archive");
    listCmd->add_option("ARCHIVE", list->archive, "Archive to read")->required();
    addSelection(listCmd, list->names, list->excludes, "Entries to list");
    addKeyOptions(listCmd, list->keys);
    listCmd->add_flag("--json", list->json, "Print a JSON array for scripts");
    // listed() compares the text with "name" and leaves the table's order for anything else, so
    // this check is what stops a misspelt order from passing as "table".
    listCmd->add_option("--sort", list->sort, "Order: name (default) or table (the file table's)")
        ->check(CLI::IsMember({"name", "table"}));
    return {listCmd, [list] {
                list->keys.resolve();
                return runList(*list);
            }};
}

// Shares ListOptions with the list command but offers no names, excludes or sort order, so those
// fields reach runInfo with their defaults.
Command addInfo(CLI::App& app) {
    auto info = std::make_shared<ListOptions>();
    CLI::App* infoCmd = app.add_subcommand("info", "Counts, sizes and compression by block form");
    infoCmd->add_option("ARCHIVE", info->archive, "Archive to read")->required();
    addKeyOptions(infoCmd, info->keys);
    infoCmd->add_flag("--json", info->json, "Print a JSON object for scripts");
    return {infoCmd, [info] {
                info->keys.resolve();
                return runInfo(*info);
            }};
}

Command addCat(CLI::App& app) {
    auto cat = std::make_shared<CatOptions>();
    auto* catCmd =
        app.add_subcommand("cat", "Write entries' bytes to standard output, one after another");
    catCmd->add_option("ARCHIVE", cat->archive, "Archive to read")->required();
    // The empty last argument makes NAME required: `zem cat a.zem` is refused instead of pouring
    // the whole archive onto standard output.
    addSelection(catCmd, cat->names, cat->excludes, "Entries to write, in name order", "");
    addKeyOptions(catCmd, cat->keys);
    catCmd->add_flag("--no-verify", cat->noVerify, "Do not check the entries' content digests");
    return {catCmd, [cat] {
                cat->keys.resolve();
                return runCat(*cat);
            }};
}

Command addExtract(CLI::App& app) {
    auto extract = std::make_shared<ExtractOptions>();
    CLI::App* extractCmd = app.add_subcommand("extract", "Write entries as files under a folder");
    extractCmd->add_option("ARCHIVE", extract->archive, "Archive to read")->required();
    addSelection(extractCmd, extract->names, extract->excludes, "Entries to extract");
    extractCmd->add_option("-C,--directory", extract->dir, "Folder to write into (default: .)");
    extractCmd->add_flag("--overwrite", extract->overwrite, "Replace files that exist");
    extractCmd->add_flag("--no-verify", extract->noVerify,
                         "Do not check each file's content digest");
    addKeyOptions(extractCmd, extract->keys);
    addProgressOptions(extractCmd, extract->progress, extract->quiet);
    return {extractCmd, [extract] {
                extract->keys.resolve();
                return runExtract(*extract);
            }};
}

// NAME and --exclude are declared here and not through addSelection, since --exclude has another
// meaning: it describes paths of the folder given to --against, not entries to leave out of the
// selection.
Command addVerify(CLI::App& app) {
    auto verify = std::make_shared<VerifyOptions>();
    CLI::App* verifyCmd =
        app.add_subcommand("verify", "Check an archive, optionally against files");
    verifyCmd->add_option("ARCHIVE", verify->archive, "Archive to check")->required();
    verifyCmd->add_option("NAME", verify->names,
                          "Entries to check: names, folders or patterns (default: all)");
    verifyCmd->add_option("--against", verify->against, "Folder the archive was packed from");
    verifyCmd->add_flag("--patch", verify->patch,
                        "The archive is a patch (pack --patch-of): --against checks its entries "
                        "only, not that it holds every file of the folder");
    verifyCmd->add_option("--exclude", verify->excludes,
                          "With --against: paths that were excluded from the pack");
    verifyCmd->add_flag("--skip-unreadable", verify->skipUnreadable,
                        "With --against: leave out folders and files that cannot be read, with "
                        "a warning for each (default: they fail the check)");
    verifyCmd->add_option("--min-snr", verify->minSnrDb,
                          "Lowest signal-to-noise ratio (dB) accepted for lossy audio");
    addKeyOptions(verifyCmd, verify->keys);
    verifyCmd->add_option("--public-key", verify->publicKey,
                          std::string("Require a signature made with this public key's secret "
                                      "key") +
                              (signingAvailable() ? "" : "; not available in this build"));
    addProgressOptions(verifyCmd, verify->progress, verify->quiet);
    return {verifyCmd, [verify] {
                verify->keys.resolve();
                return runVerify(*verify);
            }};
}

Command addKeygen(CLI::App& app) {
    auto keygen = std::make_shared<KeygenOptions>();
    // The command is registered even where signing is not available, so it is still recognised as
    // a command and listed by --help, with a note.
    CLI::App* keygenCmd = app.add_subcommand(
        "keygen", signingAvailable() ? "Make a key pair for signing archives"
                                     : "Make a key pair for signing archives (not available in "
                                       "this build)");
    keygenCmd
        ->add_option("-o,--output", keygen->output,
                     "Writes NAME.key (secret, mode 0600) and NAME.pub")
        ->required();
    // No key words are involved, so unlike the other commands there is nothing to resolve before
    // running.
    return {keygenCmd, [keygen] { return runKeygen(*keygen); }};
}

// The positional list takes archives and mount point together, and the run function separates
// them: `zem mount a.zem b.zem /mnt` parses as three archives, then /mnt is moved to `mountpoint`
// and two remain.
Command addMount(CLI::App& app) {
    auto mount = std::make_shared<MountOptions>();
    CLI::App* mountCmd = app.add_subcommand(
        "mount", "Show archives as a read-only folder to every program (Linux, FUSE)");
    // The last word is the mount point; CLI11 gives every word to a
    // positional list.
    mountCmd
        ->add_option("PATHS", mount->archives,
                     "ARCHIVE... MOUNTPOINT: archives, searched in this order (the first "
                     "holding a name wins), then the empty folder to mount on")
        ->type_name("")
        ->required()
        ->expected(1, -1);
    mountCmd->add_option("--override", mount->overrides,
                         "A patch or mod searched before every ARCHIVE; the last given wins "
                         "(repeatable)");
    // Each use takes exactly two words. TakeAll lets the option be repeated and keeps the words of
    // all uses in order: `--at mods a.zem --at maps b.zem` collects mods, a.zem, maps, b.zem, so a
    // point is always followed by its archive.
    mountCmd
        ->add_option("--at", mount->mounted,
                     "An archive whose names appear below the folder POINT (mods/castle), "
                     "searched after every ARCHIVE (repeatable)")
        ->type_name("POINT ARCHIVE")
        ->expected(2)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Collected as for --at, but into a list of its own, because these archives come first in the
    // search and those of --at come last.
    mountCmd
        ->add_option("--override-at", mount->mountedOverrides,
                     "A patch or mod below the folder POINT, searched before every other "
                     "archive; the last given wins (repeatable)")
        ->type_name("POINT ARCHIVE")
        ->expected(2)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    addKeyOptions(mountCmd, mount->keys);
    mountCmd->add_flag("-f,--foreground", mount->foreground,
                       "Stay in the foreground; Ctrl-C unmounts (default: run in the "
                       "background until fusermount3 -u MOUNTPOINT)");
    mountCmd->add_flag("--no-verify", mount->noVerify,
                       "Serve entries without checking them against their content digests");
    mountCmd->footer(
        "Files read through the library, entry by entry; names as stored, found ignoring "
        "case.  A damaged entry gives EIO and the rest is still served.  Reading every file "
        "of a mounted game archive: as fast as from disk once read, 0.46x on a fresh mount; "
        "find over 100,000 entries: 0.96 s (docs/benchmarks.md).");
    // Changes the options it runs on by taking the last word off `archives`, so it may run only
    // once per parse: a second call would take an archive for the mount point.
    return {mountCmd, [mount] {
                // back() is valid because the option is required and expects at least one word.
                mount->mountpoint = mount->archives.back();
                mount->archives.pop_back();
                // A single word is the mount point and leaves no archives. That is accepted when
                // another option supplies one: `zem mount --override p.zem /mnt` passes, `zem
                // mount /mnt` fails here.
                if (mount->archives.empty() && mount->mounted.empty() && mount->overrides.empty() &&
                    mount->mountedOverrides.empty())
                    throw Failure{kExitUsage, "mount: no archive given (ARCHIVE... MOUNTPOINT)"};
                mount->keys.resolve();
                return runMount(*mount);
            }};
}

// Every command, in the order --help lists them.
std::vector<Command> addCommands(CLI::App& app) {
    // A braced list is evaluated from left to right, so this order is the order in which the
    // subcommands are registered. The messages in firstWordNamesACommand and main spell out the
    // command names by hand: a new command has to be added there as well.
    return {addPack(app),    addList(app),   addInfo(app),   addCat(app),
            addExtract(app), addVerify(app), addKeygen(app), addMount(app)};
}

// The arguments as UTF-8 (on Windows, from the wide command line) and an
// argv pointing into them.
struct Utf8Arguments {
    // Owns the characters that `argv` points to, so it must not grow or change once `argv` is
    // filled.
    std::vector<std::string> words;
    // Moving the whole struct keeps these pointers valid, since a moved vector hands over its
    // buffer with the strings in place. A copy would still point into the strings of the original.
    std::vector<char*> argv;
};
Utf8Arguments utf8ArgumentsOf(int argc, char** systemArgv) {
    Utf8Arguments arguments;
    arguments.words = utf8Arguments(argc, systemArgv);
    // Runs after `words` is complete: adding a word later could move the strings, and with them
    // the characters of short ones.
    for (std::string& word : arguments.words) arguments.argv.push_back(word.data());
    // Ends the array with a null pointer, as argv[argc] is in a C program. It is not counted: main
    // takes argc from `words`.
    arguments.argv.push_back(nullptr);
    return arguments;
}

// CLI11 prints its own errors with no prefix; the first word that is not an
// option must name a command.  False, with the error reported, when it
// names none.
bool firstWordNamesACommand(int argc, char** argv, const std::vector<Command>& commands) {
    // Starts at 1 to pass over the program's name.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Works because the options of zem itself take no value. If one did, its value would be
        // the first word without a dash and would be taken for a command.
        if (word.starts_with("-")) continue;
        const bool known = std::any_of(commands.begin(), commands.end(),
                                       [&](const Command& c) { return c.app->get_name() == word; });
        if (!known) {
            report("unknown command '" + word +
                   "' (commands: pack, list, info, cat, extract, verify, keygen, mount; see zem "
                   "--help)");
            return false;
        }
        // Only the first such word is judged; later ones are the command's own arguments and may
        // be anything.
        break;
    }
    // Also reached when there is no such word, as in `zem --version` or plain `zem`; the parser
    // and main deal with those.
    return true;
}

// Runs the command given, turning what it throws into a message and an
// exit status.
int runChosen(const std::vector<Command>& commands) {
    try {
        // An App converts to true once it was parsed, and at most one subcommand can be, so the
        // first match is the command given. Its return value becomes the exit status.
        for (const Command& command : commands)
            if (*command.app) return command.run();
    } catch (const Failure& failure) {
        // The thrower picks the status: kExitUsage for a malformed key word, 130 for an interrupt
        // noticed by checkInterrupt().
        report(failure.message);
        return failure.status;
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, which would otherwise take it and print
        // the library's own wording.
        report("out of memory");
        return kExitUsage;
    } catch (const std::exception& e) {
        report(e.what());
        return kExitUsage;
    }
    // Reached only if no subcommand was parsed, a case main has already turned away.
    return kExitUsage;
}

}  // namespace

// Order matters here: the arguments are converted first, the name encoding is set before a command
// can open an archive, the line is parsed before any command runs, and the interrupt handlers go
// in just before the command starts.
int main(int argc, char** systemArgv) {
    // UTF-8 everywhere: the arguments, the console, and the names the
    // library takes (archives to read, on Windows).
    Utf8Arguments arguments;
    // Has its own handler because the conversion allocates memory before runChosen, with its catch
    // clauses, is entered.
    try {
        arguments = utf8ArgumentsOf(argc, systemArgv);
    } catch (const std::bad_alloc&) {
        report("out of memory");
        return kExitUsage;
    }
    // From here on argc and argv describe the converted words, not what the system passed.
    argc = int(arguments.words.size());
    char** argv = arguments.argv.data();
    useUtf8Console();
    zemSetNameEncoding(ZEM_NAMES_UTF8);

    CLI::App app{"zem: packs folders into archives and lists, checks and extracts them"};
    app.set_version_flag("--version", std::string("zem ") + ZEM_VERSION);
    // Zero subcommands are allowed so that a missing command gets the message below, with the list
    // of commands, instead of the parser's.
    app.require_subcommand(0, 1);
    // Paths such as /usr/share are arguments, not options, on every system.
    app.allow_windows_style_options(false);
    app.footer("Run 'zem COMMAND --help' for the options of a command.");
    // Declared after `app`, whose subcommands it points to, and kept to the end of main because it
    // holds the options the parse writes into.
    const std::vector<Command> commands = addCommands(app);

    // Comes before the parse, so a mistyped command is reported by name even when the words after
    // it would not parse either.
    if (!firstWordNamesACommand(argc, argv, commands)) return kExitUsage;
    try {
        // Requests for help or the version arrive as exceptions too. Their types derive from
        // ParseError, so they have to be caught before it, or they would be reported as errors.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Prints the help text and returns 0, so asking for help counts as success.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Does not go through app.exit(), which would print the error in CLI11's form and return
        // CLI11's own code in place of kExitUsage.
        report(std::string(e.what()) + " (see zem --help)");
        return kExitUsage;
    }
    // The parse accepts a line with no command, so it is refused here, before runChosen.
    if (app.get_subcommands().empty()) {
        report(
            "a command is required (pack, list, info, cat, extract, verify, keygen, mount; see "
            "zem --help)");
        return kExitUsage;
    }
    // On POSIX this also sets the writer's temporary watch, so it has to come before any command
    // that writes an archive. Until this point nothing has been created that an interrupt would
    // have to remove.
    installInterruptHandlers();
    return runChosen(commands);
}
