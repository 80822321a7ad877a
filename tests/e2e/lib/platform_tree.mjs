// Fake 1C platform trees for end-to-end tests: version directories with chosen executables
// (links to one `program`, a tiny script unless a stand-in is passed) and .hbk help files, laid
// out as the host's /opt/1cv8 (or /opt/1C/v8.3) so that the tree can be bind-mounted there.
//
//   const tree = makePlatformTree({
//     builds: [
//       { version: '8.3.25.1257', capabilities: ['ibcmd'], hbk: HBK_NEW },
//       { version: '8.3.24.1467', capabilities: ['designer', 'ibcmd', 'rac'], hbk: HBK_OLD, layout: 'flat' },
//     ],
//     program: '/path/to/onec-emulator',   // optional
//   });
//   tree.root          -> the directory to mount at tree.mountPoint ('/opt/1cv8')
//   tree.builds[0].binDir -> the bin directory as the server sees it (under the mount point)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

/** Help files of current builds and of older ones. */
export const HBK_NEW = ['1cv8_ru.hbk', '1cv8_root.hbk'];
export const HBK_OLD = ['shcntx_ru.hbk', 'shlang_ru.hbk'];

/** Executable file name of each capability. */
export const EXECUTABLES = { designer: '1cv8', ibcmd: 'ibcmd', rac: 'rac' };

const FAKE_PROGRAM = '#!/bin/sh\necho "fake 1C program $(basename "$0") $*"\n';

/** A fresh directory under the system's temporary directory (symbolic links resolved). */
export function tempDir(prefix = 'ondrel-e2e-') {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

/** Writes a small executable script and returns its path. */
export function writeFakeProgram(dir, name = 'fake-1c', text = FAKE_PROGRAM) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  fs.writeFileSync(file, text, { mode: 0o755 });
  return file;
}

/** Default help-file content: distinct per name so that sizes differ. */
function hbkContent(name) {
  return Buffer.from(`fake help file ${name}\n`.repeat(8));
}

/**
 * Lays out builds under `root` (a new temporary directory when not given).
 * Build fields: version; capabilities (subset of designer, ibcmd, rac); layout 'bin' (default)
 * or 'flat'; arch 'x86_64' (default) or 'i386'; hbk: list of names or { name: content };
 * extra: list of further file names placed beside the executables.
 * Options: program (the link target of every executable), mountPoint ('/opt/1cv8';
 * use '/opt/1C/v8.3' for the other Linux root).
 * Returns { root, mountPoint, program, builds: [{ version, arch, capabilities, hostBinDir,
 * binDir, executables: { designer?, ibcmd?, rac? }, hbk: [{ name, path, size }] }] }.
 */
export function makePlatformTree({ root, builds = [], program, mountPoint = '/opt/1cv8' } = {}) {
  root = root ?? tempDir('ondrel-platform-');
  program = program ?? writeFakeProgram(path.join(root, '.programs'));
  const described = builds.map((build) => {
    const arch = build.arch ?? 'x86_64';
    const versionDir = path.join(arch, build.version);
    const relBin = build.layout === 'flat' ? versionDir : path.join(versionDir, 'bin');
    const hostBinDir = path.join(root, relBin);
    const binDir = path.join(mountPoint, relBin);
    fs.mkdirSync(hostBinDir, { recursive: true });
    const executables = {};
    for (const capability of build.capabilities ?? []) {
      const name = EXECUTABLES[capability];
      if (!name) throw new Error(`unknown capability ${capability}`);
      const link = path.join(hostBinDir, name);
      fs.rmSync(link, { force: true });
      fs.symlinkSync(program, link);
      executables[capability] = path.join(binDir, name);
    }
    const hbkEntries = Array.isArray(build.hbk)
      ? build.hbk.map((name) => [name, hbkContent(name)])
      : Object.entries(build.hbk ?? {}).map(([name, content]) => [name, Buffer.from(content)]);
    const hbk = hbkEntries.map(([name, content]) => {
      fs.writeFileSync(path.join(hostBinDir, name), content);
      return { name, path: path.join(binDir, name), size: content.length };
    });
    for (const name of build.extra ?? []) fs.writeFileSync(path.join(hostBinDir, name), 'extra\n');
    return {
      version: build.version,
      arch,
      capabilities: ['designer', 'ibcmd', 'rac'].filter((c) => (build.capabilities ?? []).includes(c)),
      hostBinDir,
      binDir,
      executables,
      hbk: hbk.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)),
    };
  });
  return { root, mountPoint, program, builds: described };
}

/** The platform entry the server reports for a build of makePlatformTree. */
export function expectedPlatformEntry(build) {
  return {
    version: build.version,
    bin_dir: build.binDir,
    thick: build.executables.designer ?? null,
    ibcmd: build.executables.ibcmd ?? null,
    rac: build.executables.rac ?? null,
    capabilities: build.capabilities,
  };
}

/** Compares versions as integer sequences: newest first when used with sort(). */
export function newestFirst(a, b) {
  const pa = a.split('.').map(BigInt);
  const pb = b.split('.').map(BigInt);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? -1n;
    const y = pb[i] ?? -1n;
    if (x !== y) return x > y ? -1 : 1;
  }
  return 0;
}

// windows-1251 for the letters tests write: ASCII, А..я, Ё, ё.
export function encodeCp1251(text) {
  const bytes = [];
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (cp < 0x80) bytes.push(cp);
    else if (cp >= 0x410 && cp <= 0x44f) bytes.push(cp - 0x410 + 0xc0);
    else if (cp === 0x401) bytes.push(0xa8);
    else if (cp === 0x451) bytes.push(0xb8);
    else throw new Error(`encodeCp1251: no byte for U+${cp.toString(16)}`);
  }
  return Buffer.from(bytes);
}
