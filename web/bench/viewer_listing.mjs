// The viewer page listing a 100,000-entry archive in headless chromium: the
// time from picking the file to the status line's "100000 entries", with
// the rows in view drawn.  The archive holds 100 folders of 1,000 small
// text files, packed by the tool.
//
//   ZEM_TOOL=out/native/tools/zem/zem ZEM_WEB_DRIVER=out/web-driver \
//     node web/bench/viewer_listing.mjs
import {mkdirSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

import {launchBrowser, pack, scratch, serveWeb} from '../test/harness.mjs';

const folders = 100;
const perFolder = 1000;
const count = folders * perFolder;

const work = scratch();
const server = await serveWeb();
const chromium = await launchBrowser();
try {
    const tree = join(work.folder, 'data');
    for (let f = 0; f < folders; f++) {
        const folder = join(tree, `folder${f}`);
        mkdirSync(folder, {recursive: true});
        for (let i = 0; i < perFolder; i++)
            writeFileSync(join(folder, `entry${i}.txt`), `${f}/${i}\n`);
    }
    const archive = pack(tree, join(work.folder, 'many.zem'), '--quiet');

    const page = await chromium.browser.newPage();
    await page.setViewport({width: 1200, height: 700});
    await page.goto(server.url, {waitUntil: 'load'});
    const times = [];
    for (let run = 0; run < 3; run++) {
        // A different file each time, so that the input reports a change.
        await page.$eval('#archive', (input) => (input.value = ''));
        await page.evaluate(() => {
            window.pickedAt = null;
            document.getElementById('archive').addEventListener(
                'change', () => (window.pickedAt = performance.now()), {capture: true, once: true});
        });
        await (await page.$('#archive')).uploadFile(archive);
        const elapsed = await page.waitForFunction((expected) => {
            const status = document.getElementById('status').textContent;
            return status === expected && document.querySelector('#rows [data-entry]') &&
                performance.now() - window.pickedAt;
        }, {polling: 'mutation', timeout: 60000}, `${count} entries`);
        times.push(await elapsed.jsonValue());
    }
    times.sort((a, b) => a - b);
    console.log(
        `${count} entries listed in ${times.map((t) => t.toFixed(0)).join(', ')} ms` +
        ` (median ${times[1].toFixed(0)} ms)`);
} finally {
    await chromium.close();
    server.close();
    work.remove();
}
