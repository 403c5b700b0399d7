/*
 * zem.h -- the whole public interface of the zem library.
 *
 * A host reads its data through handles: zemOpen finds a name as a loose
 * file on disk or as an entry of a registered archive, and zemRead, zemSeek,
 * zemGetTime and zemClose work on the handle it returns, whatever it names.
 *
 * Every function may be called from any thread.  Calls on different handles
 * run in parallel; calls on one handle run one after the other.  A handle
 * ended by another thread while a call uses it (zemClose, the archive's last
 * Release) lets that call complete, or fail with -1, safely.
 * zemListFolder collects its names first and calls the host back without
 * any lock held, so the callback may call any zem function.
 * Failures are reported by the result alone: -1 for integers, false for
 * booleans, NULL for pointers.  Nothing is logged and nothing throws.
 */
#ifndef ZEM_H
#define ZEM_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#if defined(ZEM_BUILDING_SHARED)
#define ZEM_API __declspec(dllexport)
#elif defined(ZEM_STATIC)
#define ZEM_API
#else
#define ZEM_API __declspec(dllimport)
#endif
#else
#if defined(ZEM_BUILDING_SHARED)
#define ZEM_API __attribute__((visibility("default")))
#else
#define ZEM_API
#endif
#endif

/* The layout of Zem_read's table of virtual functions is part of the binary
 * interface; on each platform it is that of the platform's own C++ compiler:
 *
 *   slot      Linux and other ELF systems     Windows (32- and 64-bit)
 *             (g++ and clang, Itanium ABI)    (Microsoft's compiler)
 *   0         complete destructor             scalar deleting destructor
 *   1         deleting destructor             AddRef
 *   2         AddRef                          Release
 *   3         Release                         SetKeys
 *   4         SetKeys
 *
 * On 32-bit Windows the operations are __thiscall (the object in ECX, the
 * arguments on the stack, popped by the callee); on 64-bit Windows they use
 * the Win64 convention with the object in RCX.
 *
 * Microsoft's compiler builds that layout from the plain declaration below.
 * GCC and clang targeting MinGW would give the destructor two slots, as on
 * Linux, so for them the class declares a stand-in for slot 0 instead and a
 * non-virtual destructor: a host built by either compiler then calls the
 * same slots as one built by Microsoft's.  The stand-in does nothing (see
 * below); hosts never call it, nor destroy the object. */
#if defined(_WIN32) && defined(__GNUC__) && !defined(_MSC_VER)
#define ZEM_DESTRUCTOR_SLOT 1
#else
#define ZEM_DESTRUCTOR_SLOT 0
#endif
#if ZEM_DESTRUCTOR_SLOT && defined(__i386__)
#define ZEM_METHOD __attribute__((thiscall))
#else
#define ZEM_METHOD
#endif

#ifdef __cplusplus
/* An archive registered with the library, as zemCreate hands it out.  The
 * host calls its operations through the object's table of virtual functions,
 * in the slot order above: the destructor, AddRef, Release, SetKeys.  The
 * object is destroyed by the Release that drops its last reference, never by
 * the host. */
class Zem_read {
protected:
#if ZEM_DESTRUCTOR_SLOT
    /* Slot 0, where a host of Microsoft's compiler has the scalar deleting
     * destructor (flags bit 0: free the memory).  The library's version leaves
     * the object and its references as they are and returns the object: only
     * the last Release destroys it. */
    virtual void* ZEM_METHOD destructorSlot_(unsigned int flags) = 0;
    ~Zem_read() {}
#else
    virtual ~Zem_read() {}
#endif

public:
    /* Adds a reference; returns the new count. */
    virtual uint32_t ZEM_METHOD AddRef() = 0;
    /* Drops a reference; returns the new count.  At 0 the archive leaves
     * the registry, every handle still open on one of its entries becomes
     * free, and the call waits for the lookups, stats and listings that were
     * reading the archive on other threads to end; then the archive file is
     * closed (or the host's release or close called) before it returns.
     * Only a call still running at that moment on one of those handles
     * keeps the bytes, until it ends (of those calls only zemRead reads
     * them).  So a reader's readAt must not drop an archive's last
     * reference: that Release would wait for the lookup calling it. */
    virtual uint32_t ZEM_METHOD Release() = 0;
    /* Gives the archive its two key words and loads its file table; until a
     * call succeeds no name is found in the archive.  May be called again
     * with other words.  False when the header or the table cannot be read,
     * or the table is not valid (keys out of order, offsets past the end of
     * the file); the archive then holds no names. */
    virtual bool ZEM_METHOD SetKeys(uint32_t word0, uint32_t word1) = 0;
};
#else
typedef struct Zem_read Zem_read;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A file time in the Windows FILETIME layout: 100-nanosecond intervals since
 * 1601-01-01 UTC, low word first. */
typedef struct ZemFileTime {
    uint32_t lowDateTime;
    uint32_t highDateTime;
} ZemFileTime;

/* Opens name for reading, as a loose disk file or as an archive entry.
 * archiveFirst (or an earlier zemSetZemFirstForce) tries the archives before
 * the disk.  Returns a handle (0, 1, 2, ...; the lowest free one) or -1.
 * An open entry holds 64 KiB of memory between reads (its decoded block and
 * a buffer for the stored one), a loose file 32 KiB, whatever was read. */
ZEM_API int32_t zemOpen(const char* name, bool archiveFirst);

/* Closes a handle.  True when it is closed now or was already free; false for
 * a handle that was never given out or whose file refuses to close (the
 * handle stays open for another try on Windows, and is freed on POSIX, where
 * the failed close released the file all the same). */
ZEM_API bool zemClose(int32_t handle);

/* Reads up to length bytes at the handle's position into buffer.  Returns the
 * count delivered (0 at the end) or -1; a failed read leaves the position
 * where it was, so it can be repeated.  A read that runs across an entry's
 * blocks borrows up to 256 KiB more while it runs and gives it back before
 * it returns. */
ZEM_API int32_t zemRead(int32_t handle, void* buffer, uint32_t length);

/* Moves the handle's position: origin 0 from the start, 1 from the current
 * position, 2 from the end.  Returns the new position or -1 (a read handle
 * cannot leave 0..size, a write handle 0..INT32_MAX); a refused seek leaves
 * the position where it was. */
ZEM_API int32_t zemSeek(int32_t handle, int32_t distance, int32_t origin);

/* Stores the last-write time of a disk file, or the time recorded for an
 * archive entry; forceSystem asks the operating system instead (for an entry:
 * the archive file's own time). */
ZEM_API bool zemGetTime(int32_t handle, ZemFileTime* time, bool forceSystem);

/* Deletes a file on disk. */
ZEM_API bool zemDelete(const char* name);

/* Loose names without regard to case.  On POSIX, a name that zemOpen,
 * zemDelete or zemOpenWrite does not find as given is looked up again one
 * component at a time, ignoring ASCII case (a to z, as archive names do):
 * the exact name wins when it exists, else the first name in byte order
 * that equals it but for case.  zemOpenWrite finds existing files and
 * folders so; a file it creates keeps its name as given, in the folder
 * found.  On by default; on Windows the system always ignores case and the
 * switch changes nothing. */
ZEM_API void zemSetLooseCaseFold(bool on);

/* What the bytes of a file name mean to zemOpen, zemOpenWrite, zemDelete,
 * zemListFolder (the names given and those reported) and zemCreate.  On
 * Windows, ZEM_NAMES_ANSI (the default) passes names to the system in its
 * ANSI code page, and ZEM_NAMES_UTF8 takes them as UTF-8 for the system's
 * Unicode calls: any name the file system holds, paths longer than 260
 * characters included; a name that is not valid UTF-8 fails (-1 or false)
 * and never opens another file; a folder entry that has no UTF-8 form is
 * not listed.  On POSIX names are bytes either way and the call changes
 * nothing.  Other values are ignored.  Archive entry names are bytes in
 * every mode (see docs/api.md).  Set it before the first file call; it
 * takes no lock. */
#define ZEM_NAMES_ANSI 0
#define ZEM_NAMES_UTF8 1
ZEM_API void zemSetNameEncoding(int32_t encoding);

/* From now on every zemOpen tries the archives first. */
ZEM_API void zemSetZemFirstForce(void);

/* Registers the archive at path (fewer than 260 bytes, unless names are
 * UTF-8 on Windows) and returns an object holding one reference, or NULL
 * when the file cannot be opened or holds no archive.  The archive is the
 * whole file, or one that zem's writer left at the file's end (behind a
 * program, or any other bytes): its offsets then count from its own first
 * byte.  Its names are found once SetKeys has succeeded; archives are
 * searched in the order they were created, after every override
 * (zemCreateOverride). */
ZEM_API Zem_read* zemCreate(const char* path);

/* zemCreate for a patch or a mod: the archive is searched ahead of every
 * archive registered so far, so the override registered last wins.  Once
 * released it is searched no more. */
ZEM_API Zem_read* zemCreateOverride(const char* path);

/* Registers an archive held in the host's memory: size bytes at data, which
 * must stay readable and unchanged until the archive's last reference goes.
 * Nothing is copied: entry reads decode straight from the bytes, without a
 * system call.  release (may be NULL) is called with context exactly once:
 * when the last reference goes (inside the last Release, or at the end of a
 * call still running then on a handle of one of its entries), or before a
 * failed create returns; never under the library's lock.  The host may free
 * the bytes once release was called; with a NULL release, once the last
 * Release returned, provided no zemRead on one of its entries was running
 * then (close those handles first).  Fails (NULL) as zemCreate does: when
 * the bytes neither start nor end with an archive. */
ZEM_API Zem_read* zemCreateFromMemory(const void* data, uint64_t size,
                                      void (*release)(void* context), void* context);

/* The host's own reader of an archive (a platform asset reader, a network
 * cache, ...), for zemCreateFromReader.
 *
 * readAt copies up to length bytes (length > 0) from offset into buffer
 * and returns how many it copied: 1 to length (a short read is fine; the
 * rest is asked for again), or -1 for a failure, which fails the zemRead,
 * SetKeys or zemOpen that asked (0 is taken as a failure too).  It is
 * called only for ranges inside size, may be called from several threads at
 * once (reads of different handles run in parallel), and must be safe so.
 * close (may be NULL) is called with context exactly once: when the last
 * reference goes (inside the last Release, or at the end of a call still
 * running then on a handle of one of its entries), or before a failed create
 * returns; never under the library's lock, and never while a readAt runs.
 * No readAt comes after close. */
typedef struct ZemArchiveReader {
    void* context;
    uint64_t size; /* bytes the reader holds */
    int32_t (*readAt)(void* context, uint64_t offset, void* buffer, uint32_t length);
    void (*close)(void* context);
} ZemArchiveReader;

/* Registers the archive that reader reads.  The struct is copied, so it may
 * be a local.  Fails (NULL) as zemCreate does, or when reader or its readAt
 * is NULL (then close is called all the same, when reader is not NULL). */
ZEM_API Zem_read* zemCreateFromReader(const ZemArchiveReader* reader);

/* zemCreateFromMemory and zemCreateFromReader for a patch or a mod: the
 * archive is searched ahead of every archive registered so far, as with
 * zemCreateOverride. */
ZEM_API Zem_read* zemCreateOverrideFromMemory(const void* data, uint64_t size,
                                              void (*release)(void* context), void* context);
ZEM_API Zem_read* zemCreateOverrideFromReader(const ZemArchiveReader* reader);

/* The operations of Zem_read for hosts that cannot call a C++ object (C and
 * every language with a C interface).  Each does exactly what the operation
 * of the same name does; a NULL archive gives 0 or false. */
ZEM_API uint32_t zemArchiveAddRef(Zem_read* archive);
ZEM_API uint32_t zemArchiveRelease(Zem_read* archive);
ZEM_API bool zemArchiveSetKeys(Zem_read* archive, uint32_t word0, uint32_t word1);

/* Switches the unload report on or off (it starts off).  When on, unloading
 * the library shows one message box if the host left references or archive
 * objects unreleased.  The last call before unload decides. */
ZEM_API void zemDumpMemoryLeaks(bool on);

/* Called once per name by zemListFolder, with the name as zemOpen takes it,
 * the size of what zemOpen would open, and whether that is an archive
 * entry.  Returns false to stop the listing. */
typedef bool (*ZemListCallback)(const char* name, uint32_t size, bool inArchive, void* context);

/* Lists the files under folder ("" for the root; '/' or '\' between its
 * components; mount points, the write folder and the loose folders followed
 * as zemOpen follows them; letter case ignored for archive names, and on
 * disk as zemOpen ignores it), or every file below it with recursive.  Each
 * name is reported once, as zemOpen with archiveFirst would find it: from
 * the first archive in search order that holds it, else from the disk.
 * Archive names are reported as stored (behind the archive's mount point and
 * '/'), disk names as the folder given, '/', and the path below it; the
 * order is by name, ignoring case and separators.  Folders themselves are
 * not reported.  The callback runs without the library's lock, so it may
 * call any zem function.  Returns the number of names reported (the one
 * whose callback returned false included), or -1 when an argument is NULL or
 * the disk folder itself cannot be read.  An archive record that zemOpen
 * would pass over (one that cannot be read, or is damaged) is left out and
 * hides nothing.  A folder that exists nowhere lists nothing and gives 0.  What cannot be examined on disk is
 * skipped: a dangling link, a file removed while the folder is read, a
 * folder below that may not be entered.  In a folder that changes during the
 * call, each name that exists throughout is reported once; names that come
 * or go may or may not be. */
ZEM_API int32_t zemListFolder(const char* folder, bool recursive, ZemListCallback callback,
                              void* context);

/* The search path.  With none of the calls below, archives are searched at
 * the root and loose names are taken as given (relative to the working
 * folder); each call changes that for the names it concerns, and takes
 * effect for the calls that start after it returns.
 *
 * A mount point is a folder name: components separated by '/' or '\',
 * separators at either end ignored; "" is the root.  A name lies under it
 * when its first components equal the mount point's, letter case (a to z)
 * and the kind of separator ignored, and something follows them.  A mount
 * point of more than 259 bytes, or with an empty, "." or ".." component,
 * is refused. */

/* Makes the names of archive appear under mountPoint: zemOpen, zemStat and
 * zemListFolder find the entry "a/b" of an archive mounted at "mods/castle"
 * as "mods/castle/a/b" (the rest of the name compared as archive names
 * are), and never search that archive for a name outside the mount point.
 * Archives keep their search order.  May be called again to move the
 * archive ("" puts it back at the root).  False, with nothing changed, for
 * a NULL argument, an invalid mount point, or an archive that is not
 * registered (released, or never created by zemCreate...). */
ZEM_API bool zemMountArchive(Zem_read* archive, const char* mountPoint);

/* Adds a folder of loose files: a relative name under mountPoint is looked
 * up in folder (the rest of the name below the folder), in the order the
 * folders were added (append false puts this one ahead of all the others).
 * Once a folder is added, relative names are looked up only in the added
 * folders (add "" to keep the working folder); absolute names are always
 * taken as given.  A name whose ".." components would leave a folder is not
 * looked up in it.  On POSIX the case folding (zemSetLooseCaseFold) finds
 * the rest of the name within each folder.  False for a NULL argument, an
 * invalid mount point, or a folder that is not an existing folder; true,
 * changing nothing, when the folder is already added at that mount
 * point. */
ZEM_API bool zemAddLooseFolder(const char* folder, const char* mountPoint, bool append);

/* Removes a folder added at mountPoint (folder spelled as when added);
 * false when there is none. */
ZEM_API bool zemRemoveLooseFolder(const char* folder, const char* mountPoint);

/* Sets the write folder: relative names given to zemOpenWrite and zemDelete
 * are taken inside it and never leave it: a name whose ".." components
 * would leave it, or that leads out through a link inside it (a link to a
 * folder or a file outside, "self/.." with self a link to "."), is refused,
 * as is one whose last component is a link that leads nowhere; links that
 * stay inside are followed.  zemOpen, zemStat and zemListFolder look there for loose
 * files first, at the root.  The folder must exist; it is not created, nor
 * are the folders below it that a name passes through.  NULL restores
 * writes to names as given.  False, with nothing changed, for a folder
 * that does not exist. */
ZEM_API bool zemSetWriteFolder(const char* folder);

/* What zemStat reports: the source zemOpen would open for a name. */
#define ZEM_FOLDER_NONE (-1)  /* an archive entry, or a loose name taken as given */
#define ZEM_FOLDER_WRITE (-2) /* the write folder */
typedef struct ZemStat {
    uint32_t size;              /* bytes a read delivers */
    uint32_t timeLow, timeHigh; /* as zemGetTime without forceSystem */
    bool inArchive;
    Zem_read* archive;   /* the archive holding the entry, else NULL; valid while it is held */
    int32_t looseFolder; /* a loose file's folder: its place in the search order of the
                            added folders (0 first), or ZEM_FOLDER_NONE or ZEM_FOLDER_WRITE */
} ZemStat;

/* Finds name as zemOpen with the same archiveFirst would, without opening
 * it: only records are read (the entry's own, or once those of the names
 * that share its key and tail; no block), nothing at all once a
 * zemListFolder has read the archive's names, and a loose file is looked
 * at by name.  Fills *out and returns true, or returns false (out
 * unchanged) when nothing holds the name or an argument is NULL. */
ZEM_API bool zemStat(const char* name, bool archiveFirst, ZemStat* out);

/* Flags of zemOpenWrite; other bits are ignored. */
#define ZEM_WRITE_HIDDEN 0x00000001u         /* a file the open creates is hidden */
#define ZEM_WRITE_VIA_TEMP 0x00000100u       /* write "<name>.tmp"; it replaces name at close */
#define ZEM_WRITE_TRUNCATE 0x00010000u       /* start empty; else overlay the old bytes */
#define ZEM_WRITE_CLEAR_READONLY 0x00100000u /* clear a read-only attribute that stops the open */

/* The same flags under their names without the prefix, so that hosts
 * written against those still build. */
#define WRITE_HIDDEN ZEM_WRITE_HIDDEN
#define WRITE_VIA_TEMP ZEM_WRITE_VIA_TEMP
#define WRITE_TRUNCATE ZEM_WRITE_TRUNCATE
#define WRITE_CLEAR_READONLY ZEM_WRITE_CLEAR_READONLY

/* Opens name for writing and returns a handle, or -1.  Without ZEM_WRITE_TRUNCATE
 * an existing file is kept and written over from offset 0.  With
 * ZEM_WRITE_VIA_TEMP the writes go to "<name>.tmp", made afresh (whatever stood
 * there is removed, never followed) with name's permissions and starting as
 * a copy of name unless ZEM_WRITE_TRUNCATE; a copy that cannot be completed
 * fails the open and leaves name untouched.  zemClose flushes it and puts it
 * in place of name in one atomic step; zemClose returns false exactly when
 * name keeps its old content, and the new ".tmp" file is then left on disk.
 * A name of more than 507 characters is refused with ZEM_WRITE_VIA_TEMP, and a
 * name that is not a regular file always.  One writer per file: while a
 * handle writes a file, an open of the same file under any spelling
 * ("./save.dat", "SAVE.DAT" where letter case is ignored), of its ".tmp"
 * name, or of the ".tmp" name of a file being written directly, returns -1
 * and changes nothing on disk. */
ZEM_API int32_t zemOpenWrite(const char* name, uint32_t flags);

/* Writes length bytes at the handle's file position.  Returns length or -1.
 * After a failed write, or a call with a null buffer, a ZEM_WRITE_VIA_TEMP handle
 * discards its temporary file at close and leaves name untouched; that
 * zemClose returns false. */
ZEM_API int32_t zemWrite(int32_t handle, const void* buffer, uint32_t length);

/* Removes the carriage returns (0x0D) from text in place, except one in the
 * last byte, and returns the new length.  The bytes from the new length to
 * the old one each hold a copy of the last byte.  NULL or 0 give 0; a length
 * above INT32_MAX gives -1 and leaves the buffer untouched. */
ZEM_API int32_t zemBin2Text(void* buffer, uint32_t length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEM_H */
