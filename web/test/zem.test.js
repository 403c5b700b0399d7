// The JavaScript API of zem.js under node (node --test web/test/zem.test.js):
// archives packed by the zem tool (ZEM_TOOL names it) are opened from bytes,
// listed, read and closed; archives written by archive_fixture.mjs hold the
// names the tool never packs.  The viewer's tar files (tar.js) are read back
// by tar and by a reader of their headers.  The browser side is
// web/test/browser.mjs.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {downloadName} from '../names.js';
import {makeTar} from '../tar.js';
import {loadZem} from '../zem.js';

import {cipherPattern, writeArchive} from './archive_fixture.mjs';

const tool = process.env.ZEM_TOOL;
if (!tool) throw new Error('ZEM_TOOL must name the zem tool, which packs the fixtures');

const keys = [0x1234, 0x5678];
const text = 'The first level.\nIts second line.\n';
// Compressible and larger than a block many times over.
const large = Buffer.from('zem reads blocks. '.repeat(200000));

let work;
let enciphered;  // the archive's bytes, packed with `keys`
let plain;       // packed without key words
let pattern;     // the record cipher's pattern for `keys` (archive_fixture.mjs)

before(() => {
    work = mkdtempSync(join(tmpdir(), 'zem-web-'));
    const tree = join(work, 'data');
    mkdirSync(join(tree, 'levels'), {recursive: true});
    mkdirSync(join(tree, 'sounds'));
    writeFileSync(join(tree, 'levels', 'one.txt'), text);
    writeFileSync(join(tree, 'levels', 'big.bin'), large);
    writeFileSync(join(tree, 'readme.txt'), '');
    writeFileSync(join(tree, 'sounds', 'ping.raw'), Buffer.from([0, 1, 2, 3, 255]));
    const pack = (output, ...options) => {
        execFileSync(tool, ['pack', tree, '-o', join(work, output), ...options], {stdio: 'pipe'});
        return readFileSync(join(work, output));
    };
    enciphered = pack('keyed.zem', '--keys', '0x1234,0x5678', '--encipher');
    plain = pack('plain.zem');

    const one = join(work, 'one');
    mkdirSync(one);
    writeFileSync(join(one, 'known-name.txt'), 'x');
    execFileSync(tool, ['pack', one, '-o', join(work, 'one.zem'), '--keys', '0x1234,0x5678'],
                 {stdio: 'pipe'});
    pattern = cipherPattern(readFileSync(join(work, 'one.zem')), 'known-name.txt');
});

// Names an archive may hold that would leave the folder a file is written
// in, or that need rewriting; the tool never packs them.
const hostileNames = [
    '../../escape.txt', '/etc/abs.txt', '\\abs2.txt', 'C:drive.txt', 'c:relative.txt',
    'fine/../../up.txt', '..\\..\\win.txt', 'a//b/./c.txt', './dot.txt', 'dir\\back.txt',
];

after(() => rmSync(work, {recursive: true, force: true}));

describe('an archive opened from bytes', () => {
    let zem;
    before(async () => (zem = await loadZem()));

    test('lists every entry with its size and time', () => {
        const archive = zem.openArchive(enciphered, {keys});
        try {
            const listed = archive.list();
            assert.deepEqual(listed.map((e) => [e.name, e.size]).sort(), [
                ['levels/big.bin', large.length],
                ['levels/one.txt', Buffer.byteLength(text)],
                ['readme.txt', 0],
                ['sounds/ping.raw', 5],
            ]);
            for (const entry of listed) {
                assert.ok(entry.time instanceof Date, entry.name);
                assert.ok(
                    Math.abs(entry.time - Date.now()) < 86400000, `${entry.name}: ${entry.time}`);
            }
            assert.deepEqual(archive.list('sounds').map((e) => e.name), ['sounds/ping.raw']);
        } finally {
            archive.close();
        }
    });

    test('reads entries whole, whatever their size, names without regard to case', () => {
        const archive = zem.openArchive(plain);
        try {
            assert.equal(new TextDecoder().decode(archive.read('levels/one.txt')), text);
            assert.equal(new TextDecoder().decode(archive.read('LEVELS/One.TXT')), text);
            assert.deepEqual(archive.read('sounds/ping.raw'), new Uint8Array([0, 1, 2, 3, 255]));
            assert.equal(archive.read('readme.txt').length, 0);
            assert.ok(Buffer.from(archive.read('levels/big.bin')).equals(large));
        } finally {
            archive.close();
        }
    });

    test('failures throw an Error with the reason', () => {
        const cases = [
            [
                'wrong key words', () => zem.openArchive(enciphered, {keys: [1, 2]}),
                /wrong key words/
            ],
            [
                'not an archive', () => zem.openArchive(new TextEncoder().encode('hello')),
                /not a zem archive/
            ],
            ['empty bytes', () => zem.openArchive(new Uint8Array(0)), /not a zem archive/],
            ['keys not words', () => zem.openArchive(plain, {keys: [1, -1]}), TypeError],
            ['one key word', () => zem.openArchive(plain, {keys: [1]}), TypeError],
            ['not bytes', () => zem.openArchive('data.zem'), TypeError],
        ];
        for (const [name, call, expected] of cases) assert.throws(call, expected, name);

        const archive = zem.openArchive(plain);
        try {
            const reads = [
                ['missing', 'levels/two.txt'],
                ['a folder', 'levels'],
                ['the disk\'s root', '/archives/1.zem'],
                ['above the working folder', '../archives/1.zem'],
            ];
            for (const [name, entry] of reads) {
                assert.throws(() => archive.read(entry), /no such entry/, name);
            }
            assert.throws(() => zem.openArchive(plain), /open already/);
        } finally {
            archive.close();
        }
        assert.throws(() => archive.list(), /closed/);
        assert.throws(() => archive.read('readme.txt'), /closed/);
        archive.close();  // a second close does nothing
    });

    test('a damaged entry fails its read alone', () => {
        const damaged = new Uint8Array(plain);
        // The big entry's blocks fill most of the file: overwrite a run in
        // the middle of them.
        damaged.fill(0x5a, damaged.length >> 1, (damaged.length >> 1) + 64);
        const archive = zem.openArchive(damaged);
        try {
            assert.throws(() => archive.read('levels/big.bin'), /levels\/big.bin: .*damaged/);
            assert.equal(new TextDecoder().decode(archive.read('levels/one.txt')), text);
        } finally {
            archive.close();
        }
    });

    test('reads every name its listing gives, whatever its form', () => {
        const names = [...hostileNames, 'levels/plain.txt'];
        const bytesOf = (name) => new TextEncoder().encode(`the bytes of ${name}`);
        const archive = zem.openArchive(
            writeArchive(names.map((name) => ({name, bytes: bytesOf(name)})), pattern), {keys});
        try {
            const listed = archive.list().map((entry) => entry.name);
            assert.deepEqual([...listed].sort(), [...names].sort());
            for (const name of listed) assert.deepEqual(archive.read(name), bytesOf(name), name);
            assert.throws(() => archive.read('../../missing.txt'), /no such entry/);
        } finally {
            archive.close();
        }
    });

    test('a failed open leaves the heap as it found it, whatever fails', () => {
        const gone = () => {
            const view = new Uint8Array(plain);
            structuredClone(view.buffer, {transfer: [view.buffer]});
            return view;
        };
        // A lookalike of bytes whose every element read throws.
        const throwing = new Proxy(new Uint8Array(plain), {
            get(target, key) {
                if (typeof key === 'string' && /^\d+$/.test(key)) throw new Error('hostile read');
                return Reflect.get(target, key);
            },
        });
        const cases = [
            ['not an archive', () => zem.openArchive(new TextEncoder().encode('hello')),
             /not a zem archive/],
            ['empty bytes', () => zem.openArchive(new Uint8Array(0)), /not a zem archive/],
            ['wrong key words', () => zem.openArchive(enciphered, {keys: [1, 2]}),
             /wrong key words/],
            ['cut in half', () => zem.openArchive(plain.subarray(0, plain.length >> 1)), /damaged/],
            ['bytes whose buffer is gone', () => zem.openArchive(gone()), TypeError],
            ['an ArrayBuffer that is gone', () => zem.openArchive(gone().buffer), TypeError],
            ['a Proxy of bytes', () => zem.openArchive(throwing), TypeError],
            ['an object with a length', () => zem.openArchive({length: 8}), TypeError],
        ];
        const cycle = () => {
            const archive = zem.openArchive(plain);
            archive.read('levels/one.txt');
            archive.close();
        };
        cycle();  // the first cycle may leave lasting allocations (tables, caches)
        const before = zem.heapInUse();
        for (const [name, call, expected] of cases) {
            assert.throws(call, expected, name);
            assert.equal(zem.heapInUse(), before, name);
        }
        // A Uint8Array's own length counts, not what a subclass says of it.
        class Lying extends Uint8Array {
            get length() {
                return 1;
            }
        }
        const archive = zem.openArchive(new Lying(plain));
        assert.equal(new TextDecoder().decode(archive.read('levels/one.txt')), text);
        archive.close();
        assert.equal(zem.heapInUse(), before);
    });

    test('open, list, read and close many times leave the heap as they found it', () => {
        const cycle = () => {
            const archive = zem.openArchive(enciphered, {keys});
            archive.list();
            archive.read('levels/big.bin');
            archive.close();
        };
        cycle();  // the first cycle may leave lasting allocations (tables, caches)
        const before = zem.heapInUse();
        for (let i = 0; i < 50; i++) cycle();
        assert.equal(zem.heapInUse(), before);
    });
});

test('each loadZem is an instance of its own', async () => {
    const [first, second] = await Promise.all([loadZem(), loadZem()]);
    const a = first.openArchive(plain);
    const b = second.openArchive(enciphered, {keys});
    assert.equal(a.read('levels/one.txt').length, Buffer.byteLength(text));
    assert.equal(b.read('levels/one.txt').length, Buffer.byteLength(text));
    a.close();
    b.close();
});

test('makeTar writes a tar file that tar reads back', () => {
    const long = `${'d'.repeat(60)}/${'e'.repeat(60)}/file.txt`;  // needs ustar's prefix
    const files = [
        {name: 'levels/one.txt', bytes: new TextEncoder().encode(text), time: new Date(1.7e12)},
        {name: long, bytes: new Uint8Array(513).fill(7), time: null},
        {name: 'empty', bytes: new Uint8Array(0), time: null},
    ];
    const {tar, leftOut} = makeTar(files);
    assert.deepEqual(leftOut, []);
    assert.equal(tar.length % 512, 0);
    const path = join(work, 'folder.tar');
    writeFileSync(path, tar);
    const listing = execFileSync('tar', ['-tvf', path], {encoding: 'utf8'}).trim().split('\n');
    assert.deepEqual(
        listing.map((line) => line.split(/\s+/).slice(-1)[0]), files.map((f) => f.name));
    assert.deepEqual(
        listing.map((line) => Number(line.split(/\s+/)[2])), [Buffer.byteLength(text), 513, 0]);
    const unpacked = join(work, 'unpacked');
    mkdirSync(unpacked);
    execFileSync('tar', ['-xf', path, '-C', unpacked]);
    assert.equal(readFileSync(join(unpacked, 'levels', 'one.txt'), 'utf8'), text);
    assert.ok(readFileSync(join(unpacked, long)).equals(Buffer.alloc(513, 7)));
    assert.throws(() => makeTar([{name: 'x'.repeat(101), bytes: new Uint8Array(0)}]), /too long/);
});

// The files of a tar file, by its headers: [{name, bytes}].
function readTar(tar) {
    const decoder = new TextDecoder();
    const field = (header, at, length) =>
        decoder.decode(header.subarray(at, at + length)).replace(/\0[^]*$/, '');
    const files = [];
    for (let at = 0; at + 512 <= tar.length;) {
        const header = tar.subarray(at, at + 512);
        if (header.every((byte) => byte === 0)) break;
        const name = field(header, 0, 100);
        const prefix = field(header, 345, 155);
        const size = parseInt(field(header, 124, 12), 8);
        const bytes = tar.slice(at + 512, at + 512 + size);
        files.push({name: prefix ? `${prefix}/${name}` : name, bytes});
        at += 512 + Math.ceil(size / 512) * 512;
    }
    return files;
}

test('makeTar writes safe names only: it rewrites what it can and leaves out the rest', () => {
    // [the entry's name, its name in the tar file, or null when left out]
    const cases = [
        ['levels/one.txt', 'levels/one.txt'],
        ['../../escape.txt', null],
        ['/etc/abs.txt', null],
        ['\\abs2.txt', null],
        ['C:drive.txt', null],
        ['c:relative.txt', null],
        ['fine/../../up.txt', null],
        ['..\\..\\win.txt', null],
        ['folder/', null],
        ['', null],
        ['.', null],
        ['./', null],
        ['bell\x07.txt', null],
        ['a//b/./c.txt', 'a/b/c.txt'],
        ['./dot.txt', 'dot.txt'],
        ['dir\\back.txt', 'dir/back.txt'],
        ['..hidden/..x', '..hidden/..x'],
        ['A/B/C.TXT', null],  // a/b/c.txt was written already
    ];
    const read = [];
    const bytesOf = (name) => new TextEncoder().encode(`the bytes of ${name}`);
    const {tar, leftOut} = makeTar(cases.map(([name]) => ({
        name,
        time: null,
        get bytes() {
            read.push(name);
            return bytesOf(name);
        },
    })));
    const kept = cases.filter(([, path]) => path !== null);
    const written = readTar(tar);
    assert.deepEqual(written.map((file) => file.name), kept.map(([, path]) => path));
    assert.deepEqual(written.map((file) => file.bytes), kept.map(([name]) => bytesOf(name)));
    assert.deepEqual(read, kept.map(([name]) => name), 'only the entries written are read');
    assert.deepEqual(
        leftOut.map((file) => file.name),
        cases.filter(([, path]) => path === null).map(([name]) => name));
    for (const {name, reason} of leftOut) assert.match(reason, /\w/, name);

    // The hostile names of an archive, as the viewer hands them over.
    const fromArchive =
        makeTar(hostileNames.map((name) => ({name, bytes: bytesOf(name), time: null})));
    for (const {name} of readTar(fromArchive.tar)) {
        assert.doesNotMatch(name, /^[/\\]|^[a-z]:|(^|[/\\])\.{0,2}([/\\]|$)/i, name);
    }
});

test('downloadName keeps the last part of a name, made safe to save', () => {
    const cases = [
        ['levels/one.txt', 'one.txt'],
        ['..\\..\\evil.exe', 'evil.exe'],
        ['/etc/passwd', 'passwd'],
        ['config/.bashrc', 'bashrc'],
        ['x/a<b>:c"d|e?f*.txt', 'a_b__c_d_e_f_.txt'],
        ['x/line\nbreak.txt', 'line_break.txt'],
        ['x/trailing. .', 'trailing'],
        ['x/..', 'entry'],
        ['/', 'entry'],
    ];
    for (const [name, expected] of cases) assert.equal(downloadName(name), expected, name);
});
