// The server-side infobase tools over MCP, on a fake 1C host whose ibcmd is the platform stand-in
// over a directory of client-server databases: dry runs with exact, masked command lines; a
// client-server infobase backed up, restored (also into a new database), cloned, given an
// extension, applied and exported, each read back from the stand-in's databases; the export's
// registration; refusals; and no secret in any result, the audit log or the server's log.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makePlatformTree, tempDir } from './lib/platform_tree.mjs';
import { openHost, yamlLoad } from './lib/fake_host.mjs';
import { emulatorBinary, emulatorEnv, writeInfobase, readInfobase, addDbmsServer, readTrace } from '../emulator/fixture.mjs';

const TESTSERVER = process.env.ONDREL_TESTSERVER;
const TOOLS = [
  'server_backup_infobase',
  'server_restore_infobase',
  'server_clone_infobase',
  'server_load_extension',
  'server_update_db_config',
  'server_config_export',
];
const DB_PASSWORD = 'pg S3cret-db';
const IB_PASSWORD = 'ib-S3cret';
const SECRETS = [DB_PASSWORD, IB_PASSWORD, 'S3cret'];

// A YAML file read back by PyYAML.
const yamlFile = (file) => yamlLoad(fs.readFileSync(file, 'utf8'));

const esc = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

describe('server-side infobase tools on a fake 1C host', () => {
  const work = tempDir('ondrel-e2e-server-');
  const stackRoot = path.join(work, 'stack');
  const serverRoot = path.join(work, 'dbms');
  const trace = path.join(work, 'trace.jsonl');
  const cfe = path.join(work, 'in', 'Patch.cfe');
  const tree = makePlatformTree({
    program: emulatorBinary(),
    builds: [
      { version: '8.3.27.1719', capabilities: ['designer'] }, // newest, client-only
      { version: '8.3.25.1257', capabilities: ['ibcmd', 'rac'] },
    ],
  });
  const ibcmd = path.join(tree.mountPoint, 'x86_64', '8.3.25.1257', 'bin', 'ibcmd');
  const trade = path.join(serverRoot, 'pg1', 'trade');
  const slug = 'trade-pg';
  const profile = 'Trade PG';
  const fields = {
    kind: 'server',
    srvr: 'srv1',
    ref: 'Trade',
    dbms: 'postgresql',
    db_host: 'pg1',
    db_name: 'trade',
    db_user: 'postgres',
    db_password: DB_PASSWORD,
    ib_user: 'Admin',
    ib_password: IB_PASSWORD,
  };

  let h;
  const texts = [];

  async function call(name, args) {
    const answer = await h.call(name, args);
    texts.push(answer.text);
    return answer;
  }
  const audit = (tool) => h.audit(tool);

  const logRe = (name) => `--out ${esc(path.join(stackRoot, 'logs', name))}-\\d{8}-\\d{6}\\.log`;
  // The DBMS options as a pattern (the password always shown as ***).
  const dbmsOptions = (userFlag, db = 'trade') =>
    esc(`--dbms=postgresql --database-server=pg1 ${userFlag}=postgres --database-password=*** --database-name=${db}`);

  before(async () => {
    fs.mkdirSync(stackRoot, { recursive: true });
    await addDbmsServer(serverRoot, 'pg1', { users: { postgres: DB_PASSWORD } });
    await writeInfobase(trade, { users: [{ name: 'Admin', password: IB_PASSWORD }], data: { marker: 'original' } });
    fs.mkdirSync(path.dirname(cfe), { recursive: true });
    fs.writeFileSync(
      cfe,
      JSON.stringify({
        format: 'onec-emulator-cf/1',
        kind: 'extension',
        files: { 'Configuration.xml': '<MetaDataObject/>', 'CommonModules/PatchTools/Ext/Module.bsl': '' },
      }),
    );
    // The server's own log level, so that its command lines are in the log checked for secrets.
    h = await openHost({ binary: TESTSERVER, tree, stackRoot, logLevel: null, env: emulatorEnv({ serverRoot, trace }) });
    const profiles = {
      [profile]: fields,
      restored: { ...fields, db_name: 'restored' },
      wrongdb: { ...fields, db_password: 'not the S3cret' },
      nohost: { ...fields, db_host: '' },
      pinned: { ...fields, platform_version: '8.3.27' },
      filebase: { kind: 'file', file: path.join(work, 'bases', 'f') },
    };
    for (const [name, f] of Object.entries(profiles)) {
      const { data } = await call('set_profile', { name, ...f });
      assert.equal(data.status, 'ok', `${name}: ${JSON.stringify(data)}`);
    }
  });

  after(async () => {
    const serverLog = h?.host.stderr() ?? '';
    await h?.stop();
    for (const secret of SECRETS) {
      assert.ok(!serverLog.includes(secret), `server log shows a secret: ${serverLog}`);
      for (const text of texts) assert.ok(!text.includes(secret), `a result shows a secret: ${text}`);
      assert.ok(!JSON.stringify(audit()).includes(secret), 'the audit log shows a secret');
    }
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(tree.root, { recursive: true, force: true });
  });

  test('the six tools are registered together, dry runs by default, with their parameters', async () => {
    const { tools } = await h.client.listTools();
    const names = tools.map((t) => t.name);
    const first = names.indexOf(TOOLS[0]);
    assert.deepEqual(names.slice(first, first + 6), TOOLS);
    if (names.includes('run_tests')) assert.equal(names.indexOf('run_tests'), first + 6);
    if (names.includes('self_update')) assert.equal(names.indexOf('self_update'), first - 1);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    for (const name of TOOLS) {
      assert.equal(byName[name].inputSchema.properties.execute.default, false, name);
      assert.match(byName[name].description, /dry run/, name);
      assert.match(byName[name].description, /ibcmd/, name);
    }
    assert.deepEqual(Object.keys(byName.server_load_extension.inputSchema.properties), [
      'profile', 'source_cfe', 'extension', 'name_prefix', 'purpose', 'data_dir', 'platform_version', 'execute',
    ]);
    assert.deepEqual(Object.keys(byName.server_config_export.inputSchema.properties), [
      'profile', 'slug', 'register', 'data_dir', 'platform_version', 'execute',
    ]);
    assert.equal(byName.server_config_export.inputSchema.properties.register.default, true);
    assert.deepEqual(byName.server_clone_infobase.inputSchema.required.sort(), ['profile', 'target_db_name']);
  });

  test('dry runs show the exact command lines, masked, launch nothing and are audited', async () => {
    const traced = (await readTrace(trace)).length;
    const data = esc(path.join(stackRoot, 'data', 'ibcmd', slug));
    const backups = esc(path.join(stackRoot, 'data', 'backups'));
    const ts = '\\d{8}-\\d{6}';
    const ibUser = esc('--user=Admin --password=***');
    const cases = [
      ['server_backup_infobase', {},
        `infobase dump ${dbmsOptions('--database-user')} --data=${data} ${backups}/${slug}-${ts}\\.dt ${logRe('server_backup')}`,
        ['profile', 'dest']],
      ['server_restore_infobase', { source: '/nowhere/x.dt' },
        `infobase restore ${dbmsOptions('--db-user')} --data=${data} --name=Trade ${ibUser} /nowhere/x\\.dt ${logRe('server_restore')}`,
        ['profile', 'source', 'create_database']],
      ['server_restore_infobase', { source: '/nowhere/x.dt', create_database: true, data_dir: '/srv/my data' },
        `infobase create ${dbmsOptions('--db-user')} "--data=/srv/my data" --name=Trade ${ibUser} --create-database --restore=/nowhere/x\\.dt ${logRe('server_restore')}`,
        ['profile', 'source', 'create_database']],
      ['server_update_db_config', {},
        `infobase config apply ${dbmsOptions('--db-user')} --data=${data} --name=Trade ${ibUser} --force ${logRe('server_update_db')}`,
        ['profile', 'extension']],
      ['server_update_db_config', { extension: 'Patch' },
        `infobase config apply ${dbmsOptions('--db-user')} --data=${data} --name=Trade ${ibUser} --extension=Patch --force ${logRe('server_update_db')}`,
        ['profile', 'extension']],
      ['server_config_export', { slug: 'My Export' },
        `infobase config export ${dbmsOptions('--db-user')} --data=${data} --name=Trade ${ibUser} ${esc(path.join(stackRoot, 'data', 'configs', 'my-export'))} ${logRe('server_config_export')}`,
        ['profile', 'slug', 'config_dir']],
    ];
    for (const [name, args, command, own] of cases) {
      const auditBefore = audit(name).length;
      const { data: result } = await call(name, { profile, ...args });
      assert.deepEqual(Object.keys(result), ['status', ...own, 'executed', 'command', 'dry_run'], name);
      assert.equal(result.status, 'ok');
      assert.match(result.command, new RegExp(`^${esc(ibcmd)} ${command}$`), name);
      const entries = audit(name);
      assert.equal(entries.length, auditBefore + 1, name);
      assert.equal(entries.at(-1).status, 'ok');
      assert.equal(entries.at(-1).detail, 'dry-run');
    }
    const { data: update } = await call('server_update_db_config', { profile });
    assert.equal(update.extension, '(main)');
    assert.deepEqual(audit('server_update_db_config').at(-1).args, { profile, extension: null, execute: false });
    assert.deepEqual(audit('server_backup_infobase').at(-1).args, { profile, execute: false });
    assert.deepEqual(audit('server_config_export').at(-1).args, { profile, slug: 'my-export', execute: false });

    // The clone's and the extension load's plans.
    const { data: clone } = await call('server_clone_infobase', { profile, target_db_name: 'trade_copy' });
    assert.deepEqual(Object.keys(clone), ['status', 'profile', 'target_db_name', 'executed', 'success', 'steps']);
    assert.equal(clone.executed, false);
    assert.equal(clone.success, null);
    assert.deepEqual(Object.keys(clone.steps), ['dump', 'create']);
    const cloneDt = `${backups}/${slug}-clone-${ts}\\.dt`;
    assert.match(clone.steps.dump.command,
      new RegExp(`^${esc(ibcmd)} infobase dump ${dbmsOptions('--database-user')} --data=${data} ${cloneDt} ${logRe('server_clone_dump')}$`));
    assert.match(clone.steps.create.command,
      new RegExp(`^${esc(ibcmd)} infobase create ${dbmsOptions('--db-user', 'trade_copy')} --data=${data}-clone --name=Trade ${ibUser} --create-database --restore=${cloneDt} ${logRe('server_clone_create')}$`));
    assert.deepEqual(clone.steps.dump, { executed: false, command: clone.steps.dump.command, dry_run: true });

    const { data: ext } = await call('server_load_extension', {
      profile, source_cfe: '/nowhere/p.cfe', extension: 'Patch', name_prefix: 'pt_', purpose: 'patch',
    });
    assert.equal(ext.success, null);
    assert.deepEqual(Object.keys(ext.steps), ['create', 'load', 'apply']);
    const opts = `${dbmsOptions('--db-user')} --data=${data} --name=Trade ${ibUser}`;
    assert.match(ext.steps.create.command,
      new RegExp(`^${esc(ibcmd)} infobase config extension create ${opts} --name=Patch --name-prefix=pt_ --purpose patch ${logRe('server_ext_create')}$`));
    assert.match(ext.steps.load.command,
      new RegExp(`^${esc(ibcmd)} infobase config load ${opts} --extension=Patch /nowhere/p\\.cfe ${logRe('server_ext_load')}$`));
    assert.match(ext.steps.apply.command,
      new RegExp(`^${esc(ibcmd)} infobase config apply ${opts} --extension=Patch --force ${logRe('server_ext_apply')}$`));
    assert.deepEqual(audit('server_load_extension').at(-1).args, { profile, extension: 'Patch', execute: false });

    assert.equal((await readTrace(trace)).length, traced, 'a dry run launches nothing');
    assert.ok(!fs.existsSync(path.join(stackRoot, 'data', 'ibcmd')));
    assert.ok(!fs.existsSync(path.join(stackRoot, 'data', 'configs', 'my-export')));
    assert.ok(!fs.existsSync(path.join(stackRoot, 'etc', 'onec.configs.yaml')) ||
      !fs.readFileSync(path.join(stackRoot, 'etc', 'onec.configs.yaml'), 'utf8').includes('my-export'));
  });

  test('backup, restore over the base and into a new database, read back from the DBMS', async () => {
    const { data: backup } = await call('server_backup_infobase', { profile, execute: true });
    assert.equal(backup.success, true, JSON.stringify(backup));
    assert.equal(backup.artifact, backup.dest);
    assert.equal(JSON.parse(fs.readFileSync(backup.dest, 'utf8')).infobase.data.marker, 'original');
    assert.ok(fs.statSync(path.join(stackRoot, 'data', 'ibcmd', slug)).isDirectory());
    assert.equal(audit('server_backup_infobase').at(-1).status, 'ok');
    assert.equal(audit('server_backup_infobase').at(-1).detail, undefined);
    // --out came last on the launched command too.
    const launched = (await readTrace(trace)).at(-1).argv;
    assert.equal(launched.at(-2), '--out');
    assert.equal(launched.at(-3), backup.dest);

    const state = await readInfobase(trade);
    state.data = { marker: 'changed' };
    fs.writeFileSync(path.join(trade, '1Cv8.1CD'), JSON.stringify(state));
    const { data: restored } = await call('server_restore_infobase', { profile, source: backup.dest, execute: true });
    assert.equal(restored.success, true, JSON.stringify(restored));
    assert.equal(restored.create_database, false);
    assert.equal(restored.artifact, backup.dest);
    assert.equal((await readInfobase(trade)).data.marker, 'original');

    assert.ok(!fs.existsSync(path.join(serverRoot, 'pg1', 'restored')));
    const { data: created } = await call('server_restore_infobase', {
      profile: 'restored', source: backup.dest, create_database: true, execute: true,
    });
    assert.equal(created.success, true, JSON.stringify(created));
    const copy = await readInfobase(path.join(serverRoot, 'pg1', 'restored'));
    assert.equal(copy.data.marker, 'original');
    assert.equal(copy.name, 'Trade');
    assert.deepEqual(audit('server_restore_infobase').at(-1).args, { profile: 'restored', create_database: true, execute: true });

    // A missing .dt is refused before anything runs, and only when executing.
    const traced = (await readTrace(trace)).length;
    const { data: missing } = await call('server_restore_infobase', { profile, source: '/nowhere/x.dt', execute: true });
    assert.deepEqual(missing, { status: 'error', error: 'source .dt not found: /nowhere/x.dt' });
    assert.equal((await readTrace(trace)).length, traced);
  });

  test('clone into a new database: both steps run, the copy read back', async () => {
    const { data: clone } = await call('server_clone_infobase', { profile, target_db_name: 'trade_clone', execute: true });
    assert.equal(clone.executed, true);
    assert.equal(clone.success, true, JSON.stringify(clone));
    assert.equal(clone.steps.dump.success, true);
    assert.equal(clone.steps.create.success, true);
    assert.equal(clone.steps.create.artifact, 'trade_clone');
    assert.ok(fs.existsSync(clone.steps.dump.artifact));
    const copy = await readInfobase(path.join(serverRoot, 'pg1', 'trade_clone'));
    assert.equal(copy.data.marker, 'original');
    assert.equal(copy.name, 'Trade');
    assert.ok(fs.statSync(path.join(stackRoot, 'data', 'ibcmd', `${slug}-clone`)).isDirectory());
    assert.equal(audit('server_clone_infobase').at(-1).status, 'ok');

    // Again into the same database: the create step fails (it already holds an infobase); the
    // dump still succeeded, and the whole is a failure, audited as an error.
    const { data: again } = await call('server_clone_infobase', { profile, target_db_name: 'trade_clone', execute: true });
    assert.equal(again.status, 'ok');
    assert.equal(again.steps.dump.success, true);
    assert.equal(again.steps.create.success, false);
    assert.match(again.steps.create.log, /already holds an infobase/);
    assert.equal(again.success, false);
    assert.equal(audit('server_clone_infobase').at(-1).status, 'error');
  });

  test('an extension created, loaded and applied, then the configuration applied', async () => {
    const { data: ext } = await call('server_load_extension', {
      profile, source_cfe: cfe, extension: 'Patch', name_prefix: 'pt_', purpose: 'patch', execute: true,
    });
    assert.equal(ext.success, true, JSON.stringify(ext));
    for (const step of ['create', 'load', 'apply']) assert.equal(ext.steps[step].success, true, step);
    const state = await readInfobase(trade);
    const patch = state.extensions.find((e) => e.name === 'Patch');
    assert.ok(patch, JSON.stringify(state.extensions));
    assert.equal(patch.purpose, 'patch');
    assert.equal(patch.name_prefix, 'pt_');
    assert.equal(patch.applied, true);
    assert.ok('CommonModules/PatchTools/Ext/Module.bsl' in patch.files);

    const { data: missing } = await call('server_load_extension', {
      profile, source_cfe: '/nowhere/p.cfe', extension: 'Patch', execute: true,
    });
    assert.deepEqual(missing, { status: 'error', error: 'source .cfe not found: /nowhere/p.cfe' });

    state.config.applied = false;
    fs.writeFileSync(path.join(trade, '1Cv8.1CD'), JSON.stringify(state));
    const { data: applied } = await call('server_update_db_config', { profile, execute: true });
    assert.equal(applied.success, true, JSON.stringify(applied));
    assert.equal((await readInfobase(trade)).config.applied, true);
  });

  test('export to data/configs/<slug>, registered for the onec service, updated on the next run', async () => {
    const configFile = path.join(stackRoot, 'etc', 'onec.configs.yaml');
    const { data: unregistered } = await call('server_config_export', { profile, slug: 'no reg', register: false, execute: true });
    assert.equal(unregistered.success, true, JSON.stringify(unregistered));
    assert.ok(!('registered' in unregistered));
    assert.ok(fs.existsSync(path.join(stackRoot, 'data', 'configs', 'no-reg', 'Configuration.xml')));

    const { data: first } = await call('server_config_export', { profile, execute: true });
    const dir = path.join(stackRoot, 'data', 'configs', slug);
    assert.deepEqual(Object.keys(first).filter((k) => k !== 'log'), [
      'status', 'profile', 'slug', 'config_dir', 'executed', 'command', 'returncode', 'success', 'artifact', 'registered',
    ]);
    assert.equal(first.slug, slug);
    assert.equal(first.config_dir, dir);
    assert.equal(first.success, true, JSON.stringify(first));
    assert.deepEqual(first.registered, { action: 'added', config_file: configFile });
    assert.ok(fs.existsSync(path.join(dir, 'Configuration.xml')));
    assert.ok(fs.existsSync(path.join(dir, 'ConfigDumpInfo.xml')));

    const { data: second } = await call('server_config_export', { profile, execute: true });
    assert.deepEqual(second.registered, { action: 'updated', config_file: configFile });
    const doc = await yamlFile(configFile);
    const entries = doc.configs.filter((c) => c.name === slug);
    assert.deepEqual(entries, [{ name: slug, path: dir }]);
    assert.ok(!doc.configs.some((c) => c.name === 'no-reg'));
  });

  test('a command that fails is a result with success false, audited as an error, not registered', async () => {
    const { data: failed } = await call('server_config_export', { profile: 'wrongdb', slug: 'broken', execute: true });
    assert.equal(failed.status, 'ok');
    assert.equal(failed.executed, true);
    assert.equal(failed.success, false);
    assert.notEqual(failed.returncode, 0);
    assert.match(failed.log, /DBMS authentication failed/);
    assert.ok(!('registered' in failed));
    assert.equal(audit('server_config_export').at(-1).status, 'error');
    const doc = await yamlFile(path.join(stackRoot, 'etc', 'onec.configs.yaml'));
    assert.ok(!doc.configs.some((c) => c.name === 'broken'));
  });

  test('refusals before anything runs, dry runs included, and not audited', async () => {
    const auditBefore = audit().length;
    const cases = [
      ['server_backup_infobase', { profile: 'nobody' }, "no such profile: 'nobody'"],
      ['server_restore_infobase', { profile: 'filebase', source: 'x.dt' }, "profile 'filebase' is not a server profile (kind != server)"],
      ['server_update_db_config', { profile: 'nohost' }, "profile is missing 'db_host' (required for ibcmd)"],
      ['server_config_export', { profile: 'pinned' },
        `ibcmd not found in ${path.join(tree.mountPoint, 'x86_64', '8.3.27.1719', 'bin')} — the 1C server components are not installed on this host (client-only install). Server operations require ibcmd; install the server distribution or use a host that has it.`],
      ['server_backup_infobase', { profile, platform_version: '8.2' }, "no installed 1C platform found matching '8.2'"],
    ];
    for (const [name, args, error] of cases) {
      const { data } = await call(name, args);
      assert.deepEqual(data, { status: 'error', error }, name);
    }
    assert.equal(audit().length, auditBefore);
  });
});
