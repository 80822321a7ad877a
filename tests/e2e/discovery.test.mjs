// The four discovery tools over MCP with the official SDK client, on a fake 1C host: the real
// binary runs in its own mount namespace with a platform tree bind-mounted at /opt/1cv8 and HOME
// pointing at a home that holds the launcher's infobase lists.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  makePlatformTree,
  expectedPlatformEntry,
  encodeCp1251,
  tempDir,
  HBK_NEW,
  HBK_OLD,
} from './lib/platform_tree.mjs';
import { connectOnecHostStdio, makeHome, IBASES_USER, IBASES_LEGACY } from './lib/onec_host.mjs';
import { openHost, yamlLoad, BINARY } from './lib/fake_host.mjs';

async function call(client, name) {
  const result = await client.callTool({ name, arguments: {} });
  assert.ok(!result.isError, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.equal(result.content[0].type, 'text');
  return { text: result.content[0].text, data: await yamlLoad(result.content[0].text) };
}

describe('discovery tools on a fake 1C host', () => {
  const tree = makePlatformTree({
    builds: [
      { version: '8.3.25.1257', capabilities: ['ibcmd'], hbk: HBK_NEW },
      { version: '8.3.24.1467', capabilities: ['designer', 'ibcmd', 'rac'], hbk: HBK_OLD, layout: 'flat' },
      { version: '8.3.9.2170', capabilities: ['designer'], extra: ['readme.txt'] },
      { version: '8.3.24.1467', arch: 'i386', capabilities: ['designer', 'rac'], hbk: ['1cv8_ru.hbk'] },
      { version: '8.3.26.1000', capabilities: ['rac'] }, // rac alone: not a build
      { version: '8.3.27', capabilities: ['designer'] }, // not a version directory
    ],
  });
  const byKey = Object.fromEntries(tree.builds.map((b) => [`${b.arch}/${b.version}`, b]));
  // The i386 build of 8.3.24.1467 replaces the x86_64 one (the later root wins).
  const expectedBuilds = [byKey['x86_64/8.3.25.1257'], byKey['i386/8.3.24.1467'], byKey['x86_64/8.3.9.2170']];

  const home = makeHome({
    ibases: '[Торговля]\r\nConnect=Srvr="srv1:1541";Ref="trade";\r\n[Склад]\r\nConnect=File="/bases/склад";\r\n',
    ibasesLegacy: encodeCp1251(
      '[Склад]\r\nConnect=File="/old/склад";\r\n[Бухгалтерия]\r\nConnect=FILE="/bases/бух";\r\n[Веб]\r\nConnect=ws="http://web/acc";\r\n',
    ),
  });
  const work = tempDir('ondrel-e2e-discovery-');
  const stackRoot = path.join(work, 'stack');
  let h;
  let client;

  before(async () => {
    fs.mkdirSync(path.join(stackRoot, 'servers', 'onec'), { recursive: true });
    fs.writeFileSync(path.join(stackRoot, 'servers', 'notes.txt'), 'a file is no server');
    fs.mkdirSync(path.join(stackRoot, 'etc'), { recursive: true });
    fs.writeFileSync(
      path.join(stackRoot, 'etc', 'connector.config.json'),
      JSON.stringify({ servers: { onec: 'http://127.0.0.1:8766', ondrel: 'http://127.0.0.1:8772' } }, null, 2),
    );
    h = await openHost({ tree, stackRoot, home });
    client = h.client;
  });

  after(async () => {
    await h?.stop();
    for (const dir of [tree.root, home, work]) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the four tools come first in the catalogue, read-only, without parameters', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.slice(0, 4).map((t) => t.name),
      ['host_info', 'list_platforms', 'list_infobases', 'list_mcp_servers'],
    );
    for (const t of tools.slice(0, 4)) {
      assert.equal(t.annotations.readOnlyHint, true, t.name);
      assert.equal(t.annotations.destructiveHint, false, t.name);
      assert.deepEqual(Object.keys(t.inputSchema.properties ?? {}), [], t.name);
    }
  });

  test('list_platforms shows the tree: newest first, later root wins, help files of both generations', async () => {
    const { text, data } = await call(client, 'list_platforms');
    assert.deepEqual(Object.keys(data), ['status', 'count', 'platforms', 'hbk']);
    assert.equal(data.status, 'ok');
    assert.equal(data.count, 3);
    assert.deepEqual(data.platforms, expectedBuilds.map(expectedPlatformEntry));
    assert.deepEqual(
      data.hbk,
      expectedBuilds.flatMap((b) => b.hbk),
    );
    assert.deepEqual(
      data.hbk.map((h) => h.name),
      ['1cv8_root.hbk', '1cv8_ru.hbk', '1cv8_ru.hbk'],
    );
    // The server sees the tree at the mount point, not where it lies on the host.
    assert.ok(!text.includes(tree.root), text);
  });

  test('list_infobases reads both lists, UTF-8 and windows-1251, first name wins', async () => {
    const { data } = await call(client, 'list_infobases');
    const user = path.join(home, IBASES_USER);
    const legacy = path.join(home, IBASES_LEGACY);
    assert.deepEqual(data, {
      status: 'ok',
      count: 4,
      infobases: [
        { name: 'Торговля', kind: 'server', target: 'srv1:1541/trade', srvr: 'srv1:1541', ref: 'trade', file: '', source: user },
        { name: 'Склад', kind: 'file', target: '/bases/склад', srvr: '', ref: '', file: '/bases/склад', source: user },
        { name: 'Бухгалтерия', kind: 'file', target: '/bases/бух', srvr: '', ref: '', file: '/bases/бух', source: legacy },
        { name: 'Веб', kind: 'unknown', target: 'ws="http://web/acc";', srvr: '', ref: '', file: '', source: legacy },
      ],
    });
  });

  test('list_mcp_servers puts disk and connector side by side', async () => {
    const { data } = await call(client, 'list_mcp_servers');
    assert.deepEqual(data, {
      status: 'ok',
      count: 2,
      servers: [
        { name: 'ondrel', installed: false, registered: true, local_address: 'http://127.0.0.1:8772' },
        { name: 'onec', installed: true, registered: true, local_address: 'http://127.0.0.1:8766' },
      ],
    });
  });

  test('host_info describes the host and the stack root', async () => {
    const { data } = await call(client, 'host_info');
    assert.deepEqual(Object.keys(data), [
      'status', 'os', 'platform', 'arch', 'hostname', 'python',
      'stack_root', 'stack_root_exists', 'disk', 'relay_name', 'ondrel_endpoint',
    ]);
    assert.equal(data.os, 'linux');
    assert.equal(data.stack_root, stackRoot);
    assert.equal(data.stack_root_exists, true);
    assert.deepEqual(Object.keys(data.disk), ['total_gb', 'free_gb']);
    assert.ok(data.disk.total_gb >= data.disk.free_gb);
    assert.equal(data.relay_name, 'ondrel');
    assert.equal(data.ondrel_endpoint, `127.0.0.1:${h.host.port}`);
    assert.match(data.python, /^\d+\.\d+\.\d+$/);
    assert.equal(data.arch, spawnSync('uname', ['-m'], { encoding: 'utf8' }).stdout.trim());
  });
});

describe('discovery tools on a host without 1C', () => {
  test('over stdio: no builds, no help files, no infobases', async () => {
    const conn = await connectOnecHostStdio({ binary: BINARY, extraArgs: ['--log-level', 'WARNING'] });
    try {
      const platforms = await call(conn.client, 'list_platforms');
      assert.equal(platforms.text, 'status: ok\ncount: 0\nplatforms: []\nhbk: []\n');
      const infobases = await call(conn.client, 'list_infobases');
      assert.equal(infobases.text, 'status: ok\ncount: 0\ninfobases: []\n');
      const servers = await call(conn.client, 'list_mcp_servers');
      assert.equal(servers.text, 'status: ok\ncount: 0\nservers: []\n');
    } finally {
      await conn.stop();
      for (const dir of [conn.home, conn.stackRoot, ...Object.values(conn.mounts)]) {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    }
  });
});
