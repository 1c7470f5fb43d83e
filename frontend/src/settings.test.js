import { afterEach, describe, expect, it, vi } from 'vitest';

async function loadSettings(env = {}) {
  vi.resetModules();
  for (const [name, value] of Object.entries(env)) vi.stubEnv(`VITE_PVL_${name}`, value);
  return import('./settings.js');
}

afterEach(() => {
  vi.unstubAllEnvs();
});

describe('settings', () => {
  it('falls back to the build defaults and builds every address from the web host', async () => {
    const s = await loadSettings();
    expect(Object.keys(s.OAUTH_SETTINGS)).toEqual([
      'clientId', 'clientSecret', 'redirectUri', 'scope', 'usePkce', 'tokenAuthMethod',
      'authorizeUrl', 'tokenUrl', 'userinfoUrl', 'logoutUrl',
    ]);
    expect(s.OAUTH_SETTINGS).toMatchObject({
      clientId: 'play_veskor_launcher_example',
      clientSecret: '',
      redirectUri: 'http://127.0.0.1:38987/oauth/callback',
      scope: 'openid profile discord',
      usePkce: false,
      tokenAuthMethod: 'clientSecretPost',
      authorizeUrl: 'https://www.veskor.example/oauth/authorize/',
      tokenUrl: 'https://www.veskor.example/oauth/token/',
      userinfoUrl: 'https://www.veskor.example/api/account/userinfo/',
      logoutUrl: 'https://www.veskor.example/oauth/logout/',
    });
    expect(s.FEEDS).toEqual([
      { id: 'play-veskor', name: 'Play Veskor', url: 'https://www.veskor.example/rss.php?division=play-veskor' },
      { id: 'veskor-online', name: 'Veskor Online', url: 'https://www.veskor.example/rss.php?division=veskor-online' },
      { id: 'quenrik', name: 'Quenrik of Veskor', url: 'https://www.veskor.example/rss.php?division=quenrik' },
    ]);
    expect(s.LINKS).toEqual({
      website: 'https://www.veskor.example/',
      discord: 'https://chat.veskor.example/invite/veskor',
    });
  });

  it('takes the values handed to the build, an empty one included', async () => {
    const s = await loadSettings({
      WEB_HOST: 'www.maker.example',
      OAUTH_CLIENT_ID: 'client_1',
      OAUTH_CLIENT_SECRET: 'pvl_sec_abc',
      FEED_DIVISION_QUENRIK: 'qk',
      WEBSITE_URL: '',
    });
    expect(s.WEB_HOST).toBe('www.maker.example');
    expect(s.OAUTH_SETTINGS.tokenUrl).toBe('https://www.maker.example/oauth/token/');
    expect(s.FEEDS[2].url).toBe('https://www.maker.example/rss.php?division=qk');
    expect(s.LINKS.website).toBe('');
    expect(Object.keys(s.oauthLoginConfig())).toEqual(Object.keys(s.OAUTH_SETTINGS).slice(0, 9));
    expect(s.oauthLoginConfig()).toMatchObject({ clientId: 'client_1', clientSecret: 'pvl_sec_abc' });
  });
});
