// The console in Debian's Chromium against the real server, MariaDB and Redis.
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { SUPER, Server, eventually, launchBrowser, q, settled, shot, signInAs } from './harness.mjs';

let server;
let browser;
let page;

before(async () => {
  server = await new Server().start();
  browser = await launchBrowser();
});

after(async () => {
  const violations = browser?.violations ?? [];
  await browser?.close();
  await server?.stop();
  assert.deepEqual(violations, [], 'no page broke the content policy');
});

beforeEach(async () => {
  page = await browser.context.newPage();
  page.setDefaultTimeout(15000);
  await page.goto(`${server.url}/login`);
  await page.evaluate(() => localStorage.clear());
});

afterEach(async () => {
  await page.close();
});

const menuItems = () => page.locator('.ant-layout-sider .ant-menu-item').allInnerTexts();
const toast = (text) => page.locator('.ant-message').getByText(text, { exact: true });
const storage = (key) => page.evaluate((k) => localStorage.getItem(k), key);

// Replies that stand in for endpoints this branch does not serve yet.
async function mockFeedbackTotals(open, inProgress) {
  await page.route('**/admin/api/feedbacks?*', (route) => {
    const status = new URL(route.request().url()).searchParams.get('status');
    const total = { open, in_progress: inProgress }[status] ?? 0;
    route.fulfill({ json: { code: 0, message: 'success', data: { list: [], page: 1, page_size: 1, total } } });
  });
}

let phoneSeq = 13900000000;
const nextPhone = () => String(phoneSeq++);

describe('sign-in', () => {
  test('signs in, keeps the phone, signs out without a server call', async () => {
    await page.goto(`${server.url}/login`);
    assert.equal(await page.title(), '云岫集看板');
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.getByText('请输入账号').waitFor();
    await page.getByText('请输入密码').waitFor();
    await shot(page, 'login');

    let pending = 0;
    const api = (r) => r.url().includes('/admin/api/');
    page.on('request', (r) => api(r) && pending++);
    for (const done of ['requestfinished', 'requestfailed']) page.on(done, (r) => api(r) && pending--);
    await page.getByPlaceholder('账号（手机号）').fill(SUPER.phone);
    await page.getByPlaceholder('密码').fill(SUPER.password);
    await page.getByPlaceholder('密码').press('Enter');
    await toast('登录成功').waitFor();
    await page.waitForURL('**/dashboard');
    assert.ok(await storage('admin_token'));
    const info = JSON.parse(await storage('admin_info'));
    assert.equal(info.role, 'super_admin');
    assert.equal(info.phone, SUPER.phone);
    assert.equal(await storage('admin_last_phone'), SUPER.phone);
    await page.locator('.ant-layout-header').getByText(SUPER.name).waitFor();
    // The dashboard's cards load side by side and may still be reading: those reads must be done
    // before the sign-out is watched, which alone must make no call.
    await page.getByTestId('card-retention').locator('tr.ant-table-row').first().waitFor();
    await eventually(() => assert.equal(pending, 0));

    const calls = [];
    page.on('request', (r) => r.url().includes('/admin/api/') && calls.push(r.url()));
    await page.getByRole('button', { name: '退出登录' }).click();
    await page.waitForURL('**/login');
    assert.equal(await storage('admin_token'), null);
    assert.equal(await storage('admin_info'), null);
    assert.deepEqual(calls, []);
    assert.equal(await page.getByPlaceholder('账号（手机号）').inputValue(), SUPER.phone);
  });

  test('a wrong password is a 401: the login page reloads with nothing stored', async () => {
    await page.goto(`${server.url}/login`);
    await page.getByPlaceholder('账号（手机号）').fill(SUPER.phone);
    await page.getByPlaceholder('密码').fill('Wrong1234');
    const reload = page.waitForEvent('framenavigated');
    await page.getByPlaceholder('密码').press('Enter');
    await reload;
    await page.waitForURL('**/login');
    assert.equal(await storage('admin_token'), null);
    assert.equal(await storage('admin_last_phone'), SUPER.phone);
  });

  test('a stored token already signed in goes straight to the dashboard', async () => {
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/login`);
    await page.waitForURL('**/dashboard');
  });

  test('any 401 drops the stored session and returns to /login', async () => {
    await page.evaluate(() => {
      localStorage.setItem('admin_token', 'not-a-token');
      localStorage.setItem('admin_info', JSON.stringify({ id: 1, name: 'x', role: 'super_admin', has_password: true }));
    });
    await page.goto(`${server.url}/dashboard`);
    await page.waitForURL('**/login');
    await page.getByPlaceholder('账号（手机号）').waitFor();
    assert.equal(await storage('admin_token'), null);
    assert.equal(await storage('admin_info'), null);
  });

  test('without a token every console route goes to /login; "/" leads to the dashboard', async () => {
    for (const path of ['/dashboard', '/admins', '/feedbacks']) {
      await page.goto(`${server.url}${path}`);
      await page.waitForURL('**/login');
    }
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/`);
    await page.waitForURL('**/dashboard');
  });
});

describe('roles', () => {
  test('each role sees its menu entries, demo buttons and badge', async () => {
    const viewer = await server.createAdmin('观察员乙', nextPhone(), 'viewer');
    const operator = await server.createAdmin('运营丙', nextPhone(), 'operator');
    const su = await server.login(SUPER.phone, SUPER.password);
    server.game(`INSERT INTO feedbacks (device_id, category, content, status, created_at, updated_at) VALUES ('d-role', 'bug', 'x', 'open', NOW(3), NOW(3));`);

    const cases = [
      [viewer, ['数据看板', '玩法分析'], false, false],
      [operator, ['数据看板', '玩法分析', '反馈管理'], true, false],
      [su, ['数据看板', '玩法分析', '反馈管理', '管理员管理', '操作日志', '告警记录'], true, true],
    ];
    for (const [login, menu, badge, demo] of cases) {
      await signInAs(page, server, login);
      await page.goto(`${server.url}/dashboard`);
      await page.locator('.ant-layout-sider').getByText('数据看板').waitFor();
      if (badge) await page.getByTestId('pending-badge').waitFor();
      const items = (await menuItems()).map((t) => t.replace(/\d+\+?$/, '').trim());
      assert.deepEqual(items, menu, login.admin.role);
      assert.equal(await page.getByTestId('pending-badge').count(), badge ? 1 : 0, login.admin.role);
      assert.equal(await page.getByRole('button', { name: '生成演示数据' }).count(), demo ? 1 : 0);
      assert.equal(await page.getByRole('button', { name: '清除演示数据' }).count(), demo ? 1 : 0);
      await shot(page, `dashboard-${login.admin.role}`);
    }
    server.game(`DELETE FROM feedbacks WHERE device_id = 'd-role';`);
  });

  test('a viewer who opens the admins page directly gets the refusal as an empty list', async () => {
    const viewer = await server.createAdmin('观察员丁', nextPhone(), 'viewer');
    await signInAs(page, server, viewer);
    await page.goto(`${server.url}/admins`);
    await toast('权限不足').waitFor();
    await page.locator('.ant-table-placeholder').waitFor();
    assert.equal(await page.locator('.ant-table-row').count(), 0);
  });
});

describe('audit log', () => {
  test('a super admin finds changes by operator, action and day; each filter goes to the server', async () => {
    const su = await server.login(SUPER.phone, SUPER.password);
    const created = await server.createAdmin('审计戊', nextPhone(), 'operator');
    const role = await server.api('PUT', `/admins/${created.admin.id}/role`, { role: 'viewer' }, su.token);
    assert.equal(role.status, 200);
    const requests = [];
    page.on('request', (req) => {
      if (req.url().includes('/admin/api/audit-logs')) requests.push(Object.fromEntries(new URL(req.url()).searchParams));
    });

    await signInAs(page, server, su);
    await page.goto(`${server.url}/dashboard`);
    await page.locator('.ant-layout-sider').getByText('操作日志').click();
    await page.waitForURL('**/audit-logs');
    const changed = page.locator('.ant-table-row').filter({ hasText: '审计戊：运营管理员 → 观察员' });
    await changed.waitFor();
    const text = await changed.innerText();
    for (const part of ['修改角色', `管理员 #${created.admin.id}`, '127.0.0.1', `${SUPER.name}`]) {
      assert.ok(text.includes(part), `${part} in ${text}`);
    }
    await page.locator('.ant-table-row').filter({ hasText: '创建管理员' }).first().waitFor();
    await shot(page, 'audit-logs');

    await page.locator('.ant-select').filter({ hasText: '操作类型' }).click();
    await page.locator('.ant-select-dropdown:visible').getByText('修改角色', { exact: true }).click();
    await eventually(() => assert.deepEqual(requests.at(-1), { page: '1', page_size: '20', action: 'admin.role' }));
    await eventually(async () => assert.equal(await page.locator('.ant-table-row').filter({ hasText: '创建管理员' }).count(), 0));

    await page.locator('.ant-select').filter({ hasText: '操作人' }).click();
    await page.locator('.ant-select-dropdown:visible').getByText(`${SUPER.name}（${SUPER.phone}）`).click();
    await eventually(() =>
      assert.deepEqual(requests.at(-1), { page: '1', page_size: '20', admin_id: String(su.admin.id), action: 'admin.role' }),
    );
    await changed.waitFor();

    await page.getByPlaceholder('开始日期').click();
    await page.getByPlaceholder('开始日期').fill('2020-01-01');
    await page.getByPlaceholder('开始日期').press('Enter');
    await page.getByPlaceholder('结束日期').fill('2020-01-31');
    await page.getByPlaceholder('结束日期').press('Enter');
    await eventually(() => assert.equal(requests.at(-1).end_date, '2020-01-31'));
    assert.equal(requests.at(-1).start_date, '2020-01-01');
    await page.locator('.ant-table-placeholder').waitFor();
    assert.equal(await page.locator('.ant-table-row').count(), 0);

    await page.getByRole('button', { name: '重置' }).click();
    await eventually(() => assert.deepEqual(requests.at(-1), { page: '1', page_size: '20' }));
    await changed.waitFor();
  });

  test('an operator has no menu entry, and the page and its route refuse them', async () => {
    const operator = await server.createAdmin('运营己', nextPhone(), 'operator');
    const r = await server.api('GET', '/audit-logs', undefined, operator.token);
    assert.equal(r.status, 403);
    assert.deepEqual(r.json, { code: 403001, message: '权限不足' });
    await signInAs(page, server, operator);
    await page.goto(`${server.url}/audit-logs`);
    await toast('权限不足').waitFor();
    await page.locator('.ant-table-placeholder').waitFor();
    assert.equal(await page.locator('.ant-table-row').count(), 0);
    assert.equal(await page.locator('.ant-layout-sider').getByText('操作日志').count(), 0);
    await shot(page, 'audit-logs-operator');
  });
});

describe('pending badge', () => {
  test('three open and two in-progress feedbacks show 5', async () => {
    server.game(
      `INSERT INTO feedbacks (device_id, category, content, status, created_at, updated_at) VALUES ` +
        ['open', 'open', 'open', 'in_progress', 'in_progress', 'resolved', 'ignored']
          .map((s, i) => `('d-badge-${i}', 'bug', '徽标 ${i}', '${s}', NOW(3), NOW(3))`)
          .join(', ') +
        ';',
    );
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/dashboard`);
    await page.getByTestId('pending-badge').getByText('5').first().waitFor();
    assert.equal((await page.getByTestId('pending-badge').innerText()).trim(), '5');
    server.game(`DELETE FROM feedbacks WHERE device_id LIKE 'd-badge-%';`);
  });

  test('a count above 99 reads 99+ and a failure keeps the last count', async () => {
    await mockFeedbackTotals(100, 50);
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/dashboard`);
    await page.getByTestId('pending-badge').getByText('99+').waitFor();
    await page.unroute('**/admin/api/feedbacks?*');
    await page.route('**/admin/api/feedbacks?*', (route) => route.fulfill({ status: 500, json: { code: 500001, message: 'x' } }));
    await page.locator('.ant-menu-item').getByText('玩法分析').click();
    await page.waitForURL('**/gameplay');
    await page.waitForTimeout(500);
    assert.equal((await page.getByTestId('pending-badge').innerText()).trim(), '99+');
  });
});

describe('password', () => {
  test('the notice is shown once per token', async () => {
    const phone = nextPhone();
    const first = await server.createAdmin('无密码戊', phone, 'operator');
    await new Promise((r) => setTimeout(r, 1100)); // a later token: iat differs
    const second = await server.login(phone, 'Passw0rd1');
    assert.notEqual(first.token, second.token);
    server.admin(`UPDATE admins SET password = '' WHERE phone = ${q(phone)};`);

    const open = async (token) => {
      await page.evaluate((t) => {
        localStorage.setItem('admin_token', t);
        localStorage.removeItem('admin_info'); // the profile is loaded and says has_password false
      }, token);
      await page.goto(`${server.url}/dashboard`);
      await page.locator('.ant-layout-sider').getByText('数据看板').waitFor();
    };
    const notice = page.locator('.ant-modal').filter({ hasText: '建议立即设置登录密码' });

    await open(first.token);
    await notice.getByText('您还未设置登录密码，将无法登录后台（本系统仅支持密码登录）。').waitFor();
    await settled(notice);
    assert.equal(await storage('pwd_notice_shown_for'), first.token);
    assert.equal(JSON.parse(await storage('admin_info')).has_password, false);
    await shot(page, 'password-notice');
    await notice.getByRole('button', { name: '稍后再说' }).click();
    await notice.waitFor({ state: 'hidden' });

    await page.reload();
    await page.locator('.ant-layout-sider').getByText('数据看板').waitFor();
    await page.waitForTimeout(500);
    assert.equal(await notice.count(), 0);

    await open(second.token);
    await settled(notice);
    await notice.getByRole('button', { name: '立即设置' }).click();
    await page.locator('.ant-modal').filter({ hasText: '确认密码' }).waitFor();
  });

  test('the dialog refuses weak or mismatched passwords without calling the server, then sets one', async () => {
    const phone = nextPhone();
    const login = await server.createAdmin('改密己', phone, 'viewer');
    await signInAs(page, server, { ...login, admin: { ...login.admin } });
    await page.goto(`${server.url}/dashboard`);
    const puts = [];
    page.on('request', (r) => r.url().endsWith('/admin/api/auth/password') && puts.push(r.method()));
    await page.getByRole('button', { name: '设置密码' }).click();
    const dialog = page.locator('.ant-modal').filter({ hasText: '确认密码' });
    await settled(dialog);
    const ok = dialog.getByRole('button', { name: /确\s*定/ });

    const cases = [
      ['Abcde12', 'Abcde12', '密码至少8位'],
      ['abcdefg1', 'abcdefg1', '需包含大写字母、小写字母和数字'],
      ['Abcdefg1', 'Abcdefg2', '两次输入的密码不一致'],
    ];
    for (const [pw, confirm, text] of cases) {
      await dialog.getByPlaceholder('至少8位，含大写、小写字母和数字').fill(pw);
      await dialog.getByPlaceholder('再次输入密码').fill(confirm);
      await ok.click();
      await dialog.getByText(text).waitFor();
    }
    await shot(page, 'password-dialog');
    assert.deepEqual(puts, []);

    await dialog.getByPlaceholder('至少8位，含大写、小写字母和数字').fill('NewPass99');
    await dialog.getByPlaceholder('再次输入密码').fill('NewPass99');
    await ok.click();
    await toast('密码设置成功').waitFor();
    await dialog.waitFor({ state: 'hidden' });
    assert.deepEqual(puts, ['PUT']);
    assert.equal(JSON.parse(await storage('admin_info')).has_password, true);
    await server.login(phone, 'NewPass99');
  });
});

describe('admins page', () => {
  test('creates, re-roles and deletes an admin', async () => {
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/admins`);
    await page.getByRole('heading', { name: '管理员管理' }).waitFor();
    const own = page.locator('.ant-table-row').filter({ hasText: SUPER.phone });
    await own.getByText('当前账号').waitFor();
    await own.getByText('超级管理员', { exact: true }).waitFor();

    await page.getByRole('button', { name: '添加管理员' }).click();
    const dialog = page.locator('.ant-modal').filter({ hasText: '初始密码' });
    await dialog.getByText('新管理员用手机号 + 此密码登录，登录后可自行修改').waitFor();
    await settled(dialog);
    await dialog.getByRole('button', { name: /确\s*定/ }).click();
    for (const text of ['请输入姓名', '请输入手机号', '请输入初始密码']) await dialog.getByText(text).waitFor();
    await shot(page, 'admins-add-dialog');
    const phone = nextPhone();
    await dialog.getByPlaceholder('请输入管理员姓名').fill('新运营庚');
    await dialog.getByPlaceholder('请输入手机号').fill(phone);
    await dialog.getByPlaceholder('至少8位，含大写、小写字母和数字').fill('short1A');
    await dialog.getByRole('button', { name: /确\s*定/ }).click();
    await dialog.getByText('密码至少8位').waitFor();
    await dialog.getByPlaceholder('至少8位，含大写、小写字母和数字').fill('Initial123');
    await dialog.getByRole('button', { name: /确\s*定/ }).click();
    await toast('管理员已添加').waitFor();
    await dialog.waitFor({ state: 'hidden' });

    const row = page.locator('.ant-table-row').filter({ hasText: phone });
    await row.getByText('运营管理员').waitFor();
    const created = await server.login(phone, 'Initial123');
    assert.equal(created.admin.role, 'operator');

    await row.locator('.ant-select').click();
    await page.locator('.ant-select-dropdown:visible').getByText('观察员', { exact: true }).click();
    await toast('角色已更新').waitFor();
    assert.equal((await server.login(phone, 'Initial123')).admin.role, 'viewer');
    await shot(page, 'admins');

    await row.getByText('删除').click();
    const confirm = page.locator('.ant-popover').filter({ hasText: '确定要删除此管理员？' });
    await confirm.getByRole('button', { name: /取\s*消/ }).click();
    await confirm.waitFor({ state: 'hidden' });
    assert.equal(await row.count(), 1);
    await row.getByText('删除').click();
    await confirm.getByRole('button', { name: /确\s*定/ }).click();
    await toast('管理员已删除').waitFor();
    await row.waitFor({ state: 'detached' });
    const r = await server.api('POST', '/auth/login', { phone, password: 'Initial123' });
    assert.equal(r.status, 401);
  });

  test('a refused creation shows the server message', async () => {
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/admins`);
    await page.getByRole('button', { name: '添加管理员' }).click();
    const dialog = page.locator('.ant-modal').filter({ hasText: '初始密码' });
    await settled(dialog);
    await dialog.getByPlaceholder('请输入管理员姓名').fill('重复');
    await dialog.getByPlaceholder('请输入手机号').fill(SUPER.phone);
    await dialog.getByPlaceholder('至少8位，含大写、小写字母和数字').fill('Initial123');
    await dialog.getByRole('button', { name: /确\s*定/ }).click();
    await toast('该手机号已注册').waitFor();
    assert.equal(await dialog.isVisible(), true);
  });
});

describe('display time zone', () => {
  test('a failed sys-config falls back to Asia/Shanghai (UTC+8)', async () => {
    await page.route('**/admin/api/sys-config', (route) =>
      route.fulfill({ status: 500, json: { code: 500001, message: 'down' } }),
    );
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/dashboard`);
    assert.equal(await page.getByTestId('zone-hint').innerText(), '时间显示时区: Asia/Shanghai (UTC+8)');
  });

  test('the configured zone is the one shown, with minutes when it has them', async () => {
    await page.route('**/admin/api/sys-config', (route) =>
      route.fulfill({ json: { code: 0, message: 'success', data: { timezone: 'Asia/Kolkata' } } }),
    );
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/gameplay`);
    assert.equal(await page.getByTestId('zone-hint').innerText(), '时间显示时区: Asia/Kolkata (UTC+5:30)');
  });

  test('the real sys-config answers the configured zone', async () => {
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/dashboard`);
    assert.equal(await page.getByTestId('zone-hint').innerText(), '时间显示时区: Asia/Shanghai (UTC+8)');
  });
});

describe('layout', () => {
  test('below the large-screen breakpoint the menu is an 80-pixel rail; the title opens the dashboard', async () => {
    await page.setViewportSize({ width: 900, height: 800 });
    server.game(
        `INSERT INTO feedbacks (device_id, category, content, status, created_at, updated_at) VALUES ` +
          `('d-rail', 'bug', 'a', 'open', NOW(3), NOW(3)), ('d-rail', 'bug', 'b', 'open', NOW(3), NOW(3)), ` +
          `('d-rail', 'bug', 'c', 'in_progress', NOW(3), NOW(3));`,
      );
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/admins`);
    await page.getByRole('heading', { name: '管理员管理' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.ant-layout-sider').getBoundingClientRect().width === 80);
    assert.equal((await page.getByTestId('pending-badge').innerText()).trim(), '3');
    await shot(page, 'admins-narrow');
    await page.locator('.ant-layout-sider').getByText('云岫').click();
    await page.waitForURL('**/dashboard');
    await page.getByTestId('card-devices').waitFor();
    await shot(page, 'dashboard-narrow');
    server.game(`DELETE FROM feedbacks WHERE device_id = 'd-rail';`);
  });

  test('a path that is no console route renders nothing', async () => {
    await signInAs(page, server, await server.login(SUPER.phone, SUPER.password));
    await page.goto(`${server.url}/no/such/page`);
    await page.waitForTimeout(500);
    assert.equal((await page.locator('#root').innerText()).trim(), '');
    assert.equal(await page.locator('#root .ant-layout, #root .ant-card, #root .ant-spin').count(), 0);
  });
});
