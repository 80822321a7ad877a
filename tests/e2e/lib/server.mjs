// Harness for end-to-end tests: starts the real binary, waits for /health, connects the
// official MCP SDK client over SSE, Streamable HTTP or stdio, and stops everything cleanly.
//
//   const srv = await startServer({ binary, stackRoot });          // SSE listener on a free port
//   const client = await srv.connect('streamable-http');           // or 'sse'
//   const { client } = await connectStdio({ binary, stackRoot });  // stdio spawns its own process
//   await srv.stop();
//
// `wrap` is a prefix argv (e.g. ['unshare', '-m', '--', 'sh', '-c', '...', '--']) that the
// binary and its arguments are appended to.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const HOST = '127.0.0.1';

/** A TCP port that was free a moment ago. */
export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, HOST, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Resolves when GET /health answers 200, rejects after `timeoutMs` or when the process ends. */
export async function waitForHealth(url, proc, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (proc && proc.exitCode !== null) throw new Error(`server exited with ${proc.exitCode} before /health answered`);
    try {
      const res = await fetch(`${url}/health`);
      if (res.status === 200) return await res.json();
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error(`no 200 from ${url}/health within ${timeoutMs} ms`);
}

/** A new SDK client connected over `kind` ('sse' or 'streamable-http') to `url`. */
export async function connectHttp(url, kind, name = 'e2e') {
  const client = new Client({ name, version: '1.0.0' });
  const transport =
    kind === 'sse' ? new SSEClientTransport(new URL(`${url}/sse`)) : new StreamableHTTPClientTransport(new URL(`${url}/mcp`));
  await client.connect(transport);
  return client;
}

function collect(stream) {
  const chunks = [];
  stream?.on('data', (c) => chunks.push(c));
  return () => Buffer.concat(chunks).toString('utf8');
}

/**
 * Starts the binary serving HTTP on a free port (or `port`) and waits for /health.
 * Options: binary, stackRoot, transport ('sse'), extraArgs, env, wrap, port, cwd.
 * Returns { url, port, proc, stderr(), stdout(), connect(kind), stop() }.
 */
export async function startServer({ binary, stackRoot, extraArgs = [], env = {}, wrap = [], port, cwd } = {}) {
  port = port ?? (await freePort());
  const args = [];
  if (stackRoot) args.push('--stack-root', stackRoot);
  args.push('--transport', 'sse', '--host', HOST, '--port', String(port), ...extraArgs);
  const argv = [...wrap, binary, ...args];
  const proc = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const stderr = collect(proc.stderr);
  const stdout = collect(proc.stdout);
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const url = `http://${HOST}:${port}`;
  const clients = [];
  const server = {
    url,
    port,
    proc,
    stderr,
    stdout,
    exited,
    async connect(kind) {
      const client = await connectHttp(url, kind);
      clients.push(client);
      return client;
    },
    /** Closes the clients, sends `signal` and resolves with { code, signal } of the exit. */
    async stop(signal = 'SIGTERM') {
      await Promise.allSettled(clients.map((c) => c.close()));
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
  try {
    await waitForHealth(url, proc);
  } catch (e) {
    await server.stop('SIGKILL');
    throw new Error(`${e.message}\n--- stderr ---\n${stderr()}`);
  }
  return server;
}

/**
 * Connects an SDK client over stdio to a new process of the binary.
 * Returns { client, transport, stderr(), stop() }.
 */
export async function connectStdio({ binary, stackRoot, extraArgs = [], env = {}, wrap = [], cwd } = {}) {
  const args = [];
  if (stackRoot) args.push('--stack-root', stackRoot);
  args.push('--transport', 'stdio', ...extraArgs);
  const argv = [...wrap, binary, ...args];
  const transport = new StdioClientTransport({
    command: argv[0],
    args: argv.slice(1),
    env: { ...process.env, ...env },
    cwd,
    stderr: 'pipe',
  });
  const stderr = collect(transport.stderr);
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    transport,
    stderr,
    async stop() {
      await client.close();
    },
  };
}
