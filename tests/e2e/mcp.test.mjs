// The real server driven by the official MCP SDK client over SSE, Streamable HTTP and stdio.
// The test build (mcp-ondrel-testserver) adds slow_echo, echo and boom to the catalogue and
// runs the keep-alive with a one-second heartbeat.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { CallToolResultSchema, McpError, ErrorCode } from '@modelcontextprotocol/sdk/types.js';
import { startServer, connectStdio } from './lib/server.mjs';

const TESTSERVER = process.env.ONDREL_TESTSERVER;
const HEARTBEAT_MS = 1000;
const PROGRESS_MESSAGE = /^slow_echo: выполняется, (\d+) с$/;

function tempRoot(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

async function waitFor(predicate, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (predicate()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// One server per HTTP transport, one process for stdio; the same checks run on each.
const transports = ['sse', 'streamable-http', 'stdio'];

for (const kind of transports) {
  describe(`MCP over ${kind}`, () => {
    const stackRoot = tempRoot(`ondrel-e2e-${kind}-`);
    let server;
    let stdio;
    let client;

    before(async () => {
      const extraArgs = ['--progress-interval-ms', String(HEARTBEAT_MS)];
      if (kind === 'stdio') {
        stdio = await connectStdio({ binary: TESTSERVER, stackRoot, extraArgs });
        client = stdio.client;
      } else {
        server = await startServer({ binary: TESTSERVER, stackRoot, extraArgs });
        client = await server.connect(kind);
      }
    });

    after(async () => {
      if (stdio) await stdio.stop();
      if (server) {
        const { code } = await server.stop();
        assert.equal(code, 0, server.stderr());
      }
      fs.rmSync(stackRoot, { recursive: true, force: true });
    });

    test('initialize names the server and gives the instructions with the absolute stack root', () => {
      assert.equal(client.getServerVersion().name, 'mcp-ondrel');
      const text = client.getInstructions();
      assert.ok(text.startsWith('Provisioning and operations agent for a 1C:Enterprise server.'), text);
      assert.ok(text.includes(`under ${stackRoot} `), 'stack root inserted');
      assert.equal(text.split('\n\n').length, 11);
      assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
    });

    test('ping answers', async () => {
      assert.deepEqual(await client.ping(), {});
    });

    test('tools/list gives schemas from the declarations with explicit annotations', async () => {
      const { tools } = await client.listTools();
      const slow = tools.find((t) => t.name === 'slow_echo');
      assert.ok(slow, JSON.stringify(tools.map((t) => t.name)));
      // The keep-alive wrapper leaves the schema as declared: no ctx, defaults, nullable marker.
      assert.deepEqual(slow.inputSchema, {
        type: 'object',
        properties: {
          seconds: { type: 'number', description: 'How long to work', default: 1.0 },
          fail: { type: 'boolean', description: 'Raise an error after the sleep', default: false },
          marker: { type: ['string', 'null'], description: 'File written when the work is done', default: null },
        },
      });
      assert.deepEqual(slow.annotations, {
        readOnlyHint: true,
        destructiveHint: false,
        idempotentHint: true,
        openWorldHint: false,
      });
      const echo = tools.find((t) => t.name === 'echo');
      assert.deepEqual(echo.inputSchema.required, ['text']);
    });

    test('a fast tool answers with its YAML text', async () => {
      const result = await client.callTool({ name: 'echo', arguments: { text: 'привет: мир' } });
      assert.equal(result.isError, false);
      assert.equal(result.content[0].type, 'text');
      assert.match(result.content[0].text, /^status: ok\ntext: 'привет: мир'\n/);
    });

    test('unknown tool and bad arguments are JSON-RPC errors; the server keeps serving', async () => {
      const cases = [
        { name: 'no_such_tool', arguments: {}, message: /no_such_tool/ },
        { name: 'echo', arguments: {}, message: /missing required argument 'text'/ },
        { name: 'echo', arguments: { text: 5 }, message: /'text' must be string/ },
        { name: 'slow_echo', arguments: { seconds: 0, ctx: 1 }, message: /unexpected argument 'ctx'/ },
      ];
      for (const c of cases) {
        await assert.rejects(client.callTool({ name: c.name, arguments: c.arguments }), (e) => {
          assert.ok(e instanceof McpError, String(e));
          assert.equal(e.code, ErrorCode.InvalidParams);
          assert.match(e.message, c.message);
          return true;
        });
      }
      assert.deepEqual(await client.ping(), {});
    });

    test('an exception escaping a tool is an isError result', async () => {
      const fast = await client.callTool({ name: 'boom', arguments: {} });
      assert.equal(fast.isError, true);
      assert.equal(fast.content[0].text, 'boom went off');
      const slow = await client.callTool({ name: 'slow_echo', arguments: { seconds: 0.1, fail: true } });
      assert.equal(slow.isError, true);
      assert.equal(slow.content[0].text, 'slow_echo failed on purpose');
    });

    test('a slow tool sends progress per heartbeat while it works, then its result', async () => {
      const seen = [];
      const result = await client.callTool({ name: 'slow_echo', arguments: { seconds: 2.5 } }, CallToolResultSchema, {
        onprogress: (p) => seen.push(p),
        timeout: 30000,
      });
      assert.equal(result.isError, false);
      assert.match(result.content[0].text, /^status: ok\nslept: 2.5\n/);
      assert.ok(seen.length >= 1 && seen.length <= 3, JSON.stringify(seen));
      seen.forEach((p, i) => {
        const seconds = (i + 1) * (HEARTBEAT_MS / 1000);
        assert.equal(p.progress, seconds);
        assert.equal(p.total, undefined);
        assert.equal(PROGRESS_MESSAGE.exec(p.message)?.[1], String(Math.floor(seconds)));
      });
    });

    test('a slow call without a progress token gets no progress and the same result', async () => {
      const result = await client.callTool({ name: 'slow_echo', arguments: { seconds: 1.5 } });
      assert.equal(result.isError, false);
      assert.match(result.content[0].text, /slept: 1.5/);
    });

    test('cancelling a slow call ends the wait at once; the work still finishes', async () => {
      const marker = path.join(stackRoot, `cancelled-${kind}.txt`);
      const controller = new AbortController();
      let progressed = 0;
      const call = client.callTool({ name: 'slow_echo', arguments: { seconds: 3, marker } }, CallToolResultSchema, {
        signal: controller.signal,
        onprogress: () => {
          progressed += 1;
          controller.abort('changed my mind');
        },
        timeout: 30000,
      });
      await assert.rejects(call);
      assert.equal(progressed, 1);
      assert.equal(fs.existsSync(marker), false, 'cancelled before the work was done');
      assert.ok(await waitFor(() => fs.existsSync(marker)), 'the work finished after the cancel');
      assert.deepEqual(await client.ping(), {});
    });

    test('several slow calls run at the same time', async () => {
      const started = Date.now();
      const calls = [1, 2, 3].map(() => client.callTool({ name: 'slow_echo', arguments: { seconds: 1 } }));
      const results = await Promise.all(calls);
      results.forEach((r) => assert.equal(r.isError, false));
      // Not a timing assertion on speed: three one-second calls in sequence would take 3 s.
      assert.ok(Date.now() - started < 2900, 'slow calls ran in parallel');
    });
  });
}
