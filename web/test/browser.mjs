// The archive viewer (index.html) in headless chromium: an archive packed by
// the zem tool is opened through the page's file input, as a user would, and
// the page's testing contract is checked: the entries listed (rows with
// data-entry), the status ("N entries"), a text preview, a folder's tar
// file, the filter, wrong
// key words, a damaged archive after which the page still works, two picks
// whose loads overlap (the later one wins), previews that run no script,
// safe download names, and a folder's tar file that leaves out names that
// would land outside it (archives written by archive_fixture.mjs).  Saves a
// screenshot to out/web/viewer.png.  Run with node (harness.mjs lists the
// environment it needs); exits with 3 when chromium cannot start.
import assert from 'node:assert/strict';
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, test} from 'node:test';

import {cipherPattern, writeArchive} from './archive_fixture.mjs';
import {browserDidNotStart, launchBrowser, outDir, pack, scratch, serveWeb} from './harness.mjs';

const text = 'Level one: the gate.\nLevel two: the tower.\n';
const names = ['levels/one.txt', 'levels/two.dat', 'readme.txt', 'sounds/ping.wav'];

let work, server, chromium, page;
const archives = {};

// Entries that try to run script in the viewer's origin, or to land outside
// the folder their tar file is unpacked in.
const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8" ' +
    'onload="top.ranScript = 1"><script>top.ranScript = 2</script>' +
    '<rect width="8" height="8"/></svg>';
const media = {
    'art/logo.svg': svg,
    'art/page.html': '<p>page</p><script>top.ranScript = 3</script>',
    'art/..\\..\\evil.svg': svg,
    'art/../../escape.txt': 'escaped\n',
    'art/ok.txt': 'ok\n',
};

before(async () => {
    work = scratch();
    const tree = join(work.folder, 'data');
    mkdirSync(join(tree, 'levels'), {recursive: true});
    mkdirSync(join(tree, 'sounds'));
    writeFileSync(join(tree, 'levels', 'one.txt'), text);
    writeFileSync(join(tree, 'levels', 'two.dat'), Buffer.from('binary\0'.repeat(40000)));
    writeFileSync(join(tree, 'readme.txt'), 'Read me.\n');
    writeFileSync(join(tree, 'sounds', 'ping.wav'), Buffer.alloc(64));
    archives.good =
        pack(tree, join(work.folder, 'game.zem'), '--keys', '0x1234,0x5678', '--encipher');
    // Cut in half: its table points past the end.
    const bytes = readFileSync(archives.good);
    archives.cut = join(work.folder, 'cut.zem');
    writeFileSync(archives.cut, bytes.subarray(0, bytes.length >> 1));

    const other = join(work.folder, 'other');
    mkdirSync(other);
    writeFileSync(join(other, 'known-name.txt'), 'other\n');
    archives.other =
        pack(other, join(work.folder, 'other.zem'), '--keys', '0x1234,0x5678', '--encipher');
    const pattern = cipherPattern(readFileSync(archives.other), 'known-name.txt');
    archives.media = join(work.folder, 'media.zem');
    writeFileSync(archives.media, writeArchive(
        Object.entries(media).map(([name, content]) => ({name, bytes: Buffer.from(content)})),
        pattern));

    server = await serveWeb();
    try {
        chromium = await launchBrowser();
    } catch (error) {
        console.error(`chromium did not start: ${error.message}`);
        server.close();
        work.remove();
        process.exit(browserDidNotStart);
    }
    page = await chromium.browser.newPage();
    await page.setViewport({width: 1200, height: 700});
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    page.on('console', (message) => message.type() === 'error' && problems.push(message.text()));
    await page.goto(server.url, {waitUntil: 'load'});
    page.problems = problems;
});

after(async () => {
    await chromium?.close();
    server?.close();
    work?.remove();
});

// Gives the key words, then picks `file`; resolves to the status line once
// the page has settled on a result.
async function open(file, keys) {
    await page.$eval('#keys', (field, value) => (field.value = value), keys);
    await page.$eval('#status', (status) => (status.textContent = ''));
    const input = await page.$('#archive');
    await input.uploadFile(file);
    const settled = await page.waitForFunction(() => {
        const status = document.getElementById('status').textContent;
        return status && !status.startsWith('Opening') && status;
    }, {timeout: 20000});
    return settled.jsonValue();
}

const listed = () =>
    page.$$eval('#rows [data-entry]', (rows) => rows.map((row) => row.dataset.entry));

test('opens an enciphered archive and lists its entries', async () => {
    const status = await open(archives.good, '0x1234,0x5678');
    assert.equal(status, `${names.length} entries`);
    assert.deepEqual((await listed()).sort(), names);
});

test('previews a text entry, and offers a folder as a tar file', async () => {
    await page.click('[data-entry="levels/one.txt"]');
    await page.waitForSelector('#preview pre');
    assert.equal(await page.$eval('#preview pre', (pre) => pre.textContent), text);
    const download = await page.$eval('#preview a[download]', (link) => link.download);
    assert.equal(download, 'one.txt');

    await page.click('[data-folder="levels/"]');
    const tar = await page.waitForFunction(() => {
        const link = document.querySelector('#preview a[download$=".tar"]');
        return link &&
            fetch(link.href).then(async (r) => [link.download, (await r.arrayBuffer()).byteLength]);
    });
    // Two entries: a header and the bytes padded to 512 each, two end blocks.
    const padded = (n) => 512 + Math.ceil(n / 512) * 512;
    assert.deepEqual(
        await tar.jsonValue(), ['levels.tar', padded(text.length) + padded(280000) + 1024]);
});

test('the filter keeps the rows whose names hold its text', async () => {
    await page.type('#filter', 'TWO');
    assert.deepEqual(await listed(), ['levels/two.dat']);
    assert.match(await page.$eval('#status', (s) => s.textContent), /^4 entries, 1 match$/);
    await page.$eval('#filter', (field) => (field.value = ''));
    await page.type('#filter', ' ');  // an input event with an empty filter
    assert.equal((await listed()).length, names.length);
    await page.screenshot({path: join(outDir, 'viewer.png')});
});

test('wrong key words say so and list nothing', async () => {
    await page.$eval('#keys', (field) => {
        field.value = '0x1,0x2';
        field.dispatchEvent(new Event('change'));
    });
    await page.waitForFunction(
        () => /wrong key words/.test(document.getElementById('status').textContent));
    assert.deepEqual(await listed(), []);
    assert.equal(await page.$eval('#preview', (p) => p.textContent), '');
});

test('a damaged archive says so, and the page keeps working', async () => {
    const status = await open(archives.cut, '0x1234,0x5678');
    assert.match(status, /^cut\.zem: .*damaged/);
    assert.deepEqual(await listed(), []);
    const again = await open(archives.good, '0x1234,0x5678');
    assert.equal(again, `${names.length} entries`);
    await page.click('[data-entry="readme.txt"]');
    await page.waitForFunction(
        () => document.querySelector('#preview pre')?.textContent === 'Read me.\n');
    assert.deepEqual(page.problems, []);
});

// Makes each File's load wait until the test releases it, and notes when it
// was delivered.
async function gateLoads() {
    await page.evaluate(() => {
        const load = Blob.prototype.arrayBuffer;
        window.gates = {};
        window.delivered = {};
        File.prototype.arrayBuffer = function() {
            const name = this.name;
            const gate = new Promise((open) => (window.gates[name] = open));
            return Promise.all([load.call(this), gate]).then(([bytes]) => {
                window.delivered[name] = true;
                return bytes;
            });
        };
    });
}

async function release(name) {
    await page.waitForFunction((n) => window.gates[n], {}, name);
    await page.evaluate((n) => window.gates[n](), name);
    await page.waitForFunction((n) => window.delivered[n], {}, name);
    // Whatever the delivery set going has run once a task later.
    await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
}

const status = () => page.$eval('#status', (s) => s.textContent);

test('of two picks whose loads overlap, the later one wins, whichever finishes first', async () => {
    await gateLoads();
    const input = await page.$('#archive');
    // [the load released first, the one released second]
    const orders = [['game.zem', 'other.zem'], ['other.zem', 'game.zem']];
    try {
        for (const order of orders) {
            await page.evaluate(() => {
                window.gates = {};
                window.delivered = {};
            });
            await input.uploadFile(archives.other);
            await input.uploadFile(archives.good);  // the later pick
            for (const name of order) await release(name);
            assert.equal(await status(), `${names.length} entries`, order.join(' then '));
            assert.deepEqual((await listed()).sort(), names, order.join(' then '));
            // The archive shown is the one open: its entries read.
            await page.click('[data-entry="readme.txt"]');
            await page.waitForFunction(
                () => document.querySelector('#preview pre')?.textContent === 'Read me.\n');
        }
    } finally {
        await page.evaluate(() => delete File.prototype.arrayBuffer);
    }
});

// Clicks the row of the entry or folder `name` (names may hold characters a
// selector would need escaped).
async function clickRow(kind, name) {
    const row = await page.waitForFunction((k, n) => {
        const rows = document.querySelectorAll(`#rows [data-${k}]`);
        return [...rows].find((r) => r.dataset[k] === n);
    }, {}, kind, name);
    await row.click();
}

test('previews run no script, and downloads are octet-stream under safe names', async () => {
    assert.equal(await open(archives.media, '0x1234,0x5678'), '5 entries');
    // [entry, the name its download is saved under]
    const cases = [
        ['art/logo.svg', 'logo.svg'],
        ['art/page.html', 'page.html'],
        ['art/..\\..\\evil.svg', 'evil.svg'],
    ];
    for (const [name, saved] of cases) {
        await clickRow('entry', name);
        await page.waitForFunction(
            (n) => document.querySelector('#preview h2')?.textContent === n, {}, name);
        const preview = await page.evaluate(async () => {
            const urls = [...document.querySelectorAll('#preview [src], #preview [href]')].map(
                (element) => element.getAttribute('src') ?? element.getAttribute('href'));
            const blobs = urls.filter((url) => url.startsWith('blob:'));
            return {
                // The types of the documents the preview's blob: URLs would open
                // in the viewer's origin, and the URLs of other schemes.
                blobTypes: await Promise.all(
                    blobs.map(async (url) => (await fetch(url)).headers.get('content-type'))),
                others: urls.filter((url) => !url.startsWith('blob:'))
                            .map((url) => url.slice(0, url.indexOf(','))),
                documents: document.querySelectorAll(
                    '#preview :is(iframe, frame, object, embed, svg, script)').length,
                download: document.querySelector('#preview a[download]').download,
            };
        });
        assert.equal(preview.download, saved, name);
        assert.equal(preview.documents, 0, name);
        for (const type of preview.blobTypes) {
            assert.doesNotMatch(type, /html|xml/, `${name}: a blob: URL of ${type}`);
        }
        if (name.endsWith('.svg')) {
            assert.deepEqual(preview.others, ['data:image/svg+xml;base64'], name);
            await page.waitForFunction(() => document.querySelector('#preview img')?.complete);
        }
    }
    assert.equal(await page.evaluate(() => window.ranScript), undefined);
});

test('a folder\'s tar file leaves out the names that would land outside it, and says so',
     async () => {
    await clickRow('folder', 'art/');
    const link = await page.waitForSelector('#preview a[download$=".tar"]');
    const written = await link.evaluate(async (a) => {
        const tar = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
        const names = [];
        for (let at = 0; tar[at] !== 0;) {
            const field = (from, length) => new TextDecoder()
                .decode(tar.subarray(at + from, at + from + length)).split('\0')[0];
            const [prefix, name] = [field(345, 155), field(0, 100)];
            names.push(prefix ? `${prefix}/${name}` : name);
            at += 512 + Math.ceil(parseInt(field(124, 12), 8) / 512) * 512;
        }
        return names;
    });
    assert.deepEqual(written.sort(), ['art/logo.svg', 'art/ok.txt', 'art/page.html']);
    const leftOut =
        await page.$$eval('#preview .left-out li', (items) => items.map((i) => i.textContent));
    assert.deepEqual(leftOut.map((text) => text.slice(0, text.indexOf(': '))).sort(),
                     ['art/../../escape.txt', 'art/..\\..\\evil.svg']);
    assert.equal(await page.$eval('#preview a[download$=".tar"]', (a) => a.download), 'art.tar');
    assert.deepEqual(page.problems, []);
});
