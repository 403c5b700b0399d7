// The archive viewer's behaviour (index.html): opens the picked or dropped
// archive with zem.js, lists its entries as a folder tree, filters them by
// name and previews the one clicked: text as text, images the browser
// shows, wave files in a player, and a download link for any entry; a
// folder's row offers every entry under it as one tar file (tar.js).
//
// An archive's entries and names are untrusted: nothing of them runs in the
// viewer's origin (an SVG shows only in an <img>, from a data: URL; every
// download is octet-stream), and the names a download or a tar file gives
// its files are made safe first (names.js).
//
// The list shows only the rows in view (a 100,000-entry archive stays
// quick): #rows is as tall as every row together and holds absolutely
// placed rows for the visible stretch.  Each entry row carries
// data-entry="<name>", each folder row data-folder="<folder>/".
import {downloadName, safeEntryPath} from './names.js';
import {makeTar} from './tar.js';
import {loadZem} from './zem.js';

const rowHeight = 24;
const spareRows = 20;        // drawn above and below the view, for smooth scrolling
const timedEntries = 20000;  // archives up to this many entries list their times

const $ = (id) => document.getElementById(id);
const ui = {
    archive: $('archive'),
    keys: $('keys'),
    filter: $('filter'),
    status: $('status'),
    entries: $('entries'),
    rows: $('rows'),
    preview: $('preview'),
};

const zemReady = loadZem();
let file = null;     // the File last picked or dropped
let opening = 0;     // counts the opens begun: only the latest one may open
let archive = null;  // the open ZemArchive
let entries = [];    // its entries, sorted by folder then name
let shown = [];      // the rows in the list: {folder, depth, ...} or an entry
let selected = null;
let previewUrls = [];  // the blob: URLs of the preview shown, revoked with it

function setStatus(text, isError = false) {
    ui.status.textContent = text;
    ui.status.classList.toggle('error', isError);
}

// "0x1234,0x5678", "1234 5678" (hexadecimal) or empty (no key words).
function parseKeys(text) {
    const words = text.split(/[\s,;]+/).filter(Boolean);
    if (words.length === 0) return [0, 0];
    if (words.length !== 2 || !words.every((w) => /^(0x)?[0-9a-f]{1,8}$/i.test(w))) {
        throw new Error('key words are two hexadecimal numbers, as 0x1234,0x5678');
    }
    return words.map((w) => parseInt(w.replace(/^0x/i, ''), 16));
}

// Opens `file` with the key words given.  One archive is open at a time,
// and the latest pick wins: a pick (or new key words) while an earlier
// load is under way cancels that load, which then opens nothing and
// reports nothing, whichever of the two finishes first.
async function openPicked() {
    const ticket = ++opening;
    closeArchive();
    if (!file) return;
    const picked = file;
    setStatus(`Opening ${picked.name}…`);
    let opened = null;
    try {
        const keys = parseKeys(ui.keys.value);
        const [zem, bytes] = await Promise.all([zemReady, picked.arrayBuffer()]);
        if (ticket !== opening) return;
        // From here on nothing waits, so no other pick can come between.
        opened = zem.openArchive(new Uint8Array(bytes), {keys});
        // An entry's time costs the library a read of the entry's records
        // (a second lookup of its name): a long list goes without them, to
        // stay quick.
        let list = opened.list('', {times: false});
        if (list.length <= timedEntries) list = opened.list();
        entries = sortByFolder(list);
        archive = opened;
    } catch (error) {
        if (ticket !== opening) return;
        opened?.close();
        setStatus(`${picked.name}: ${error.message}`, true);
        return;
    }
    applyFilter();
}

function closeArchive() {
    if (archive) archive.close();
    archive = null;
    entries = [];
    shown = [];
    selected = null;
    revokePreviewUrls();
    showPreview([]);
    draw();
}

// Entries grouped by folder (the root's files first, then each folder's,
// in order of the folder's name), by name within a folder; case ignored.
function sortByFolder(list) {
    const key = (name) => {
        const cut = name.lastIndexOf('/');
        return [name.slice(0, cut + 1).toLowerCase(), name.slice(cut + 1).toLowerCase()];
    };
    const keyed = list.map((entry) => ({entry, key: key(entry.name)}));
    keyed.sort((a, b) => compare(a.key[0], b.key[0]) || compare(a.key[1], b.key[1]));
    return keyed.map((k) => k.entry);
}

const compare = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// The rows for the entries whose names hold the filter's text: a heading
// for each folder reached, then its entries.
function applyFilter() {
    const needle = ui.filter.value.trim().toLowerCase();
    const matching =
        needle ? entries.filter((e) => e.name.toLowerCase().includes(needle)) : entries;
    shown = [];
    let folder = '';
    for (const entry of matching) {
        const cut = entry.name.lastIndexOf('/');
        const here = entry.name.slice(0, cut + 1);
        if (here !== folder) {
            // Headings for every folder between the last one and this one.
            const parts = here.split('/').slice(0, -1);
            const common = commonDepth(folder, here);
            for (let depth = common; depth < parts.length; depth++) {
                shown.push({folder: parts.slice(0, depth + 1).join('/') + '/', depth});
            }
            folder = here;
        }
        shown.push(entry);
    }
    const total = `${entries.length} entries`;
    setStatus(needle ? `${total}, ${matching.length} match` : total);
    ui.entries.scrollTop = 0;
    draw();
}

function commonDepth(a, b) {
    const x = a.split('/').slice(0, -1);
    const y = b.split('/').slice(0, -1);
    let n = 0;
    while (n < x.length && n < y.length && x[n].toLowerCase() === y[n].toLowerCase()) n++;
    return n;
}

function depthOf(name) {
    return name.split('/').length - 1;
}

function formatSize(n) {
    if (n < 1024) return `${n} B`;
    const units = ['KiB', 'MiB', 'GiB'];
    let value = n / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
        value /= 1024;
        unit++;
    }
    return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

function formatTime(time) {
    return time ? time.toISOString().slice(0, 16).replace('T', ' ') : '';
}

// Draws the rows in view.
function draw() {
    ui.rows.style.height = `${shown.length * rowHeight}px`;
    const first = Math.max(0, Math.floor(ui.entries.scrollTop / rowHeight) - spareRows);
    const count = Math.ceil(ui.entries.clientHeight / rowHeight) + 2 * spareRows;
    const fragment = document.createDocumentFragment();
    for (let i = first; i < Math.min(shown.length, first + count); i++) {
        fragment.append(makeRow(shown[i], i));
    }
    ui.rows.replaceChildren(fragment);
}

function makeRow(item, index) {
    const row = document.createElement('div');
    row.className = 'row';
    row.style.top = `${index * rowHeight}px`;
    const name = document.createElement('span');
    const size = document.createElement('span');
    const time = document.createElement('span');
    size.className = 'size';
    time.className = 'time';
    if (item.folder !== undefined) {
        row.classList.add('folder');
        row.dataset.folder = item.folder;
        name.textContent = item.folder;
        name.style.paddingLeft = `${item.depth}rem`;
    } else {
        row.dataset.entry = item.name;
        row.title = item.name;
        name.textContent = item.name.slice(item.name.lastIndexOf('/') + 1);
        name.style.paddingLeft = `${depthOf(item.name)}rem`;
        size.textContent = formatSize(item.size);
        time.textContent = formatTime(item.time);
        if (item === selected) row.classList.add('selected');
    }
    row.append(name, size, time);
    return row;
}

// Raster images, which the browser shows in an <img>.
const imageTypes = {
    png: 'image/png',
    jpg: 'image/jpeg',
    jpeg: 'image/jpeg',
    gif: 'image/gif',
    bmp: 'image/bmp',
    webp: 'image/webp',
    ico: 'image/x-icon',
};

function showError(message) {
    const paragraph = document.createElement('p');
    paragraph.className = 'error';
    paragraph.textContent = message;
    showPreview([paragraph]);
}

// A blob: URL of the bytes, in the viewer's origin, revoked when the
// preview changes.  Only types that run no script are given: a document
// type (HTML, SVG, XML) opened from such a URL would run its script with the
// viewer's rights.
function blobUrl(bytes, type) {
    const url = URL.createObjectURL(new Blob([bytes], {type}));
    previewUrls.push(url);
    return url;
}

// A link that saves `bytes` as `name`.  The bytes are octet-stream, so that
// opening the link instead of saving it shows nothing the browser would run.
function downloadLink(bytes, name, text) {
    const link = document.createElement('a');
    link.href = blobUrl(bytes, 'application/octet-stream');
    link.download = name;
    link.textContent = text;
    return link;
}

// The bytes as a data: URL.  An SVG image may hold script: an <img> never
// runs it, and a data: URL has an origin of its own, so that opening the
// image by itself (in a new tab) cannot run it in the viewer's origin.
function dataUrl(bytes, type) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
        binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    }
    return `data:${type};base64,${btoa(binary)}`;
}

// A folder's row offers a tar file of every entry under it (those the
// filter hides included), named as in the archive, but for names that
// would land outside the folder the tar is unpacked in: those are left
// out (tar.js) and listed.
function offerFolder(folder) {
    selected = null;
    draw();
    revokePreviewUrls();
    const key = folder.toLowerCase();
    const inside = entries.filter((entry) => entry.name.toLowerCase().startsWith(key));
    let made;
    try {
        made = makeTar(inside.map((entry) => ({
            name: entry.name,
            time: entry.time,
            get bytes() {
                return archive.read(entry.name);
            },
        })));
    } catch (error) {
        showError(error.message);
        return;
    }
    const {tar, leftOut} = made;
    const heading = document.createElement('h2');
    heading.textContent = folder;
    const safe = safeEntryPath(folder.slice(0, -1)).path ?? '';
    const name = `${downloadName(safe.replaceAll('/', '-'), 'folder')}.tar`;
    const written = inside.length - leftOut.length;
    const parts = [
        heading,
        downloadLink(tar, name, `Download ${name} (${written} entries, ${formatSize(tar.length)})`),
    ];
    if (leftOut.length > 0) {
        const note = document.createElement('p');
        note.className = 'error';
        note.textContent = `${leftOut.length} entries left out of the tar file:`;
        const list = document.createElement('ul');
        list.className = 'left-out';
        for (const {name: entryName, reason} of leftOut) {
            const item = document.createElement('li');
            item.textContent = `${entryName}: ${reason}`;
            list.append(item);
        }
        parts.push(note, list);
    }
    showPreview(parts);
}

function previewEntry(entry) {
    selected = entry;
    draw();
    revokePreviewUrls();
    let bytes;
    try {
        bytes = archive.read(entry.name);
    } catch (error) {
        showError(error.message);
        return;
    }
    const extension = entry.name.slice(entry.name.lastIndexOf('.') + 1).toLowerCase();
    const heading = document.createElement('h2');
    heading.textContent = entry.name;
    const parts = [
        heading,
        downloadLink(bytes, downloadName(entry.name), `Download (${formatSize(bytes.length)})`),
    ];

    const text = asText(bytes);
    if (imageTypes[extension] || extension === 'svg') {
        const image = document.createElement('img');
        image.src = extension === 'svg' ? dataUrl(bytes, 'image/svg+xml')
                                        : blobUrl(bytes, imageTypes[extension]);
        image.alt = entry.name;
        parts.push(image);
    } else if (extension === 'wav') {
        const audio = document.createElement('audio');
        audio.controls = true;
        audio.src = blobUrl(bytes, 'audio/wav');
        parts.push(audio);
    } else if (text !== null) {
        const pre = document.createElement('pre');
        pre.textContent = text;
        parts.push(pre);
    } else {
        const note = document.createElement('p');
        note.textContent = 'Binary data: no preview.';
        parts.push(note);
    }
    showPreview(parts);
}

// The bytes as text when they are UTF-8 without NUL bytes, else null.
function asText(bytes) {
    if (bytes.includes(0)) return null;
    try {
        return new TextDecoder('utf-8', {fatal: true}).decode(bytes);
    } catch {
        return null;
    }
}

function showPreview(parts) {
    ui.preview.replaceChildren(...parts);
}

// Revokes the URLs of the preview shown, before another one is built.
function revokePreviewUrls() {
    for (const url of previewUrls) URL.revokeObjectURL(url);
    previewUrls = [];
}

ui.archive.addEventListener('change', () => {
    file = ui.archive.files[0] ?? null;
    openPicked();
});
ui.keys.addEventListener('change', openPicked);
ui.filter.addEventListener('input', applyFilter);
ui.entries.addEventListener('scroll', () => requestAnimationFrame(draw));
ui.rows.addEventListener('click', (event) => {
    const row = event.target.closest('[data-entry], [data-folder]');
    if (!row || !archive) return;
    if (row.dataset.folder !== undefined) {
        offerFolder(row.dataset.folder);
        return;
    }
    const entry = shown.find((item) => item.name === row.dataset.entry);
    if (entry) previewEntry(entry);
});
window.addEventListener('resize', () => requestAnimationFrame(draw));

// Dropping a file anywhere on the page opens it.
document.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.id = 'drop';
});
document.addEventListener('dragleave', () => document.body.removeAttribute('id'));
document.addEventListener('drop', (event) => {
    event.preventDefault();
    document.body.removeAttribute('id');
    const dropped = event.dataTransfer.files[0];
    if (dropped) {
        file = dropped;
        openPicked();
    }
});
