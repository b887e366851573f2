// The page in a real browser: Debian's Chromium, headless, driven through
// playwright-core, the page served by a plain static file server. A corpus
// file is opened through the file chooser and its canvas read back against
// the module's decode, as is a file dropped on the page; a damaged file
// shows its message and its whole rows;
// the PNG and TGA downloads hold the picture; the module runs in a worker.
// The screenshot of the page with the corpus file open is the README's.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { corpusFolder } from './corpus.mjs';
import { readPng } from './png.mjs';
import { build, repo, tga } from './support.mjs';

const site = join(build, 'site');
const corpus = corpusFolder(repo);

// The browser: CHROMIUM names one, else chromium on PATH.
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
  } catch {
    return null;
  }
}
const chromium = findChromium();
let playwright = null;
try {
  playwright = await import('playwright-core');
} catch {
  // Said by the skip below.
}
const skip = !chromium ? 'no chromium (install chromium, or name one in CHROMIUM)'
  : !playwright ? 'no playwright-core (npm ci in web/tests)'
    : !corpus ? 'no corpus (../shared/tga-corpus, or TGA_CORPUS_DIR)' : false;

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
  '.json': 'application/json', '.md': 'text/plain', '.ts': 'text/plain' };

// A static file server on the loopback address, for site/ alone.
function serve() {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const file = join(site, path.endsWith('/') ? join(path, 'index.html') : path);
    if (!file.startsWith(site) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('the page in Chromium', { skip, timeout: 120000 }, () => {
  let server, browser, page, url, work;
  const shown = 'image-rs/images/tga/testsuite/ctc24.tga';  // run-length, bottom-left
  const withAlpha = 'kimageformats/read/tga/extarea.tga';  // 32-bit, the TGA 2.0 fields

  before(async () => {
    server = await serve();
    url = `http://127.0.0.1:${server.address().port}/`;
    work = mkdtempSync(join(tmpdir(), 'tgaimage-page-'));
    browser = await playwright.chromium.launch({ executablePath: chromium, headless: true,
      // Chromium's own calls home find no network here; a user runs it as
      // they like.
      args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run'] });
    page = await browser.newPage({ acceptDownloads: true, viewport: { width: 1100, height: 760 } });
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    await page.goto(url);
    await page.waitForSelector('html[data-ready="true"]');
    assert.deepEqual(problems, []);
  });

  after(async () => {
    await browser?.close();
    server?.close();
    if (work) rmSync(work, { recursive: true });
  });

  // The canvas of the card for name, as RGBA rows, and the card's problem.
  async function card(name) {
    return page.evaluate((name) => {
      const card = [...document.querySelectorAll('.picture')].find((c) => c.querySelector('.name').textContent === name);
      const canvas = card.querySelector('canvas');
      const pixels = canvas.width > 0
        ? Array.from(canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data) : [];
      const problem = card.querySelector('.problem');
      return { width: canvas.width, height: canvas.height, pixels, problem: problem.hidden ? null : problem.textContent,
        facts: card.querySelector('.facts').textContent };
    }, name);
  }

  async function open(...paths) {
    const count = await page.locator('.picture').count();
    await page.setInputFiles('#files', paths);
    await page.waitForFunction((n) => document.querySelectorAll('.picture').length === n, count + paths.length);
  }

  test('a corpus file opened is drawn as the library decodes it, with its facts', async () => {
    await open(join(corpus, shown), join(corpus, withAlpha));
    const expected = tga.decode(readFileSync(join(corpus, shown)));
    const drawn = await card('ctc24.tga');
    assert.equal(drawn.problem, null);
    assert.deepEqual([drawn.width, drawn.height], [expected.width, expected.height]);
    assert.deepEqual(new Uint8ClampedArray(drawn.pixels), expected.data);
    assert.match(drawn.facts, /128 × 128 pixels/);
    assert.match(drawn.facts, /run-length/);
    // A canvas keeps colors premultiplied: where a pixel is partly
    // transparent its colors come back rounded, its alpha exactly.
    const alpha = tga.decode(readFileSync(join(corpus, withAlpha)));
    const drawnAlpha = await card('extarea.tga');
    let wrong = 0;
    for (let i = 0; i < alpha.data.length; i += 4) {
      const a = alpha.data[i + 3];
      wrong += drawnAlpha.pixels[i + 3] !== a;
      for (let c = 0; c < 3 && a > 0; ++c) wrong += Math.abs(drawnAlpha.pixels[i + c] - alpha.data[i + c]) > 255 / a;
    }
    assert.equal(wrong, 0);
    assert.match(drawnAlpha.facts, /Author/);
    const screenshot = process.env.TGAIMAGE_SCREENSHOT ?? join(build, 'page.png');
    await page.screenshot({ path: screenshot, fullPage: true });
  });

  test('a damaged file shows its message and the rows that decode whole', async () => {
    // The file cut where 64 of its 128 rows decode whole (its tail holds more
    // than pixels): the shortest such start, found by halving.
    const bytes = readFileSync(join(corpus, shown));
    const rowsIn = (length) => tga.decode(bytes.subarray(0, length), { partial: true }).rows;
    let [low, high] = [18, bytes.length];
    while (low < high) {
      const middle = (low + high) >> 1;
      if (rowsIn(middle) >= 64) high = middle;
      else low = middle + 1;
    }
    const cut = join(work, 'cut.tga');
    writeFileSync(cut, bytes.subarray(0, low - 1));
    await open(cut);
    const drawn = await card('cut.tga');
    const partial = tga.decode(readFileSync(cut), { partial: true });
    assert.ok(partial.rows > 0 && partial.rows < 128, `${partial.rows} rows`);
    assert.equal(drawn.problem, `cut.tga: ${partial.error.message}; ${partial.rows} of 128 rows shown`);
    const rowBytes = 128 * 4;
    assert.deepEqual(new Uint8ClampedArray(drawn.pixels.slice(partial.top * rowBytes, (partial.top + partial.rows) * rowBytes)),
      partial.data);
    // The rest is left empty, for the checkerboard to show.
    assert.ok(drawn.pixels.slice(0, partial.top * rowBytes).every((v) => v === 0));
  });

  test('a file dropped on the page is opened as a chosen one is', async () => {
    const image = { width: 3, height: 2, data: new Uint8ClampedArray([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
      9, 9, 9, 255, 200, 100, 50, 255, 1, 2, 3, 255]) };
    const bytes = tga.encode(image, { rle: true });
    await page.evaluate((bytes) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(bytes)], 'dropped.tga'));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true,
        cancelable: true }));
    }, Array.from(bytes));
    await page.waitForFunction(() => [...document.querySelectorAll('.picture .name')]
      .some((n) => n.textContent === 'dropped.tga'));
    const drawn = await card('dropped.tga');
    assert.deepEqual(new Uint8ClampedArray(drawn.pixels), image.data);
  });

  test('bytes that are not a TGA are said so, and nothing is drawn', async () => {
    const junk = join(work, 'notes.tga');
    writeFileSync(junk, 'These are notes, not a picture, though they end in .tga.');
    await open(junk);
    const drawn = await card('notes.tga');
    assert.equal(drawn.problem, `notes.tga: ${tga.info(readFileSync(junk)).problem}`);
  });

  test('the downloads hold the picture: a PNG, and a TGA at another depth', async () => {
    const expected = tga.decode(readFileSync(join(corpus, shown)));
    const item = page.locator('.picture', { hasText: 'ctc24.tga' }).first();
    const [png] = await Promise.all([page.waitForEvent('download'), item.locator('.png').click()]);
    assert.equal(png.suggestedFilename(), 'ctc24.png');
    const decodedPng = readPng(readFileSync(await png.path()));
    assert.deepEqual(new Uint8ClampedArray(decodedPng.data), expected.data);
    await item.locator('.depth').selectOption('32');
    const [again] = await Promise.all([page.waitForEvent('download'), item.locator('.save-tga').click()]);
    assert.equal(again.suggestedFilename(), 'ctc24-32.tga');
    const bytes = readFileSync(await again.path());
    const facts = tga.info(bytes);
    assert.deepEqual([facts.pixelDepth, facts.runLength], [32, false]);
    assert.deepEqual(tga.decode(bytes).data, expected.data);
    assert.match(await item.locator('.saved').textContent(), /^32-bit TGA/);
  });

  test('the module runs in a web worker too', async () => {
    const bytes = readFileSync(join(corpus, shown));
    const result = await page.evaluate(async ({ moduleUrl, bytes }) => {
      // The module is ready once its import is (it awaits its WebAssembly):
      // the worker says so before it is sent anything.
      const source = `import { decode } from '${moduleUrl}';
        onmessage = (event) => { const p = decode(new Uint8Array(event.data)); postMessage([p.width, p.height, Array.from(p.data)]); };
        postMessage('ready');`;
      const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })), { type: 'module' });
      return new Promise((resolve, reject) => {
        worker.onmessage = (event) => {
          if (event.data === 'ready') worker.postMessage(new Uint8Array(bytes).buffer);
          else resolve(event.data);
        };
        worker.onerror = (event) => reject(new Error(event.message));
      });
    }, { moduleUrl: `${url}tgaimage/index.js`, bytes: Array.from(bytes) });
    const expected = tga.decode(bytes);
    assert.deepEqual([result[0], result[1]], [expected.width, expected.height]);
    assert.deepEqual(new Uint8ClampedArray(result[2]), expected.data);
  });
});
