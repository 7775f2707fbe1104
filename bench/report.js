// Reads the results of one benchmark run (the JSON files the programs wrote
// into RESULTS), prints the table with the ratios and the targets, and
// writes the combined results (results.json) and the data of the latency
// plot (latency.dat) into OUT.
//
//   node report.js RESULTS OUT
'use strict';

const fs = require('fs');
const path = require('path');

const [resultsDir, outDir] = process.argv.slice(2);
if (!resultsDir || !outDir) {
  console.error('usage: node report.js RESULTS OUT');
  process.exit(2);
}

function load(name) {
  const file = path.join(resultsDir, name + '.json');
  if (!fs.existsSync(file)) return null;
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    console.error(`report: ${file}: ${err.message}`);
    return null;
  }
}

const fmt = (x, digits = 1) => (x === null || x === undefined || !Number.isFinite(x) ? '-' : x.toFixed(digits));
const ratio = (a, b) => (a && b ? a / b : null);
const pad = (text, width) => String(text).padStart(width);
const padEnd = (text, width) => String(text).padEnd(width);

function table(header, rows) {
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? padEnd(c, widths[i]) : pad(c, widths[i]))).join('  ');
  console.log('  ' + line(header));
  console.log('  ' + widths.map((w) => '-'.repeat(w)).join('  '));
  for (const r of rows) console.log('  ' + line(r));
}

const targets = [];
function target(what, value, limit, holds, detail) {
  targets.push({ what, value, limit, holds, detail });
}

const combined = { generated: new Date().toISOString() };

// 1. Command_Plugin: one file for each size and thread count.
const commandFiles = fs.readdirSync(resultsDir).filter((f) => /^command.*\.json$/.test(f)).sort();
const command = commandFiles.length
  ? { benchmarks: commandFiles.flatMap((f) => (load(f.replace(/\.json$/, '')) || {}).benchmarks || []) }
  : null;
if (command) {
  const runs = {};
  for (const b of command.benchmarks || []) {
    if (b.aggregate_name !== 'median') continue;
    const parts = b.run_name.split('/');
    const kind = parts[0];
    const size = Number(parts[1]);
    const threads = b.threads;
    const perCall = b.real_time * threads; // the time one host thread spends per call
    runs[`${kind}/${size}/${threads}`] = perCall;
  }
  const rows = [];
  const out = [];
  for (const size of [16, 1024]) {
    for (const threads of [1, 2, 4, 8]) {
      const key = (kind) => runs[`${kind}/${size}/${threads}`];
      const m = key('Command');
      const f = key('Floor');
      const fs1 = key('FloorSharedSemaphore');
      const fsh = key('FloorShared');
      if (m === undefined) continue;
      rows.push([`${size} B`, threads, fmt(m), fmt(f), fmt(ratio(m, f), 2), fmt(fs1), fmt(fsh), fmt(ratio(m, fsh), 2)]);
      out.push({ size, threads, module_ns: m, floor_ns: f, floor_shared_semaphore_ns: fs1, floor_shared_ns: fsh,
                 ratio: ratio(m, f), ratio_to_shared: ratio(m, fsh) });
      if (threads === 1)
        target(`Command_Plugin ${size} B, 1 thread, vs floor`, ratio(m, f), 1.3, ratio(m, f) <= 1.3);
      if (threads === 8)
        target(`Command_Plugin ${size} B, 8 threads, vs floor`, ratio(m, f), 2.0, ratio(m, f) <= 2.0,
               `one shared queue: ${fmt(ratio(m, fsh), 2)}x the floor with one shared lock and semaphore`);
    }
  }
  console.log('\n1. Command_Plugin into a busy module: ns per call on one host thread (median of the repetitions)');
  table(['command', 'threads', 'module', 'floor', 'x floor', 'floor 1 sem', 'floor 1 queue', 'x 1 queue'], rows);
  console.log('  floor: own queue per thread; floor 1 sem: own lists, one semaphore; floor 1 queue: one lock, list and semaphore');
  combined.command = out;
}

// 2. Drain rate.
const drain = load('drain');
if (drain) {
  console.log('\n2. Worker drain rate, type-2 commands of 16 bytes (median of the rounds)');
  table(['', 'per second', 'us each'], [
    ['module (MSG line each)', fmt(drain.module_per_s, 0), fmt(drain.module_ns / 1e3, 2)],
    [`floor (open, append ${drain.line_bytes} B, close)`, fmt(drain.floor_per_s, 0), fmt(drain.floor_ns / 1e3, 2)],
    ['module / floor (time)', fmt(drain.ratio, 3), ''],
  ]);
  target('drain rate vs open-append-close floor', drain.ratio, 1.2, drain.ratio <= 1.2);
  combined.drain = drain;
}

// 3. Setup requests against the floor, the floor on a worker and the peer.
const requests = load('requests');
const plot = {};
if (requests) {
  console.log('\n3. Setup requests end to end (host call to last reply), microseconds; req/s of one host thread, request after request');
  combined.requests = requests;
  for (const engine of requests.engines) {
    const rows = [];
    let worst = null;
    let worstPeer = null;
    let peerSeen = false;
    for (const n of engine.nodes) {
      const p = n.peer || null;
      if (p) peerSeen = true;
      const row = [n.rows, fmt(n.module.median_us), fmt(n.module.p99_us), fmt(n.module.per_s, 0),
                   fmt(n.floor.median_us), fmt(n.floor.p99_us), fmt(n.floor.per_s, 0), fmt(n.ratio_median, 3),
                   fmt(n.floor_worker.median_us), fmt(n.ratio_median_to_floor_worker, 3),
                   fmt(n.module_queued_per_s, 0)];
      if (engine.engine === 'server')
        row.push(p ? fmt(p.median_us) : '-', p ? fmt(p.p99_us) : '-', p ? fmt(p.per_s, 0) : '-',
                 p ? fmt(n.ratio_median_to_peer, 3) : '-');
      rows.push(row);
      if ([0, 1, 3, 50].includes(n.rows)) {
        if (!worst || n.ratio_median > worst.ratio_median) worst = n;
        if (p && (!worstPeer || n.ratio_median_to_peer > worstPeer.r))
          worstPeer = { r: n.ratio_median_to_peer, rows: n.rows };
      }
      plot[n.rows] = plot[n.rows] || {};
      plot[n.rows][engine.engine + '_module'] = n.module.median_us;
      plot[n.rows][engine.engine + '_floor'] = n.floor.median_us;
      if (p) plot[n.rows].peer = p.median_us;
    }
    console.log(`  ${engine.engine}:`);
    const header = ['rows', 'module p50', 'p99', 'req/s', 'floor p50', 'p99', 'req/s', 'x floor', 'worker p50',
                    'x worker', 'queued req/s'];
    if (engine.engine === 'server') header.push('peer p50', 'p99', 'req/s', 'x peer');
    table(header, rows);
    if (worst)
      target(`setup request p50 vs client-API floor, ${engine.engine} (worst of 0/1/3/50 rows: ${worst.rows})`,
             worst.ratio_median, 1.1, worst.ratio_median <= 1.1,
             `the floor on a worker thread: ${fmt(worst.floor_worker.median_us / worst.floor.median_us, 2)}x the floor`);
    if (engine.engine === 'server') {
      if (worstPeer)
        target(`setup request p50 vs node-firebird peer (worst of 0/1/3/50 rows: ${worstPeer.rows})`, worstPeer.r,
               1.0, worstPeer.r < 1.0);
      else if (!peerSeen)
        target('setup request vs node-firebird peer', null, 1.0, false, 'the peer did not run');
    }
  }
  console.log('  floor: the client calls on the host thread; worker: the same calls on a thread woken per request, as the module\'s worker is');
  console.log('  queued req/s: the module answering requests queued all at once (no wait for the host between them)');
  for (const engine of requests.engines)
    if (engine.peer) console.log(`  peer: ${engine.peer}, db.query on a kept connection, in turns with the module`);
}

// 5. Many hosts.
const hosts = load('hosts');
if (hosts) {
  console.log(`\n4. Many hosts, one server: each host sends Node=${hosts.node} (${hosts.rows} rows) request after request; DBTime ${hosts.dbtime_ms} ms`);
  const known = (x, digits) => (x === undefined || x < 0 ? '-' : fmt(x, digits));
  table(['hosts', 'requests', 'req/s total', 'p50 us', 'p99 us', 'max us', 'server cpu us/req', 'server cores',
         'attachments during', 'after run', 'after idle'],
        hosts.counts.map((c) => [c.hosts, c.requests, fmt(c.per_s, 0), fmt(c.median_us, 0), fmt(c.p99_us, 0),
                                 fmt(c.max_us, 0), known(c.server_cpu_us_per_request, 0),
                                 known(c.server_cores_busy, 2), c.attachments_most_during, c.attachments_after_run,
                                 `${c.attachments_after_idle} (${fmt(c.idle_wait_s, 1)} s)`]));
  combined.hosts = hosts;
}

// 6. Memory.
const memory = load('memory');
if (memory) {
  console.log(`\n5. kelm-host resident size, ${memory.commands} type-2 commands`);
  const row = (what, r) => [what, r.idle_rss_kib, r.idle_hwm_kib, r.after_rss_kib, r.after_hwm_kib,
                            fmt(r.rss_growth_mib, 2), fmt(r.hwm_growth_mib, 2)];
  table(['', 'idle RSS KiB', 'idle HWM KiB', 'after RSS KiB', 'after HWM KiB', 'RSS +MiB', 'HWM +MiB'],
        [row(`in batches of ${memory.batch}`, memory.paced), row('all at once (backlog)', memory.unpaced)]);
  const growth = Math.max(memory.paced.rss_growth_mib, memory.paced.hwm_growth_mib);
  target('memory after 1,000,000 commands vs idle (MiB, batches)', growth, 1.0, growth <= 1.0);
  combined.memory = memory;
}

console.log('\nTargets');
table(['target', 'measured', 'limit', 'holds'],
      targets.map((t) => [t.what + (t.detail ? ` [${t.detail}]` : ''), fmt(t.value, 3), t.limit, t.holds ? 'yes' : 'NO']));
combined.targets = targets;

fs.writeFileSync(path.join(outDir, 'results.json'), JSON.stringify(combined, null, 1) + '\n');
const columns = ['embedded_module', 'embedded_floor', 'server_module', 'server_floor', 'peer'];
const lines = ['# rows ' + columns.join(' ')];
for (const rows of Object.keys(plot).map(Number).sort((a, b) => a - b))
  lines.push([rows, ...columns.map((c) => (plot[rows][c] === undefined ? 'NaN' : plot[rows][c].toFixed(1)))].join(' '));
fs.writeFileSync(path.join(outDir, 'latency.dat'), lines.join('\n') + '\n');
