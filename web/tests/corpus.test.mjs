// The shared corpus through the web module: every file with a reference
// decode, decoded under node and judged by the native corpus check's rule;
// only the files on tools/tests/corpus-known-mismatches.txt may differ.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { corpusFolder, knownMismatches, scoreCorpus } from './corpus.mjs';
import { repo, tga } from './support.mjs';

const corpus = corpusFolder(repo);

test('the corpus decodes through the module as the native library decodes it', {
  skip: corpus ? false : 'no corpus (../shared/tga-corpus, or TGA_CORPUS_DIR)',
}, async (t) => {
  const known = knownMismatches(join(repo, 'tools', 'tests', 'corpus-known-mismatches.txt'));
  const { matched, total, results } = await scoreCorpus(corpus, tga.info, tga.decode);
  const unexpected = results.filter((r) => r.why !== '' && !known.has(r.file));
  for (const r of results.filter((r) => r.why === '' && known.has(r.file))) {
    t.diagnostic(`now matching (take it off the known list): ${r.file}`);
  }
  t.diagnostic(`corpus: ${matched} of ${total} files with a reference decode match`);
  assert.deepEqual(unexpected.map((r) => `${r.file}: ${r.why}`), []);
  assert.equal(matched, total - results.filter((r) => r.why !== '').length);
});
