// Reading a whole LZ archive through the web module under node, against the
// native library reading the same archive (bench/bench_web_read.cpp, run by
// this script), in one run.  The archive is the game data tree of the
// native benchmarks (ZEM_BENCH_DATA, else /usr/share/games/pingus) packed
// by the tool with its default (fast) LZ coding.  Both sides report CPU
// time per pass over every entry; the module's is the median of its passes.
//
//   ZEM_TOOL=out/native/tools/zem/zem ZEM_BENCH_WEB_NATIVE=out/native/bench/bench_web_read \
//     node web/bench/read.mjs
import {execFileSync} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {join} from 'node:path';

import {pack, scratch} from '../test/harness.mjs';
import {loadZem} from '../zem.js';

const native = process.env.ZEM_BENCH_WEB_NATIVE;
if (!native) throw new Error('ZEM_BENCH_WEB_NATIVE must name bench_web_read');
const data = process.env.ZEM_BENCH_DATA ?? '/usr/share/games/pingus';

const work = scratch();
try {
    const path = pack(data, join(work.folder, 'lz.zem'), '--quiet');
    const bytes = readFileSync(path);

    const zem = await loadZem();
    const archive = zem.openArchive(bytes);
    const names = archive.list().map((entry) => entry.name);
    const readAll = () => {
        let total = 0;
        for (const name of names) total += archive.read(name).length;
        return total;
    };
    const total = readAll();  // warm-up: compiled code, a grown heap
    const times = [];
    const started = performance.now();
    // CPU time, as the native benchmarks report: the machine is shared.
    while (times.length < 5 || performance.now() - started < 3000) {
        const t0 = process.cpuUsage();
        readAll();
        const used = process.cpuUsage(t0);
        times.push((used.user + used.system) / 1000);
    }
    times.sort((a, b) => a - b);
    const wasmMs = times[times.length >> 1];
    archive.close();

    const report = JSON.parse(execFileSync(native, ['--benchmark_format=json'], {
        env: {...process.env, ZEM_BENCH_ARCHIVE: path},
    }));
    const run = report.benchmarks[0];
    if (run.error_occurred) throw new Error(`native: ${run.error_message}`);
    const nativeMs = run.cpu_time;  // the benchmark's unit is milliseconds

    const rate = (ms) => `${(total / 1048576 / (ms / 1000)).toFixed(0)} MiB/s`;
    console.log(`archive: ${names.length} entries, ${total} bytes decoded, ${bytes.length} stored`);
    console.log(`native library (memory):    ${nativeMs.toFixed(1)} ms  ${rate(nativeMs)}`);
    console.log(
        `web module (node):          ${wasmMs.toFixed(1)} ms  ${rate(wasmMs)}` +
        `  (median of ${times.length})`);
    console.log(`web module / native:        ${(nativeMs / wasmMs).toFixed(2)} x`);
} finally {
    work.remove();
}
