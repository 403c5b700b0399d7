// The archive viewer's behaviour (index.html): opens the picked or dropped
// archive with zem.js, lists its entries as a folder tree, filters them by
// name and previews the one clicked: text as text, images the browser
// shows, wave files in a player, and a download link for any entry; a
// folder's row offers every entry under it as one tar file (tar.js).
//
// The list shows only the rows in view (a 100,000-entry archive stays
// quick): #rows is as tall as every row together and holds absolutely
// placed rows for the visible stretch.  Each entry row carries
// data-entry="<name>", each folder row data-folder="<folder>/".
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
let archive = null;  // its open ZemArchive
let entries = [];    // its entries, sorted by folder then name
let shown = [];      // the rows in the list: {folder, depth, ...} or an entry
let selected = null;
let previewUrl = null;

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

async function openPicked() {
    closeArchive();
    if (!file) return;
    setStatus(`Opening ${file.name}…`);
    try {
        const keys = parseKeys(ui.keys.value);
        const [zem, bytes] = await Promise.all([zemReady, file.arrayBuffer()]);
        archive = zem.openArchive(new Uint8Array(bytes), {keys});
        // An entry's time costs the library a read of the entry's records
        // (a second lookup of its name): a long list goes without them, to
        // stay quick.
        let list = archive.list('', {times: false});
        if (list.length <= timedEntries) list = archive.list();
        entries = sortByFolder(list);
    } catch (error) {
        closeArchive();
        setStatus(`${file.name}: ${error.message}`, true);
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

const imageTypes = {
    png: 'image/png',
    jpg: 'image/jpeg',
    jpeg: 'image/jpeg',
    gif: 'image/gif',
    bmp: 'image/bmp',
    webp: 'image/webp',
    svg: 'image/svg+xml',
    ico: 'image/x-icon',
};

function showError(message) {
    const paragraph = document.createElement('p');
    paragraph.className = 'error';
    paragraph.textContent = message;
    showPreview([paragraph]);
}

function setPreviewUrl(blob) {
    if (previewUrl) URL.revokeObjectURL(previewUrl);
    previewUrl = URL.createObjectURL(blob);
    return previewUrl;
}

// A folder's row offers a tar file of every entry under it (those the
// filter hides included), named as in the archive.
function offerFolder(folder) {
    selected = null;
    draw();
    const key = folder.toLowerCase();
    const inside = entries.filter((entry) => entry.name.toLowerCase().startsWith(key));
    let tar;
    try {
        tar = makeTar(inside.map((entry) => ({...entry, bytes: archive.read(entry.name)})));
    } catch (error) {
        showError(error.message);
        return;
    }
    const heading = document.createElement('h2');
    heading.textContent = folder;
    const download = document.createElement('a');
    download.href = setPreviewUrl(new Blob([tar], {type: 'application/x-tar'}));
    download.download = `${folder.slice(0, -1).replaceAll('/', '-')}.tar`;
    download.textContent =
        `Download ${download.download} (${inside.length} entries, ${formatSize(tar.length)})`;
    showPreview([heading, download]);
}

function previewEntry(entry) {
    selected = entry;
    draw();
    let bytes;
    try {
        bytes = archive.read(entry.name);
    } catch (error) {
        showError(error.message);
        return;
    }
    const extension = entry.name.slice(entry.name.lastIndexOf('.') + 1).toLowerCase();
    const type =
        imageTypes[extension] ?? (extension === 'wav' ? 'audio/wav' : 'application/octet-stream');
    setPreviewUrl(new Blob([bytes], {type}));

    const heading = document.createElement('h2');
    heading.textContent = entry.name;
    const download = document.createElement('a');
    download.href = previewUrl;
    download.download = entry.name.slice(entry.name.lastIndexOf('/') + 1);
    download.textContent = `Download (${formatSize(bytes.length)})`;
    const parts = [heading, download];

    const text = asText(bytes);
    if (imageTypes[extension]) {
        const image = document.createElement('img');
        image.src = previewUrl;
        image.alt = entry.name;
        parts.push(image);
    } else if (extension === 'wav') {
        const audio = document.createElement('audio');
        audio.controls = true;
        audio.src = previewUrl;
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
