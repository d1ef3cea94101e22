// Opens each page in headless Chromium from disk and checks what a reader
// would see: no console error, no request leaving the file, every picture
// present with something drawn in it, and at each window width no text past
// the edge of its box or over another text (layout.mjs); writes a screenshot
// of each page at the first width (and at another where its text fails).
//   node check_pages.mjs SCREENSHOT_DIR PAGE.html [MIN_PICTURES] ...
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { basename, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { casePage, layoutCases } from './layout_cases.mjs';
import { measureLayout } from './layout.mjs';

const widths = [1280, 1920];
// Problems listed per kind and width before the rest are only counted.
const limit = Number(process.env.LF_PAGE_PROBLEMS) || 6;

function findChromium() {
  if (process.env.LF_CHROMIUM) return process.env.LF_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch { /* next */ }
  }
  throw new Error('no chromium on PATH (scripts/setup installs Debian\'s chromium; LF_CHROMIUM names another)');
}

const [shots, ...args] = process.argv.slice(2);
const pages = [];
for (let i = 0; i < args.length; i++) {
  const min = Number(args[i + 1]);
  if (Number.isInteger(min) && String(min) === args[i + 1]) {
    pages.push({ path: args[i], min });
    i++;
  } else {
    pages.push({ path: args[i], min: 1 });
  }
}
if (!shots || pages.length === 0) {
  console.error('usage: node check_pages.mjs SCREENSHOT_DIR PAGE.html [MIN_PICTURES]...');
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath: findChromium(),
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
let failures = 0;
const started = Date.now();
const context = await browser.newContext({ viewport: { width: widths[0], height: 900 } });
const page = await context.newPage();
// The layout check on pages of known layout first: a check that finds
// nothing wrong anywhere would pass every page.
for (const c of layoutCases) {
  await page.setContent(casePage(c.body));
  const { problems } = await page.evaluate(measureLayout, { slack: 1, limit });
  const kinds = [...new Set(problems.map((p) => p.split(':')[0]))].sort();
  const expected = [...c.expect].sort();
  if (kinds.join() !== expected.join()) {
    failures++;
    console.log(`FAIL layout check on "${c.name}": expected ${expected.join(' and ') || 'nothing'}, found ` +
                `${problems.length ? '\n    ' + problems.join('\n    ') : 'nothing'}`);
  }
}
console.log(`${failures ? 'FAIL' : 'ok  '} the layout check on ${layoutCases.length} pages of known layout`);

// One page: what a reader sees of it, at each width; returns the report's lines.
async function checkPage(page, current, { path, min }) {
  const url = pathToFileURL(resolve(path)).href;
  Object.assign(current, { url, problems: [] });
  const problems = current.problems;
  const shot = (width) => `${shots}/${basename(path).replace(/\.html$/, '')}${width === widths[0] ? '' : '-' + width}.png`;
  await page.setViewportSize({ width: widths[0], height: 900 });
  await page.goto(url, { waitUntil: 'load' });
  const pictures = await page.$$eval('svg', (svgs) => svgs.map((s) => {
    const box = s.getBoundingClientRect();
    const drawn = s.querySelectorAll('rect, line, path, circle, polyline, polygon, text').length;
    return { label: s.getAttribute('aria-label') || s.getAttribute('class') || 'svg', w: box.width, h: box.height, drawn };
  }));
  if (pictures.length < min) problems.push(`${pictures.length} pictures, expected at least ${min}`);
  for (const p of pictures) {
    if (p.w < 10 || p.h < 10 || p.drawn === 0) problems.push(`picture "${p.label}" is empty (${p.w}x${p.h}, ${p.drawn} shapes)`);
  }
  let texts = 0;
  for (const width of widths) {
    if (width !== widths[0]) await page.setViewportSize({ width, height: 900 });
    const layout = await page.evaluate(measureLayout, { slack: 1, limit });
    texts = Math.max(texts, layout.texts);
    for (const p of layout.problems) problems.push(`at ${width} px, ${p}`);
    if (width === widths[0] || layout.problems.length) await page.screenshot({ path: shot(width), fullPage: true });
  }
  return problems.length ? `FAIL ${path}\n  ${problems.join('\n  ')}`
                         : `ok   ${path}: ${pictures.length} pictures, ${texts} texts laid out at ${widths.join(' and ')} px, ` +
                           `screenshot ${shot(widths[0])}`;
}

const current = { url: '', problems: [] };
page.on('console', (m) => {
  if (m.type() === 'error' || m.type() === 'warning') current.problems.push(`console ${m.type()}: ${m.text()}`);
});
page.on('pageerror', (e) => current.problems.push(`page error: ${e.message}`));
page.on('request', (r) => {
  if (r.url() !== current.url && !r.url().startsWith('data:')) current.problems.push(`request: ${r.url()}`);
});
for (const p of pages) {
  const result = await checkPage(page, current, p);
  if (result.startsWith('FAIL')) failures++;
  console.log(result);
}
await context.close();
console.log(`${pages.length} pages, ${failures} failing, ${((Date.now() - started) / 1000).toFixed(1)} s in the browser`);
await browser.close();
process.exit(failures ? 1 : 0);
