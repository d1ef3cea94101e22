// Opens each page in headless Chromium from disk and checks what a reader
// would see: no console error, no request leaving the file, every picture
// present with something drawn in it; writes a screenshot of each page.
//   node check_pages.mjs SCREENSHOT_DIR PAGE.html [MIN_PICTURES] ...
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { basename, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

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
for (const { path, min } of pages) {
  const problems = [];
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const url = pathToFileURL(resolve(path)).href;
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (r.url() !== url && !r.url().startsWith('data:')) problems.push(`request: ${r.url()}`);
  });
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
  const shot = `${shots}/${basename(path).replace(/\.html$/, '')}.png`;
  await page.screenshot({ path: shot, fullPage: true });
  await context.close();
  if (problems.length) {
    failures++;
    console.log(`FAIL ${path}\n  ${problems.join('\n  ')}`);
  } else {
    console.log(`ok   ${path}: ${pictures.length} pictures, screenshot ${shot}`);
  }
}
await browser.close();
process.exit(failures ? 1 : 0);
