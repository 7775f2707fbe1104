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
      const fsh = key('FloorShared');
      const fpt = key('FloorPerThread');
      if (m === undefined) continue;
      rows.push([`${size} B`, threads, fmt(m), fmt(fsh), fmt(ratio(m, fsh), 2), fmt(fpt), fmt(ratio(m, fpt), 2)]);
      out.push({ size, threads, module_ns: m, floor_shared_ns: fsh, floor_per_thread_ns: fpt,
                 ratio: ratio(m, fsh), ratio_to_per_thread: ratio(m, fpt) });
      // Judged against the one shared queue, the module's own shape; the
      // per-thread queues are shown beside it.
      const detail = `a queue per thread: ${fmt(ratio(m, fpt), 2)}x`;
      if (threads === 1)
        target(`Command_Plugin ${size} B, 1 thread, vs one-queue floor`, ratio(m, fsh), 1.3, ratio(m, fsh) <= 1.3,
               detail);
      if (threads === 8)
        target(`Command_Plugin ${size} B, 8 threads, vs one-queue floor`, ratio(m, fsh), 2.0, ratio(m, fsh) <= 2.0,
               detail);
    }
  }
  console.log('\n1. Command_Plugin into a busy module: ns per call on one host thread (median of the repetitions)');
  table(['command', 'threads', 'module', 'floor', 'x floor', 'per-thread floor', 'x per-thread'], rows);
  console.log('  floor: all threads into one queue (one std::mutex, a std::deque, a condition variable notify), ' +
              'as into the module;');
  console.log('  per-thread floor: the same with a queue per thread (never contended), for reference');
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

// 3. Setup requests against the three floors and the peer.
const requests = load('requests');
const plot = {};
if (requests) {
  console.log('\n3. Setup requests as the host sees them (its call until its thread is woken with the last reply), ' +
              `microseconds; ${requests.rounds} rounds of ${requests.requests_per_batch} per side, in random order`);
  combined.requests = requests;
  const spread = (r) => (r ? `${fmt(r.round_min, 2)}/${fmt(r.round_median, 2)}/${fmt(r.round_max, 2)}` : '-');
  for (const engine of requests.engines) {
    const rows = [];
    let worstC50 = null;
    let worstC99 = null;
    let worstB = null;
    let worstPeer = null;
    for (const n of engine.nodes) {
      const p = n.peer || null;
      const c = n.vs_floor_worker_log;
      const b = n.vs_floor_worker;
      const row = [n.rows, fmt(n.module.median_us), fmt(n.module.p99_us), fmt(n.floor.median_us), fmt(n.floor.p99_us),
                   fmt(n.floor_worker.median_us), fmt(n.floor_worker.p99_us), fmt(n.floor_worker_log.median_us),
                   fmt(n.floor_worker_log.p99_us), fmt(c.median, 3), fmt(c.p99, 3), spread(c), fmt(b.median, 3),
                   spread(b), fmt(n.vs_floor.median, 3), fmt(n.module_queued_per_s, 0)];
      if (engine.engine === 'server')
        row.push(p ? fmt(p.median_us) : '-', p ? fmt(p.p99_us) : '-', p ? fmt(n.vs_peer.median, 3) : '-');
      rows.push(row);
      if (!worstC50 || c.median > worstC50.c.median) worstC50 = { rows: n.rows, c };
      if (!worstC99 || c.p99 > worstC99.c.p99) worstC99 = { rows: n.rows, c };
      if ([50, 200].includes(n.rows) && (!worstB || b.median > worstB.b.median)) worstB = { rows: n.rows, b };
      if (p && (!worstPeer || n.vs_peer.median > worstPeer.r)) worstPeer = { r: n.vs_peer.median, rows: n.rows };
      plot[n.rows] = plot[n.rows] || {};
      for (const [key, series] of [['module', n.module], ['floor', n.floor], ['worker', n.floor_worker],
                                   ['worker_log', n.floor_worker_log]])
        plot[n.rows][`${engine.engine}_${key}`] = series.median_us;
      if (p) plot[n.rows].peer = p.median_us;
    }
    console.log(`  ${engine.engine}:`);
    const header = ['rows', 'module p50', 'p99', '(a) floor p50', 'p99', '(b) worker p50', 'p99', '(c) +log p50', 'p99',
                    'x (c) p50', 'x (c) p99', 'rounds x (c)', 'x (b) p50', 'rounds x (b)', 'x (a) p50', 'queued req/s'];
    if (engine.engine === 'server') header.push('peer p50', 'p99', 'x peer');
    table(header, rows);
    if (worstC50)
      target(`module p50 vs floor (c), ${engine.engine}, every row count (worst: ${worstC50.rows} rows)`,
             worstC50.c.median, 1.05, worstC50.c.median <= 1.05,
             `per-round ratio ${spread(worstC50.c)}`);
    if (worstC99)
      target(`module p99 vs floor (c), ${engine.engine}, every row count (worst: ${worstC99.rows} rows)`,
             worstC99.c.p99, 1.1, worstC99.c.p99 <= 1.1);
    if (worstB)
      target(`module p50 vs floor (b), ${engine.engine}, 50 and 200 rows (worst: ${worstB.rows} rows)`,
             worstB.b.median, 1.1, worstB.b.median <= 1.1, `per-round ratio ${spread(worstB.b)}`);
    if (engine.engine === 'server' && worstPeer)
      target(`module p50 vs node-firebird peer, every row count (worst: ${worstPeer.rows} rows)`, worstPeer.r, 1.0,
             worstPeer.r < 1.0);
  }
  console.log('  (a) floor: the client calls of a request on the host thread; (b) worker: the same calls on a thread');
  console.log('  the host wakes and that wakes the host with the replies, as the module\'s worker does; (c) +log: (b) and');
  console.log('  the two log lines of a request, each appended by open, append, close beside the module\'s log file');
  console.log('  x: module / floor over all requests; rounds: min/median/max of the per-round ratio of the medians');
  console.log('  queued req/s: the module answering requests queued all at once (no wait for the host between them)');
  for (const engine of requests.engines)
    if (engine.peer) console.log(`  peer: ${engine.peer}, db.query on a kept connection, in turns with the module`);
}

// 4. Many hosts, and as many floor processes.
const hosts = load('hosts');
if (hosts) {
  console.log(`\n4. Many hosts, one server: each host sends Node=${hosts.node} (${hosts.rows} rows) request after request` +
              ` (latency as the host sees it); the floor: as many processes doing the client calls directly; DBTime ${hosts.dbtime_ms} ms`);
  const known = (x, digits) => (x === undefined || x === null || x < 0 ? '-' : fmt(x, digits));
  table(['hosts', 'side', 'requests', 'req/s total', 'p50 us', 'p99 us', 'server cpu us/req', 'cores', 'trans/req',
         'page writes/req', 'page writes/s', 'write calls/req', 'fetches/req', 'lock acq/req', 'blocked acq/req',
         'attachments during', 'after idle'],
        hosts.counts.map((c) => [c.hosts, c.side, c.requests, fmt(c.per_s, 0), fmt(c.median_us, 0), fmt(c.p99_us, 0),
                                 known(c.server_cpu_us_per_request, 0), known(c.server_cores_busy, 2),
                                 known(c.transactions_per_request, 2), known(c.page_writes_per_request, 2),
                                 known(c.page_writes_per_s, 0), known(c.write_calls_per_request, 2),
                                 known(c.page_fetches_per_request, 1), known(c.lock_acquires_per_request, 1),
                                 known(c.lock_acquire_blocks_per_request, 3), c.attachments_most_during,
                                 c.side === 'floor' ? '(kept)' : `${c.attachments_after_idle} (${fmt(c.idle_wait_s, 1)} s)`]));
  // The module against the floor at each count: throughput and the server's cost per request.
  const byCount = {};
  for (const c of hosts.counts) (byCount[c.hosts] = byCount[c.hosts] || {})[c.side] = c;
  const lines = [];
  for (const [n, sides] of Object.entries(byCount)) {
    const m = sides.module;
    const f = sides.floor;
    if (!m || !f) continue;
    lines.push([n, fmt(ratio(m.per_s, f.per_s), 3), fmt(ratio(m.server_cpu_us_per_request, f.server_cpu_us_per_request), 3),
                fmt(ratio(m.page_writes_per_request, f.page_writes_per_request), 3),
                fmt(ratio(m.lock_acquires_per_request, f.lock_acquires_per_request), 3)]);
  }
  if (lines.length) {
    console.log('  module / floor at the same number of processes:');
    table(['hosts', 'req/s', 'server cpu/req', 'page writes/req', 'lock acq/req'], lines);
  }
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

// 6. The Windows module under Wine against the same floors.
const wine = load('wine');
if (wine) {
  const spread = (r) => (r ? `${fmt(r.round_min, 2)}/${fmt(r.round_median, 2)}/${fmt(r.round_max, 2)}` : '-');
  console.log(`\n6. The Windows module (64-bit DLL ${wine.module}) in a Windows host under Wine, microseconds as the ` +
              `host sees them; ${wine.rounds} rounds of ${wine.requests_per_batch} per side, in random order`);
  for (const engine of wine.engines) {
    console.log(`  ${engine.engine}:`);
    table(['rows', 'module p50', 'p99', '(c) +log p50', 'p99', 'x (c) p50', 'x (c) p99', 'rounds x (c)',
           '(b) worker p50', 'p99', 'x (b) p50', '(d) +lock p50', 'x (d) p50'],
          engine.nodes.map((n) => [n.rows, fmt(n.module.median_us), fmt(n.module.p99_us),
                                   fmt(n.floor_worker_log.median_us), fmt(n.floor_worker_log.p99_us),
                                   fmt(n.vs_floor_worker_log.median, 3), fmt(n.vs_floor_worker_log.p99, 3),
                                   spread(n.vs_floor_worker_log), fmt(n.floor_worker.median_us),
                                   fmt(n.floor_worker.p99_us), fmt(n.vs_floor_worker.median, 3),
                                   fmt(n.worker_locked_log && n.worker_locked_log.median_us),
                                   fmt(n.vs_worker_locked_log && n.vs_worker_locked_log.median, 3)]));
    const worst = engine.nodes.reduce((w, n) => (!w || n.vs_floor_worker_log.median > w.vs_floor_worker_log.median ? n : w),
                                      null);
    if (worst)
      target(`Windows module under Wine p50 vs floor (c), ${engine.engine}, every row count (worst: ${worst.rows} rows)`,
             worst.vs_floor_worker_log.median, 1.05, worst.vs_floor_worker_log.median <= 1.05,
             `per-round ratio ${spread(worst.vs_floor_worker_log)}`);
  }
  console.log('  (b) worker: the client calls of a request on a thread the host wakes, through the same fbclient.dll;');
  console.log('  (c) +log: (b) and the two log lines, each appended by CreateFile, WriteFile, CloseHandle beside the');
  console.log('  module\'s log; (d) +lock, for reference: (c) with each line written under a one-byte lock of the');
  console.log('  file (LockFileEx, UnlockFileEx), as writers in several processes take turns at one log file;');
  console.log('  only the ratios count (Wine and the bridge to the Linux client are in every figure)');
  combined.wine = wine;
}

console.log('\nTargets');
table(['target', 'measured', 'limit', 'holds'],
      targets.map((t) => [t.what + (t.detail ? ` [${t.detail}]` : ''), fmt(t.value, 3), t.limit, t.holds ? 'yes' : 'NO']));
combined.targets = targets;

fs.writeFileSync(path.join(outDir, 'results.json'), JSON.stringify(combined, null, 1) + '\n');
const columns = ['embedded_module', 'embedded_floor', 'embedded_worker', 'embedded_worker_log', 'server_module',
                 'server_floor', 'server_worker', 'server_worker_log', 'peer'];
const lines = ['# rows ' + columns.join(' ')];
for (const rows of Object.keys(plot).map(Number).sort((a, b) => a - b))
  lines.push([rows, ...columns.map((c) => (plot[rows][c] === undefined ? 'NaN' : plot[rows][c].toFixed(1)))].join(' '));
fs.writeFileSync(path.join(outDir, 'latency.dat'), lines.join('\n') + '\n');
