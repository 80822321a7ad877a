// The command line of the real binary: exit statuses, the settings error, help, and stdio
// mode keeping standard output for the protocol alone.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const BINARY = process.env.ONDREL_BINARY;
const LOG_LINE = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR|CRITICAL) [\w.-]+: /;

function tempDir(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

function run(args, options = {}) {
  return spawnSync(BINARY, args, { encoding: 'utf8', timeout: 15000, ...options });
}

describe('command line', () => {
  test('no settings file and no --stack-root: the settings error, exit 1, nothing created', () => {
    const cwd = tempDir('ondrel-cli-');
    const home = tempDir('ondrel-home-');
    const r = run([], { cwd, env: { ...process.env, HOME: home } });
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, 'ERROR: stack_root is required — set it in ondrel.yaml or pass --stack-root\n');
    assert.deepEqual(fs.readdirSync(cwd), []);
    assert.deepEqual(fs.readdirSync(home), []);
  });

  test('usage errors exit with 2 and a usage message on standard error', () => {
    const cases = [
      ['--port', 'abc'],
      ['--transport', 'http'],
      ['--log-level', 'verbose'],
      ['--no-such-option'],
      ['install'],
      ['install', '--profile', 'full', '--secret-backend', 'vault'],
      ['update', '--server'],
      ['start', '--profile', 'full'],
      ['frobnicate'],
    ];
    for (const args of cases) {
      const r = run(args);
      assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
      assert.equal(r.stdout, '', args.join(' '));
      assert.match(r.stderr, /usage: mcp-ondrel/, args.join(' '));
    }
  });

  test('-h and --help print the help on every level and exit with 0', () => {
    const cases = [
      [['--help'], ["mcp-ondrel — the AI agent's hands on a 1C server.", 'Path to ondrel.yaml (settings + stack_root)', 'Override stack_root']],
      [['-h'], ['--transport', '--log-level']],
      [['install', '--help'], ['Install profile: full | metadata | lite | live-db', 'Actually install (default: plan only)']],
      [['start', '-h'], ['stack_root (required if no ondrel.yaml)']],
      [['update', '--help'], ['Server to update; repeatable. Default: every installed one', 'Update the ondrel\'s own binary from --base-url instead']],
    ];
    for (const [args, texts] of cases) {
      const r = run(args);
      assert.equal(r.status, 0, args.join(' '));
      for (const text of texts) assert.ok(r.stdout.includes(text), `${args.join(' ')} lacks ${text}`);
    }
  });

  test('the subcommands parse their options and report that their work is not available yet', () => {
    const root = tempDir('ondrel-sub-');
    for (const args of [
      ['install', '--profile', 'lite', '--stack-root', root, '--execute', '--start'],
      ['start', '--stack-root', root],
      ['update', '-s', 'onec', '-s', 'syntax', '--all', '--stack-root', root],
    ]) {
      const r = run(args);
      assert.equal(r.status, 1, args.join(' '));
      assert.match(r.stderr, /^ERROR: the (install|start|update) subcommand is not available yet/m);
    }
  });

  test('stdio: standard output carries the protocol only; log lines go to standard error', async () => {
    const root = tempDir('ondrel-stdio-');
    const child = spawn(BINARY, ['--stack-root', root, '--transport', 'stdio', '--log-level', 'DEBUG'], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    const send = (m) => child.stdin.write(`${typeof m === 'string' ? m : JSON.stringify(m)}\n`);
    send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } });
    send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
    send('{ not json');
    send({ jsonrpc: '2.0', id: 3, method: 'no/such/method' });
    send({ jsonrpc: '2.0', id: 4, method: 'ping' });
    child.stdin.end();
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(code, 0, stderr);

    const messages = stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
    assert.deepEqual(messages.map((m) => m.id), [1, 2, null, 3, 4]);
    messages.forEach((m) => assert.equal(m.jsonrpc, '2.0'));
    assert.equal(messages[0].result.protocolVersion, '2025-06-18');
    assert.equal(messages[2].error.code, -32700);
    assert.equal(messages[3].error.code, -32601);

    const lines = stderr.trimEnd().split('\n');
    lines.forEach((line) => assert.match(line, LOG_LINE));
    assert.ok(lines.some((l) => l.endsWith(`server: stack_root=${root}  relay_name=ondrel  secret_backend=auto`)), stderr);
    assert.ok(lines.some((l) => l.endsWith('Starting mcp-ondrel on stdio transport...')), stderr);
  });
});
