// The archive viewer (index.html) in headless chromium: an archive packed by
// the zem tool is opened through the page's file input, as a user would, and
// the page's testing contract is checked: the entries listed (rows with
// data-entry), the status ("N entries"), a text preview, a folder's tar
// file, the filter, wrong
// key words, a damaged archive after which the page still works.  Saves a
// screenshot to out/web/viewer.png.  Run with node (harness.mjs lists the
// environment it needs); exits with 3 when chromium cannot start.
import assert from 'node:assert/strict';
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, test} from 'node:test';

import {browserDidNotStart, launchBrowser, outDir, pack, scratch, serveWeb} from './harness.mjs';

const text = 'Level one: the gate.\nLevel two: the tower.\n';
const names = ['levels/one.txt', 'levels/two.dat', 'readme.txt', 'sounds/ping.wav'];

let work, server, chromium, page;
const archives = {};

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
