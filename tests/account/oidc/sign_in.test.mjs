// Sign-ins against a real OpenID Connect provider that nobody here wrote (the oidc-provider
// package, on loopback in the place of the maker's OAuth service). The launcher's own oauth_login
// command runs in a small driver program; its desktop opener is a test xdg-open that starts
// headless Chromium, which signs in and consents on the provider's own pages.
//
// Needs: PVL_OAUTH_LOGIN_DRIVER (the driver program), `npm ci` in this folder, Chromium.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import Provider from 'oidc-provider';

const here = dirname(fileURLToPath(import.meta.url));
const driver = process.env.PVL_OAUTH_LOGIN_DRIVER;
const ACCESS_TOKEN_TTL = 1800;
const LOGIN = 'hero@veskor.example';

const secrets = {
  post: `pvl_sec_${'p'.repeat(20)}-post_${Date.now()}`,
  basic: `pvl_sec_${'b'.repeat(20)}-basic_${Date.now()}`,
};

let server;
let issuer;
let endpoints;
let redirectUri;
let work;
const tokenRequests = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  assert.ok(driver && existsSync(driver), 'PVL_OAUTH_LOGIN_DRIVER must name the driver program');
  work = mkdtempSync(join(tmpdir(), 'pvl-oidc-'));
  redirectUri = `http://127.0.0.1:${await freePort()}/oauth/callback`;

  server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  issuer = `http://127.0.0.1:${server.address().port}`;
  const common = {
    redirect_uris: [redirectUri],
    grant_types: ['authorization_code'],
    response_types: ['code'],
  };
  const provider = new Provider(issuer, {
    clients: [
      { ...common, client_id: 'pvl-post', client_secret: secrets.post,
        token_endpoint_auth_method: 'client_secret_post' },
      { ...common, client_id: 'pvl-basic', client_secret: secrets.basic,
        token_endpoint_auth_method: 'client_secret_basic' },
      { ...common, client_id: 'pvl-public', token_endpoint_auth_method: 'none' },
    ],
    // The development login pages take any login; the login becomes the subject.
    async findAccount(ctx, id) {
      return {
        accountId: id,
        async claims() {
          return { sub: id, name: 'Veskor Test Hero', email: LOGIN,
            picture: 'http://127.0.0.1/avatar.png' };
        },
      };
    },
    claims: { openid: ['sub'], profile: ['name', 'picture'], email: ['email'] },
    cookies: { keys: ['test-only-cookie-key'] },
    ttl: { AccessToken: ACCESS_TOKEN_TTL },
    // PKCE only for public clients: the confidential ones sign in without it, as the page's
    // settings allow (this provider version asks every client for it unless told).
    pkce: { required: (ctx, client) => client.clientAuthMethod === 'none' },
  });
  // How each token request authenticated the client, as the provider received it.
  provider.use(async (ctx, next) => {
    await next();
    if (ctx.method === 'POST' && ctx.path === new URL(`${issuer}/token`).pathname) {
      const body = (ctx.oidc && ctx.oidc.body) || {};
      tokenRequests.push({
        scheme: ctx.get('authorization').split(' ')[0] || null,
        clientIdInForm: 'client_id' in body,
        secretInForm: 'client_secret' in body,
        verifier: 'code_verifier' in body,
        status: ctx.status,
      });
    }
  });
  server.on('request', provider.callback());
  const discovery = await fetch(`${issuer}/.well-known/openid-configuration`);
  endpoints = await discovery.json();
});

after(async () => {
  if (server) await new Promise((resolve) => server.close(resolve));
  if (work) rmSync(work, { recursive: true, force: true });
});

// One run of the driver with a test xdg-open first on PATH.
async function signIn(name, config, action = 'consent') {
  const dir = join(work, name);
  rmSync(dir, { recursive: true, force: true });
  const bin = join(dir, 'bin');
  const result = join(dir, 'browser.json');
  const opener = join(bin, 'xdg-open');
  mkdirSync(bin, { recursive: true });
  // Like a desktop's opener: hands the address over and returns at once.
  writeFileSync(opener, `#!/bin/sh\n"${process.execPath}" "${join(here, 'browser.mjs')}" "$1" ` +
    `>>"${join(dir, 'browser.log')}" 2>&1 </dev/null &\nexit 0\n`);
  chmodSync(opener, 0o755);

  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`,
    PVL_OIDC_RESULT: result, PVL_OIDC_ACTION: action };
  for (const k of ['HTTP_PROXY', 'http_proxy', 'HTTPS_PROXY', 'https_proxy', 'ALL_PROXY',
    'all_proxy', 'NO_PROXY', 'no_proxy']) delete env[k];

  const started = Math.floor(Date.now() / 1000);
  const answer = await new Promise((resolve, reject) => {
    const child = spawn(driver, [JSON.stringify({ config })], { env,
      stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 90_000);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ ok: code === 0, code, text: out.trimEnd() });
    });
  });
  const finished = Math.floor(Date.now() / 1000);

  // The browser closes on its own once it has seen the launcher's page.
  for (let i = 0; i < 300 && !existsSync(result); i += 1) {
    await new Promise((r) => setTimeout(r, 100));
  }
  const browser = existsSync(result) ? JSON.parse(readFileSync(result, 'utf8')) : {};
  const log = existsSync(join(dir, 'browser.log')) ? readFileSync(join(dir, 'browser.log'), 'utf8') : '';
  return { answer, browser, log, started, finished };
}

function configFor(client, method, secret, usePkce) {
  return {
    clientId: client,
    clientSecret: secret,
    redirectUri,
    scope: 'openid profile email',
    usePkce,
    tokenAuthMethod: method,
    authorizeUrl: endpoints.authorization_endpoint,
    tokenUrl: endpoints.token_endpoint,
    userinfoUrl: endpoints.userinfo_endpoint,
    logoutUrl: endpoints.end_session_endpoint,
  };
}

async function expectSession(run, tokenRequest) {
  assert.equal(run.browser.error, undefined, `browser: ${run.browser.error}\n${run.log}`);
  assert.equal(run.browser.heading, 'Play Veskor login received');
  assert.ok(run.answer.ok, `oauth_login failed: ${run.answer.text}`);
  const session = JSON.parse(run.answer.text);
  assert.deepEqual(Object.keys(session), ['accessToken', 'refreshToken', 'expiresAt', 'user']);
  assert.equal(session.refreshToken, null);
  const expires = /^unix:(\d+)$/.exec(session.expiresAt);
  assert.ok(expires, session.expiresAt);
  assert.ok(Number(expires[1]) >= run.started + ACCESS_TOKEN_TTL);
  assert.ok(Number(expires[1]) <= run.finished + ACCESS_TOKEN_TTL);
  assert.deepEqual(session.user, {
    id: LOGIN,
    displayName: 'Veskor Test Hero',
    username: null,
    email: LOGIN,
    avatarUrl: 'http://127.0.0.1/avatar.png',
    minecraftName: null,
    minecraftUuid: null,
  });
  assert.deepEqual(tokenRequests.at(-1), { ...tokenRequest, status: 200 });
  // The token is the provider's own, and it still works.
  const me = await fetch(endpoints.userinfo_endpoint,
    { headers: { Authorization: `Bearer ${session.accessToken}` } });
  assert.equal(me.status, 200);
  assert.equal((await me.json()).sub, LOGIN);
}

test('client_secret_post, as the page signs in', { timeout: 120_000 }, async () => {
  await expectSession(await signIn('post',
    configFor('pvl-post', 'clientSecretPost', secrets.post, false)),
  { scheme: null, clientIdInForm: true, secretInForm: true, verifier: false });
});

test('client_secret_basic', { timeout: 120_000 }, async () => {
  await expectSession(await signIn('basic',
    configFor('pvl-basic', 'clientSecretBasic', secrets.basic, false)),
  { scheme: 'Basic', clientIdInForm: false, secretInForm: false, verifier: false });
});

test('none with PKCE, a public client', { timeout: 120_000 }, async () => {
  await expectSession(await signIn('public',
    configFor('pvl-public', 'none', 'ignored for a public client', true)),
  { scheme: null, clientIdInForm: true, secretInForm: false, verifier: true });
});

test('the user cancels on the provider page', { timeout: 120_000 }, async () => {
  const run = await signIn('cancel', configFor('pvl-public', 'none', '', true), 'cancel');
  assert.equal(run.browser.error, undefined, `browser: ${run.browser.error}\n${run.log}`);
  assert.equal(run.browser.heading, 'Play Veskor login failed');
  assert.deepEqual(run.answer, { ok: false, code: 1,
    text: 'Veskor login returned an error: access_denied' });
});

test('a wrong client secret is refused by the token endpoint', { timeout: 120_000 }, async () => {
  const run = await signIn('wrong-secret',
    configFor('pvl-post', 'clientSecretPost', 'not-the-secret', false));
  assert.equal(run.browser.heading, 'Play Veskor login received', run.log);
  assert.equal(run.answer.ok, false);
  assert.ok(run.answer.text.startsWith(
    'Veskor token endpoint returned HTTP 401 Unauthorized using client_secret_post: {'),
  run.answer.text);
  assert.match(run.answer.text, /"error":"invalid_client"/);
  assert.ok(!run.answer.text.includes('not-the-secret'));
});
