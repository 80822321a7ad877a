// run_shell over MCP against the real binary: the allowlist from ondrel.yaml, a dry run, an
// executed pipeline, a timeout that leaves nothing of the shell's group running, a launch
// failure that fails the call without an audit line, and a server with the shell switched off.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir } from './lib/platform_tree.mjs';
import { openHost } from './lib/fake_host.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}

// A server on <work>/<name> with these lines added to its settings; call and audit run_shell.
async function startWith(work, name, settings) {
  const stackRoot = path.join(work, name);
  const h = await openHost({ stackRoot, settings });
  return { server: h, call: (args) => h.call('run_shell', args), audit: () => h.audit('run_shell'), stackRoot };
}

describe('run_shell over MCP', () => {
  const work = tempDir('ondrel-e2e-shell-');
  let shell;
  let off;

  before(async () => {
    shell = await startWith(work, 'on', 'shell_allowlist: [sh, printf, ls]\n');
    off = await startWith(work, 'off', 'shell_enabled: off\n');
  });

  after(async () => {
    await shell?.server.stop();
    await off?.server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('the allowlist from the settings, a dry run, and an executed pipeline', async () => {
    const refused = await shell.call({ command: 'rm -rf x' });
    assert.deepEqual(refused.data, {
      status: 'error',
      error: "program 'rm' is not in shell_allowlist (['ls', 'printf', 'sh']); pass force=true to run it anyway",
    });
    const dry = await shell.call({ command: 'printf "a\\nb\\n" | wc -l' });
    assert.deepEqual(dry.data, {
      status: 'ok', dry_run: true, command: 'printf "a\\nb\\n" | wc -l', cwd: shell.stackRoot, program: 'printf', allowlisted: true,
    });
    const run = await shell.call({ command: 'printf "a\\nb\\n" | wc -l', execute: true });
    assert.deepEqual(run.data, {
      status: 'ok', command: 'printf "a\\nb\\n" | wc -l', cwd: shell.stackRoot, forced: false, returncode: 0, success: true, output: '2',
    });
    const forced = await shell.call({ command: 'echo forced >&2; exit 4', execute: true, force: true });
    assert.equal(forced.data.forced, true);
    assert.equal(forced.data.success, false);
    assert.equal(forced.data.output, 'forced');
    assert.deepEqual(shell.audit().map((e) => [e.status, e.detail]), [['ok', 'dry-run'], ['ok', 'rc=0'], ['error', 'rc=4']]);
  });

  test('a timeout ends the whole group: the background child is gone too', async () => {
    const command = "(trap '' TERM HUP INT; exec sleep 300) & echo $! > child.pid; sleep 300";
    const { data } = await shell.call({ command, execute: true, timeout: 1, force: true });
    assert.deepEqual(data, { status: 'error', error: 'command timed out after 1s', command });
    const child = Number(fs.readFileSync(path.join(shell.stackRoot, 'child.pid'), 'utf8'));
    for (let i = 0; i < 100 && alive(child); i++) await sleep(50);
    const survived = alive(child);
    if (survived) process.kill(child, 'SIGKILL');
    assert.equal(survived, false, 'the background child outlived the timeout');
    assert.deepEqual(shell.audit().at(-1).args, { command });
    assert.equal(shell.audit().at(-1).detail, 'timeout 1s');
  });

  test('a working directory that does not exist fails the call without an audit line', async () => {
    const count = shell.audit().length;
    const { result, text } = await shell.call({ command: 'ls', cwd: path.join(work, 'nowhere'), execute: true });
    assert.equal(result.isError, true);
    assert.match(text, /nowhere/);
    assert.equal(shell.audit().length, count);
  });

  test('with the shell switched off even a dry run is refused', async () => {
    const { data } = await off.call({ command: 'ls' });
    assert.deepEqual(data, { status: 'error', error: 'run_shell is disabled (shell_enabled: false in ondrel.yaml)' });
    assert.deepEqual(off.audit(), []);
  });
});
