// The JavaScript API of zem.js under node (node --test web/test/zem.test.js):
// archives packed by the zem tool (ZEM_TOOL names it) are opened from bytes,
// listed, read and closed; the viewer's tar files (tar.js) are read back by
// tar.  The browser side is web/test/browser.mjs.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {makeTar} from '../tar.js';
import {loadZem} from '../zem.js';

const tool = process.env.ZEM_TOOL;
if (!tool) throw new Error('ZEM_TOOL must name the zem tool, which packs the fixtures');

const keys = [0x1234, 0x5678];
const text = 'The first level.\nIts second line.\n';
// Compressible and larger than a block many times over.
const large = Buffer.from('zem reads blocks. '.repeat(200000));

let work;
let enciphered;  // the archive's bytes, packed with `keys`
let plain;       // packed without key words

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
});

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
    const tar = makeTar(files);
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
