// Browser-test fixture: the real server on throwaway databases of the test MariaDB and Redis
// (scripts/test-services.sh), Debian's Chromium driven by playwright-core, and SQL by the CLI.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { randomBytes } from 'node:crypto';
import { after, afterEach, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const ROOT = resolve(import.meta.dirname, '../..');
export const SHOTS = process.env.CONSOLE_SHOTS_DIR || '/tmp/console-shots';
const REDIS_DB = 7;
export const SUPER = { name: '超级管理员甲', phone: '13800000000', password: 'Super1234' };

function env(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run through make test, or eval "$(scripts/test-services.sh start DIR)"`);
  return v;
}

async function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.unref();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

export function mysql(sql, database = '') {
  const args = [
    `-h${env('TEST_MYSQL_HOST')}`,
    `-P${env('TEST_MYSQL_PORT')}`,
    `-u${env('TEST_MYSQL_USER')}`,
    '--batch',
    '--skip-column-names',
    '--default-character-set=utf8mb4',
  ];
  if (database) args.push(database);
  return execFileSync('mariadb', args, {
    input: sql,
    env: { ...process.env, MYSQL_PWD: env('TEST_MYSQL_PASSWORD') },
    encoding: 'utf8',
  });
}

// SQL text literal.
export const q = (s) => `'${String(s).replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;

export class Server {
  // `extra`: further top-level YAML sections of the configuration.
  async start(extra = '') {
    this.dir = mkdtempSync(join(tmpdir(), 'console-e2e-'));
    this.uploads = join(this.dir, 'uploads');
    mkdirSync(this.uploads);
    const tag = randomBytes(4).toString('hex');
    this.adminDB = `e2e_console_admin_${tag}`;
    this.gameDB = `e2e_console_game_${tag}`;
    mysql(`CREATE DATABASE ${this.adminDB} CHARACTER SET utf8mb4; CREATE DATABASE ${this.gameDB} CHARACTER SET utf8mb4;`);
    this.port = await freePort();
    const [rhost, rport] = env('TEST_REDIS_ADDR').split(':');
    // A Redis database of their own, emptied first: the C++ suites' wrong sign-ins from this
    // address would otherwise count against the browser tests' sign-ins (and so would limits).
    // The password only when there is one: an empty one makes redis-cli send AUTH and complain.
    const redisEnv = { ...process.env };
    if (process.env.TEST_REDIS_PASSWORD) redisEnv.REDISCLI_AUTH = process.env.TEST_REDIS_PASSWORD;
    execFileSync('redis-cli', ['-h', rhost, '-p', rport, '-n', String(REDIS_DB), 'FLUSHDB'], {
      env: redisEnv,
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    const db = (name) =>
      `  host: ${env('TEST_MYSQL_HOST')}\n  port: ${env('TEST_MYSQL_PORT')}\n  database: ${name}\n` +
      `  username: "${env('TEST_MYSQL_USER')}"\n  password: "${env('TEST_MYSQL_PASSWORD')}"\n`;
    const config = join(this.dir, 'config.yaml');
    writeFileSync(
      config,
      `server:\n  port: ${this.port}\n  log_level: info\n  timezone: Asia/Shanghai\n` +
        `admin_db:\n${db(this.adminDB)}game_db:\n${db(this.gameDB)}` +
        `redis:\n  addr: ${rhost}:${rport}\n  password: "${process.env.TEST_REDIS_PASSWORD || ''}"\n  db: ${REDIS_DB}\n` +
        `jwt:\n  secret: console-e2e-secret-of-enough-length\n  expire_hours: 1\n` +
        `init_admin:\n  name: ${SUPER.name}\n  phone: "${SUPER.phone}"\n  password: "${SUPER.password}"\n` +
        `ingest:\n  app_key: console-e2e-key\n  upload_dir: ${this.uploads}\n` +
        extra,
    );
    const bin = join(ROOT, process.env.BUILD_DIR || 'build', 'bin/server');
    this.proc = spawn(bin, ['-config', config], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.log = '';
    this.proc.stdout.on('data', (d) => (this.log += d));
    this.proc.stderr.on('data', (d) => (this.log += d));
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error(`server exited ${this.proc.exitCode}:\n${this.log}`);
      try {
        const r = await fetch(`${this.url}/health`);
        if (r.ok) return this;
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`server did not come up:\n${this.log}`);
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  game(sql) {
    return mysql(sql, this.gameDB);
  }

  admin(sql) {
    return mysql(sql, this.adminDB);
  }

  async api(method, path, body, token) {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const r = await fetch(`${this.url}/admin/api${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // not an envelope
    }
    return { status: r.status, json };
  }

  async login(phone, password) {
    const r = await this.api('POST', '/auth/login', { phone, password });
    if (r.status !== 200) throw new Error(`login ${phone}: ${r.status} ${JSON.stringify(r.json)}`);
    return r.json.data;
  }

  // Creates an admin through the API as the super admin; returns the login of the new account.
  async createAdmin(name, phone, role, password = 'Passw0rd1') {
    const su = await this.login(SUPER.phone, SUPER.password);
    const r = await this.api('POST', '/admins', { name, phone, role, password }, su.token);
    if (r.status !== 200) throw new Error(`create ${phone}: ${r.status} ${JSON.stringify(r.json)}`);
    return this.login(phone, password);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      const gone = new Promise((r) => this.proc.once('exit', r));
      this.proc.kill('SIGTERM');
      await Promise.race([gone, new Promise((r) => setTimeout(r, 15000))]);
      if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
    }
    try {
      mysql(`DROP DATABASE IF EXISTS ${this.adminDB}; DROP DATABASE IF EXISTS ${this.gameDB};`);
    } catch {
      // the services may already be gone
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// Debian's Chromium, headless, with a fresh profile; never a downloaded browser.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'console-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1440, height: 900 },
    locale: 'zh-CN',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  // Every violation of the console's content policy, from any page: the policy event each page
  // fires, and the console message Chromium writes for it.
  const violations = [];
  await browser.exposeBinding('__cspViolation', ({ page }, v) => violations.push({ page: page.url(), ...v }));
  await browser.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__cspViolation({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample }),
    );
  });
  browser.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) violations.push({ page: msg.page()?.url(), console: msg.text() });
  });
  return {
    context: browser,
    violations,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

// Signs in through the API and puts the session where the console keeps it.
export async function signInAs(page, server, login) {
  await page.goto(`${server.url}/login`);
  await page.evaluate(
    ([token, admin]) => {
      localStorage.setItem('admin_token', token);
      localStorage.setItem('admin_info', JSON.stringify(admin));
    },
    [login.token, login.admin],
  );
}

// Retries an assertion until it holds: a page may show its new state a moment
// before the request that follows it is sent.
export async function eventually(check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// Waits for a dialog's opening animation to end: a click aimed while it still zooms can land on
// the mask around it, which closes the dialog.
export async function settled(locator) {
  await locator.waitFor();
  await locator.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
}

// A file's suite against one real server with the super admin signed in, a fresh page per test;
// `set` receives { server, browser, page, su } whenever one of them changes. At the end no page
// may have broken the content policy.
export function withRealServer(set) {
  const state = {};
  before(async () => {
    state.server = await new Server().start();
    state.browser = await launchBrowser();
    state.su = await state.server.login(SUPER.phone, SUPER.password);
    set(state);
  });
  after(async () => {
    const violations = state.browser?.violations ?? [];
    await state.browser?.close();
    await state.server?.stop();
    assert.deepEqual(violations, [], 'no page broke the content policy');
  });
  beforeEach(async () => {
    state.page = await state.browser.context.newPage();
    state.page.setDefaultTimeout(15000);
    set(state);
  });
  afterEach(async () => {
    await state.page.close();
  });
}
