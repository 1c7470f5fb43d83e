// Fails the build when the built folder is not exactly the nine files the executable embeds, or
// when index.html does not load the built script and stylesheet the way the shell serves them.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { AUDIO_BASE, TRACK_FILES } from '../src/playlist.js';

const FIXED = [
  'index.html',
  'hero-card-placeholder.svg',
  'images/play-veskor-hero.png',
  'images/veskor-app-icon-source.png',
  ...TRACK_FILES.map((name) => `${AUDIO_BASE.slice(1)}${name}.mp3`),
];
const SCRIPT = /^assets\/index-[A-Za-z0-9_-]+\.js$/;
const STYLE = /^assets\/index-[A-Za-z0-9_-]+\.css$/;

function listFiles(dir, base = dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...listFiles(full, base));
    else out.push(relative(base, full).split(sep).join('/'));
  }
  return out;
}

function checkHtml(html, script, style) {
  const problems = [];
  const head = /<head>([\s\S]*?)<\/head>/i.exec(html)?.[1];
  if (head === undefined) return ['index.html has no head'];
  const scripts = [...head.matchAll(/<script\b[^>]*>/gi)].map((m) => ({ tag: m[0], at: m.index }));
  const links = [...head.matchAll(/<link\b[^>]*>/gi)].map((m) => ({ tag: m[0], at: m.index }));
  const wantScript = scripts.filter(
    (s) =>
      s.tag.includes(`src="/${script}"`) &&
      /\btype="module"/.test(s.tag) &&
      /\scrossorigin[\s>]/.test(s.tag),
  );
  const wantStyle = links.filter(
    (l) =>
      l.tag.includes(`href="/${style}"`) &&
      /\brel="stylesheet"/.test(l.tag) &&
      /\scrossorigin[\s>]/.test(l.tag),
  );
  if (scripts.length !== 1 || wantScript.length !== 1) {
    problems.push(`index.html must load exactly /${script} as a module script with crossorigin`);
  }
  if (links.length !== 1 || wantStyle.length !== 1) {
    problems.push(`index.html must load exactly /${style} as a stylesheet with crossorigin`);
  }
  if (wantScript.length === 1 && wantStyle.length === 1 && wantScript[0].at > wantStyle[0].at) {
    problems.push('index.html must name the script before the stylesheet');
  }
  const body = /<body>([\s\S]*?)<\/body>/i.exec(html)?.[1];
  if (body === undefined || body.trim() !== '<div id="root"></div>') {
    problems.push('index.html body must hold only the empty div#root');
  }
  return problems;
}

export function checkDist(dir) {
  const files = listFiles(dir).sort();
  const problems = [];
  const scripts = files.filter((f) => SCRIPT.test(f));
  const styles = files.filter((f) => STYLE.test(f));
  if (scripts.length !== 1) problems.push(`expected one script, found ${scripts.length}`);
  if (styles.length !== 1) problems.push(`expected one stylesheet, found ${styles.length}`);
  for (const name of FIXED) {
    if (!files.includes(name)) problems.push(`missing ${name}`);
  }
  for (const name of files) {
    if (!FIXED.includes(name) && !SCRIPT.test(name) && !STYLE.test(name)) {
      problems.push(`unexpected ${name}`);
    }
  }
  if (problems.length === 0) {
    problems.push(...checkHtml(readFileSync(join(dir, 'index.html'), 'utf8'), scripts[0], styles[0]));
  }
  return { files, problems };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = resolve(fileURLToPath(new URL('..', import.meta.url)));
  const dir = resolve(root, process.env.PVL_DIST_DIR || 'dist');
  const { files, problems } = checkDist(dir);
  if (problems.length > 0) {
    console.error(`The built page in ${dir} is not what the launcher embeds:`);
    for (const p of problems) console.error(`  - ${p}`);
    process.exit(1);
  }
  if (!process.env.npm_config_loglevel || process.env.npm_config_loglevel !== 'silent') {
    console.log(`Built page: ${files.length} files`);
    for (const f of files) console.log(`  /${f}`);
  }
}
