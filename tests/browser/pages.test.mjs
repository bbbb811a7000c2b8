// The administration pages in headless Chromium: layout, menu, settings, language and the
// integration page's live preview, against the real agent and a private CUPS scheduler.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  Agent,
  DESKTOP,
  OtherMachine,
  PHONE,
  PrivateCups,
  fs,
  launchBrowser,
  path,
  screenshot,
} from './lib.mjs';

const PAGES = ['/default', '/default/api', '/default/admin', '/settings', '/credentials', '/lang', '/status'];

function readPreferences(agent) {
  return JSON.parse(fs.readFileSync(path.join(agent.userDir, 'preferences.txt'), 'utf8'));
}

describe('administration pages', () => {
  let cups;
  let agent;
  let browser;

  before(async () => {
    cups = await PrivateCups.start();
    await cups.addRawQueue('Label');
    await cups.addRawQueue('Office');
    agent = await Agent.start({ env: cups.env, prefs: { lang: 'en_US' } });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await cups?.stop();
  });

  async function open(url, viewport = DESKTOP) {
    const context = await browser.newContext({ viewport });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(url);
    return { page, context, errors };
  }

  it('renders the layout with its icon, logo and menu', async () => {
    const { page, context, errors } = await open(agent.url('/default'));
    const icon = await page.getAttribute('link[rel="shortcut icon"]', 'href');
    assert.match(icon, /^data:image\/x-icon;base64,AAABAA/);
    const logo = page.locator('a.logo img');
    assert.equal(await logo.evaluate((img) => img.complete && img.naturalWidth), 48);
    assert.equal(await page.locator('a.logo').getAttribute('href'), '/');
    const entries = page.locator('ul.menu a');
    assert.deepEqual(await entries.allTextContents(), ['Home', 'API', 'Settings', 'Language', 'Admin']);
    assert.deepEqual(
      await entries.evaluateAll((links) => links.map((a) => a.getAttribute('href'))),
      ['/default', '/default/api', '/settings', '/lang', '/default/admin'],
    );
    assert.equal(await page.locator('ul.menu a.active').textContent(), 'Home');
    for (const text of ['Welcome', 'Software info', 'Device info', '261122_195050', String(agent.port)]) {
      assert.ok(await page.getByText(text, { exact: true }).first().isVisible(), text);
    }
    // The wide layout shows the menu bar itself, not the menu button.
    assert.ok(await entries.first().isVisible());
    assert.equal(await page.locator('.menu_icon').isVisible(), false);
    // jQuery and the page script run inline.
    assert.equal(await page.evaluate(() => typeof $ === 'function' && typeof forceNotice), 'function');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('opens and closes the menu in a narrow window', async () => {
    const { page, context, errors } = await open(agent.url('/default/api'), PHONE);
    const button = page.locator('.menu_icon');
    const settings = page.locator('ul.menu a', { hasText: 'Settings' });
    assert.ok(await button.isVisible());
    assert.ok(await page.locator('#bt_menu_open').isVisible());
    assert.equal(await settings.isVisible(), false);
    await screenshot(page, 'menu-closed-phone');

    await button.click();
    await settings.waitFor({ state: 'visible' });
    await page.locator('#bt_menu_close').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#bt_menu_open').isVisible(), false);
    assert.match(await page.getAttribute('#menu_div', 'class'), /menu_div_menu_open/);
    assert.match(await page.getAttribute('#container_menu', 'class'), /container_menu_menu_open/);
    await screenshot(page, 'menu-open-phone');

    await button.click();
    await settings.waitFor({ state: 'hidden' });
    await page.locator('#bt_menu_open').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#bt_menu_close').isVisible(), false);
    assert.doesNotMatch(await page.getAttribute('#menu_div', 'class'), /menu_div_menu_open/);

    // The menu leads somewhere: open it again and follow an entry.
    await button.click();
    await settings.click();
    await page.waitForURL(/\/settings$/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('loads the printers into the settings page, fills the default and saves', async () => {
    const { page, context, errors } = await open(agent.url('/settings'));
    const rows = page.locator('#load_printers table.table_1 b');
    await rows.first().waitFor();
    assert.deepEqual(await rows.allTextContents(), ['Label', 'Office']);
    await screenshot(page, 'settings-desktop');

    await page.locator('#load_printers tr', { hasText: 'Office' }).getByRole('button', { name: 'Default' }).click();
    assert.equal(await page.inputValue('#printer_name'), 'Office');
    await page.fill('#remote_servers', '\n');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.waitForURL(/\/settings\?success=1$/);
    await page.locator('#alertbox').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#alerttext'), 'Settings updated successfully!');
    await screenshot(page, 'settings-saved-desktop');
    // The notice goes away by itself.
    await page.locator('#alertbox').waitFor({ state: 'hidden', timeout: 10000 });
    assert.equal(await page.inputValue('#printer_name'), 'Office');
    assert.equal(readPreferences(agent).default_printer, 'Office');
    assert.equal(readPreferences(agent).remote_servers, '');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('sets a remote printer whose name holds quotes and markup as plain text', async () => {
    const name = `x");window.pwned=1;//<b onmouseover=window.pwned=2>B</b>'`;
    const other = await OtherMachine.start({
      '/print/list': { status: 200, body: JSON.stringify([{ name, selected: '0', value: name }]) },
    });
    const remote = await Agent.start({ env: cups.env, prefs: { remote_servers: other.address } });
    try {
      const { page, context, errors } = await open(remote.url('/settings'));
      const dialogs = [];
      page.on('dialog', (dialog) => dialogs.push(dialog.message()) && dialog.dismiss());
      const shown = `${name} @${other.address}`;
      const row = page.locator('#load_printers tr', { hasText: `@${other.address}` });
      await row.waitFor();
      assert.equal(await row.locator('b').first().textContent(), shown);
      await row.getByRole('button', { name: 'Default' }).click();
      await row.hover();
      assert.equal(await page.inputValue('#printer_name'), shown);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      assert.equal(await page.locator('#load_printers b b').count(), 0);
      assert.deepEqual(dialogs, []);
      assert.deepEqual(errors, []);
      assert.ok(other.seen.some((r) => r.url === '/print/list?skip_remote=1'));
      await context.close();
    } finally {
      await remote.stop();
      await other.stop();
    }
  });

  it('switches to Portuguese and back', async () => {
    const fresh = await Agent.start({ env: cups.env });
    try {
      const { page, context, errors } = await open(fresh.url('/lang'));
      assert.equal(await page.inputValue('select[name="lang"]'), 'en_US');
      await page.selectOption('select[name="lang"]', 'pt_BR');
      await page.getByRole('button', { name: 'Save' }).click();
      // The first choice lands on the home page, already in the new language.
      await page.waitForURL(/\/default$/);
      assert.ok(await page.getByText('Bem-vindo', { exact: true }).isVisible());
      assert.deepEqual(await page.locator('ul.menu a').allTextContents(), [
        'Início',
        'API',
        'Configurações',
        'Idioma',
        'Admin',
      ]);
      assert.equal(await page.locator('ul.menu a.active').textContent(), 'Início');
      await screenshot(page, 'home-pt_BR-desktop');

      await page.goto(fresh.url('/lang'));
      assert.equal(await page.inputValue('select[name="lang"]'), 'pt_BR');
      await page.selectOption('select[name="lang"]', 'en_US');
      await page.getByRole('button', { name: 'Salvar' }).click();
      await page.waitForURL(/\/lang\?success=1$/);
      await page.locator('#alertbox').waitFor({ state: 'visible' });
      assert.equal(await page.textContent('#alerttext'), 'Language updated successfully!');
      assert.equal(await page.locator('ul.menu a.active').textContent(), 'Language');
      assert.equal(readPreferences(fresh).lang, 'en_US');
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await fresh.stop();
    }
  });

  it('runs the live preview of the integration page', async () => {
    for (const [viewport, suffix] of [
      [DESKTOP, 'desktop'],
      [PHONE, 'phone'],
    ]) {
      const { page, context, errors } = await open(agent.url('/default/api'), viewport);
      const combo = page.locator('.live_preview #vexilo_printer');
      await page.locator('#vexilo_status', { hasText: 'Ready to print' }).waitFor();
      await combo.locator('option[value="Office"]').waitFor({ state: 'attached' });
      assert.deepEqual(await combo.locator('option').allTextContents(), ['Label', 'Office']);
      assert.equal(await page.locator('#vexilo_not_installed').isVisible(), false);
      // The page's test label is in the text area, ready to print.
      const label = await page.inputValue('#vexilo_data');
      assert.match(label, /^\^XA\n/); // a text area gives its lines with LF
      assert.match(label, /\^FDHello, world!\^FS\n/);
      assert.match(label, /\^PQ1,0,1,Y\n\^XZ\n$/);
      // The code boxes show the code as text.
      const code = await page.locator('.code_box pre').first().textContent();
      assert.match(code, new RegExp(`<script src="http://localhost:${agent.port}/static/vexilo.js"></script>`));
      await screenshot(page, `api-${suffix}`);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  it('looks finished at desktop and phone widths', async () => {
    for (const [viewport, suffix] of [
      [DESKTOP, 'desktop'],
      [PHONE, 'phone'],
    ]) {
      const { page, context, errors } = await open('about:blank', viewport);
      for (const target of PAGES) {
        await page.goto(agent.url(target));
        if (target === '/settings') await page.locator('#load_printers table').waitFor();
        // Nothing spills out sideways.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${target} at ${viewport.width}px is ${overflow}px too wide`);
        await screenshot(page, `${target.slice(1).replace(/\//g, '-')}-${suffix}`);
        assert.deepEqual(errors, [], target);
      }
      await context.close();
    }
  });
});
