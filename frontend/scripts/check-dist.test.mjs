import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { TRACK_FILES } from '../src/playlist.js';
import { checkDist } from './check-dist.mjs';

const GOOD_HTML = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>Play Veskor Launcher</title>
    <style>body{margin:0}</style>
    <script type="module" crossorigin src="/assets/index-BLCZEJMk.js"></script>
    <link rel="stylesheet" crossorigin href="/assets/index-DJQK7jES.css">
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;

let dirs = [];
function makeDist({ html = GOOD_HTML, drop = [], add = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'pvl-dist-'));
  dirs.push(dir);
  const files = [
    'index.html',
    'assets/index-BLCZEJMk.js',
    'assets/index-DJQK7jES.css',
    'hero-card-placeholder.svg',
    'images/play-veskor-hero.png',
    'images/veskor-app-icon-source.png',
    ...TRACK_FILES.map((t) => `audio/quenrik/${t}.mp3`),
    ...add,
  ].filter((f) => !drop.includes(f));
  for (const f of files) {
    mkdirSync(dirname(join(dir, f)), { recursive: true });
    writeFileSync(join(dir, f), f === 'index.html' ? html : 'x');
  }
  return dir;
}

afterEach(() => {
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
  dirs = [];
});

describe('checkDist', () => {
  it('accepts exactly the nine files with a well-formed index.html', () => {
    const { files, problems } = checkDist(makeDist());
    expect(problems).toEqual([]);
    expect(files).toHaveLength(9);
  });

  it.each([
    ['a missing track', { drop: [`audio/quenrik/${TRACK_FILES[1]}.mp3`] }, /missing audio\/quenrik/],
    ['an extra chunk', { add: ['assets/index-Zz9.js'] }, /expected one script, found 2/],
    ['a source map', { add: ['assets/index-BLCZEJMk.js.map'] }, /unexpected assets\/index-BLCZEJMk\.js\.map/],
    ['a copied picture', { add: ['assets/play-veskor-hero-abc.png'] }, /unexpected/],
    ['no stylesheet', { drop: ['assets/index-DJQK7jES.css'] }, /expected one stylesheet, found 0/],
  ])('refuses %s', (_, shape, message) => {
    const { problems } = checkDist(makeDist(shape));
    expect(problems.join('\n')).toMatch(message);
  });

  it.each([
    ['the stylesheet before the script', GOOD_HTML.replace(
      /(\s*<script[^>]*><\/script>)(\s*<link[^>]*>)/, '$2$1')],
    ['a script without crossorigin', GOOD_HTML.replace('type="module" crossorigin', 'type="module"')],
    ['a classic script', GOOD_HTML.replace('type="module" ', '')],
    ['a stylesheet without crossorigin', GOOD_HTML.replace('stylesheet" crossorigin', 'stylesheet"')],
    ['a modulepreload link', GOOD_HTML.replace('<link rel="stylesheet"',
      '<link rel="modulepreload" crossorigin href="/assets/index-BLCZEJMk.js">\n<link rel="stylesheet"')],
    ['more than the root in the body', GOOD_HTML.replace('<div id="root"></div>', '<div id="root"></div><p></p>')],
  ])('refuses an index.html with %s', (_, html) => {
    expect(checkDist(makeDist({ html })).problems).not.toEqual([]);
  });
});
