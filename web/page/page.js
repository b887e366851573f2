// The TGA viewer: each file opened or dropped is described (info), drawn
// (decode, with the rows that decode whole of a damaged file), and can be
// saved as PNG (the canvas) or as TGA again (convert), all in this page.
import { convert, decode, info, TgaError } from './tgaimage/index.js';

const list = document.getElementById('pictures');
const template = document.getElementById('picture');
const status = document.getElementById('status');

function fact(facts, term, value) {
  if (value === '' || value === null || value === undefined) return;
  const dt = document.createElement('dt');
  const dd = document.createElement('dd');
  dt.textContent = term;
  dd.textContent = value;
  facts.append(dt, dd);
}

function bytesText(bytes) {
  return bytes < 1024 ? `${bytes} bytes` : bytes < 1 << 20 ? `${(bytes / 1024).toFixed(1)} KiB`
    : `${(bytes / (1 << 20)).toFixed(1)} MiB`;
}

function describe(dl, f) {
  fact(dl, 'Size', `${f.width} × ${f.height} pixels`);
  fact(dl, 'Pixels', `${f.kind}, ${f.pixelDepth} bits${f.runLength ? ', run-length' : ''} (type ${f.imageType})`);
  if (f.colorMap.type === 1) {
    fact(dl, 'Color map', `${f.colorMap.length} entries of ${f.colorMap.entrySize} bits from ${f.colorMap.first}`);
  }
  fact(dl, 'Origin', f.origin);
  fact(dl, 'Alpha', f.alpha ? 'yes' : 'no');
  fact(dl, 'File', `${bytesText(f.fileSize)}, TGA ${f.tgaVersion === 2 ? '2.0' : '1.0'}`);
  if (f.imageId.length > 0) fact(dl, 'Image ID', String.fromCharCode(...f.imageId));
  const e = f.extension;
  if (e) {
    fact(dl, 'Author', e.author);
    fact(dl, 'Comments', [e.comment1, e.comment2, e.comment3, e.comment4].filter((c) => c !== '').join('\n'));
    if (e.date) {
      const two = (n) => String(n).padStart(2, '0');
      fact(dl, 'Date', `${e.date.year}-${two(e.date.month)}-${two(e.date.day)} ` +
        `${two(e.date.hour)}:${two(e.date.minute)}:${two(e.date.second)}`);
    }
    fact(dl, 'Job', e.job);
    fact(dl, 'Software', [e.software, e.softwareVersion ? e.softwareVersion.toFixed(2) + e.versionLetter : '']
      .filter((s) => s !== '').join(' '));
    if (e.aspect) fact(dl, 'Aspect', `${e.aspect.numerator}:${e.aspect.denominator}`);
    if (e.gamma !== null) fact(dl, 'Gamma', e.gamma.toFixed(2));
    if (e.attributes) fact(dl, 'Attributes', e.attributes);
  }
  if (f.postageStamp) fact(dl, 'Postage stamp', `${f.postageStamp.width} × ${f.postageStamp.height}`);
  if (f.developerTags > 0) fact(dl, 'Developer tags', String(f.developerTags));
  fact(dl, 'Footer', f.footerProblem);
}

function save(blob, name) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

function baseName(name) {
  return name.replace(/\.[^.]*$/, '');
}

function show(name, bytes) {
  const card = template.content.firstElementChild.cloneNode(true);
  card.querySelector('.name').textContent = name;
  const problem = card.querySelector('.problem');
  const say = (text) => {
    problem.textContent = text;
    problem.hidden = false;
  };
  const facts = info(bytes);
  describe(card.querySelector('.facts'), facts);
  const canvas = card.querySelector('canvas');
  const saveForm = card.querySelector('.save');
  const saved = card.querySelector('.saved');
  list.prepend(card);
  if (!facts.decodable) {
    say(`${name}: ${facts.problem}`);
    card.querySelector('.frame').hidden = true;
    saveForm.hidden = true;
    return;
  }
  let picture;
  try {
    picture = decode(bytes, { partial: true });
  } catch (error) {
    if (!(error instanceof TgaError)) throw error;
    say(`${name}: ${error.message}`);
    card.querySelector('.frame').hidden = true;
    saveForm.hidden = true;
    return;
  }
  canvas.width = picture.width;
  canvas.height = picture.height;
  // Small pictures are shown larger, by whole pixels.
  const scale = Math.max(1, Math.min(4, Math.floor(256 / Math.max(picture.width, picture.height, 1))));
  canvas.style.width = `${picture.width * scale}px`;
  canvas.style.height = `${picture.height * scale}px`;
  if (picture.rows > 0) {
    canvas.getContext('2d').putImageData(new ImageData(picture.data, picture.width, picture.rows), 0, picture.top);
  }
  if (picture.error) {
    // A damaged file: the rows that decode whole are drawn, the rest is empty.
    say(`${name}: ${picture.error.message}; ${picture.rows} of ${picture.height} rows shown`);
    card.querySelector('.tga').hidden = true;
  }
  card.querySelector('.png').addEventListener('click', () => {
    canvas.toBlob((blob) => save(blob, `${baseName(name)}.png`), 'image/png');
  });
  card.querySelector('.save-tga').addEventListener('click', () => {
    const depth = Number(card.querySelector('.depth').value);
    try {
      const out = convert(bytes, { depth: depth === 0 ? undefined : depth, rle: card.querySelector('.rle').checked });
      const notes = [out.alphaDropped && 'transparent pixels were made opaque',
        out.alphaToOneBit && 'alpha was cut to one bit', out.notKept].filter(Boolean);
      saved.textContent = `${out.depth}-bit${out.runLength ? ' run-length' : ''} TGA, ${bytesText(out.bytes.length)}` +
        (notes.length ? `: ${notes.join('; ')}` : '');
      save(new Blob([out.bytes], { type: 'image/x-tga' }), `${baseName(name)}-${out.depth}.tga`);
    } catch (error) {
      if (!(error instanceof TgaError)) throw error;
      saved.textContent = `Not saved: ${error.message}`;
    }
  });
}

async function open(files) {
  for (const file of files) {
    status.textContent = `Reading ${file.name}…`;
    try {
      show(file.name, new Uint8Array(await file.arrayBuffer()));
    } catch (error) {
      status.textContent = `${file.name}: ${error.message}`;
      continue;
    }
  }
  status.textContent = `${list.children.length} file${list.children.length === 1 ? '' : 's'} open`;
}

const input = document.getElementById('files');
input.addEventListener('change', () => {
  open([...input.files]);
  input.value = '';
});
const drop = document.getElementById('drop');
for (const type of ['dragenter', 'dragover']) {
  drop.addEventListener(type, (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
}
for (const type of ['dragleave', 'drop']) drop.addEventListener(type, () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  open([...event.dataTransfer.files]);
});
document.documentElement.dataset.ready = 'true';
