// Talks to the dashboard's own API. Every state-changing call echoes the anti-forgery token that
// the server put into the page (and into a cookie, read if the page was served without it).

function readToken() {
  const meta = document.querySelector('meta[name="xsrf-token"]');
  if (meta && meta.content && !meta.content.startsWith('{{')) return meta.content;
  const m = document.cookie.match(/(?:^|;\s*)tollvane_xsrf=([0-9a-f]+)/);
  return m ? m[1] : '';
}

const token = readToken();

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export async function api(method, path, body) {
  const headers = { Accept: 'application/json' };
  const opts = { method, headers, credentials: 'same-origin', cache: 'no-store' };
  if (method !== 'GET') headers['X-XSRF-Token'] = token;
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch('/api' + path, opts);
  } catch {
    throw new ApiError(0, 'The dashboard cannot reach Tollvane — is it still running?');
  }
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = null; }
  if (!res.ok) {
    const detail = data && typeof data.detail === 'string' ? data.detail : `The request failed (HTTP ${res.status}).`;
    throw new ApiError(res.status, detail);
  }
  return data;
}

export const get = (path) => api('GET', path);
export const post = (path, body) => api('POST', path, body ?? {});
export const put = (path, body) => api('PUT', path, body);
export const del = (path) => api('DELETE', path);
