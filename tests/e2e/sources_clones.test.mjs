// Configuration sources, help files, clones and test copies over MCP on a fake 1C host whose
// platform programs are the stand-in (onec-emulator): a configuration dumped, registered,
// refreshed and listed; help files staged; prepare_test_copy for a file base, for a client-server
// base with its jobs denied on the stand-in's cluster, and on a host without rac.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makePlatformTree, tempDir } from './lib/platform_tree.mjs';
import { openHost, yamlLoad } from './lib/fake_host.mjs';
import {
  emulatorBinary,
  emulatorEnv,
  writeInfobase,
  readInfobase,
  addDbmsServer,
  writeClusters,
  infobaseState,
} from '../emulator/fixture.mjs';

const SECRET = 'pw s3cret';

describe('configuration sources, help files and test copies on a fake 1C host', () => {
  const work = tempDir('ondrel-e2e-sources-');
  const stackRoot = path.join(work, 'stack');
  const serverRoot = path.join(work, 'dbms');
  const clusters = path.join(work, 'clusters.json');
  const base = path.join(work, 'bases', 'buh');
  const module = 'CommonModules/Tools/Ext/Module.bsl';
  const configsYaml = path.join(stackRoot, 'etc', 'onec.configs.yaml');
  const tree = makePlatformTree({
    program: emulatorBinary(),
    builds: [
      { version: '8.3.24.1467', capabilities: ['designer', 'ibcmd', 'rac'], hbk: ['1cv8_ru.hbk', '1cv8_root.hbk'] },
      { version: '8.3.22.100', capabilities: ['designer'], hbk: ['shcntx_ru.hbk', 'shlang_ru.hbk', 'zzz.hbk'] },
    ],
  });
  let h;

  before(async () => {
    const files = { ...infobaseState().config.files, [module]: 'Процедура Старт()\nКонецПроцедуры\n' };
    const users = [{ name: 'Admin', password: SECRET }];
    await writeInfobase(base, { users, files, data: { marker: 'buh' } });
    await addDbmsServer(serverRoot, 'pg1', { users: { postgres: 'pg-secret' } });
    await writeInfobase(path.join(serverRoot, 'pg1', 'prod'), { users, data: { marker: 'prod' } });
    await writeClusters(clusters, [
      {
        cluster: 'c-1', host: 'srv1', port: 1541, name: 'Main',
        admin: { user: 'root', password: 'cl-pw' },
        infobases: [
          { infobase: 'ib-prod', name: 'prod', descr: '', db_server: 'pg1', db_name: 'prod', 'scheduled-jobs-deny': 'off' },
          { infobase: 'ib-copy', name: 'Prod_Copy', descr: '', db_server: 'pg1', db_name: 'prod_copy', 'scheduled-jobs-deny': 'off' },
        ],
      },
    ]);
    h = await openHost({ tree, stackRoot, env: emulatorEnv({ serverRoot, clusters }) });
    await h.setProfiles({
      'Buh Prod': { kind: 'file', file: base, ib_user: 'Admin', ib_password: SECRET },
      wrongpw: { kind: 'file', file: base, ib_user: 'Admin', ib_password: 'nope' },
      srv: {
        kind: 'server', srvr: 'srv1', ref: 'prod', dbms: 'postgresql', db_host: 'pg1', db_name: 'prod',
        db_user: 'postgres', db_password: 'pg-secret', ib_user: 'Admin', ib_password: SECRET,
        cluster_user: 'root', cluster_password: 'cl-pw', note: 'production',
      },
    });
  });

  after(async () => {
    await h?.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(tree.root, { recursive: true, force: true });
  });

  test('the tools sit in catalogue order with their defaults', async () => {
    const { tools } = await h.client.listTools();
    const names = tools.map((t) => t.name);
    const at = names.indexOf('restore_infobase');
    assert.deepEqual(names.slice(at + 1, at + 3), ['clone_infobase', 'prepare_test_copy']);
    const sources = names.indexOf('prepare_config_source');
    assert.ok(sources > at + 2);
    assert.deepEqual(names.slice(sources, sources + 4),
      ['prepare_config_source', 'update_config_source', 'list_config_sources', 'provision_syntax_docs']);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.equal(byName.clone_infobase.inputSchema.properties.execute.default, false);
    assert.equal(byName.prepare_test_copy.inputSchema.properties.ras.default, 'localhost:1545');
    assert.equal(byName.prepare_config_source.inputSchema.properties.execute.default, true);
    assert.equal(byName.prepare_config_source.inputSchema.properties.fmt.default, 'Hierarchical');
  });

  test('a configuration dumped, registered beside other keys, refreshed with -update and listed', async () => {
    fs.mkdirSync(path.dirname(configsYaml), { recursive: true });
    fs.writeFileSync(configsYaml, '\ufefftransport: sse\nport: 8766\nconfigs:\n- /gone/away\nзаметка: не трогать\n');
    const exportDir = path.join(stackRoot, 'data', 'configs', 'buh-prod');

    const { data: dry } = await h.call('prepare_config_source', { profile: 'Buh Prod', execute: false });
    assert.deepEqual(Object.keys(dry), ['status', 'profile', 'slug', 'config_dir', 'executed', 'command', 'dry_run']);
    assert.equal(dry.slug, 'buh-prod');
    assert.equal(dry.config_dir, exportDir);
    assert.ok(dry.command.includes(`/DumpConfigToFiles ${exportDir} -Format Hierarchical /Out `), dry.command);
    assert.ok(!dry.command.includes('s3cret') && dry.command.includes('/P***'), dry.command);
    assert.ok(!fs.existsSync(exportDir));
    assert.equal(h.audit('prepare_config_source').at(-1).detail, 'dry-run');

    const { data: first } = await h.call('prepare_config_source', { profile: 'Buh Prod' });
    assert.equal(first.success, true, JSON.stringify(first));
    assert.equal(first.artifact, exportDir);
    assert.deepEqual(first.registered, { action: 'added', config_file: configsYaml });
    assert.equal(fs.readFileSync(path.join(exportDir, module), 'utf8'), 'Процедура Старт()\nКонецПроцедуры\n');
    assert.ok(fs.existsSync(path.join(exportDir, 'ConfigDumpInfo.xml')));
    const { data: second } = await h.call('prepare_config_source', { profile: 'Buh Prod' });
    assert.equal(second.registered.action, 'updated');

    const text = fs.readFileSync(configsYaml, 'utf8');
    assert.ok(!text.startsWith('\ufeff') && text.includes('заметка: не трогать'), text);
    assert.deepEqual(await yamlLoad(text), {
      transport: 'sse',
      port: 8766,
      configs: [{ path: '/gone/away' }, { name: 'buh-prod', path: exportDir }],
      'заметка': 'не трогать',
    });
    const entry = h.audit('prepare_config_source').at(-1);
    assert.deepEqual(entry.args, { profile: 'Buh Prod', slug: 'buh-prod', extension: null, execute: true });

    // The infobase changes; the export follows incrementally.
    const state = await readInfobase(base);
    state.config.files[module] = 'Процедура Старт()\n\tВозврат;\nКонецПроцедуры\n';
    fs.writeFileSync(path.join(base, '1Cv8.1CD'), JSON.stringify(state));
    const { data: updated } = await h.call('update_config_source', { profile: 'Buh Prod' });
    assert.deepEqual(Object.keys(updated).slice(0, 4), ['status', 'profile', 'slug', 'config_dir']);
    assert.equal(updated.success, true, JSON.stringify(updated));
    assert.ok(updated.command.includes(`/DumpConfigToFiles ${exportDir} -update /Out`), updated.command);
    assert.ok(!('registered' in updated));
    assert.match(fs.readFileSync(path.join(exportDir, module), 'utf8'), /Возврат;/);

    const { data: forced } = await h.call('update_config_source',
      { profile: 'Buh Prod', force: true, extension: 'Ext1', execute: false });
    assert.ok(forced.command.includes(`-update -force -Extension Ext1 /Out`), forced.command);

    const { data: listed } = await h.call('list_config_sources');
    assert.deepEqual(listed, {
      status: 'ok',
      count: 2,
      config_file: configsYaml,
      configs: [{ path: '/gone/away', exists: false }, { name: 'buh-prod', path: exportDir, exists: true }],
    });
  });

  test('source refusals and a failed dump that registers nothing', async () => {
    const cases = [
      ['prepare_config_source', { profile: 'Buh Prod', fmt: 'xml' }, "fmt must be 'Hierarchical' or 'Plain'"],
      ['prepare_config_source', { profile: 'nobody', fmt: 'xml' }, "no such profile: 'nobody'"],
      ['update_config_source', { profile: 'Buh Prod', slug: 'Never Made', execute: false },
        `no existing export for slug 'never-made' at ${path.join(stackRoot, 'data', 'configs', 'never-made')} — run prepare_config_source first`],
    ];
    for (const [name, args, message] of cases) {
      const { data } = await h.call(name, args);
      assert.deepEqual(data, { status: 'error', error: message }, name);
    }
    const before = fs.readFileSync(configsYaml, 'utf8');
    const { data: failed } = await h.call('prepare_config_source', { profile: 'wrongpw', slug: 'bad' });
    assert.equal(failed.status, 'ok');
    assert.equal(failed.success, false);
    assert.ok(failed.log.length > 0);
    assert.ok(!('registered' in failed));
    assert.equal(fs.readFileSync(configsYaml, 'utf8'), before);
    assert.equal(h.audit('prepare_config_source').at(-1).status, 'error');
  });

  test('help files staged: primary by preference or size, all, an explicit file', async () => {
    const hbkDir = path.join(stackRoot, 'data', 'hbk');
    const newest = tree.builds.find((b) => b.version === '8.3.24.1467');
    const older = tree.builds.find((b) => b.version === '8.3.22.100');
    const sourceTime = new Date('2024-01-02T03:04:05Z');
    for (const b of tree.builds) for (const f of b.hbk) fs.utimesSync(path.join(b.hostBinDir, f.name), sourceTime, sourceTime);

    const cases = [
      [{}, ['1cv8_root.hbk'], newest],                                  // no preferred name: the larger one
      [{ select: 'ALL' }, ['1cv8_root.hbk'], newest],                   // only "all" means all
      [{ select: 'all' }, ['1cv8_root.hbk', '1cv8_ru.hbk'], newest],
      [{ platform_version: '8.3.22' }, ['shcntx_ru.hbk'], older],
    ];
    for (const [args, names, build] of cases) {
      const { data } = await h.call('provision_syntax_docs', args);
      assert.deepEqual(Object.keys(data), ['status', 'hbk_dir', 'count', 'staged', 'note'], JSON.stringify(data));
      assert.equal(data.hbk_dir, hbkDir);
      assert.equal(data.count, names.length);
      assert.deepEqual(data.staged.map((s) => s.name), names, JSON.stringify(args));
      for (const s of data.staged) {
        const src = build.hbk.find((f) => f.name === s.name);
        assert.deepEqual(s, { name: s.name, from: src.path, to: path.join(hbkDir, s.name), size: src.size });
        assert.equal(fs.statSync(s.to).mtime.getTime(), sourceTime.getTime());
      }
    }
    const own = path.join(work, 'my help.hbk');
    fs.writeFileSync(own, 'mine');
    const { data: given } = await h.call('provision_syntax_docs', { hbk_path: own });
    assert.deepEqual(given.staged, [{ name: 'my help.hbk', from: own, to: path.join(hbkDir, 'my help.hbk'), size: 4 }]);
    const { data: missing } = await h.call('provision_syntax_docs', { hbk_path: path.join(work, 'none.hbk') });
    assert.deepEqual(missing, { status: 'error', error: `hbk file not found: ${path.join(work, 'none.hbk')}` });
    const { data: nobuild } = await h.call('provision_syntax_docs', { platform_version: '8.2' });
    assert.deepEqual(nobuild, { status: 'error', error: 'no installed 1C platform found to take .hbk from' });
    assert.equal(h.audit('provision_syntax_docs').at(-1).args.count, 1);
  });

  test('prepare_test_copy of a file base: a dry run, then the copy registered as <profile>-test', async () => {
    const target = path.join(work, 'copies', 'buh-test');
    const { data: dry } = await h.call('prepare_test_copy', { profile: 'Buh Prod', target });
    assert.deepEqual(Object.keys(dry),
      ['status', 'profile', 'kind', 'target', 'test_profile', 'executed', 'scheduled_jobs_denied', 'steps', 'next_step']);
    assert.equal(dry.test_profile, 'Buh Prod-test');
    assert.equal(dry.steps.clone.dry_run, true);
    assert.equal(dry.steps.clone.source_exists, true);
    assert.deepEqual(dry.steps.profile, { name: 'Buh Prod-test', action: 'would store', kind: 'file' });
    assert.ok(!fs.existsSync(target));
    assert.equal((await h.profile('Buh Prod-test')).status, 'error');

    const { data } = await h.call('prepare_test_copy', { profile: 'Buh Prod', target: `${target}/`, execute: true });
    assert.equal(data.status, 'ok', JSON.stringify(data));
    assert.equal(data.scheduled_jobs_denied, false);
    assert.equal(data.steps.scheduled_jobs.applied, false);
    assert.match(data.steps.scheduled_jobs.reason, /^a file infobase has no cluster-level scheduled-jobs flag/);
    assert.equal(data.steps.clone.success, true);
    assert.deepEqual(data.steps.profile, { name: 'Buh Prod-test', action: 'stored' });
    assert.equal(data.next_step, "load changes with load_config_source(profile='Buh Prod-test', ...)");
    assert.equal((await readInfobase(target)).data.marker, 'buh');
    const stored = await h.profile('Buh Prod-test');
    assert.equal(stored.profile.kind, 'file');
    assert.equal(stored.profile.file, target);
    assert.equal(stored.profile.ib_user, 'Admin');
    const entry = h.audit('prepare_test_copy').at(-1);
    assert.deepEqual(entry.args, { profile: 'Buh Prod', target: `${target}/`, kind: 'file', register_profile: 'Buh Prod-test', execute: true });

    // A second copy into the same place is refused by the clone; nothing registered anew.
    const { data: again } = await h.call('prepare_test_copy',
      { profile: 'Buh Prod', target, register_profile: '', execute: true });
    assert.equal(again.status, 'error');
    assert.match(again.error, /^clone failed: target already holds a base: /);
    const { data: none } = await h.call('prepare_test_copy',
      { profile: 'Buh Prod', target: path.join(work, 'copies', 'x'), register_profile: '' });
    assert.equal(none.test_profile, null);
    assert.ok(!('profile' in none.steps));
    assert.equal(none.next_step, 'register a profile for the copy to address it');
  });

  test('prepare_test_copy of a client-server base: cloned, jobs denied on the cluster, copy profile stored', async () => {
    const { data: dry, text: dryText } = await h.call('prepare_test_copy', { profile: 'srv', target: 'prod_copy' });
    assert.equal(dry.status, 'ok', JSON.stringify(dry));
    assert.equal(dry.steps.clone.success, null);
    const jobs = dry.steps.scheduled_jobs;
    assert.equal(jobs.applied, false);
    assert.equal(jobs.dry_run, true);
    const rac = path.join(tree.mountPoint, 'x86_64', '8.3.24.1467', 'bin', 'rac');
    assert.equal(jobs.command,
      `${rac} localhost:1545 infobase update --cluster=<cluster-uuid> --infobase=<infobase-uuid> ` +
      '--scheduled-jobs-deny=on --cluster-user=root --cluster-pwd=*** --infobase-user=Admin --infobase-pwd=***');
    assert.ok(!dryText.includes('s3cret') && !dryText.includes('cl-pw') && !dryText.includes('pg-secret'), dryText);
    assert.ok(!fs.existsSync(path.join(serverRoot, 'pg1', 'prod_copy')));

    const { data } = await h.call('prepare_test_copy', { profile: 'srv', target: 'prod_copy', execute: true });
    assert.equal(data.steps.clone.success, true, JSON.stringify(data.steps.clone));
    assert.equal((await readInfobase(path.join(serverRoot, 'pg1', 'prod_copy'))).data.marker, 'prod');
    assert.equal(data.scheduled_jobs_denied, true, JSON.stringify(data.steps.scheduled_jobs));
    assert.equal(data.steps.scheduled_jobs.success, true);
    assert.ok(data.steps.scheduled_jobs.command.includes('--cluster=c-1 --infobase=ib-copy'));
    const cluster = JSON.parse(fs.readFileSync(clusters, 'utf8')).clusters[0];
    assert.deepEqual(cluster.infobases.map((i) => i['scheduled-jobs-deny']), ['off', 'on']);
    const stored = await h.profile('srv-test');
    assert.equal(stored.profile.db_name, 'prod_copy');
    assert.equal(stored.profile.ref, 'prod_copy');
    assert.equal(stored.profile.note, 'production');
    assert.equal(stored.profile.cluster_password, '***set***');

    // A copy the cluster does not know: the step says so, the copy is registered all the same.
    const { data: unknown } = await h.call('prepare_test_copy',
      { profile: 'srv', target: 'other_copy', register_profile: 'other', execute: true });
    assert.equal(unknown.status, 'ok');
    assert.equal(unknown.steps.clone.success, true);
    assert.deepEqual(unknown.steps.scheduled_jobs, {
      applied: false,
      error: "infobase 'other_copy' not found in any cluster on localhost:1545 — check the name and that ras is running",
    });
    assert.deepEqual(unknown.steps.profile, { name: 'other', action: 'stored' });
    assert.equal((await h.profile('other')).profile.db_name, 'other_copy');
    assert.ok(!fs.readFileSync(path.join(stackRoot, 'logs', 'audit.log'), 'utf8').includes('s3cret'));
  });
});

describe('prepare_test_copy on a host without rac', () => {
  const work = tempDir('ondrel-e2e-norac-');
  const serverRoot = path.join(work, 'dbms');
  const tree = makePlatformTree({
    program: emulatorBinary(),
    builds: [{ version: '8.3.24.1467', capabilities: ['designer', 'ibcmd'] }],
  });
  let h;

  before(async () => {
    await addDbmsServer(serverRoot, 'pg1', { users: { postgres: 'pg-secret' } });
    await writeInfobase(path.join(serverRoot, 'pg1', 'prod'), { data: { marker: 'prod' } });
    h = await openHost({ tree, stackRoot: path.join(work, 'stack'), env: emulatorEnv({ serverRoot }) });
    await h.setProfiles({
      srv: { kind: 'server', srvr: 'srv1', ref: 'prod', dbms: 'postgresql', db_host: 'pg1', db_name: 'prod',
        db_user: 'postgres', db_password: 'pg-secret' },
    });
  });

  after(async () => {
    await h?.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(tree.root, { recursive: true, force: true });
  });

  test('the jobs step reports the missing rac and the copy is still registered', async () => {
    const { data } = await h.call('prepare_test_copy', { profile: 'srv', target: 'prod_copy', execute: true });
    assert.equal(data.status, 'ok', JSON.stringify(data));
    assert.equal(data.steps.clone.success, true);
    assert.equal(data.scheduled_jobs_denied, false);
    assert.equal(data.steps.scheduled_jobs.applied, false);
    assert.match(data.steps.scheduled_jobs.error, /^rac not found on this host — it ships with the 1C server components \(installed builds: 8\.3\.24\.1467 \[designer, ibcmd\]\)/);
    assert.deepEqual(data.steps.profile, { name: 'srv-test', action: 'stored' });
    assert.equal((await h.profile('srv-test')).profile.db_name, 'prod_copy');
    assert.equal(h.audit('prepare_test_copy').at(-1).status, 'ok');
  });
});
