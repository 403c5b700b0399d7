// Archives with names the zem tool never packs ("../x", "/x", "C:x"), for
// the tests of how the web module and the viewer treat such names: a small
// writer of the archive layout (src/codec/format.h), every block stored.
//
// The records are enciphered by XOR with an 8-byte pattern that restarts at
// every run; the pattern is the build's key masks XORed into the host's key
// words.  cipherPattern learns it from an archive the tool packed with the
// same key words, so the archives written here open with those words
// whatever masks the build uses.

const magic = [0x4b, 0x56, 0x52, 0x30];  // "KVR0"
const headerSize = 16;
const entryHeaderSize = 32;
const tableEntrySize = 28;
const tailSize = 16;
const blockSize = 32768;
const storedType = 0;

// The pattern of an archive the tool packed from a folder holding one file,
// `name` (8 bytes or more): its one entry lies behind the magic and the
// header, and its stored name is the name XOR the pattern.
export function cipherPattern(packed, name) {
    const known = new TextEncoder().encode(name);
    if (known.length < 8) throw new Error('the known name needs 8 bytes or more');
    const entryAt = magic.length + headerSize;
    const nameAt = entryAt + entryHeaderSize;
    const pattern =
        Uint8Array.from(packed.subarray(nameAt, nameAt + 8), (byte, i) => byte ^ known[i]);
    // Its EntryHeader, deciphered, must measure that name.
    const header = cipher(Uint8Array.from(packed.subarray(entryAt, nameAt)), pattern);
    const view = new DataView(header.buffer);
    if ((view.getUint32(24, true) & 0x7fff) !== known.length) {
        throw new Error('the packed archive does not start with the entry of that name');
    }
    return pattern;
}

// entries: [{name, bytes: Uint8Array}] -> the archive's bytes.
export function writeArchive(entries, pattern) {
    const encoder = new TextEncoder();
    const chunks = [Uint8Array.from(magic), new Uint8Array(headerSize)];
    let offset = magic.length + headerSize;
    const table = [];
    for (const {name, bytes} of entries) {
        const stored = encoder.encode(name);
        const upper = stored.map((c) => (c >= 0x61 && c <= 0x7a ? c - 0x20 : c));
        const blocks = Math.max(1, Math.ceil(bytes.length / blockSize));
        const header = new Uint8Array(entryHeaderSize);
        const fields = new DataView(header.buffer);
        fields.setUint32(16, bytes.length, true);
        fields.setUint32(20, blocks, true);
        fields.setUint32(24, stored.length, true);  // payloads not enciphered
        chunks.push(cipher(header, pattern), cipher(stored.slice(), pattern));
        const entryOffset = offset;
        offset += entryHeaderSize + stored.length;
        table.push({
            key: (stored.length << 16 | upper.reduce((sum, c) => sum + c, 0) & 0xffff) >>> 0,
            entryOffset,
            dataOffset: offset,
            tail: upper.subarray(Math.max(0, upper.length - tailSize)),
        });
        let previous = 0;
        for (let k = 0; k < blocks; k++) {
            const data = bytes.subarray(k * blockSize, (k + 1) * blockSize);
            const block = new Uint8Array(4 + 1 + data.length);
            new DataView(block.buffer).setUint32(0, (1 + data.length | previous << 16) >>> 0, true);
            block[4] = storedType;
            block.set(data, 5);
            chunks.push(block);
            offset += block.length;
            previous = 1 + data.length;
        }
    }
    // The table, in order of key.
    table.sort((a, b) => a.key - b.key);
    const records = new Uint8Array(table.length * tableEntrySize);
    const view = new DataView(records.buffer);
    table.forEach((entry, i) => {
        const at = i * tableEntrySize;
        view.setUint32(at, entry.key, true);
        view.setUint32(at + 4, entry.entryOffset, true);
        view.setUint32(at + 8, entry.dataOffset, true);
        records.set(entry.tail, at + 12);
    });
    const tableOffset = offset;
    chunks.push(cipher(records, pattern));
    const header = new Uint8Array(headerSize);
    new DataView(header.buffer).setUint32(4, tableOffset, true);
    new DataView(header.buffer).setUint32(8, records.length, true);
    chunks[1] = cipher(header, pattern);

    const archive = new Uint8Array(tableOffset + records.length);
    let at = 0;
    for (const chunk of chunks) {
        archive.set(chunk, at);
        at += chunk.length;
    }
    return archive;
}

// XORs one run with the pattern, in place.
function cipher(run, pattern) {
    for (let i = 0; i < run.length; i++) run[i] ^= pattern[i % 8];
    return run;
}
