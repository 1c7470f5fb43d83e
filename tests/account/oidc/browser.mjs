// The "system browser" of the sign-in test: headless Chromium, started by the test's xdg-open
// with the authorization URL. It signs in on the provider's own pages, then consents (or
// cancels, when PVL_OIDC_ACTION is "cancel"), follows the redirect to the launcher's loopback
// listener and writes what it ended on to PVL_OIDC_RESULT.
import { writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const [url] = process.argv.slice(2);
const action = process.env.PVL_OIDC_ACTION || 'consent';
const resultFile = process.env.PVL_OIDC_RESULT;

// As the machine notes say: no sandbox as root, and nothing that phones home.
const flags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function record(result) {
  writeFileSync(resultFile, JSON.stringify(result));
}

let browser;
try {
  browser = await chromium.launch({
    executablePath: process.env.PVL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: flags,
  });
  const context = await browser.newContext();
  // Only loopback: the provider's pages link a web font that must not be fetched.
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return host === '127.0.0.1' || host === 'localhost' ? route.continue() : route.abort();
  });
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);

  await page.goto(url, { waitUntil: 'domcontentloaded' });
  await page.fill('input[name="login"]', 'hero@veskor.example');
  await page.fill('input[name="password"]', 'any password');
  await Promise.all([page.waitForNavigation({ waitUntil: 'domcontentloaded' }),
    page.click('button[type="submit"]')]);

  // The consent page.
  await page.waitForSelector('input[name="prompt"][value="consent"]', { state: 'attached' });
  if (action === 'cancel') {
    await page.click('a:has-text("Cancel")');
  } else {
    await page.click('button[type="submit"]');
  }
  // The launcher's answer page ends the journey.
  const heading = await page.waitForSelector('h1:has-text("Play Veskor login")');
  record({ url: page.url(), heading: await heading.textContent(), body: await page.content() });
} catch (e) {
  record({ error: String(e && e.stack || e) });
} finally {
  if (browser) await browser.close();
}
