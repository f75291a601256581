// Drives the diagnosis page in the system's headless chromium, against the
// real agent and the gateway double. Writes doctor-full.png,
// doctor-open.png and doctor-degraded.png into OUT_DIR for review.
//   AGENT, FAKE_GATEWAY, GATEWAY_SCRIPT, OUT_DIR come from ctest.
import { chromium } from 'playwright-core';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';

const { AGENT, FAKE_GATEWAY, GATEWAY_SCRIPT, OUT_DIR } = process.env;
const children = [];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'doctor-page-'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

function cleanEnv(extra) {
  const env = { PATH: '/usr/bin:/bin', NO_COLOR: '1', ProgramData: work, ...extra };
  return env;
}

const UNSTABLE = 'Il collegamento è instabile';
const HINT = 'Stai vedendo l’esito. Per i dettagli tecnici da dare all’assistenza, apri la diagnosi dal menu VESK vicino all’orologio.';

async function main() {
  const portFile = path.join(work, 'gateway.port');
  // What the double's health check answers; the test makes it unhealthy later.
  const healthStatusFile = path.join(work, 'gateway.health');
  children.push(spawn(FAKE_GATEWAY, ['--script', GATEWAY_SCRIPT, '--port-file', portFile, '--stay',
                                     '--health-status-file', healthStatusFile], { stdio: 'ignore' }));
  await until('the gateway double', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim());
  const gatewayPort = fs.readFileSync(portFile, 'utf8').trim();
  const agentEnv = cleanEnv({
    DEVICE_ID: 'browser-device', DEVICE_REGISTER_TOKEN: 'browser-bootstrap-token',
    DROVANE_GATEWAY_URL: `http://127.0.0.1:${gatewayPort}`, VESK_DOCTOR_ALLOW_LOOPBACK: '1',
    POLL_INTERVAL_MS: '250', MAX_IDLE_INTERVAL_MS: '1000', PRINTER_MODE: 'artifact',
    PRINTER_DEVICE_PATH: path.join(work, 'artifacts'),
  });
  children.push(spawn(AGENT, ['daemon'], { env: agentEnv, stdio: 'ignore' }));
  const healthFile = path.join(work, 'Vesk', 'HostAgent', 'health.json');
  // The scripted command done: a healthy agent that has worked is "Operativo".
  await until('the scripted command', () => {
    try { return JSON.parse(fs.readFileSync(healthFile, 'utf8')).commands_processed_total >= 1; } catch { return false; }
  });
  const address = await until('the doctor address', () => {
    try {
      const out = execFileSync(AGENT, ['doctor', '--print-only', '--health-file', healthFile], { env: cleanEnv({}) })
        .toString().trim();
      return out.includes('#n=') ? out : null;
    } catch { return null; }
  });
  const base = address.slice(0, address.indexOf('/doctor'));

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run'],
  });
  try {
    // Full tier through the doctor command's address.
    const context = await browser.newContext();  // a fresh profile
    const page = await context.newPage();
    const cspErrors = [];
    page.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) cspErrors.push(m.text()); });
    await page.goto(address);
    await page.waitForSelector('#support:not([hidden])', { timeout: 30000 });
    assert.match(await page.textContent('#support'), /^Codice di supporto: [0-9A-Fa-f]{8}$/);
    assert.ok((await page.locator('summary', { hasText: 'Dettagli tecnici (per l’assistenza)' }).count()) > 0);
    assert.ok(!page.url().includes('#'), 'the nonce left the address bar: ' + page.url());
    const storage = await page.evaluate(() => localStorage.length + sessionStorage.length + document.cookie.length);
    assert.equal(storage, 0);
    assert.equal((await context.cookies()).length, 0);
    assert.ok(await page.isHidden('#hint'));
    assert.equal(await page.textContent('#headline'), 'Operativo');
    assert.equal(await page.getAttribute('#verdict', 'class'), 'verdict ok');
    assert.ok(await page.isHidden('#fixbox'));
    await page.screenshot({ path: path.join(OUT_DIR, 'doctor-full.png'), fullPage: true });
    assert.deepEqual(cspErrors, []);

    // The same address again: the nonce is spent, the page stays on the open tier.
    const again = await context.newPage();
    await again.goto(address);
    await again.waitForSelector('#hint:not([hidden])', { timeout: 30000 });
    assert.equal(await again.textContent('#hint'), HINT);
    assert.ok(await again.isHidden('#support'));
    assert.equal(await again.textContent('#headline'), 'Operativo');
    await again.screenshot({ path: path.join(OUT_DIR, 'doctor-open.png'), fullPage: true });

    // The gateway's health check fails: "Ricontrolla" runs the probes again and the verdict degrades.
    fs.writeFileSync(healthStatusFile, '503\n');
    await again.click('#refresh');
    await until('the degraded verdict', async () => (await again.textContent('#headline')) === UNSTABLE);
    assert.equal(await again.getAttribute('#verdict', 'class'), 'verdict warn');
    assert.ok(await again.isHidden('#fixbox'));
    await again.screenshot({ path: path.join(OUT_DIR, 'doctor-degraded.png'), fullPage: true });
    fs.writeFileSync(healthStatusFile, '200\n');
    await context.close();

    // The doctor command hands the browser a private redirect page, never the
    // nonce: a stand-in xdg-open records what it got, and chromium opens that.
    {
      const bin = path.join(work, 'bin');
      const runtimeDir = path.join(work, 'run');
      fs.mkdirSync(bin);
      fs.mkdirSync(runtimeDir, { mode: 0o700 });
      const argsFile = path.join(work, 'xdg-open.args');
      fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${argsFile}'\n`, { mode: 0o755 });
      // It goes on handing its own port's connections to the agent through
      // the agent's door: the page comes from that port.
      const doctor = spawn(AGENT, ['doctor', '--health-file', healthFile],
        { env: cleanEnv({ PATH: `${bin}:/usr/bin:/bin`, XDG_RUNTIME_DIR: runtimeDir }), stdio: ['ignore', 'pipe', 'inherit'] });
      let said = '';
      doctor.stdout.on('data', (chunk) => { said += chunk; });
      try {
        const opened = /Diagnosi aperta nel browser: (http:\/\/127\.0\.0\.1:[0-9]+)\/doctor\n/;
        for (let i = 0; i < 400 && !(opened.test(said) && fs.existsSync(argsFile)); i += 1) {
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        const door = said.match(opened)[1];
        assert.notEqual(door, base);
        const args = fs.readFileSync(argsFile, 'utf8').trim().split('\n');
        assert.deepEqual(args, [path.join(runtimeDir, 'vesk-doctor.html')]);
        assert.equal(fs.statSync(args[0]).mode & 0o777, 0o600);
        const ctx = await browser.newContext();
        const p = await ctx.newPage();
        await p.goto('file://' + args[0]);
        await p.waitForSelector('#support:not([hidden])', { timeout: 30000 });
        assert.ok(p.url().startsWith(door + '/doctor'), p.url());
        assert.ok(!p.url().includes('#'), p.url());
        await ctx.close();
      } finally {
        doctor.kill();
      }
    }

    // Pages of other sites (here on the gateway double's port: 127.0.0.1 is
    // the same site, localhost another) cannot spend the operator's forced runs.
    {
      const ctx = await browser.newContext();
      const p = await ctx.newPage();
      for (const elsewhere of [`http://127.0.0.1:${gatewayPort}/`, `http://localhost:${gatewayPort}/`]) {
        await p.goto(elsewhere);
        await p.evaluate(async (target) => {
          for (let i = 0; i < 7; i += 1) {
            await fetch(target + '/selftest?refresh=1', { mode: 'no-cors' }).catch(() => {});
          }
        }, base);
      }
      const own = await ctx.newPage();
      await own.goto(base + '/doctor');
      await own.waitForSelector('#hint:not([hidden])');
      await own.click('#refresh');
      await until('the forced run', async () => !(await own.isDisabled('#refresh')));
      assert.notEqual(await own.textContent('#action'), 'Troppi controlli ravvicinati — attendi qualche secondo e riprova.');
      await ctx.close();
    }

    // A page of another site that keeps navigating a window of its own to the
    // page (a link to it must keep working) neither locks the routes nor
    // spends the operator's forced runs.
    {
      const TOO_MANY = 'Troppi controlli ravvicinati — attendi qualche secondo e riprova.';
      const operator = await browser.newContext();
      const own = await operator.newPage();
      await own.goto(base + '/doctor');
      await own.waitForSelector('#hint:not([hidden])');
      const elsewhere = await browser.newContext();
      const p = await elsewhere.newPage();
      await p.goto(`http://localhost:${gatewayPort}/`);
      // Past any window the steps above opened, so that the navigations all
      // fall into one. Many are cancelled by the next before they are sent:
      // 200 of them put well over 60 on the wire within a few seconds.
      await sleep(10500);
      const sent = await p.evaluate(async (target) => {
        const w = window.open('about:blank', 'flood');
        if (!w) return 0;
        let n = 0;
        for (let i = 0; i < 200; i += 1) {
          w.location = target + '/doctor?i=' + i;
          n += 1;
          await new Promise((r) => setTimeout(r, 15));
        }
        return n;
      }, base);
      assert.equal(sent, 200);
      await sleep(500);
      await own.click('#refresh');
      await until('the forced run', async () => !(await own.isDisabled('#refresh')));
      assert.notEqual(await own.textContent('#action'), TOO_MANY);
      const fresh = await operator.newPage();
      const load = await fresh.goto(base + '/doctor');
      assert.equal(load.status(), 200);
      await fresh.waitForSelector('#hint:not([hidden])');
      await fresh.click('#refresh');
      await until('the second forced run', async () => !(await fresh.isDisabled('#refresh')));
      assert.notEqual(await fresh.textContent('#action'), TOO_MANY);
      await elsewhere.close();
      await operator.close();
    }

    // The page's rendering over fixture reports.
    const report = (verdict, extra = {}) => JSON.stringify({
      schema: 'x', generated_at: '2026-01-01T10:00:00Z', binary_version: '1.8.18', verdict,
      headline: 'H', action: 'A', rungs: [{ id: 'cloud_health', status: 'fail', operator_message: 'm', operator_action: 'a' }],
      ...extra,
    });
    // This build names no repair host, so the page has no repair command:
    // the repair box never shows, not even as an empty card. With a command
    // (put into the served page here) it shows where the verdict asks for it.
    const FIX = 'curl -fsSL https://updates.example/releases/drovane-upgrade.sh | sudo sh';
    const cases = [
      { name: 'unknown verdict', body: report('unknown'), fix: false },
      { name: 'unknown verdict with a repair command', body: report('unknown'), command: FIX, fix: true },
      { name: 'misconfigured with a repair command', body: report('misconfigured'), command: FIX, fix: true },
      { name: 'disconnected with a repair command', body: report('disconnected'), command: FIX, fix: false },
      { name: 'disconnected', body: report('disconnected'), fix: false },
      { name: 'service not answering', status: 500, body: 'x', fix: false },
      { name: 'markup in texts', body: report('degraded', { headline: '<b>x</b>' }), headline: '<b>x</b>', fix: false },
    ];
    for (const c of cases) {
      const ctx = await browser.newContext();
      const p = await ctx.newPage();
      if (c.command) {
        await p.route('**/doctor', async (r) => {
          const served = await r.fetch();
          const html = (await served.text()).replace('data-cmd=""', `data-cmd="${c.command}"`);
          return r.fulfill({ response: served, body: html });
        });
      }
      await p.route('**/selftest*', (r) => r.fulfill({ status: c.status ?? 200, contentType: 'application/json', body: c.body }));
      await p.goto(base + '/doctor');
      if (c.status) {
        await until('the failure', async () => (await p.textContent('#headline')) === 'Il servizio VESK non risponde su questo computer');
      } else {
        await p.waitForSelector('#hint:not([hidden])');
      }
      assert.equal(await p.isVisible('#fixbox'), c.fix, c.name);
      if (c.fix) {
        assert.equal(await p.textContent('#fixbox h2'), 'Comando di riparazione');
        assert.equal(await p.textContent('#fixcmd'), c.command);
      }
      if (c.headline) {
        assert.equal(await p.textContent('#headline'), c.headline);
        assert.equal(await p.locator('#headline b').count(), 0);
      }
      assert.ok(await p.isHidden('#support'), c.name);
      await ctx.close();
    }

    // A 429 keeps the report and changes only the action line.
    {
      const ctx = await browser.newContext();
      const p = await ctx.newPage();
      let calls = 0;
      await p.route('**/selftest*', (r) => {
        calls += 1;
        return calls === 1
          ? r.fulfill({ status: 200, contentType: 'application/json', body: report('ready') })
          : r.fulfill({ status: 429, contentType: 'text/plain', body: 'too many refreshes' });
      });
      await p.goto(base + '/doctor');
      await p.waitForSelector('#hint:not([hidden])');
      await p.click('#refresh');
      await until('the 429 text', async () => (await p.textContent('#action')).startsWith('Troppi'));
      assert.equal(await p.textContent('#action'), 'Troppi controlli ravvicinati — attendi qualche secondo e riprova.');
      assert.equal(await p.textContent('#headline'), 'H');
      await ctx.close();
    }

    // An expired token: the full-tier load gets 401 and the page falls back to the open tier.
    {
      const ctx = await browser.newContext();
      const p = await ctx.newPage();
      const levels = [];
      await p.route('**/doctor/session', (r) => r.fulfill({ status: 200, contentType: 'application/json',
        body: JSON.stringify({ expires_in_ms: 600000, token: 'ddoc_' + '0'.repeat(64) }) }));
      await p.route('**/selftest*', (r) => {
        const level = new URL(r.request().url()).searchParams.get('level');
        levels.push(level);
        return level === 'full'
          ? r.fulfill({ status: 401, contentType: 'text/plain', body: 'session required' })
          : r.fulfill({ status: 200, contentType: 'application/json', body: report('ready') });
      });
      await p.goto(base + '/doctor#n=ddoc_' + 'a'.repeat(64));
      await p.waitForSelector('#hint:not([hidden])');
      assert.deepEqual(levels, ['full', 'verdict']);
      assert.notEqual(await p.textContent('#headline'), 'Il servizio VESK non risponde su questo computer');
      await ctx.close();
    }
  } finally {
    await browser.close();
  }
}

try {
  await main();
  console.log('doctor page: all browser checks passed');
} finally {
  for (const child of children) child.kill('SIGTERM');
  await sleep(300);
  fs.rmSync(work, { recursive: true, force: true });
}
