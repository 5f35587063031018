#!/usr/bin/env node
// Loads HTML reports in one headless Chromium and prints, as one JSON document on standard
// output, what a person would see in each: console errors, requests other than the file itself,
// the charts made and drawn, the text of every [data-key] element, whether each chart's canvas
// holds a picture, the render time, and a screenshot path when --screenshots DIR is given.
//
//   node check_reports.js --user-data-dir DIR [--screenshots DIR] [--probe EXPR] FILE...
//
// --probe evaluates a page expression after rendering (a test asks whether a hostile text ran).
'use strict';
const path = require('path');
const { pathToFileURL } = require('url');
const { chromium } = require('playwright-core');

function parseArgs(argv) {
  const a = { files: [], userDataDir: null, screenshots: null, probe: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--user-data-dir') a.userDataDir = argv[++i];
    else if (argv[i] === '--screenshots') a.screenshots = argv[++i];
    else if (argv[i] === '--probe') a.probe = argv[++i];
    else a.files.push(argv[i]);
  }
  if (!a.userDataDir || a.files.length === 0) throw new Error('usage: --user-data-dir DIR [--screenshots DIR] FILE...');
  return a;
}

async function checkPage(context, file, args, index) {
  const page = await context.newPage();
  const url = pathToFileURL(path.resolve(file)).href;
  const result = { file, console_errors: [], page_errors: [], requests: [] };
  page.on('console', (m) => { if (m.type() === 'error') result.console_errors.push(m.text()); });
  page.on('pageerror', (e) => result.page_errors.push(String(e)));
  page.on('request', (r) => { if (r.url() !== url) result.requests.push(r.url()); });
  const started = Date.now();
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => document.body.dataset.rendered === '1' &&
    (document.body.dataset.drawn || '0') === document.body.dataset.charts, null, { timeout: 20000 })
    .catch((e) => result.page_errors.push('not rendered: ' + e.message));
  result.render_ms = Date.now() - started;
  Object.assign(result, await page.evaluate(() => {
    const keys = {};
    document.querySelectorAll('[data-key]').forEach((n) => { keys[n.dataset.key] = n.textContent; });
    // A drawn chart has many pixels that are not the background.
    const canvases = Array.from(document.querySelectorAll('canvas')).map((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let ink = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && (d[i] < 240 || d[i + 1] < 240 || d[i + 2] < 240)) ink++;
      return ink;
    });
    return {
      title: document.title,
      charts: Number(document.body.dataset.charts || 0),
      drawn: Number(document.body.dataset.drawn || 0),
      canvas_ink: canvases,
      keys,
      text: document.body.innerText,
      script_elements: document.scripts.length,
    };
  }));
  if (args.probe) result.probe = await page.evaluate(args.probe);
  if (args.screenshots) {
    result.screenshot = path.join(args.screenshots, 'page' + index + '.png');
    await page.screenshot({ path: result.screenshot });
  }
  await page.close();
  return result;
}

(async () => {
  const args = parseArgs(process.argv.slice(2));
  const context = await chromium.launchPersistentContext(args.userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1200, height: 900 },
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
  });
  const results = [];
  try {
    for (let i = 0; i < args.files.length; i++) results.push(await checkPage(context, args.files[i], args, i));
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(results) + '\n');
})().catch((e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
