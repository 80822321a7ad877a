// Whole-process figures of mcp-ondrel against the reference SDK server, measured in one run:
// start to the first 200 on /health, resident memory after 1 s idle, server CPU time per
// tools/call and round-trip p50/p99 over SSE and Streamable HTTP (one sequential client; 20
// concurrent clients). Usage: node measure.mjs <ours: server binary> <node for the reference>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [oursBinary, referenceNode] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const START_RUNS = 7;
const SEQUENTIAL_CALLS = 2000;
const CLIENTS = 20;
const CALLS_PER_CLIENT = 100;
const TICK_MS = 1000 / 100; // USER_HZ

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function healthOnce(port) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/health', agent: false }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
  });
}

const servers = {
  'mcp-ondrel': (port, root) => [oursBinary, ['--stack-root', root, '--host', '127.0.0.1', '--port', String(port)]],
  reference: (port) => [referenceNode, [path.join(here, 'server.mjs'), String(port)]],
};

async function start(kind) {
  const port = await freePort();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-bench-'));
  const [cmd, args] = servers[kind](port, root);
  const t0 = performance.now();
  const proc = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'ignore'] });
  while (!(await healthOnce(port))) {
    if (performance.now() - t0 > 20000) throw new Error(`${kind} did not answer /health`);
  }
  const startMs = performance.now() - t0;
  return {
    port,
    proc,
    startMs,
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

function rssKiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS; // utime + stime
}

async function connect(port, transport) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  const url = `http://127.0.0.1:${port}`;
  await client.connect(
    transport === 'sse' ? new SSEClientTransport(new URL(`${url}/sse`)) : new StreamableHTTPClientTransport(new URL(`${url}/mcp`)),
  );
  return client;
}

async function timedCalls(client, n, latencies) {
  for (let i = 0; i < n; i += 1) {
    const t = performance.now();
    await client.callTool({ name: 'echo', arguments: { text: 'hello' } });
    latencies.push(performance.now() - t);
  }
}

async function callFigures(server, transport, clients) {
  const connected = [];
  for (let i = 0; i < clients; i += 1) connected.push(await connect(server.port, transport));
  for (const c of connected) await timedCalls(c, 20, []); // warm-up
  const latencies = [];
  const perClient = clients === 1 ? SEQUENTIAL_CALLS : CALLS_PER_CLIENT;
  const cpu0 = cpuMs(server.proc.pid);
  const t0 = performance.now();
  await Promise.all(connected.map((c) => timedCalls(c, perClient, latencies)));
  const wall = performance.now() - t0;
  const cpu = cpuMs(server.proc.pid) - cpu0;
  await Promise.all(connected.map((c) => c.close()));
  return {
    cpuUsPerCall: (cpu * 1000) / latencies.length,
    p50: percentile(latencies, 50),
    p99: percentile(latencies, 99),
    callsPerSecond: latencies.length / (wall / 1000),
  };
}

const f = (x, d = 2) => x.toFixed(d);
const results = {};
for (const kind of Object.keys(servers)) {
  const starts = [];
  for (let i = 0; i < START_RUNS; i += 1) {
    const s = await start(kind);
    starts.push(s.startMs);
    await s.stop();
  }
  const server = await start(kind);
  await sleep(1000);
  const r = { startMs: median(starts), idleRssKiB: rssKiB(server.proc.pid) };
  for (const transport of ['sse', 'streamable-http']) {
    for (const clients of [1, CLIENTS]) {
      const t = performance.now();
      r[`${transport} x${clients}`] = await callFigures(server, transport, clients);
      console.error(`${kind} ${transport} x${clients}: ${f((performance.now() - t) / 1000, 1)} s`);
    }
  }
  await server.stop();
  results[kind] = r;
}

const ours = results['mcp-ondrel'];
const ref = results.reference;
console.log(`start to first /health 200 (median of ${START_RUNS}): mcp-ondrel ${f(ours.startMs)} ms, reference ${f(ref.startMs)} ms, ${f(ref.startMs / ours.startMs, 1)}x faster`);
console.log(`resident memory after 1 s idle: mcp-ondrel ${ours.idleRssKiB} KiB, reference ${ref.idleRssKiB} KiB, ratio 1/${f(ref.idleRssKiB / ours.idleRssKiB, 1)}`);
console.log('transport, clients | server CPU us/call (ours, ref, ratio) | p50 ms (ours, ref) | p99 ms (ours, ref) | calls/s (ours, ref)');
for (const key of Object.keys(ours).filter((k) => k.includes(' x'))) {
  const o = ours[key];
  const r = ref[key];
  console.log(
    `${key.padEnd(20)} | ${f(o.cpuUsPerCall, 1)}, ${f(r.cpuUsPerCall, 1)}, 1/${f(r.cpuUsPerCall / Math.max(o.cpuUsPerCall, 0.001), 1)} | ${f(o.p50, 3)}, ${f(r.p50, 3)} | ${f(o.p99, 3)}, ${f(r.p99, 3)} | ${f(o.callsPerSecond, 0)}, ${f(r.callsPerSecond, 0)}`,
  );
}
