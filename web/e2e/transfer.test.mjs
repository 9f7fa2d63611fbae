// What a first visit of /login transfers, compressed, with an empty browser cache.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SHOTS, Server, launchBrowser } from './harness.mjs';

const LIMIT = 450 * 1000; // bytes on the wire, headers included

let server;
let browser;

before(async () => {
  server = await new Server().start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the first load of /login transfers at most 450 KB, scripts and styles gzip-compressed', async (t) => {
  const page = await browser.context.newPage();
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const responses = new Map();
  let total = 0;
  cdp.on('Network.responseReceived', (e) => {
    const h = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    responses.set(e.requestId, { path: new URL(e.response.url).pathname, encoding: h['content-encoding'] || '', bytes: 0 });
  });
  cdp.on('Network.loadingFinished', (e) => {
    total += e.encodedDataLength;
    const r = responses.get(e.requestId);
    if (r) r.bytes = e.encodedDataLength;
  });

  await page.goto(`${server.url}/login`, { waitUntil: 'networkidle' });
  await page.getByPlaceholder('账号（手机号）').waitFor();

  const list = [...responses.values()];
  for (const r of list) {
    if (/\.(js|css)$/.test(r.path) || r.path === '/login') assert.equal(r.encoding, 'gzip', r.path);
  }
  const report =
    `first load of /login: ${total} bytes in ${list.length} responses (limit ${LIMIT})\n` +
    list
      .sort((a, b) => b.bytes - a.bytes)
      .map((r) => `${String(r.bytes).padStart(8)}  ${r.encoding || '-'}  ${r.path}`)
      .join('\n');
  t.diagnostic(report.split('\n')[0]);
  mkdirSync(SHOTS, { recursive: true });
  writeFileSync(join(SHOTS, 'login-transfer.txt'), report + '\n');
  assert.ok(total <= LIMIT, report);
  await page.close();
});
