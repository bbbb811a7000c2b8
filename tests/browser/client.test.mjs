// The embeddable client script in headless Chromium, included by a shop page of another
// origin (http://127.0.0.1:<page port> calling http://localhost:<agent port>), with raw
// CUPS queues behind the agent.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  Agent,
  DESKTOP,
  OtherMachine,
  PHONE,
  PageServer,
  PrivateCups,
  freePort,
  launchBrowser,
  recordAgentRequests,
  request,
  screenshot,
  sleep,
  waitUntil,
} from './lib.mjs';

const DOCUMENTED_GLOBALS = ['vexiloClearPrinterCombo', 'vexiloPrint', 'vexiloStatus', 'vexiloStyle', 'vexilo_host'];

// A shop page with the three elements of the page contract and the script tag.
function shopPage({ port, head = '', data = '^XA^FDtest^FS^XZ', note = true, script }) {
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Shop</title>${head}</head>
<body style="font-family: sans-serif; margin: 1rem;">
<h1>Order 1042</h1>
<textarea id="vexilo_data" style="height: 4rem; width: 100%">${data}</textarea>
<div id="vexilo_placeholder"></div>
${note ? '<div id="vexilo_not_installed">Please install the print agent.</div>' : ''}
${script ?? `<script src="http://localhost:${port}/static/vexilo.js"></script>`}
</body></html>`;
}

const unescapeHtml = (text) =>
  text
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&#34;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&');

describe('client script', () => {
  let cups;
  let agent;
  let pages;
  let browser;

  before(async () => {
    cups = await PrivateCups.start();
    await cups.addRawQueue('Label');
    await cups.addRawQueue('Office');
    agent = await Agent.start({ env: cups.env, prefs: { last_printer: 'Label', lang: 'en_US' } });
    pages = await PageServer.start({ '/shop': shopPage({ port: agent.port }) });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await pages?.close();
    await agent?.stop();
    await cups?.stop();
  });

  // Opens a page of the shop's origin and waits until the script has asked the agent.
  async function open(path, { viewport = DESKTOP, ready = 'Ready to print' } = {}) {
    const context = await browser.newContext({ viewport });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    page.on('dialog', (dialog) => errors.push(`dialog: ${dialog.message()}`) && dialog.dismiss());
    await page.goto(pages.url(path));
    if (ready) await page.locator('#vexilo_status', { hasText: ready }).waitFor();
    return { page, context, errors };
  }

  const options = (page) =>
    page.locator('#vexilo_printer option').evaluateAll((list) => list.map((o) => [o.text, o.value]));

  it('fills the selector and hides the note', async () => {
    const { page, context, errors } = await open('/shop');
    assert.equal(await page.locator('#vexilo_not_installed').isVisible(), false);
    await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
    assert.deepEqual(await options(page), [
      ['Label', 'Label'],
      ['Office', 'Office'],
    ]);
    assert.equal(await page.inputValue('#vexilo_printer'), 'Label');
    assert.equal(await page.textContent('#vexilo_status'), 'Ready to print');
    assert.match(await page.textContent('#vexilo_placeholder'), /^Available printers: Reload\?/);
    assert.equal(await page.getAttribute('#vexilo_placeholder a', 'title'), 'Reload printers');
    assert.equal(await page.locator('#vexilo_container.vexilo #vexilo_right button').textContent(), 'Print');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('prints the text area byte for byte to the chosen queue', async () => {
    const { page, context, errors } = await open('/shop');
    await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
    const text = '^XA\n^FO50,50^FDHällo & 100% + <ok> = "x" \'y\' ☃\t€^FS\n^FD%41+%2B&printer=Office^FS\n^XZ\n';
    await page.fill('#vexilo_data', text);
    const value = await page.inputValue('#vexilo_data');
    assert.equal(value, text);

    const labelJobs = cups.jobs('Label').length;
    await page.getByRole('button', { name: 'Print' }).click();
    await page.locator('#vexilo_status', { hasText: 'Sent to printer: Label' }).waitFor();
    const jobs = await cups.waitJobs('Label', labelJobs + 1);
    assert.deepEqual(jobs.at(-1), Buffer.from(value, 'utf8'));

    const officeJobs = cups.jobs('Office').length;
    await page.selectOption('#vexilo_printer', 'Office');
    await page.getByRole('button', { name: 'Print' }).click();
    await page.locator('#vexilo_status', { hasText: 'Sent to printer: Office' }).waitFor();
    assert.deepEqual((await cups.waitJobs('Office', officeJobs + 1)).at(-1), Buffer.from(value, 'utf8'));
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('prints to the printer that vexiloPrint names, whatever the selector shows', async () => {
    const { page, context, errors } = await open('/shop');
    await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
    await page.selectOption('#vexilo_printer', 'Label');
    const label = cups.jobs('Label').length;
    const office = cups.jobs('Office').length;
    assert.equal(await page.evaluate(() => vexiloPrint('Office')), true);
    await page.locator('#vexilo_status', { hasText: 'Sent to printer: Office' }).waitFor();
    assert.equal((await cups.waitJobs('Office', office + 1)).at(-1).toString(), '^XA^FDtest^FS^XZ');
    assert.equal(cups.jobs('Label').length, label);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('sends nothing while the selector has no value', async () => {
    const { page, context, errors } = await open('/shop');
    await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
    const seen = recordAgentRequests(page, agent.port);
    await page.evaluate(() => {
      vexiloClearPrinterCombo();
      const loading = document.createElement('option');
      loading.text = 'Loading printers...';
      loading.value = '';
      document.getElementById('vexilo_printer').add(loading);
    });
    await page.getByRole('button', { name: 'Print' }).click();
    assert.equal(await page.evaluate(() => vexiloPrint()), false);
    assert.equal(await page.evaluate(() => vexiloPrint('')), false);
    // A request would leave at once; give it time to show up before looking.
    await sleep(500);
    assert.deepEqual(seen, []);
    assert.equal(await page.textContent('#vexilo_status'), 'Ready to print');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('asks for a fresh printer list from the reload link', async () => {
    const { page, context, errors } = await open('/shop');
    await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
    const seen = recordAgentRequests(page, agent.port);
    const asked = page.waitForRequest((r) => r.url().endsWith('/print/list?refresh=1'));
    await page.getByText('Reload?').click();
    const list = await asked;
    assert.equal(list.method(), 'GET');
    assert.equal(list.headers()['x-requested-with'], 'XMLHttpRequest');
    await page.locator('#vexilo_status', { hasText: 'Ready to print' }).waitFor();
    await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
    assert.deepEqual(
      seen.map((r) => `${r.method} ${r.path}`).sort(),
      ['GET /print/list?refresh=1', 'GET /print/status'],
    );
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('keeps one list when a reload overlaps the first load', async () => {
    pages.pages['/overlap'] = shopPage({
      port: agent.port,
      script: `<script src="http://localhost:${agent.port}/static/vexilo.js"></script>
<script>vexiloStatus(1);</script>`,
    });
    const context = await browser.newContext({ viewport: DESKTOP });
    const page = await context.newPage();
    const lists = [];
    page.on('requestfinished', (r) => r.url().includes('/print/list') && lists.push(r.url()));
    await page.goto(pages.url('/overlap'));
    await waitUntil(() => lists.length === 2, 20000, 'both printer lists');
    // Let the page's handlers of both answers run.
    await sleep(300);
    assert.deepEqual(
      (await options(page)).map(([text]) => text),
      ['Label', 'Office'],
    );
    await context.close();
  });

  it('shows that the agent stopped after the page loaded', async () => {
    const own = await Agent.start({ env: cups.env, prefs: { lang: 'en_US' } });
    pages.pages['/stopping'] = shopPage({ port: own.port });
    try {
      const { page, context, errors } = await open('/stopping');
      await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
      await own.kill();
      await page.getByRole('button', { name: 'Print' }).click();
      await page.locator('#vexilo_status', { hasText: 'Vexilo is not running' }).waitFor();
      await page.getByText('Reload?').click();
      await page.locator('#vexilo_printer option', { hasText: 'Vexilo is not running' }).waitFor({ state: 'attached' });
      assert.deepEqual(await options(page), [['Vexilo is not running', '']]);
      assert.equal(await page.textContent('#vexilo_status'), 'Vexilo is not running');
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await own.stop();
    }
  });

  it('keeps the note visible when no agent runs', async () => {
    pages.pages['/absent'] = shopPage({ port: await freePort() });
    const { page, context } = await open('/absent', { ready: null });
    await page.waitForLoadState('load');
    assert.ok(await page.locator('#vexilo_not_installed').isVisible());
    assert.equal(await page.locator('#vexilo_printer').count(), 0);
    assert.equal(await page.evaluate(() => typeof vexiloPrint), 'undefined');
    await screenshot(page, 'client-no-agent');
    await context.close();
  });

  it('talks only to the host that the page names', async () => {
    pages.pages['/named'] = shopPage({
      port: agent.port,
      head: '<script>var vexilo_host = "127.0.0.1";</script>',
    });
    const context = await browser.newContext({ viewport: DESKTOP });
    const page = await context.newPage();
    const seen = recordAgentRequests(page, agent.port);
    await page.goto(pages.url('/named'));
    await page.locator('#vexilo_status', { hasText: 'Ready to print' }).waitFor();
    await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
    await page.selectOption('#vexilo_printer', 'Label');
    await page.getByRole('button', { name: 'Print' }).click();
    await page.locator('#vexilo_status', { hasText: 'Sent to printer: Label' }).waitFor();
    assert.equal(await page.evaluate(() => vexilo_host), '127.0.0.1');
    assert.deepEqual(
      seen.map((r) => `${r.host} ${r.method} ${r.path}`),
      [
        'localhost GET /static/vexilo.js',
        '127.0.0.1 GET /print/status',
        '127.0.0.1 GET /print/list',
        '127.0.0.1 POST /print',
      ],
    );
    await context.close();
  });

  it('speaks Portuguese when the agent does', async () => {
    const own = await Agent.start({ env: cups.env, prefs: { lang: 'pt_BR', last_printer: 'Office' } });
    pages.pages['/pt'] = shopPage({ port: own.port });
    try {
      const { page, context, errors } = await open('/pt', { ready: 'Pronto para imprimir' });
      assert.match(await page.textContent('#vexilo_placeholder'), /^Impressoras disponíveis: Recarregar\?/);
      assert.equal(await page.getAttribute('#vexilo_placeholder a', 'title'), 'Atualizar impressoras');
      await page.locator('#vexilo_printer option[value="Label"]').waitFor({ state: 'attached' });
      assert.equal(await page.inputValue('#vexilo_printer'), 'Office');
      const office = cups.jobs('Office').length;
      await page.getByRole('button', { name: 'Imprimir' }).click();
      await page.locator('#vexilo_status', { hasText: 'Enviado para a impressora: Office' }).waitFor();
      await cups.waitJobs('Office', office + 1);
      await screenshot(page, 'client-pt_BR');
      await own.kill();
      await page.getByRole('button', { name: 'Imprimir' }).click();
      await page.locator('#vexilo_status', { hasText: 'Vexilo não está rodando' }).waitFor();
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await own.stop();
    }
  });

  describe('local-network loader', () => {
    let loader;

    before(async () => {
      const api = await request(agent.url('/default/api'), { headers: { 'X-Requested-With': 'XMLHttpRequest' } });
      const boxes = [...api.body.matchAll(/<pre>([\s\S]*?)<\/pre>/g)].map((m) => unescapeHtml(m[1]));
      assert.equal(boxes.length, 2);
      loader = boxes[1];
      assert.match(loader, /<script>[\s\S]*vexiloLoad\(\);\s*<\/script>$/);
    });

    const loaderPage = (code) => `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Mobile shop</title></head>
<body><h1>Order 1043</h1>
${code}
</body></html>`;

    it('finds the agent through localhost and loads the script with a cache breaker', async () => {
      pages.pages['/lan'] = loaderPage(loader);
      const context = await browser.newContext({ viewport: PHONE });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      const seen = recordAgentRequests(page, agent.port);
      await page.goto(pages.url('/lan'));
      await page.locator('#vexilo_status', { hasText: 'Ready to print' }).waitFor();
      await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
      assert.equal(await page.evaluate(() => vexilo_host), 'localhost');
      const paths = seen.map((r) => `${r.host} ${r.method} ${r.path}`);
      assert.equal(paths[0], 'localhost GET /running');
      assert.match(paths[1], /^localhost GET \/static\/vexilo\.js\?t=\d{13}$/);
      assert.ok(seen.every((r) => r.host === 'localhost'), paths.join('\n'));
      // The agent's last printer is selected.
      const last = JSON.parse((await request(agent.url('/print/list'))).body).find((p) => p.selected === '1');
      assert.equal(await page.inputValue('#vexilo_printer'), last.value);
      await page.getByRole('button', { name: 'Print' }).click();
      await page.locator('#vexilo_status', { hasText: `Sent to printer: ${last.value}` }).waitFor();
      await screenshot(page, 'client-lan-phone');
      assert.deepEqual(errors, []);
      await context.close();
    });

    it('says so when no agent is found', async () => {
      const nobody = await freePort();
      pages.pages['/lan-none'] = loaderPage(loader.replaceAll(`:${agent.port}/`, `:${nobody}/`));
      const context = await browser.newContext({ viewport: PHONE });
      const page = await context.newPage();
      const failed = [];
      page.on('requestfailed', (r) => failed.push(r.url()));
      await page.goto(pages.url('/lan-none'));
      // Each host is tried in turn: localhost, then the agent's network address.
      const hosts = JSON.parse(loader.match(/var vexilo_hosts = (\[.*?\]);/)[1]).filter((h) => h !== '');
      await waitUntil(() => failed.length === 1 + hosts.length, 20000, failed.join('\n'));
      assert.ok(failed[0].startsWith(`http://localhost:${nobody}/running`), failed[0]);
      await page.waitForFunction(
        () => document.getElementById('vexilo_placeholder').textContent === 'Vexilo was not found on the local network',
      );
      assert.equal(await page.evaluate(() => typeof vexiloPrint), 'undefined');
      await context.close();
    });
  });

  it('lays the block out for narrow and wide windows', async () => {
    for (const [viewport, direction, width, suffix] of [
      [DESKTOP, 'row', 'width: 15rem', 'desktop'],
      [PHONE, 'column', 'width: 100%;', 'phone'],
    ]) {
      const { page, context, errors } = await open('/shop', { viewport });
      await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
      assert.equal(
        await page.getAttribute('#vexilo_container', 'style'),
        `display: flex; gap: 0.5rem; flex-direction: ${direction};`,
      );
      assert.equal(await page.getAttribute('#vexilo_left', 'style'), width);
      const select = await page.locator('#vexilo_printer').boundingBox();
      const button = await page.locator('#vexilo_right button').boundingBox();
      if (direction === 'row') {
        assert.ok(button.x >= select.x + select.width, 'the button stands right of the selector');
        assert.ok(Math.abs(select.width - 240) < 2, `15rem wide, not ${select.width}`);
      } else {
        assert.ok(button.y >= select.y + select.height, 'the button stands below the selector');
        assert.ok(select.width > viewport.width / 2, `full width, not ${select.width}`);
      }
      await screenshot(page, `client-${suffix}`);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  it('adds no globals beyond the documented ones', async () => {
    pages.pages['/globals'] = shopPage({
      port: agent.port,
      head: '<script>window.__before = Object.getOwnPropertyNames(window);</script>',
    });
    const { page, context, errors } = await open('/globals');
    await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
    await page.getByText('Reload?').click();
    await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
    await page.getByRole('button', { name: 'Print' }).click();
    await page.locator('#vexilo_status', { hasText: 'Sent to printer' }).waitFor();
    const added = await page.evaluate(() => {
      const before = new Set([...window.__before, '__before']);
      return Object.getOwnPropertyNames(window).filter((name) => !before.has(name)).sort();
    });
    assert.deepEqual(added, DOCUMENTED_GLOBALS);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('serves a public web site once the user allows local network access', async () => {
    // Chromium asks the user before a page of a public address reaches this machine; the
    // override makes the shop's origin count as public.
    const publicBrowser = await launchBrowser([`--ip-address-space-overrides=127.0.0.1:${pages.port}=public`]);
    try {
      const denied = await publicBrowser.newContext();
      const blocked = await denied.newPage();
      await blocked.goto(pages.url('/shop'));
      await blocked.waitForLoadState('load');
      assert.ok(await blocked.locator('#vexilo_not_installed').isVisible());
      assert.equal(await blocked.evaluate(() => typeof vexiloPrint), 'undefined');
      await denied.close();

      const allowed = await publicBrowser.newContext();
      await allowed.grantPermissions(['local-network-access']);
      const page = await allowed.newPage();
      await page.goto(pages.url('/shop'));
      await page.locator('#vexilo_status', { hasText: 'Ready to print' }).waitFor();
      await page.locator('#vexilo_printer option[value="Office"]').waitFor({ state: 'attached' });
      await page.selectOption('#vexilo_printer', 'Label');
      const jobs = cups.jobs('Label').length;
      await page.getByRole('button', { name: 'Print' }).click();
      await page.locator('#vexilo_status', { hasText: 'Sent to printer: Label' }).waitFor();
      await cups.waitJobs('Label', jobs + 1);
      await allowed.close();
    } finally {
      await publicBrowser.close();
    }
  });

  it('shows printer names and answers of other agents as text', async () => {
    const name = '<img src=x onerror="window.pwned=1">Remote';
    const answer = '<img src=x onerror="window.pwned=2">Done';
    const other = await OtherMachine.start({
      '/print/list': { status: 200, body: JSON.stringify([{ name, selected: '0', value: name }]) },
      '/print': { status: 200, body: answer },
    });
    const own = await Agent.start({ env: cups.env, prefs: { remote_servers: other.address, lang: 'en_US' } });
    pages.pages['/remote'] = shopPage({ port: own.port });
    try {
      const { page, context, errors } = await open('/remote');
      const shown = `${name} @${other.address}`;
      await page.locator('#vexilo_printer option', { hasText: 'Remote @' }).waitFor({ state: 'attached' });
      assert.deepEqual((await options(page)).at(-1), [shown, shown]);
      await page.selectOption('#vexilo_printer', shown);
      await page.getByRole('button', { name: 'Print' }).click();
      await page.locator('#vexilo_status', { hasText: 'Done' }).waitFor();
      assert.equal(await page.textContent('#vexilo_status'), answer);
      assert.equal(await page.locator('img').count(), 0);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      const job = other.seen.find((r) => r.method === 'POST' && r.url === '/print');
      assert.equal(new URLSearchParams(job.body).get('printer'), name);
      assert.equal(new URLSearchParams(job.body).get('data'), '^XA^FDtest^FS^XZ');
      await screenshot(page, 'client-remote');
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await own.stop();
      await other.stop();
    }
  });
});
