// A fake 1C host for the real binary: the server runs inside its own mount namespace
// (`unshare -m`) where a platform tree of platform_tree.mjs is bind-mounted at /opt/1cv8 (and
// optionally another at /opt/1C/v8.3), with HOME pointing at a temporary home that holds the
// launcher's infobase lists. Nothing is mounted outside that namespace (a missing mount point,
// such as /opt/1cv8 on a fresh machine, is created as an empty directory on the real file system).
//
//   const tree = makePlatformTree({ builds: [...] });
//   const home = makeHome({ ibases: '[Trade]\r\nConnect=File="/bases/trade";\r\n' });
//   const host = await startOnecHost({ binary, tree, home, stackRoot });
//   const client = await host.connect('streamable-http');
//   ...
//   await host.stop();
import fs from 'node:fs';
import path from 'node:path';
import { startServer, connectStdio } from './server.mjs';
import { tempDir } from './platform_tree.mjs';

const UTF8_BOM = Buffer.from([0xef, 0xbb, 0xbf]);

/** The two Linux infobase-list locations inside a home directory, in the order they are read. */
export const IBASES_USER = path.join('.1C', '1cestart', 'ibases.v8i');
export const IBASES_LEGACY = path.join('.1cv8', '1C', '1cestart', 'ibases.v8i');

function toBytes(content, { bom = false } = {}) {
  if (Buffer.isBuffer(content)) return content;
  const body = Buffer.from(content, 'utf8');
  return bom ? Buffer.concat([UTF8_BOM, body]) : body;
}

/**
 * A temporary home (or `dir`) with the infobase lists given: `ibases` goes to the user's list
 * (.1C/1cestart), `ibasesLegacy` to the older location (.1cv8/1C/1cestart). Text is written as
 * UTF-8 with a byte-order mark (the launcher's usual form) unless `bom` is false; a Buffer is
 * written as it is (e.g. encodeCp1251 output). Returns the home's path.
 */
export function makeHome({ dir, ibases, ibasesLegacy, bom = true } = {}) {
  const home = dir ?? tempDir('ondrel-home-');
  for (const [rel, content] of [[IBASES_USER, ibases], [IBASES_LEGACY, ibasesLegacy]]) {
    if (content === undefined) continue;
    const file = path.join(home, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, toBytes(content, { bom }));
  }
  return home;
}

function shellQuote(text) {
  return `'${String(text).replace(/'/g, `'\\''`)}'`;
}

/**
 * The argv prefix that runs a command in a new mount namespace with each of `mounts`
 * ({ '/opt/1cv8': hostDir, ... }) bind-mounted. As root plain `unshare -m`; otherwise a user
 * namespace is added (`-r`) so that the mounts are allowed.
 */
export function namespaceWrap(mounts) {
  const steps = Object.entries(mounts).map(
    ([target, source]) => `mkdir -p ${shellQuote(target)} && mount --bind ${shellQuote(source)} ${shellQuote(target)}`,
  );
  const script = [...steps, 'exec "$@"'].join(' && ');
  const unshare = process.getuid?.() === 0 ? ['unshare', '-m'] : ['unshare', '-m', '-r'];
  return [...unshare, '--', 'sh', '-c', script, 'onec-host'];
}

function mountsFor({ tree, trees = [], mounts = {} }) {
  const all = { ...mounts };
  for (const t of [tree, ...trees].filter(Boolean)) all[t.mountPoint] = t.root;
  if (Object.keys(all).length === 0) all['/opt/1cv8'] = tempDir('ondrel-no-platform-');  // a host without 1C
  return all;
}

/**
 * Starts the binary serving SSE and Streamable HTTP on a free port as a fake 1C host.
 * Options: binary, stackRoot (a new temporary one when absent), tree (from makePlatformTree),
 * trees (further trees, e.g. one for /opt/1C/v8.3), mounts (extra { target: source }), home (a
 * new empty home when absent), env, extraArgs, cwd.
 * Returns the server of server.mjs plus { home, stackRoot, mounts }.
 */
export async function startOnecHost({ binary, stackRoot, tree, trees, mounts, home, env = {}, extraArgs = [], cwd } = {}) {
  stackRoot = stackRoot ?? tempDir('ondrel-stack-');
  home = home ?? makeHome();
  const allMounts = mountsFor({ tree, trees, mounts });
  const server = await startServer({
    binary,
    stackRoot,
    extraArgs,
    cwd,
    env: { HOME: home, ...env },
    wrap: namespaceWrap(allMounts),
  });
  return Object.assign(server, { home, stackRoot, mounts: allMounts });
}

/** The same fake host over stdio: returns connectStdio's { client, stop, ... } plus home, stackRoot. */
export async function connectOnecHostStdio({ binary, stackRoot, tree, trees, mounts, home, env = {}, extraArgs = [], cwd } = {}) {
  stackRoot = stackRoot ?? tempDir('ondrel-stack-');
  home = home ?? makeHome();
  const allMounts = mountsFor({ tree, trees, mounts });
  const conn = await connectStdio({
    binary,
    stackRoot,
    extraArgs,
    cwd,
    env: { HOME: home, ...env },
    wrap: namespaceWrap(allMounts),
  });
  return Object.assign(conn, { home, stackRoot, mounts: allMounts });
}
