// zem.js: the zem library compiled to WebAssembly, as an ES module for
// browsers and node.
//
//   const zem = await loadZem();
//   const archive = zem.openArchive(bytes, { keys: [0x1234, 0x5678] });
//   archive.list();               // [{ name, size, time }]
//   archive.read("levels/a.txt"); // Uint8Array
//   archive.close();
//
// A Zem is one instance of the library (its own wasm heap); a ZemArchive is
// one archive registered in it.  The archive's bytes are copied once, into
// the heap, where the library decodes its entries in place; an entry read
// is copied out of the heap once.  Failures throw an Error whose message
// is the library's reason.  Names and key words cross into C here only.
import createZemWasm from './zem-wasm.js';

const wasmUrl = new URL('./zem-wasm.wasm', import.meta.url);
let compiledWasm = null;

// The compiled module is shared by every loadZem; node reads it from disk
// (its fetch takes no file: URLs), a browser fetches it.
async function compileWasm() {
    if (wasmUrl.protocol === 'file:') {
        const {readFile} = await import('node:fs/promises');
        return WebAssembly.compile(await readFile(wasmUrl));
    }
    const response = await fetch(wasmUrl);
    if (!response.ok) throw new Error(`cannot load ${wasmUrl}: HTTP ${response.status}`);
    return WebAssembly.compile(await response.arrayBuffer());
}

// A new instance of the library.
export async function loadZem() {
    compiledWasm ??= compileWasm();
    const compiled = await compiledWasm.catch((error) => {
        compiledWasm = null;  // let a later call try again
        throw error;
    });
    const wasm = await createZemWasm({
        instantiateWasm(imports, receive) {
            WebAssembly.instantiate(compiled, imports).then((instance) => receive(instance));
            return {};
        },
    });
    return new Zem(wasm);
}

// Why a call of bindings.cpp gave null (its enum WebFailure).
const failureReasons = {
    1: 'out of memory',
    2: 'the archive\'s names cannot be read',
    3: 'no such entry',
    4: 'the entry\'s bytes cannot be decoded: the archive is damaged',
    5: 'the entry is too large (2 GiB or more)',
};

const emptyFolder = '/empty';

export class Zem {
    #wasm;
    #open = null;  // the ZemArchive registered now, if any

    constructor(wasm) {
        this.#wasm = wasm;
        // The library falls back to the disk, here Emscripten's in-memory
        // file system, for names no archive holds; an empty working folder
        // leaves it nothing to find.
        wasm.FS.mkdir(emptyFolder);
        wasm.FS.chdir(emptyFolder);
    }

    // Registers the archive in `bytes` (a Uint8Array, or an ArrayBuffer) and
    // loads its table with the two key words.  One archive at a time: the
    // library searches every registered archive for a name, so a second one
    // would show through the first one's list and read.  A failure leaves
    // nothing in the heap.
    openArchive(bytes, {keys = [0, 0]} = {}) {
        const length = byteLength(bytes);
        const [word0, word1] = checkKeys(keys);
        if (this.#open) {
            throw new Error('an archive is open already: close it, or load another instance');
        }
        const wasm = this.#wasm;
        const copy = wasm._malloc(Math.max(length, 1));
        if (!copy) throw new Error('out of memory');
        try {
            wasm.HEAPU8.set(bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes, copy);
        } catch (error) {
            wasm._free(copy);
            throw error;
        }
        // The library owns the copy from here on, and frees it.
        const archive = wasm._zemWebCreate(copy, length);
        if (!archive) throw new Error('not a zem archive');
        if (!wasm._zemArchiveSetKeys(archive, word0, word1)) {
            wasm._zemArchiveRelease(archive);
            throw new Error(
                'the archive\'s table cannot be read: wrong key words, or the archive is damaged');
        }
        this.#open = new ZemArchive(this, archive);
        return this.#open;
    }

    // Bytes of the wasm heap in use by malloc, for checking that nothing
    // stays behind after close().
    heapInUse() {
        return this.#wasm._zemWebHeapInUse();
    }

    // For ZemArchive: the library's calls, each with its strings and results
    // crossing the boundary here.
    _list(folder, times) {
        return this.#withFailure(
            (failure) => this.#withString(
                folder, (pointer) => this.#wasm._zemWebList(pointer, times, failure)),
            (block) => decodeListing(this.#wasm.HEAPU8, block));
    }

    _read(name) {
        const wasm = this.#wasm;
        const size = wasm._malloc(4);
        if (!size) throw new Error('out of memory');
        try {
            return this.#withFailure(
                (failure) =>
                    this.#withString(name, (pointer) => wasm._zemWebRead(pointer, size, failure)),
                (block) => wasm.HEAPU8.slice(block, block + wasm.HEAPU32[size >>> 2]));
        } finally {
            wasm._free(size);
        }
    }

    _release(archive) {
        this.#wasm._zemArchiveRelease(archive);
        this.#open = null;
    }

    // Calls `call` with a C string of `text` in the heap.
    #withString(text, call) {
        const wasm = this.#wasm;
        const length = wasm.lengthBytesUTF8(text) + 1;
        const pointer = wasm._malloc(length);
        if (!pointer) throw new Error('out of memory');
        try {
            wasm.stringToUTF8(text, pointer, length);
            return call(pointer);
        } finally {
            wasm._free(pointer);
        }
    }

    // Calls `call` with a place for a WebFailure; a block it returns is
    // handed to `use`, then freed.
    #withFailure(call, use) {
        const wasm = this.#wasm;
        const failure = wasm._malloc(4);
        if (!failure) throw new Error('out of memory');
        try {
            const block = call(failure);
            if (!block) {
                const code = wasm.HEAP32[failure >>> 2];
                throw new Error(failureReasons[code] ?? `failure ${code}`);
            }
            try {
                return use(block);
            } finally {
                wasm._free(block);
            }
        } finally {
            wasm._free(failure);
        }
    }
}

export class ZemArchive {
    #zem;
    #archive;

    constructor(zem, archive) {
        this.#zem = zem;
        this.#archive = archive;
    }

    // The entries under `folder` ("" for all, '/' between names), each as
    // { name, size, time } with time a Date, or null where none is recorded.
    // The library reads an entry's time from its records (zemStat), a second
    // lookup of each name: { times: false } leaves them null and saves it.
    list(folder = '', {times = true} = {}) {
        this.#check();
        return this.#zem._list(String(folder), times ? 1 : 0);
    }

    // The whole of the entry `name`, decoded.  Names ignore letter case.
    read(name) {
        this.#check();
        try {
            return this.#zem._read(String(name));
        } catch (error) {
            throw new Error(`${name}: ${error.message}`);
        }
    }

    // Releases the archive and its memory; the object is unusable after.
    close() {
        if (!this.#archive) return;
        this.#zem._release(this.#archive);
        this.#archive = 0;
    }

    #check() {
        if (!this.#archive) throw new Error('the archive is closed');
    }
}

// The length of an archive's bytes: a Uint8Array or an ArrayBuffer, told
// by their internal slots (ArrayBuffer.isView), not by what the object says
// of itself.  A lookalike (a Proxy, an object with a length) is refused: its
// length could change between the allocation and the copy, which would
// then write past the block.  Lengths come from the built-in getters, which
// a subclass cannot replace.
const typedArrayLength =
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), 'length').get;
const arrayBufferLength = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
const maxArchiveBytes = 0xffffffff;  // the library takes 32-bit sizes

function byteLength(bytes) {
    let length;
    if (ArrayBuffer.isView(bytes) && bytes instanceof Uint8Array) {
        length = typedArrayLength.call(bytes);
    } else if (bytes instanceof ArrayBuffer) {
        length = arrayBufferLength.call(bytes);
    } else {
        throw new TypeError('openArchive takes a Uint8Array');
    }
    if (length > maxArchiveBytes) throw new RangeError('an archive is at most 4 GiB - 1 bytes');
    return length;
}

function checkKeys(keys) {
    if (!Array.isArray(keys) || keys.length !== 2) {
        throw new TypeError('keys are two key words: [word0, word1]');
    }
    return keys.map((word) => {
        if (!Number.isInteger(word) || word < 0 || word > 0xffffffff) {
            throw new TypeError(`a key word is an integer from 0 to 0xFFFFFFFF, not ${word}`);
        }
        return word >>> 0;
    });
}

// Windows file times count 100-nanosecond steps from 1601; Date counts
// milliseconds from 1970.
const fileTimeEpochMs = 11644473600000;

// The block of zemWebList (bindings.cpp): u32 count, then per entry u32
// size, time low, time high, name length, and the name's bytes.
function decodeListing(heap, block) {
    const view = new DataView(heap.buffer, heap.byteOffset);
    const names = new TextDecoder();
    const count = view.getUint32(block, true);
    const entries = new Array(count);
    let at = block + 4;
    for (let i = 0; i < count; i++) {
        const size = view.getUint32(at, true);
        const ticks = view.getUint32(at + 8, true) * 2 ** 32 + view.getUint32(at + 4, true);
        const length = view.getUint32(at + 12, true);
        at += 16;
        const name = names.decode(heap.subarray(at, at + length));
        at += length;
        entries[i] = {
            name,
            size,
            time: ticks === 0 ? null : new Date(ticks / 10000 - fileTimeEpochMs),
        };
    }
    return entries;
}
