// A scripted fake of the outside services on 127.0.0.1 for the screen tests: Firebase's
// e-mail sign-in, the backend's routes and the analytics ingestion. Every request is
// recorded; a test replaces a route's answer with `fake.route(method, path, handler)`.
import { createServer } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';

const b64url = (s) => Buffer.from(s).toString('base64url');

// An unsigned token the program reads the claims of; it lasts far into the future.
export function idToken(user) {
  const claims = { user_id: user.localId, sub: user.localId, email: user.email, exp: 4102444800 };
  if (user.name) claims.name = user.name;
  return `${b64url('{"alg":"none"}')}.${b64url(JSON.stringify(claims))}.fake`;
}

// Firebase's answer to a token refresh: new tokens for `user` ({ user_id, email, name }).
export function refreshAnswer(res, user) {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(
    JSON.stringify({
      id_token: idToken({ localId: user.user_id, email: user.email, name: user.name }),
      refresh_token: 'refresh-2',
      user_id: user.user_id,
      expires_in: '3600',
      token_type: 'Bearer',
    }),
  );
}

// The summary provider settings of the signed-in user: the provider in use and, per
// provider, the last four characters of a stored key. A key that does not begin as the
// provider's keys do is refused as the backend refuses a malformed key.
const KEY_START = { openai: 'sk-', gemini: 'AIza' };
function llmRoutes(json, llm) {
  const routes = {
    'GET /v1/me/llm': (req, res) => json(res, 200, llm),
    'PUT /v1/me/llm': (req, res) => {
      llm.provider = req.json?.provider;
      json(res, 200, llm);
    },
  };
  for (const p of Object.keys(KEY_START)) {
    routes[`PUT /v1/me/llm/keys/${p}`] = (req, res) => {
      const key = String(req.json?.key ?? '');
      if (!key.startsWith(KEY_START[p])) return json(res, 400, { error: 'invalid_key_format' });
      llm.keys[p] = { last4: key.slice(-4) };
      json(res, 200, { ok: true });
    };
    routes[`DELETE /v1/me/llm/keys/${p}`] = (req, res) => {
      delete llm.keys[p];
      if (llm.provider === p) llm.provider = 'orvane';
      json(res, 200, llm);
    };
  }
  return routes;
}

// Routes a recorded meeting's work on `fake`: the cloud transcription, which answers every
// chunk with `segments` over `duration` seconds, and the download of the VAD model, the
// file `vadModel`.
export function routeTranscription(fake, { segments, duration, vadModel }) {
  fake.route('POST', '/v1/transcribe', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ segments, duration }));
  });
  fake.route('GET', '/models/vad.bin', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    res.end(readFileSync(vadModel));
  });
}

export async function startFakeBackend() {
  const requests = [];
  const routes = new Map();
  const llm = { provider: 'orvane', keys: {} };
  const users = new Map([['ana@example.com', { password: 'right-password', localId: 'user-ana', name: 'Ana Lima' }]]);

  const json = (res, status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(body === undefined ? '' : JSON.stringify(body));
  };

  const passwordAnswer = (email, user) => ({
    idToken: idToken({ ...user, email }),
    refreshToken: 'refresh-' + user.localId,
    localId: user.localId,
    expiresIn: '3600',
    email,
  });

  const defaults = {
    'POST /v1/accounts:signInWithPassword': (req, res) => {
      const user = users.get(req.json?.email);
      if (!user || user.password !== req.json?.password) return json(res, 400, { error: { message: 'INVALID_LOGIN_CREDENTIALS' } });
      json(res, 200, passwordAnswer(req.json.email, user));
    },
    'POST /v1/accounts:signUp': (req, res) => {
      if (users.has(req.json?.email)) return json(res, 400, { error: { message: 'EMAIL_EXISTS' } });
      const user = { password: req.json.password, localId: 'user-' + users.size };
      users.set(req.json.email, user);
      json(res, 200, passwordAnswer(req.json.email, user));
    },
    'POST /v1/auth/bootstrap': (req, res) => json(res, 200, {}),
    // A new account's library, which a first pull on this computer reads.
    'GET /v1/folders': (req, res) => json(res, 200, { folders: [] }),
    'GET /v1/meetings': (req, res) => json(res, 200, { meetings: [] }),
    'GET /v1/feature-flags': (req, res) => json(res, 200, { byok_enabled: false }),
    ...llmRoutes(json, llm),
  };

  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://127.0.0.1');
      // posthog-js sends its events gzipped without saying so in a header (or, with
      // compression "base64" in the query, as a form with the events in `data`).
      const compression = url.searchParams.get('compression');
      const gzipped = body.length > 2 && body[0] === 0x1f && body[1] === 0x8b;
      try {
        if (req.headers['content-encoding'] === 'gzip' || gzipped) body = gunzipSync(body);
        else if (compression === 'base64') body = Buffer.from(new URLSearchParams(body.toString()).get('data') ?? '', 'base64');
      } catch {
        // kept as it came; the record shows what arrived
      }
      const record = { method: req.method, path: url.pathname, query: url.search, headers: req.headers, body: body.toString() };
      try {
        record.json = JSON.parse(record.body);
      } catch {
        // not JSON
      }
      requests.push(record);
      const key = `${req.method} ${url.pathname}`;
      // Analytics ingestion: PostHog's capture endpoints take events in any form.
      if (/^\/(e|i\/v0\/e|batch|capture)\/?$/.test(url.pathname)) {
        res.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'application/json' });
        return res.end('{"status":1}');
      }
      if (req.method === 'OPTIONS') {
        res.writeHead(204, {
          'access-control-allow-origin': '*',
          'access-control-allow-headers': '*',
          'access-control-allow-methods': 'GET, POST',
        });
        return res.end();
      }
      const handler = routes.get(key) ?? defaults[key];
      if (handler) return handler(record, res);
      json(res, 404, { error: 'not_found' });
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    requests,
    llm,
    route: (method, path, handler) => routes.set(`${method} ${path}`, handler),
    // Analytics events that reached the fake, flattened, in arrival order.
    analyticsEvents() {
      return requests
        .filter((r) => /^\/(e|i\/v0\/e|batch|capture)\/?$/.test(r.path))
        .flatMap((r) => {
          const data = r.json ?? {};
          const list = Array.isArray(data) ? data : (data.batch ?? [data]);
          // A batch names the project key once, beside its events.
          return list.filter((e) => e && e.event).map((e) => (data.api_key ? { api_key: data.api_key, ...e } : e));
        });
    },
    // The settings file that points the program at this fake (Firebase's two addresses
    // at `firebaseAuth` and `firebaseToken` when given).
    settingsFile(dir, { analytics = true, firebaseAuth = origin, firebaseToken = origin } = {}) {
      const file = join(dir, 'services.json');
      writeFileSync(
        file,
        JSON.stringify({
          services: {
            backend: origin,
            backend_alt: origin,
            firebase_auth: firebaseAuth,
            firebase_token: firebaseToken,
            firebase_api_key: 'fake-key',
            google_auth: origin,
            google_token: origin,
            whisper_model_url: origin + '/models/whisper.bin',
            vad_model_url: origin + '/models/vad.bin',
          },
          page: analytics ? { analytics_key: 'phc_e2e_test_key', analytics_host: origin } : {},
        }),
      );
      return file;
    },
    close: () => new Promise((ok) => server.close(ok)),
  };
}
