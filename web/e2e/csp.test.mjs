// The console under its content policy: the main pages render and work with no violation reported.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SUPER, Server, eventually, launchBrowser, settled, shot } from './harness.mjs';
import { solidPng } from './png.mjs';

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

test('sign-in and the main pages, a screenshot preview included, break no content policy', async () => {
  const file = 'fb_0123456789abcdef0123456789abcdef.png';
  writeFileSync(join(server.uploads, file), solidPng(320, 200, [22, 119, 255]));
  server.game(
    "INSERT INTO feedbacks (device_id, category, content, screenshot_path, status, created_at, updated_at) " +
      `VALUES ('e2e-csp', 'bug', '策略下的截图', '${file}', 'open', NOW(3), NOW(3));`,
  );
  const page = await browser.context.newPage();
  page.setDefaultTimeout(15000);

  const doc = await page.goto(`${server.url}/login`);
  const csp = doc.headers()['content-security-policy'] || '';
  for (const directive of ["script-src 'self';", "frame-ancestors 'none'"]) {
    assert.ok(csp.includes(directive), `${directive} in "${csp}"`);
  }
  assert.equal(doc.headers()['x-frame-options'], 'DENY');
  await page.getByPlaceholder('账号（手机号）').fill(SUPER.phone);
  await page.getByPlaceholder('密码').fill(SUPER.password);
  await page.getByPlaceholder('密码').press('Enter');
  await page.waitForURL('**/dashboard');
  await page.getByTestId('card-retention').locator('.ant-table').waitFor();
  await page.getByTestId('card-devices').waitFor();

  await page.locator('.ant-layout-sider').getByText('玩法分析').click();
  await page.waitForURL('**/gameplay');
  await page.getByTestId('battles').waitFor();

  await page.locator('.ant-layout-sider').getByText('反馈管理').click();
  await page.waitForURL('**/feedbacks');
  await page.locator('.ant-table-row').filter({ hasText: '策略下的截图' }).getByText('查看').click();
  const drawer = page.locator('.ant-drawer').filter({ hasText: '反馈详情' });
  const image = drawer.getByTestId('screenshot');
  await image.waitFor();
  await settled(drawer);
  // The screenshot is shown from a blob URL, and it did load.
  await eventually(async () => {
    const img = await image.evaluate((el) => {
      const i = el.tagName === 'IMG' ? el : el.querySelector('img');
      return { src: i.src, width: i.naturalWidth };
    });
    assert.match(img.src, /^blob:/);
    assert.equal(img.width, 320);
  });
  await image.click();
  await page.locator('.ant-image-preview-img').or(page.locator('.ant-image-preview img')).first().waitFor();
  await shot(page, 'csp-screenshot-preview');
  await page.keyboard.press('Escape');
  await drawer.locator('.ant-drawer-close').click();

  await page.locator('.ant-layout-sider').getByText('管理员管理').click();
  await page.waitForURL('**/admins');
  await page.getByRole('button', { name: '添加管理员' }).click();
  const dialog = page.locator('.ant-modal').filter({ hasText: '初始密码' });
  await settled(dialog);
  await shot(page, 'csp-admins-dialog');
  await dialog.getByRole('button', { name: /取\s*消/ }).click();

  await page.locator('.ant-layout-sider').getByText('操作日志').click();
  await page.waitForURL('**/audit-logs');
  await page.locator('.ant-select').filter({ hasText: '操作类型' }).click();
  await page.locator('.ant-select-dropdown:visible').waitFor();
  await page.getByPlaceholder('开始日期').click();
  await page.locator('.ant-picker-dropdown:visible').waitFor();
  await shot(page, 'csp-audit-logs');

  assert.deepEqual(browser.violations, []);

  // The watch itself: a script written into the page is refused and reported.
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.injected = true;';
    document.head.append(s);
  });
  await eventually(() => assert.equal(browser.violations.length > 0, true));
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.match(browser.violations[0].directive ?? browser.violations[0].console, /script-src/);
  browser.violations.length = 0;
  await page.close();
  server.game("DELETE FROM feedbacks WHERE device_id = 'e2e-csp';");
});
