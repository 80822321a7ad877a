// run_tests over MCP on a fake 1C host whose 1cv8 is the platform stand-in: the dry run's exact
// command, a passing and a failing stand-in test processor (the verdict is the client's exit
// code, the report lands where the /C parameters say), the refusals, a runner error that fails
// the call, and audit lines that never carry the password.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makePlatformTree, tempDir } from './lib/platform_tree.mjs';
import { openHost } from './lib/fake_host.mjs';
import { emulatorBinary, emulatorEnv, writeInfobase, readTrace } from '../emulator/fixture.mjs';

const PASSWORD = 'pw s3cret-Пароль';

// A stand-in test processor: what the client "runs" is its `run` outcome (see the stand-in's README).
function writeProcessor(file, run) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify({ format: 'onec-emulator-epf/1', kind: 'DataProcessor', name: 'VA', files: {}, run }));
}

describe('run_tests on a fake 1C host', () => {
  const work = tempDir('ondrel-e2e-run-tests-');
  const stackRoot = path.join(work, 'stack');
  const base = path.join(work, 'bases', 'qa');
  const trace = path.join(work, 'trace.jsonl');
  const passing = path.join(work, 'va', 'passing.epf');
  const failing = path.join(work, 'va', 'failing.epf');
  const tree = makePlatformTree({
    program: emulatorBinary(),
    builds: [
      { version: '8.3.25.1257', capabilities: ['ibcmd'] }, // newest, but the client needs 1cv8
      { version: '8.3.24.1467', capabilities: ['designer', 'ibcmd', 'rac'] },
    ],
  });
  const client1cv8 = tree.builds[1].executables.designer;

  let h;
  const call = (args) => h.call('run_tests', args);
  const audit = () => h.audit('run_tests');
  const auditText = () => fs.readFileSync(path.join(stackRoot, 'logs', 'audit.log'), 'utf8');

  before(async () => {
    await writeInfobase(base, { users: [{ name: 'Tester', password: PASSWORD }] });
    writeProcessor(passing, {
      exit_code: 0,
      output: 'features: 2 passed',
      report_param: 'ПутьКОтчёту',
      report: '<testsuite tests="2" failures="0"/>',
    });
    writeProcessor(failing, {
      exit_code: 3,
      output: 'features: 1 passed, 1 failed',
      report_param: 'ПутьКОтчёту',
      report: '<testsuite tests="2" failures="1"/>',
    });
    h = await openHost({ tree, stackRoot, env: emulatorEnv({ trace }) });
    await h.setProfiles({
      qa: { kind: 'file', file: base, ib_user: 'Tester', ib_password: PASSWORD },
      noref: { kind: 'server', srvr: 'srv1' },
    });
  });

  after(async () => {
    await h?.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(tree.root, { recursive: true, force: true });
  });

  test('run_tests and run_shell close the catalogue, run_tests a dry run by default', async () => {
    const { tools } = await h.client.listTools();
    assert.deepEqual(tools.slice(-2).map((t) => t.name), ['run_tests', 'run_shell']);
    const runTests = tools.at(-2);
    assert.deepEqual(Object.keys(runTests.inputSchema.properties), [
      'profile', 'vanessa_epf', 'vanessa_params', 'platform_version', 'execute',
    ]);
    assert.equal(runTests.inputSchema.properties.execute.default, false);
    assert.deepEqual([...runTests.inputSchema.required].sort(), ['profile', 'vanessa_epf']);
    assert.equal(runTests.annotations.readOnlyHint, false);
  });

  test('a dry run returns the exact client command with the password masked and launches nothing', async () => {
    const epf = path.join(work, 'not staged', 'va.epf');
    const params = 'StartFeaturePath=/features;ЗакрытьTestClient';
    const { result, data } = await call({ profile: 'qa', vanessa_epf: epf, vanessa_params: params });
    assert.equal(result.isError, false);
    assert.deepEqual(Object.keys(data), ['status', 'profile', 'platform', 'runner', 'executed', 'command', 'dry_run']);
    assert.equal(data.status, 'ok');
    assert.equal(data.platform, '8.3.24.1467');
    assert.equal(data.runner, 'vanessa');
    assert.equal(data.executed, false);
    assert.equal(data.dry_run, true);
    const logs = path.join(stackRoot, 'logs');
    const prefix =
      `${client1cv8} ENTERPRISE /F ${base} /NTester /P*** /DisableStartupDialogs /DisableStartupMessages ` +
      `/Execute "${epf}" /C${params} /Out ${logs}/run_tests-`;
    assert.ok(data.command.startsWith(prefix), data.command);
    assert.match(data.command.slice(prefix.length), /^\d{8}-\d{6}\.log$/);
    const { data: bare } = await call({ profile: 'qa', vanessa_epf: passing });
    assert.doesNotMatch(bare.command, / \/C/);
    assert.deepEqual(await readTrace(trace), []);
    assert.deepEqual(audit().at(-1), {
      ts: audit().at(-1).ts,
      tool: 'run_tests',
      status: 'ok',
      args: { profile: 'qa', vanessa_epf: passing, execute: false },
      detail: 'dry-run',
    });
  });

  test('a passing stand-in processor: success, its log, its report where the parameters say', async () => {
    const report = path.join(work, 'reports', 'pass.xml');
    fs.mkdirSync(path.dirname(report), { recursive: true });
    const params = `StartFeaturePath=${path.join(work, 'features')};ЗакрытьTestClient;ПутьКОтчёту=${report}`;
    const { result, data } = await call({ profile: 'qa', vanessa_epf: passing, vanessa_params: params, execute: true });
    assert.equal(result.isError, false);
    assert.deepEqual(Object.keys(data), [
      'status', 'profile', 'platform', 'runner', 'executed', 'command', 'returncode', 'success', 'log',
    ]);
    assert.equal(data.executed, true);
    assert.equal(data.returncode, 0);
    assert.equal(data.success, true);
    assert.equal(data.log, 'features: 2 passed');
    assert.equal(fs.readFileSync(report, 'utf8'), '<testsuite tests="2" failures="0"/>');
    const calls = await readTrace(trace);
    assert.equal(calls.length, 1);
    assert.ok(calls[0].argv.includes(`/C${params}`), JSON.stringify(calls[0].argv));
    const entry = audit().at(-1);
    assert.equal(entry.status, 'ok');
    assert.deepEqual(entry.args, { profile: 'qa', vanessa_epf: passing, execute: true });
    assert.equal('detail' in entry, false);
  });

  test('a failing stand-in processor: status ok, success false, the exit code and the log; audited as error', async () => {
    const report = path.join(work, 'reports', 'fail.xml');
    const { result, data } = await call({
      profile: 'qa',
      vanessa_epf: failing,
      vanessa_params: `ПутьКОтчёту=${report}`,
      execute: true,
    });
    assert.equal(result.isError, false);
    assert.equal(data.status, 'ok');
    assert.equal(data.returncode, 3);
    assert.equal(data.success, false);
    assert.equal(data.log, 'features: 1 passed, 1 failed');
    assert.equal(fs.readFileSync(report, 'utf8'), '<testsuite tests="2" failures="1"/>');
    assert.equal(audit().at(-1).status, 'error');
  });

  test('refusals are unaudited error results; a runner error fails the call without an audit line', async () => {
    const missing = path.join(work, 'va', 'missing.epf');
    const cases = [
      [{ profile: 'ghost', vanessa_epf: passing }, "no such profile: 'ghost'"],
      [{ profile: 'qa', vanessa_epf: passing, platform_version: '8.3.25' },
        'platform 8.3.25.1257 was requested but has no designer binary (it provides: ibcmd). Builds with designer: 8.3.24.1467'],
      [{ profile: 'qa', vanessa_epf: missing, execute: true }, `vanessa_epf not found: ${missing}`],
    ];
    for (const [args, message] of cases) {
      const count = audit().length;
      const { result, data } = await call(args);
      assert.equal(result.isError, false, message);
      assert.deepEqual(data, { status: 'error', error: message });
      assert.equal(audit().length, count, message);
    }
    const count = audit().length;
    const { result, text } = await call({ profile: 'noref', vanessa_epf: passing });
    assert.equal(result.isError, true);
    assert.match(text, /profile kind=server requires 'srvr' and 'ref'/);
    assert.equal(audit().length, count);
  });

  test('the password is never in the audit log, the server log or the stand-in trace', async () => {
    // The stand-in checks the infobase user's password, so the executed runs above got the real one.
    assert.ok((await readTrace(trace)).length >= 2);
    assert.doesNotMatch(auditText(), /s3cret/);
    assert.doesNotMatch(h.host.stderr(), /s3cret/);
    assert.doesNotMatch(fs.readFileSync(trace, 'utf8'), /s3cret/);
  });
});
