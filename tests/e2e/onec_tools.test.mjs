// The infobase and extension tools over MCP, on a fake 1C host whose platform programs are the
// stand-in (onec-emulator): dry runs and executed runs of all eight tools, a backup and restore
// round trip, an extension's life read back through list_extensions, a failing check with its
// log, keep-alive progress from a slow designer call, and the errors that reach the client.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { makePlatformTree, tempDir } from './lib/platform_tree.mjs';
import { openHost, yamlLoad } from './lib/fake_host.mjs';
import { emulatorBinary, emulatorEnv, writeInfobase, readInfobase, readTrace } from '../emulator/fixture.mjs';

const TESTSERVER = process.env.ONDREL_TESTSERVER;
const HEARTBEAT_MS = 1000;
const TOOLS = [
  'check_config',
  'list_extensions',
  'backup_infobase',
  'dump_extension',
  'load_extension',
  'update_db_config',
  'delete_extension',
  'restore_infobase',
];

// The result's keys in order; the designer's log, when it wrote one, comes last.
function assertKeys(data, expected) {
  const keys = Object.keys(data);
  if (keys.at(-1) === 'log' && !expected.includes('log')) keys.pop();
  assert.deepEqual(keys, expected, JSON.stringify(data));
}

describe('infobase and extension tools on a fake 1C host', () => {
  const work = tempDir('ondrel-e2e-onec-');
  const stackRoot = path.join(work, 'stack');
  const base = path.join(work, 'bases', 'dev base');
  const brokenBase = path.join(work, 'bases', 'broken');
  const trace = path.join(work, 'trace.jsonl');
  const cfe = path.join(work, 'in', 'Ext1.cfe');
  const tree = makePlatformTree({
    program: emulatorBinary(),
    builds: [
      { version: '8.3.25.1257', capabilities: ['ibcmd'] }, // newest, but no designer
      { version: '8.3.24.1467', capabilities: ['designer', 'ibcmd', 'rac'] },
      { version: '8.3.23.1', capabilities: ['designer'] }, // made slow below
    ],
  });
  // The stand-in reads emulator.json beside the program it was called as: only 8.3.23.1 is slow.
  const slowBuild = tree.builds.find((b) => b.version === '8.3.23.1');
  fs.writeFileSync(path.join(slowBuild.hostBinDir, 'emulator.json'), JSON.stringify({ delay: 2.5 }));

  let h;
  const call = (name, args) => h.call(name, args);
  const audit = (tool) => h.audit(tool);

  before(async () => {
    fs.mkdirSync(stackRoot, { recursive: true });
    await writeInfobase(base, { users: [{ name: 'Admin', password: 'pw s3cret' }], data: { marker: 'original' } });
    await writeInfobase(brokenBase, {
      files: { 'CommonModules/Tools/Ext/Module.bsl': 'Процедура А()\n' }, // no Configuration.xml
    });
    fs.mkdirSync(path.dirname(cfe), { recursive: true });
    fs.writeFileSync(
      cfe,
      JSON.stringify({
        format: 'onec-emulator-cf/1',
        kind: 'extension',
        files: { 'Configuration.xml': '<MetaDataObject/>', 'CommonModules/Ext1Tools/Ext/Module.bsl': '' },
      }),
    );
    h = await openHost({
      binary: TESTSERVER,
      tree,
      stackRoot,
      extraArgs: ['--progress-interval-ms', String(HEARTBEAT_MS)],
      env: emulatorEnv({ trace }),
    });
    await h.setProfiles({
      dev: { kind: 'file', file: base, ib_user: 'Admin', ib_password: 'pw s3cret' },
      wrongpw: { kind: 'file', file: base, ib_user: 'Admin', ib_password: 'nope' },
      broken: { kind: 'file', file: brokenBase },
      pinned: { kind: 'file', file: base, ib_user: 'Admin', ib_password: 'pw s3cret', platform_version: '8.3.23' },
      noref: { kind: 'server', srvr: 'srv1' },
    });
  });

  after(async () => {
    await h?.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(tree.root, { recursive: true, force: true });
  });

  test('the eight tools follow the profile tools, with their safety annotations and defaults', async () => {
    const { tools } = await h.client.listTools();
    const names = tools.map((t) => t.name);
    assert.equal(names.indexOf('delete_profile') + 1, names.indexOf('check_config'));
    assert.deepEqual(names.slice(names.indexOf('check_config'), names.indexOf('check_config') + 8), TOOLS);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    for (const name of ['check_config', 'list_extensions', 'backup_infobase', 'dump_extension']) {
      assert.equal(byName[name].annotations.readOnlyHint, true, name);
      assert.equal(byName[name].annotations.destructiveHint, false, name);
      assert.equal(byName[name].inputSchema.properties.execute.default, true, name);
    }
    for (const name of ['load_extension', 'update_db_config', 'delete_extension', 'restore_infobase']) {
      assert.equal(byName[name].annotations.readOnlyHint, false, name);
      assert.equal(byName[name].annotations.destructiveHint, true, name);
      assert.equal(byName[name].inputSchema.properties.execute.default, false, name);
      assert.match(byName[name].description, /dry run/, name);
    }
    assert.deepEqual(Object.keys(byName.load_extension.inputSchema.properties), [
      'profile',
      'source',
      'extension',
      'update_db',
      'platform_version',
      'execute',
    ]);
    assert.deepEqual(byName.load_extension.inputSchema.required.sort(), ['extension', 'profile', 'source']);
  });

  test('every tool as a dry run: the masked command, no launch, nothing created, audited as dry-run', async () => {
    const before = fs.readFileSync(path.join(base, '1Cv8.1CD'), 'utf8');
    const traced = (await readTrace(trace)).length;
    const dt = path.join(work, 'in', 'some.dt');
    fs.writeFileSync(dt, '{}');
    const cases = [
      ['check_config', {}, {}, '/CheckConfig -ConfigLogIntegrity /Out'],
      ['check_config', { checks: ['-ThinClient'], extension: 'Ext1' }, {}, '/CheckConfig -ThinClient -Extension Ext1 /Out'],
      ['list_extensions', {}, {}, '/DumpDBCfgList -AllExtensions /Out'],
      ['backup_infobase', {}, { dest: null }, '/DumpIB '],
      ['dump_extension', { extension: 'Ext1' }, { extension: 'Ext1', dest: null }, '/DumpCfg '],
      ['load_extension', { source: cfe, extension: 'Ext1' }, { extension: 'Ext1', source: cfe },
        `/LoadCfg ${cfe} -Extension Ext1 /UpdateDBCfg -Extension Ext1 /Out`],
      ['load_extension', { source: cfe, extension: 'Ext1', update_db: false }, { extension: 'Ext1', source: cfe },
        `/LoadCfg ${cfe} -Extension Ext1 /Out`],
      ['update_db_config', {}, { extension: '(main)' }, '/UpdateDBCfg /Out'],
      ['update_db_config', { extension: 'Ext1', server: true }, { extension: 'Ext1' }, '/UpdateDBCfg -Server -Extension Ext1 /Out'],
      ['delete_extension', { extension: 'Ext1' }, { extension: 'Ext1' }, '/DeleteCfg -Extension Ext1 /Out'],
      ['restore_infobase', { source: dt }, { source: dt }, `/RestoreIB ${dt} /Out`],
    ];
    for (const [name, args, own, batch] of cases) {
      const auditBefore = audit(name).length;
      const { text, data } = await call(name, { profile: 'dev', execute: false, ...args });
      assert.deepEqual(Object.keys(data), ['status', 'profile', 'platform', ...Object.keys(own), 'executed', 'command', 'dry_run'], name);
      assert.equal(data.status, 'ok');
      assert.equal(data.profile, 'dev');
      assert.equal(data.platform, '8.3.24.1467', name); // the newest build that has a designer
      for (const [key, value] of Object.entries(own)) if (value !== null) assert.equal(data[key], value, name);
      assert.equal(data.executed, false);
      assert.equal(data.dry_run, true);
      const exe = path.join(tree.mountPoint, 'x86_64', '8.3.24.1467', 'bin', '1cv8');
      assert.ok(data.command.startsWith(`${exe} DESIGNER /F "${base}" /NAdmin /P*** /DisableStartupDialogs /DisableStartupMessages `), data.command);
      assert.ok(data.command.includes(batch), `${name}: ${data.command}`);
      assert.match(data.command, new RegExp(`/Out ${path.join(stackRoot, 'logs', name)}-\\d{8}-\\d{6}\\.log$`));
      assert.ok(!text.includes('s3cret'), text);
      const entries = audit(name);
      assert.equal(entries.length, auditBefore + 1, name);
      const last = entries.at(-1);
      assert.equal(last.status, 'ok');
      assert.equal(last.detail, 'dry-run');
      assert.deepEqual(Object.keys(last.args), ['execute', 'platform', 'batch']);
      assert.equal(last.args.execute, false);
      assert.equal(last.args.platform, '8.3.24.1467');
    }
    // The default artifact names, and nothing made for them.
    const { data: backup } = await call('backup_infobase', { profile: 'dev', execute: false });
    assert.match(backup.dest, new RegExp(`^${path.join(stackRoot, 'data', 'backups')}/dev-\\d{8}-\\d{6}\\.dt$`));
    const { data: dump } = await call('dump_extension', { profile: 'dev', extension: 'Мое Расш.', execute: false });
    assert.match(dump.dest, new RegExp(`^${path.join(stackRoot, 'data', 'extensions')}/\\.?[-]?.*\\d{8}-\\d{6}\\.cfe$`));
    assert.ok(dump.dest.includes('/config-'), dump.dest); // only Cyrillic and blanks: the fallback slug
    assert.equal(fs.readdirSync(path.join(stackRoot, 'data', 'backups')).length, 0);
    assert.equal(fs.readdirSync(path.join(stackRoot, 'data', 'extensions')).length, 0);
    assert.equal((await readTrace(trace)).length, traced, 'a dry run launches nothing');
    assert.equal(fs.readFileSync(path.join(base, '1Cv8.1CD'), 'utf8'), before);
    assert.ok(!fs.readFileSync(path.join(stackRoot, 'logs', 'audit.log'), 'utf8').includes('s3cret'));
  });

  test('backup then restore brings the infobase back', async () => {
    const { data: backup } = await call('backup_infobase', { profile: 'dev' });
    assertKeys(backup, ['status', 'profile', 'platform', 'dest', 'executed', 'command', 'returncode', 'success', 'artifact']);
    assert.equal(backup.success, true, JSON.stringify(backup));
    assert.equal(backup.artifact, backup.dest);
    assert.ok(fs.existsSync(backup.dest));
    assert.equal(audit('backup_infobase').at(-1).status, 'ok');
    assert.equal(audit('backup_infobase').at(-1).detail, undefined);

    const state = await readInfobase(base);
    state.data = { marker: 'changed' };
    fs.writeFileSync(path.join(base, '1Cv8.1CD'), JSON.stringify(state));

    const { data: dry } = await call('restore_infobase', { profile: 'dev', source: backup.dest });
    assert.equal(dry.executed, false, 'restore defaults to a dry run');
    assert.equal((await readInfobase(base)).data.marker, 'changed');

    const { data: restored } = await call('restore_infobase', { profile: 'dev', source: backup.dest, execute: true });
    assert.deepEqual(Object.keys(restored).slice(0, 4), ['status', 'profile', 'platform', 'source']);
    assert.equal(restored.success, true, JSON.stringify(restored));
    assert.equal(restored.artifact, backup.dest);
    assert.equal((await readInfobase(base)).data.marker, 'original');

    // A given dest in a directory that does not exist yet is made.
    const dest = path.join(work, 'out', 'deep', 'copy.dt');
    const { data: given } = await call('backup_infobase', { profile: 'dev', dest });
    assert.equal(given.success, true, JSON.stringify(given));
    assert.equal(given.dest, dest);
    assert.ok(fs.existsSync(dest));
  });

  test('an extension loaded, listed, dumped, applied and deleted, read back through list_extensions', async () => {
    const list = async () => (await call('list_extensions', { profile: 'dev' })).data;
    let listed = await list();
    assert.equal(listed.success, true, JSON.stringify(listed));
    assert.deepEqual(listed.extensions, []);
    assert.equal(listed.count, 0);

    const { data: loaded } = await call('load_extension', { profile: 'dev', source: cfe, extension: 'Ext1', execute: true });
    assertKeys(loaded, ['status', 'profile', 'platform', 'extension', 'source', 'executed', 'command', 'returncode', 'success']);
    assert.equal(loaded.success, true, JSON.stringify(loaded));
    assert.equal((await readInfobase(base)).extensions[0].applied, true, 'loaded and applied in one call');

    listed = await list();
    assert.deepEqual(Object.keys(listed).slice(-2), ['extensions', 'count']);
    assert.deepEqual(listed.extensions, ['Ext1']);
    assert.equal(listed.count, 1);

    const { data: dumped } = await call('dump_extension', { profile: 'dev', extension: 'Ext1' });
    assert.equal(dumped.success, true, JSON.stringify(dumped));
    assert.match(dumped.dest, new RegExp(`^${path.join(stackRoot, 'data', 'extensions')}/ext1-\\d{8}-\\d{6}\\.cfe$`));
    assert.equal(dumped.artifact, dumped.dest);
    const cf = JSON.parse(fs.readFileSync(dumped.dest, 'utf8'));
    assert.equal(cf.kind, 'extension');
    assert.ok('CommonModules/Ext1Tools/Ext/Module.bsl' in cf.files);

    // Loaded without applying, then applied on its own.
    const { data: again } = await call('load_extension', {
      profile: 'dev', source: dumped.dest, extension: 'Ext1', update_db: false, execute: true,
    });
    assert.equal(again.success, true, JSON.stringify(again));
    assert.equal((await readInfobase(base)).extensions[0].applied, false);
    const { data: updated } = await call('update_db_config', { profile: 'dev', extension: 'Ext1', execute: true });
    assert.equal(updated.success, true, JSON.stringify(updated));
    assert.equal((await readInfobase(base)).extensions[0].applied, true);

    const { data: deleted } = await call('delete_extension', { profile: 'dev', extension: 'Ext1', execute: true });
    assertKeys(deleted, ['status', 'profile', 'platform', 'extension', 'executed', 'command', 'returncode', 'success']);
    assert.equal(deleted.success, true, JSON.stringify(deleted));
    listed = await list();
    assert.deepEqual(listed.extensions, []);
    assert.equal(listed.count, 0);

    // Deleting it again fails in the designer: an ok result with the failure, audited as error.
    const { data: gone } = await call('delete_extension', { profile: 'dev', extension: 'Ext1', execute: true });
    assert.equal(gone.status, 'ok');
    assert.equal(gone.executed, true);
    assert.equal(gone.success, false);
    assert.notEqual(gone.returncode, 0);
    assert.ok(gone.log.length > 0);
    assert.equal(audit('delete_extension').at(-1).status, 'error');

    // The password went to the program (the stand-in let the user in) and never into a result.
    const calls = await readTrace(trace);
    assert.ok(calls.length > 0);
    assert.ok(calls.every((c) => !JSON.stringify(c).includes('s3cret')));
  });

  test('check_config passes on a sound base and fails with its log on a broken one', async () => {
    const { data: passed } = await call('check_config', { profile: 'dev' });
    assert.deepEqual(Object.keys(passed).slice(0, 7), ['status', 'profile', 'platform', 'executed', 'command', 'returncode', 'success']);
    assert.equal(passed.success, true, JSON.stringify(passed));
    assert.equal(audit('check_config').at(-1).status, 'ok');

    const { data: failed } = await call('check_config', { profile: 'broken' });
    assert.equal(failed.status, 'ok');
    assert.equal(failed.executed, true);
    assert.equal(failed.success, false);
    assert.notEqual(failed.returncode, 0);
    assert.match(failed.log, /Configuration\.xml/);
    assert.ok(!failed.log.startsWith('\ufeff'));
    const entry = audit('check_config').at(-1);
    assert.equal(entry.status, 'error');
    assert.deepEqual(entry.args.batch, ['/CheckConfig', '-ConfigLogIntegrity']);
  });

  test('a failed list_extensions carries no extensions and no count', async () => {
    const { data } = await call('list_extensions', { profile: 'wrongpw' });
    assert.equal(data.status, 'ok');
    assert.equal(data.success, false);
    assert.ok(!('extensions' in data) && !('count' in data), JSON.stringify(data));
    assert.ok(!JSON.stringify(data).includes('nope'));
  });

  test('a slow designer call sends progress while it runs, then its result on the pinned build', async () => {
    const seen = [];
    const result = await h.client.callTool({ name: 'check_config', arguments: { profile: 'pinned' } }, CallToolResultSchema, {
      onprogress: (p) => seen.push(p),
      timeout: 60000,
    });
    assert.equal(result.isError, false);
    const data = await yamlLoad(result.content[0].text);
    assert.equal(data.platform, '8.3.23.1');
    assert.equal(data.success, true, JSON.stringify(data));
    assert.ok(seen.length >= 1, JSON.stringify(seen));
    assert.equal(seen[0].progress, HEARTBEAT_MS / 1000);
    assert.match(seen[0].message, /^check_config: выполняется, \d+ с$/);
    // An explicit version beats the profile's pin.
    const { data: fast } = await call('list_extensions', { profile: 'pinned', platform_version: '8.3.24' });
    assert.equal(fast.platform, '8.3.24.1467');
  });

  test('refusals before the run are error results; runner errors fail the call without an audit line', async () => {
    const cases = [
      ['check_config', { profile: 'nope' }, "no such profile: 'nope'"],
      ['list_extensions', { profile: 'dev', platform_version: '8.2' },
        "no installed 1C platform matching '8.2' (installed: 8.3.25.1257, 8.3.24.1467, 8.3.23.1)"],
      ['backup_infobase', { profile: 'dev', platform_version: '8.3.25' },
        'platform 8.3.25.1257 was requested but has no designer binary (it provides: ibcmd). Builds with designer: 8.3.24.1467, 8.3.23.1'],
      ['load_extension', { profile: 'dev', source: path.join(work, 'missing.cfe'), extension: 'E' },
        `source not found: ${path.join(work, 'missing.cfe')}`],
      ['restore_infobase', { profile: 'dev', source: path.join(work, 'missing.dt') },
        `source .dt not found: ${path.join(work, 'missing.dt')}`],
    ];
    for (const [name, args, message] of cases) {
      const count = audit(name).length;
      const { result, data } = await call(name, args);
      assert.equal(result.isError, false, name);
      assert.deepEqual(data, { status: 'error', error: message });
      assert.equal(audit(name).length, count, `${name}: nothing audited`);
    }
    const count = audit('delete_extension').length;
    const { result, text } = await call('delete_extension', { profile: 'noref', extension: 'E' });
    assert.equal(result.isError, true);
    assert.match(text, /profile kind=server requires 'srvr' and 'ref'/);
    assert.equal(audit('delete_extension').length, count);
  });
});
