// Values supplied with the build. The build passes them as VITE_PVL_<NAME>; the defaults are the
// build's own defaults (reserved .example names), so a bare `npm run build` gives a page that
// talks to nothing real. A value set to the empty text stays empty.
const env = import.meta.env;

function setting(value, fallback) {
  return value === undefined ? fallback : value;
}

export const WEB_HOST = setting(env.VITE_PVL_WEB_HOST, 'www.veskor.example');
export const API_HOST = setting(env.VITE_PVL_API_HOST, 'api.veskor.example');

const OAUTH_CLIENT_ID = setting(env.VITE_PVL_OAUTH_CLIENT_ID, 'play_veskor_launcher_example');
const OAUTH_CLIENT_SECRET = setting(env.VITE_PVL_OAUTH_CLIENT_SECRET, '');

const webUrl = (path) => `https://${WEB_HOST}${path}`;

// Key order matters: the first nine keys are the sign-in request, in this order.
export const OAUTH_SETTINGS = Object.freeze({
  clientId: OAUTH_CLIENT_ID,
  clientSecret: OAUTH_CLIENT_SECRET,
  redirectUri: 'http://127.0.0.1:38987/oauth/callback',
  scope: 'openid profile discord',
  usePkce: false,
  tokenAuthMethod: 'clientSecretPost',
  authorizeUrl: webUrl('/oauth/authorize/'),
  tokenUrl: webUrl('/oauth/token/'),
  userinfoUrl: webUrl('/api/account/userinfo/'),
  logoutUrl: webUrl('/oauth/logout/'),
});

// What `oauth_login` receives as its config: everything but the sign-out address.
export function oauthLoginConfig() {
  const { logoutUrl: _unused, ...config } = OAUTH_SETTINGS;
  return config;
}

// The back end accepts exactly these addresses, compared as text: build them the same way.
const feedUrl = (division) => `https://${WEB_HOST}/rss.php?division=${division}`;

export const FEEDS = Object.freeze([
  Object.freeze({
    id: 'play-veskor',
    name: 'Play Veskor',
    url: feedUrl(setting(env.VITE_PVL_FEED_DIVISION_PLAY_VESKOR, 'play-veskor')),
  }),
  Object.freeze({
    id: 'veskor-online',
    name: 'Veskor Online',
    url: feedUrl(setting(env.VITE_PVL_FEED_DIVISION_VESKOR_ONLINE, 'veskor-online')),
  }),
  Object.freeze({
    id: 'quenrik',
    name: 'Quenrik of Veskor',
    url: feedUrl(setting(env.VITE_PVL_FEED_DIVISION_QUENRIK, 'quenrik')),
  }),
]);

export const LINKS = Object.freeze({
  website: setting(env.VITE_PVL_WEBSITE_URL, 'https://www.veskor.example/'),
  discord: setting(env.VITE_PVL_DISCORD_URL, 'https://chat.veskor.example/invite/veskor'),
});
