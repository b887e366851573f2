// index.d.ts against a program that uses every function (types-use.ts),
// compiled by TypeScript in strict mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
let tsc = null;
try {
  tsc = createRequire(import.meta.url).resolve('typescript/bin/tsc');
} catch {
  // Said by the skip below.
}

test('the declarations type-check a program that uses them', {
  skip: tsc ? false : 'no typescript (npm ci in web/tests)',
}, () => {
  // 'tgaimage' names the built package's declarations.
  const folder = mkdtempSync(join(tmpdir(), 'tgaimage-types-'));
  writeFileSync(join(folder, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { noEmit: true, strict: true, target: 'es2022', module: 'es2022',
      moduleResolution: 'bundler', lib: ['es2022', 'dom'],
      paths: { tgaimage: [join(build, 'package', 'index.d.ts')] } },
    files: [join(here, 'types-use.ts')],
  }));
  const result = spawnSync(process.execPath, [tsc, '--project', folder], { encoding: 'utf8' });
  rmSync(folder, { recursive: true });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});
