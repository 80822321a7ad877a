// The HTTP side of serve mode, spoken to directly: /health, DNS-rebinding protection, the body
// cap, the status codes of Streamable HTTP, a client that leaves before its answer, and the
// interrupt.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer } from './lib/server.mjs';

const TESTSERVER = process.env.ONDREL_TESTSERVER;
const ACCEPT_BOTH = 'application/json, text/event-stream';

// A raw request (node:http lets us set Host and read every status as it is).
function request(port, { method = 'GET', path: p = '/', headers = {}, body, chunked = false } = {}) {
  if (body !== undefined && !chunked) headers = { 'Content-Length': Buffer.byteLength(body), ...headers };
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const initialize = (id = 1) =>
  JSON.stringify({ jsonrpc: '2.0', id, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 't', version: '1' } } });

describe('HTTP serve mode', () => {
  const stackRoot = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-http-')));
  let server;
  let port;
  const post = (headers, body, p = '/mcp', chunked = false) =>
    request(port, { method: 'POST', path: p, headers: { 'Content-Type': 'application/json', Accept: ACCEPT_BOTH, ...headers }, body, chunked });
  async function newSession() {
    const r = await post({}, initialize());
    assert.equal(r.status, 200, r.body);
    return r.headers['mcp-session-id'];
  }

  before(async () => {
    server = await startServer({ binary: TESTSERVER, stackRoot, extraArgs: ['--progress-interval-ms', '500'] });
    port = server.port;
  });

  after(async () => {
    fs.rmSync(stackRoot, { recursive: true, force: true });
  });

  test('/health answers without an MCP connection', async () => {
    const r = await request(port, { path: '/health' });
    assert.equal(r.status, 200);
    assert.match(r.headers['content-type'], /^application\/json/);
    assert.equal(r.body, JSON.stringify({ status: 'ok', server: 'mcp-ondrel', stack_root: stackRoot }));
  });

  test('start-up log lines', () => {
    const log = server.stderr();
    assert.ok(log.includes(`server: stack_root=${stackRoot}  relay_name=ondrel  secret_backend=auto\n`), log);
    assert.ok(log.includes(`Starting mcp-ondrel on SSE at 127.0.0.1:${port} ...\n`), log);
    assert.equal(server.stdout(), '');
  });

  test('Host and Origin are checked on every request', async () => {
    const cases = [
      [{ Host: `evil.example.com:${port}` }, 403],
      [{ Host: 'evil.example.com' }, 403],
      [{ Host: `localhost:${port + 1}` }, 403],
      [{ Host: `localhost:${port}`, Origin: 'http://evil.example.com' }, 403],
      [{ Host: `localhost:${port}`, Origin: 'null' }, 403],
      [{ Host: `localhost:${port}` }, 200],
      [{ Host: `[::1]:${port}` }, 200],
      [{ Host: 'localhost' }, 200],
      [{ Host: `127.0.0.1:${port}`, Origin: 'http://localhost:3000' }, 200],
      [{ Host: `127.0.0.1:${port}`, Origin: `https://127.0.0.1:${port}` }, 200],
    ];
    for (const [headers, status] of cases) {
      for (const p of ['/health', '/sse', '/mcp']) {
        if (status === 200 && p !== '/health') continue;  // streams stay open; /health shows acceptance
        const r = await request(port, { path: p, headers });
        assert.equal(r.status, status, `${p} ${JSON.stringify(headers)}`);
      }
    }
  });

  test('a body over 8 MiB is refused with 413', async () => {
    const big = `{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"${'x'.repeat(8 * 1024 * 1024)}"}}`;
    for (const p of ['/mcp', '/messages?session_id=x']) {
      for (const chunked of [false, true]) {
        const r = await post({}, big, p, chunked);
        assert.equal(r.status, 413, `${p} chunked=${chunked}`);
      }
    }
    assert.equal((await request(port, { path: '/health' })).status, 200);
  });

  test('Streamable HTTP status codes', async () => {
    const sid = await newSession();
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'ping' });
    const cases = [
      ['no session id', () => post({}, ping), 400],
      ['unknown session', () => post({ 'Mcp-Session-Id': 'nope' }, ping), 404],
      ['unsupported protocol version', () => post({ 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': '1999-01-01' }, ping), 400],
      ['bad JSON', () => post({ 'Mcp-Session-Id': sid }, '{nope'), 400],
      ['not JSON-RPC', () => post({ 'Mcp-Session-Id': sid }, '{"hello":1}'), 400],
      ['Accept without event-stream', () => post({ 'Mcp-Session-Id': sid, Accept: 'application/json' }, ping), 406],
      ['wrong content type', () => post({ 'Mcp-Session-Id': sid, 'Content-Type': 'text/plain' }, ping), 415],
      ['notification', () => post({ 'Mcp-Session-Id': sid }, '{"jsonrpc":"2.0","method":"notifications/initialized"}'), 202],
      ['response from the client', () => post({ 'Mcp-Session-Id': sid }, '{"jsonrpc":"2.0","id":5,"result":{}}'), 202],
      ['request', () => post({ 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': '2025-11-25' }, ping), 200],
      ['PUT', () => request(port, { method: 'PUT', path: '/mcp' }), 405],
      ['GET without session', () => request(port, { path: '/mcp', headers: { Accept: 'text/event-stream' } }), 400],
    ];
    for (const [name, send, status] of cases) {
      const r = await send();
      assert.equal(r.status, status, `${name}: ${r.body}`);
    }
    const answer = await post({ 'Mcp-Session-Id': sid }, ping);
    assert.match(answer.headers['content-type'], /^application\/json/);
    assert.deepEqual(JSON.parse(answer.body), { jsonrpc: '2.0', id: 7, result: {} });

    const del = await request(port, { method: 'DELETE', path: '/mcp', headers: { 'Mcp-Session-Id': sid } });
    assert.equal(del.status, 200);
    assert.equal((await post({ 'Mcp-Session-Id': sid }, ping)).status, 404);
  });

  test('Streamable HTTP: one GET stream per session', async () => {
    const sid = await newSession();
    const first = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, path: '/mcp', headers: { Accept: 'text/event-stream', 'Mcp-Session-Id': sid } }, resolve);
      req.on('error', reject);
      req.end();
    });
    assert.equal(first.statusCode, 200);
    assert.match(first.headers['content-type'], /^text\/event-stream/);
    const second = await request(port, { path: '/mcp', headers: { Accept: 'text/event-stream', 'Mcp-Session-Id': sid } });
    assert.equal(second.status, 409);
    first.destroy();
    await request(port, { method: 'DELETE', path: '/mcp', headers: { 'Mcp-Session-Id': sid } });
  });

  test('a slow call with a progress token is answered as an event stream: progress, then the result', async () => {
    const sid = await newSession();
    const call = JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/call', params: { name: 'slow_echo', arguments: { seconds: 1.2 }, _meta: { progressToken: 'tok' } } });
    const r = await post({ 'Mcp-Session-Id': sid }, call);
    assert.equal(r.status, 200);
    assert.match(r.headers['content-type'], /^text\/event-stream/);
    const events = r.body.split('\n\n').filter(Boolean).map((e) => JSON.parse(e.split('\n').find((l) => l.startsWith('data: ')).slice(6)));
    assert.deepEqual(events.map((e) => e.method ?? `result ${e.id}`), ['notifications/progress', 'notifications/progress', 'result 9']);
    assert.deepEqual(events[0].params, { progressToken: 'tok', progress: 0.5, message: 'slow_echo: выполняется, 0 с' });
    assert.equal(events[1].params.progress, 1.0);
  });

  test('a client gone before its answer costs one INFO line; the server keeps serving', async () => {
    const sid = await newSession();
    const call = JSON.stringify({ jsonrpc: '2.0', id: 11, method: 'tools/call', params: { name: 'slow_echo', arguments: { seconds: 2 }, _meta: { progressToken: 1 } } });
    await new Promise((resolve, reject) => {
      const req = http.request(
        { host: '127.0.0.1', port, method: 'POST', path: '/mcp', headers: { 'Content-Type': 'application/json', Accept: ACCEPT_BOTH, 'Mcp-Session-Id': sid } },
        (res) => {
          res.destroy();
          resolve();
        },
      );
      req.on('error', reject);
      req.end(call);
    });
    const deadline = Date.now() + 10000;
    while (!server.stderr().includes('client disconnected before the answer was written') && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
    }
    const lines = server.stderr().split('\n').filter((l) => l.includes('client disconnected'));
    assert.equal(lines.length, 1, server.stderr());
    assert.match(lines[0], / INFO mcp: client disconnected before the answer was written \(.+\) — the operation itself finished; if this follows a long tool call, the client timed it out$/);
    assert.equal((await request(port, { path: '/health' })).status, 200);
  });

  test('a port already in use is an error, not a shared listener', () => {
    const r = spawnSync(TESTSERVER, ['--stack-root', stackRoot, '--host', '127.0.0.1', '--port', String(port)], { encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, 1, r.stderr);
    assert.match(r.stderr, new RegExp(`^ERROR: cannot listen on 127\\.0\\.0\\.1:${port}$`, 'm'));
  });

  test('an interrupt ends serve mode with status 0 and one log line', async () => {
    const { code } = await server.stop('SIGINT');
    assert.equal(code, 0);
    assert.ok(server.stderr().trimEnd().endsWith('Shutdown requested (Ctrl+C), exiting.'), server.stderr());
  });
});
