// The peer of the setup-request benchmark: what an application developer
// would write with node-firebird. One kept connection; per request one
// db.query of the module's statement, which node-firebird runs in a
// transaction of its own (started, executed, every row fetched, committed).
//
//   node peer.js --host 127.0.0.1 --port PORT --database PATH --user U
//                --password P [--nodes NODE:ROWS,...] [--requests K]
//                [--rounds R] [--deadline SECONDS] [--out FILE]
//
// With --serve it attaches, prints "ready" (and what it is) and then answers lines of its
// standard input: "batch NODE ROWS K" runs K requests for NODE one after the
// other and prints "latency" and their latencies in nanoseconds; "quit"
// detaches and ends. bench_requests drives it so, in turns with the module.
'use strict';

const fs = require('fs');
const Firebird = require('node-firebird');

function parseArgs(argv) {
  const options = {};
  for (let i = 2; i < argv.length; ++i) {
    const arg = argv[i];
    if (!arg.startsWith('--')) throw new Error('unexpected argument ' + arg);
    const eq = arg.indexOf('=');
    if (eq > 0) options[arg.slice(2, eq)] = arg.slice(eq + 1);
    else if (i + 1 < argv.length && !argv[i + 1].startsWith('--')) options[arg.slice(2)] = argv[++i];
    else options[arg.slice(2)] = true;
  }
  return options;
}

function summarize(sample) {
  const sorted = sample.slice().sort((a, b) => a - b);
  const at = (fraction) => sorted[Math.min(sorted.length, Math.max(1, Math.ceil(fraction * sorted.length))) - 1];
  const mean = sorted.reduce((s, x) => s + x, 0) / sorted.length;
  return { median: at(0.5), p99: at(0.99), mean, min: sorted[0], max: sorted[sorted.length - 1] };
}

const args = parseArgs(process.argv);
const nodes = (args.nodes || '99:0,18:1,17:3,30:10,20:50,31:200').split(',').map((item) => {
  const [node, rows] = item.split(':').map(Number);
  return { node, rows };
});
const requests = Number(args.requests || 200);
const rounds = Number(args.rounds || 5);
const deadline = Date.now() + 1000 * Number(args.deadline || 300);
const warmUp = 20;

const connection = {
  host: args.host || '127.0.0.1',
  port: Number(args.port),
  database: args.database,
  user: args.user || 'SYSDBA',
  password: args.password,
  encoding: 'WIN1251',
  lowercase_keys: false,
};

function query(db, node) {
  return new Promise((resolve, reject) => {
    db.query('SELECT * FROM SP_GETKELMLISTBYNODE(' + node + ')', (err, rows) => (err ? reject(err) : resolve(rows)));
  });
}

async function timedRequest(db, item) {
  const start = process.hrtime.bigint();
  const rows = await query(db, item.node);
  const end = process.hrtime.bigint();
  if (rows.length !== item.rows)
    throw new Error(`Node=${item.node}: ${rows.length} rows, expected ${item.rows}`);
  return Number(end - start);
}

function attach() {
  return new Promise((resolve, reject) =>
    Firebird.attach(connection, (err, handle) => (err ? reject(err) : resolve(handle))));
}

async function serve() {
  const db = await attach();
  const readline = require('readline');
  const input = readline.createInterface({ input: process.stdin });
  process.stdout.write(`ready node-firebird ${require('node-firebird/package.json').version} on Node.js ${process.version}\n`);
  try {
    for await (const line of input) {
      const [word, node, rows, count] = line.trim().split(/\s+/);
      if (word === 'quit') break;
      if (word !== 'batch') throw new Error('unknown command ' + line);
      const item = { node: Number(node), rows: Number(rows) };
      const latency = [];
      for (let i = 0; i < Number(count); ++i) latency.push(await timedRequest(db, item));
      process.stdout.write('latency ' + latency.join(' ') + '\n');
    }
  } finally {
    input.close();
    await new Promise((resolve) => db.detach(() => resolve()));
  }
}

async function main() {
  const db = await attach();
  const series = nodes.map(() => ({ latency: [], batchNs: 0, requests: 0 }));
  try {
    for (const item of nodes)
      for (let i = 0; i < warmUp; ++i) await timedRequest(db, item);
    for (let round = 0; round < rounds && Date.now() < deadline; ++round) {
      for (let n = 0; n < nodes.length; ++n) {
        const start = process.hrtime.bigint();
        for (let i = 0; i < requests; ++i) series[n].latency.push(await timedRequest(db, nodes[n]));
        series[n].batchNs += Number(process.hrtime.bigint() - start);
        series[n].requests += requests;
      }
    }
  } finally {
    await new Promise((resolve) => db.detach(() => resolve()));
  }
  const result = {
    peer: 'node-firebird',
    version: require('node-firebird/package.json').version,
    node: process.version,
    nodes: nodes.map((item, n) => {
      const s = summarize(series[n].latency);
      return {
        node: item.node,
        rows: item.rows,
        requests: series[n].requests,
        median_us: s.median / 1e3,
        p99_us: s.p99 / 1e3,
        mean_us: s.mean / 1e3,
        min_us: s.min / 1e3,
        max_us: s.max / 1e3,
        per_s: (series[n].requests * 1e9) / series[n].batchNs,
      };
    }),
  };
  console.log('node-firebird ' + result.version + ' on Node.js ' + result.node + ':');
  for (const r of result.nodes)
    console.log(`  node ${String(r.node).padStart(4)} rows ${String(r.rows).padStart(4)}: ` +
                `p50 ${r.median_us.toFixed(1)} us, p99 ${r.p99_us.toFixed(1)} us, ${r.per_s.toFixed(0)} req/s`);
  if (args.out) fs.writeFileSync(args.out, JSON.stringify(result) + '\n');
}

(args.serve ? serve() : main()).catch((err) => {
  console.error('peer: ' + (err && err.message ? err.message : err));
  process.exit(1);
});
