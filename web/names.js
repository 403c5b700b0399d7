// Entry names as the viewer writes them out.  An entry name is untrusted
// input: an archive may hold "../../x", "/etc/x" or "C:x", and a tar file or
// a download named so could place a file anywhere the unpacking user can
// write.
//
// safeEntryPath follows the rule of `zem extract`: a name that is empty,
// absolute ('/' or '\' first), with a drive letter, naming a folder (a
// separator last), holding a control character or a ".." part is refused;
// empty and "." parts are dropped, and '\' counts as a separator as '/'
// does.  downloadName makes the single file name a browser saves: the last
// part of the name, with the characters no common system takes in a file
// name replaced.

const separator = /[/\\]/;
const controlCharacter = /[\x00-\x1f\x7f]/;

// The name's parts joined by '/', as a relative path that stays below the
// folder it is unpacked in: {path} or {refused: the reason}.
export function safeEntryPath(name) {
    const refuse = (reason) => ({refused: reason});
    if (name === '') return refuse('empty name');
    if (separator.test(name[0])) return refuse('absolute name');
    if (/^[A-Za-z]:/.test(name)) return refuse('name with a drive letter');
    if (separator.test(name[name.length - 1])) return refuse('name of a folder, not a file');
    if (controlCharacter.test(name)) return refuse('control character in the name');
    const parts = name.split(separator);
    if (parts.includes('..')) return refuse('climbs out through \'..\'');
    const kept = parts.filter((part) => part !== '' && part !== '.');
    if (kept.length === 0) return refuse('empty name');
    return {path: kept.join('/')};
}

// The file name a download of `name` is saved under: its last part, with
// control characters and <>:"|?* replaced by '_', leading and trailing dots
// and spaces dropped (a leading dot hides a file, a trailing one is dropped
// by Windows); `fallback` when nothing is left.
export function downloadName(name, fallback = 'entry') {
    const last = name.split(separator).pop();
    const cleaned = last.replace(/[\x00-\x1f\x7f<>:"|?*]/g, '_').replace(/^[. ]+|[. ]+$/g, '');
    return cleaned === '' ? fallback : cleaned;
}
