// A tar file (POSIX ustar) of in-memory files: how the viewer downloads a
// folder in one file that every system unpacks.  Each file is a 512-byte
// header and its bytes padded to 512; two zero blocks end the archive.
// A name of more than 100 bytes is split at a '/' into ustar's prefix
// (up to 155 bytes) and name; one that cannot be split so is refused.
//
// Entry names are untrusted: each is written as names.js's safeEntryPath
// makes it, so that unpacking the tar places every file below the folder
// it is unpacked in.  A file whose name cannot be made safe, or whose safe
// name an earlier file took already (names ignore case, as in the archive),
// is left out and reported, as `zem extract` refuses it.
import {safeEntryPath} from './names.js';

const block = 512;

// files: [{name, bytes: Uint8Array, time: Date | null}]
//   -> {tar: Uint8Array, leftOut: [{name, reason}]}
// A file's `bytes` is taken only when it is written (it may be a getter
// that reads the entry).
export function makeTar(files) {
    const encoder = new TextEncoder();
    const parts = [];
    const leftOut = [];
    const taken = new Set();
    let total = 0;
    for (const file of files) {
        const {path, refused} = safeEntryPath(file.name);
        if (refused) {
            leftOut.push({name: file.name, reason: refused});
            continue;
        }
        if (taken.has(path.toLowerCase())) {
            const reason = `the name ${path} is taken by an earlier entry`;
            leftOut.push({name: file.name, reason});
            continue;
        }
        taken.add(path.toLowerCase());
        const header = new Uint8Array(block);
        const [prefix, name] = splitName(encoder.encode(path), path);
        const bytes = file.bytes;
        header.set(name, 0);
        writeOctal(header, 100, 8, 0o644);  // mode
        writeOctal(header, 108, 8, 0);      // uid
        writeOctal(header, 116, 8, 0);      // gid
        writeOctal(header, 124, 12, bytes.length);
        writeOctal(header, 136, 12, Math.max(0, Math.floor((file.time?.getTime() ?? 0) / 1000)));
        header.fill(0x20, 148, 156);                     // the checksum counts as spaces
        header[156] = 0x30;                              // '0': a regular file
        header.set(encoder.encode('ustar\x0000'), 257);  // magic and version
        header.set(prefix, 345);
        writeOctal(header, 148, 7, header.reduce((sum, byte) => sum + byte, 0));
        const padded = Math.ceil(bytes.length / block) * block;
        parts.push(header, bytes, new Uint8Array(padded - bytes.length));
        total += block + padded;
    }
    const tar = new Uint8Array(total + 2 * block);
    let at = 0;
    for (const part of parts) {
        tar.set(part, at);
        at += part.length;
    }
    return {tar, leftOut};
}

function splitName(bytes, text) {
    if (bytes.length <= 100) return [new Uint8Array(0), bytes];
    for (let cut = bytes.indexOf(0x2f); cut >= 0; cut = bytes.indexOf(0x2f, cut + 1)) {
        if (cut <= 155 && bytes.length - cut - 1 <= 100) {
            return [bytes.subarray(0, cut), bytes.subarray(cut + 1)];
        }
    }
    throw new Error(`${text}: the name is too long for a tar file`);
}

// `value` in octal digits, zero-padded, in `width - 1` bytes and a NUL.
function writeOctal(header, offset, width, value) {
    const digits = value.toString(8).padStart(width - 1, '0');
    if (digits.length > width - 1) throw new Error(`${value} does not fit a tar header`);
    for (let i = 0; i < width - 1; i++) header[offset + i] = digits.charCodeAt(i);
    header[offset + width - 1] = 0;
}
