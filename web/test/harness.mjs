// What the browser tests and the viewer's benchmark share: a static server
// for web/ on 127.0.0.1, headless chromium started through puppeteer-core,
// and fixture archives packed by the zem tool.
//
// ZEM_TOOL names the tool; ZEM_WEB_DRIVER the folder where puppeteer-core
// is installed (scripts/test.sh: out/web-driver); CHROMIUM the browser
// (default /usr/bin/chromium; nothing is downloaded); ZEM_WEB_OUT where
// screenshots and the browser's profile go.
import {execFileSync} from 'node:child_process';
import {createReadStream, mkdirSync, mkdtempSync, rmSync, statSync} from 'node:fs';
import {createServer} from 'node:http';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {dirname, extname, join, normalize, sep} from 'node:path';
import {fileURLToPath} from 'node:url';

export const webRoot = dirname(dirname(fileURLToPath(import.meta.url)));
export const outDir = process.env.ZEM_WEB_OUT ?? join(webRoot, '..', 'out', 'web');

// Exit status of a run whose browser could not start, so that the caller
// can tell it from a failed check.
export const browserDidNotStart = 3;

const types = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.wasm': 'application/wasm',
    '.json': 'application/json',
};

// Serves the files of web/ (GET only, nothing outside it) on a free port
// of 127.0.0.1.  Resolves to { url, close }.
export function serveWeb() {
    const server = createServer((request, response) => {
        const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
        const file = normalize(join(webRoot, path === '/' ? 'index.html' : path));
        let found = null;
        try {
            if (file.startsWith(webRoot + sep) && request.method === 'GET') found = statSync(file);
        } catch {
        }
        if (!found?.isFile()) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, {
            'content-type': types[extname(file)] ?? 'application/octet-stream',
            'content-length': found.size,
            'cache-control': 'no-store',
        });
        createReadStream(file).pipe(response);
    });
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const {port} = server.address();
            resolve({url: `http://127.0.0.1:${port}/`, close: () => server.close()});
        });
    });
}

// Starts headless chromium with a fresh profile, removed when the returned
// close() has ended the browser.  The flags keep it off the
// network it would reach on its own (updates, sync, QUIC probes): on a
// closed network those connections stall it.
export async function launchBrowser() {
    const driver = process.env.ZEM_WEB_DRIVER;
    if (!driver) throw new Error('ZEM_WEB_DRIVER must name the folder holding puppeteer-core');
    const puppeteer = createRequire(join(driver, 'package.json'))('puppeteer-core');
    mkdirSync(outDir, {recursive: true});
    const profile = mkdtempSync(join(outDir, 'profile-'));
    try {
        const browser = await puppeteer.launch({
            executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
            headless: true,
            timeout: 60000,
            args: [
                '--headless',
                '--no-sandbox',
                '--disable-gpu',
                '--disable-quic',
                '--no-first-run',
                '--disable-background-networking',
                '--disable-component-update',
                '--disable-sync',
                `--user-data-dir=${profile}`,
            ],
        });
        const close = async () => {
            await browser.close();
            rmSync(profile, {recursive: true, force: true});
        };
        return {browser, close};
    } catch (error) {
        rmSync(profile, {recursive: true, force: true});
        throw error;
    }
}

// A scratch folder, removed by the returned function.
export function scratch() {
    const folder = mkdtempSync(join(tmpdir(), 'zem-web-'));
    return {folder, remove: () => rmSync(folder, {recursive: true, force: true})};
}

// Packs `tree` into `output` with the zem tool and its options.
export function pack(tree, output, ...options) {
    const tool = process.env.ZEM_TOOL;
    if (!tool) throw new Error('ZEM_TOOL must name the zem tool, which packs the fixtures');
    execFileSync(tool, ['pack', tree, '-o', output, ...options], {stdio: 'pipe'});
    return output;
}
